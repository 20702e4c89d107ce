#pragma once

#include <functional>
#include <memory>

// Work for the main thread: the one that runs the GTK event loop and owns the web views and the
// page's pending replies. Other threads hand their work over; it never runs on theirs.
namespace shell::main_thread {

// Makes the calling thread the main thread. Called once, before the event loop starts.
void adopt();

// Runs `work` on the main thread: at once when called there, otherwise queued for the event loop,
// or for `run_queued` once the loop has ended.
void post(std::function<void()> work);

// On the main thread: runs the work that other threads have queued so far, in order.
void run_queued();

// A shared handle on `object` that deletes it on the main thread, whichever holder lets go last.
template <class T>
std::shared_ptr<T> owned(T* object) {
    return std::shared_ptr<T>(object, [](T* done) { post([done] { delete done; }); });
}

}  // namespace shell::main_thread
