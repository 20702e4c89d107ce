#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/stop_flag.hpp"

namespace platform {

// The application's asynchronous tasks, each on a thread of its own. Every thread is joined, none
// is left to run on its own: the application finishes its runner before the state its tasks use
// goes, and a task's thread is joined even after its task has returned, since the thread still
// frees its own state as it ends (the TLS library's per-thread state among it).
//
// The runner owns the root of every task's stop flag: a task's work stops on a flag linked to
// `root_stop`, which the runner raises when it is asked to end or finishes, so that a long step
// (a hash, a request to a stalled service) ends soon after rather than when it is done.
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

    // Asks the running tasks to end: `wait_for_end` answers true from now on, and the root flag
    // is raised.
    void ask_to_end();

    // The flag the runner raises when it is asked to end or finishes. Each task links a flag of
    // its own to it (`StopFlag::linked`).
    const StopFlag& root_stop() const { return m_root; }

    // Takes no more tasks from outside, raises the root flag, then waits until every task has
    // ended (also those that running tasks start meanwhile) and joins their threads. A task that
    // waits in `wait_for_end` (a launched game's watcher) is not asked to end by this alone.
    // Called on a thread that is not a task of this runner.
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
    const StopFlag m_root = StopFlag::create();
};

}  // namespace platform
