/*
 * Moves work to one thread through a mutex-guarded queue that GLib idle callbacks empty. adopt
 * must come first: until then main_id matches no running thread, so post queues even the main
 * thread's own work. Each queued item adds an idle source, and whichever fires first drains the
 * queue for the others.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace shell::main_thread {
namespace {

std::atomic<std::thread::id> main_id;
std::mutex queue_mutex;
std::deque<std::function<void()>> queue;

}  // namespace

void adopt() {
    main_id = std::this_thread::get_id();
}

void post(std::function<void()> work) {
    if (std::this_thread::get_id() == main_id.load()) return work();
    {
        std::lock_guard lock(queue_mutex);
        queue.push_back(std::move(work));
    }
    // Not g_main_context_invoke: with no loop running it would run the work on this thread.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer) -> gboolean {
            run_queued();
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

void run_queued() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(queue_mutex);
            if (queue.empty()) return;
            work = std::move(queue.front());
            queue.pop_front();
        }
        // The lock is already released here, so other threads can post while the work runs.
        work();
    }
}

}  // namespace shell::main_thread
