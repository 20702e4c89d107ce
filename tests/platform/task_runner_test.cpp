#include "platform/task_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The bound on every wait of these tests; none of them takes it unless the runner is at fault.
constexpr auto bound = 60s;

// Until `runner` refuses a task from outside, which it does once it is finishing. The tasks it
// takes meanwhile do nothing.
bool wait_until_refused(platform::TaskRunner& runner) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            runner.spawn([] {});
        } catch (const std::system_error&) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

TEST(TaskRunner, FinishWaitsForARunningTaskThatIsAskedToEnd) {
    platform::TaskRunner runner;
    std::promise<void> started;
    std::atomic<bool> asked = false;
    std::atomic<bool> done = false;
    runner.spawn([&] {
        started.set_value();
        asked = runner.wait_for_end(bound);
        done = true;
    });
    ASSERT_EQ(started.get_future().wait_for(bound), std::future_status::ready);
    EXPECT_FALSE(runner.wait_for_end(0ms));

    // The window's order: ask the tasks to end, then wait for them.
    runner.ask_to_end();
    runner.finish();
    EXPECT_TRUE(done);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(runner.wait_for_end(0ms));
}

TEST(TaskRunner, AFinishingRunnerRefusesTasksFromOutsideButJoinsThoseItsTasksStart) {
    platform::TaskRunner runner;
    std::atomic<bool> child_ran = false;
    std::atomic<bool> child_refused = false;
    runner.spawn([&] {
        // Released only once the runner is finishing, so the child starts during the finish.
        if (!runner.wait_for_end(bound)) return;
        try {
            runner.spawn([&] { child_ran = true; });
        } catch (const std::system_error&) {
            child_refused = true;
        }
    });
    std::thread finishing([&] { runner.finish(); });
    bool refused = wait_until_refused(runner);
    runner.ask_to_end();
    finishing.join();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(child_refused);
    EXPECT_TRUE(child_ran);
}

// A task's own flag is linked to the runner's root: the window's close (asking the tasks to end)
// and the runner's finish both reach a task that waits on its flag alone, which ends the finish.
TEST(TaskRunner, AskingToEndOrFinishingRaisesTheRootThatTheTasksFlagsHear) {
    for (bool asked_first : {true, false}) {
        platform::TaskRunner runner;
        std::promise<StopFlag> started;
        std::atomic<bool> stopped = false;
        runner.spawn([&, flag = runner.root_stop().linked()] {
            started.set_value(flag);
            auto deadline = std::chrono::steady_clock::now() + bound;
            while (!flag.raised() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            stopped = flag.raised();
        });
        auto task_flag = started.get_future();
        ASSERT_EQ(task_flag.wait_for(bound), std::future_status::ready);
        EXPECT_FALSE(task_flag.get().raised());
        EXPECT_FALSE(runner.root_stop().raised());
        if (asked_first) runner.ask_to_end();
        runner.finish();
        EXPECT_TRUE(stopped) << (asked_first ? "asked to end" : "finished");
        EXPECT_TRUE(runner.root_stop().raised());
    }
}

TEST(TaskRunner, AFinishedRunnerRunsNothingMore) {
    platform::TaskRunner runner;
    runner.finish();
    std::atomic<bool> ran = false;
    EXPECT_THROW(runner.spawn([&] { ran = true; }), std::system_error);
    runner.finish();
    EXPECT_FALSE(ran);
}

}  // namespace
