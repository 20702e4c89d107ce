#include "shell/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Iterates the default main context, as the event loop does, until `done` holds or a minute has
// passed.
void run_loop_until(const std::function<bool()>& done) {
    bool timed_out = false;
    guint bound = g_timeout_add_seconds(
        60,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(bound);
}

// Stands in for the page's pending reply: records the thread that deletes it.
struct Probe {
    std::thread::id* deleted_on;
    ~Probe() { *deleted_on = std::this_thread::get_id(); }
};

class MainThread : public ::testing::Test {
  protected:
    void SetUp() override { shell::main_thread::adopt(); }
    const std::thread::id main_id = std::this_thread::get_id();
};

// The loop is not running while the worker hands its work over (it has not started yet, or it has
// ended and the tasks are being waited for): the work still waits for the main thread.
TEST_F(MainThread, WorkFromAnotherThreadRunsOnTheMainThreadAlsoWhileNoLoopRuns) {
    std::thread::id ran_on;
    std::thread([&] {
        shell::main_thread::post([&] { ran_on = std::this_thread::get_id(); });
    }).join();
    run_loop_until([&] { return ran_on != std::thread::id{}; });
    EXPECT_EQ(ran_on, main_id);
}

TEST_F(MainThread, AHandleLastHeldByAnotherThreadIsDeletedOnTheMainThread) {
    std::thread::id deleted_on;
    auto handle = shell::main_thread::owned(new Probe{&deleted_on});
    std::thread([held = std::move(handle)]() mutable { held.reset(); }).join();
    run_loop_until([&] { return deleted_on != std::thread::id{}; });
    EXPECT_EQ(deleted_on, main_id);
}

TEST_F(MainThread, WorkQueuedAfterTheLoopEndedRunsInOrderOnTheMainThread) {
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> runs;
    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            shell::main_thread::post([&, i] {
                std::lock_guard lock(mutex);
                runs.emplace_back(i, std::this_thread::get_id());
            });
    }).join();
    shell::main_thread::run_queued();
    std::vector<std::pair<int, std::thread::id>> expected = {
        {0, main_id}, {1, main_id}, {2, main_id}};
    EXPECT_EQ(runs, expected);
}

// Work posted on the main thread itself is not deferred.
TEST_F(MainThread, WorkFromTheMainThreadRunsAtOnce) {
    bool ran = false;
    shell::main_thread::post([&] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
