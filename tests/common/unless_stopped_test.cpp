// A call that cannot be interrupted, waited for unless a stop comes first.

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "common/unless_stopped.hpp"

namespace {

using namespace std::chrono_literals;

// The wait runs on a second thread because call_unless_stopped blocks its caller, while this
// thread has to raise the stop and later let the call finish.
TEST(CallUnlessStopped, AStopEndsTheWaitWhileTheCallGoesOnByItself) {
    const StopFlag stop = StopFlag::create();
    auto release = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto call = std::async(std::launch::async, [&] {
        // The inner call holds its future and promise by value, since it is still running after
        // the function around it has returned.
        return call_unless_stopped(
            [released, ended]() -> Result<void> {
                released.wait();
                ended->set_value();
                return {};
            },
            stop);
    });
    EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout) << "did not wait for the call";
    stop.raise();
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready) << "the stop did not end the wait";
    auto answer = call.get();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is_cancelled());
    // The call was still running, and ends by itself once it can.
    auto call_ended = ended->get_future();
    // The call is let go only after the stop has been answered, so the wait cannot have ended
    // because the call finished.
    release->set_value();
    EXPECT_EQ(call_ended.wait_for(30s), std::future_status::ready);
}

TEST(CallUnlessStopped, AnswersWhatTheCallAnswersAndNothingRunsOnceStopped) {
    for (const bool can_stop : {true, false}) {
        // Runs the same checks with a created flag and with a default-constructed one; success and
        // failure must come through alike.
        const StopFlag stop = can_stop ? StopFlag::create() : StopFlag{};
        EXPECT_TRUE(call_unless_stopped([]() -> Result<void> { return {}; }, stop)) << can_stop;
        auto failed = call_unless_stopped([]() -> Result<void> { return fail("disk gone"); }, stop);
        ASSERT_FALSE(failed) << can_stop;
        EXPECT_EQ(failed.error().message, "disk gone") << can_stop;
    }
    const StopFlag stop = StopFlag::create();
    // The stop is raised before the call is made, so the answer is a cancellation and the body
    // must not run at all.
    stop.raise();
    bool ran = false;
    auto answer = call_unless_stopped(
        [&]() -> Result<void> {
            ran = true;
            return {};
        },
        stop);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is_cancelled());
    EXPECT_FALSE(ran);
}

}  // namespace
