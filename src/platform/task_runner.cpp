#include "platform/task_runner.hpp"

#include <system_error>

namespace platform {
namespace {

// The runner whose task runs on this thread, if any: a finishing runner still takes the tasks
// that its own tasks start (a launched game's watcher), and joins them too.
thread_local const TaskRunner* current_runner = nullptr;

void join_all(std::vector<std::thread>& threads) {
    for (auto& thread : threads) thread.join();
}

}  // namespace

TaskRunner::~TaskRunner() {
    finish();
}

void TaskRunner::spawn(std::function<void()> task) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(m_mutex);
        if (m_finishing && current_runner != this)
            throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                                    "the application is ending");
        std::uint64_t id = m_next_id++;
        std::thread& slot = m_running[id];
        // The task's thread waits for this lock before it can retire, so its entry exists by then.
        try {
            slot = std::thread([this, id, task = std::move(task)]() mutable {
                current_runner = this;
                task();
                // What the task holds goes while it still counts as running.
                task = nullptr;
                retire(id);
            });
        } catch (...) {
            m_running.erase(id);
            throw;
        }
        ended.swap(m_ended);
    }
    join_all(ended);
}

void TaskRunner::retire(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    auto entry = m_running.find(id);
    m_ended.push_back(std::move(entry->second));
    m_running.erase(entry);
    if (m_running.empty()) m_idle.notify_all();
}

bool TaskRunner::wait_for_end(std::chrono::milliseconds period) {
    std::unique_lock lock(m_mutex);
    return m_asked.wait_for(lock, period, [this] { return m_asked_to_end; });
}

void TaskRunner::ask_to_end() {
    m_root.raise();
    std::lock_guard lock(m_mutex);
    m_asked_to_end = true;
    m_asked.notify_all();
}

void TaskRunner::finish() {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(m_mutex);
        m_finishing = true;
        // The tasks' long steps end now; what they started meanwhile is still joined below.
        m_root.raise();
        m_idle.wait(lock, [this] { return m_running.empty(); });
        ended.swap(m_ended);
    }
    join_all(ended);
}

}  // namespace platform
