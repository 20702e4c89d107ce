#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// The application's asynchronous tasks, each on a thread of its own. Every thread is joined, none
// is left to run on its own: the application finishes its runner before the state its tasks use
// goes, and a task's thread is joined even after its task has returned, since the thread still
// frees its own state as it ends (the TLS library's per-thread state among it).
class TaskRunner {
  public:
    TaskRunner() = default;
    // Finishes the runner (see `finish`).
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Starts `task` on a thread of its own. Throws std::system_error when the thread cannot be
    // started, or when the runner is finishing and the caller is not one of its tasks.
    void spawn(std::function<void()> task);

    // Waits up to `period`, less once the tasks have been asked to end; answers whether they
    // have. A task that would otherwise run on for long waits here between its steps.
    bool wait_for_end(std::chrono::milliseconds period);

    // Asks the running tasks to end: `wait_for_end` answers true from now on.
    void ask_to_end();

    // Takes no more tasks from outside, then waits until every task has ended (also those that
    // running tasks start meanwhile) and joins their threads. Called on a thread that is not a
    // task of this runner.
    void finish();

  private:
    void retire(std::uint64_t id);

    std::mutex m_mutex;
    std::condition_variable m_idle;   // the last running task has ended
    std::condition_variable m_asked;  // the tasks are asked to end
    std::map<std::uint64_t, std::thread> m_running;
    std::vector<std::thread> m_ended;  // ended tasks' threads, joined by the next spawn or finish
    std::uint64_t m_next_id = 0;
    bool m_finishing = false;
    bool m_asked_to_end = false;
};

}  // namespace platform
