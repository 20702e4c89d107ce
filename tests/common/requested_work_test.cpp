// Work run on a thread of its own when asked: asks fold into runs, a gap spaces the runs, and an
// urgent ask and the end run what was asked without waiting for the gap.

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "../support/wait_until.hpp"
#include "common/requested_work.hpp"

namespace {

using namespace std::chrono_literals;

TEST(RequestedWork, AsksWithinTheGapFoldIntoOneRunThatTheEndDoesAtOnce) {
    std::atomic<int> runs = 0;
    auto work = std::make_unique<RequestedWork>([&] { ++runs; }, 1h);
    work->request();
    ASSERT_TRUE(wait_until([&] { return runs == 1; }, 10s));
    // An ask that cannot wait runs within the gap (were it to wait, this would take an hour).
    work->request_now();
    ASSERT_TRUE(wait_until([&] { return runs == 2; }, 10s)) << "the urgent ask waited for the gap";
    // The thread now waits out the gap again: these asks become one run, which the end does at
    // once.
    for (int i = 0; i < 3; ++i) work->request();
    auto ended = std::async(std::launch::async, [&] { work.reset(); });
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the end waited for the gap";
    EXPECT_EQ(runs, 3);
}

TEST(RequestedWork, TheEndRunsNothingMoreWhenNothingWasAskedSinceTheLastRun) {
    std::atomic<int> runs = 0;
    {
        RequestedWork work([&] { ++runs; }, 1h);
        work.request();
        ASSERT_TRUE(wait_until([&] { return runs == 1; }, 10s));
    }
    EXPECT_EQ(runs, 1);
}

}  // namespace
