#include "engine/handoff.hpp"
#include "../support/wait_until.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A stream of a few buffers' worth, in blocks of odd sizes that straddle the buffer boundaries.
std::string sample(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return out;
}

TEST(Handoff, EveryByteReachesTheConsumerOnceAndInOrder) {
    const std::string data = sample(5 * engine::Handoff::buffer_size + 12345);
    std::string received;
    engine::Handoff handoff([&](std::string_view block) -> Result<void> {
        received.append(block);
        return {};
    });
    for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 100003 + 1)
        ASSERT_TRUE(handoff.push(std::string_view(data).substr(at, step)));
    ASSERT_TRUE(handoff.finish());
    EXPECT_TRUE(received == data);
}

TEST(Handoff, TheConsumersFailureReachesTheSenderAndNothingIsConsumedAfterIt) {
    const std::string block(engine::Handoff::buffer_size, 'x');
    std::size_t calls = 0;
    engine::Handoff handoff([&](std::string_view) -> Result<void> {
        if (++calls == 2) return fail("disk full");
        return {};
    });
    Result<void> pushed;
    for (int i = 0; i < 20 && pushed; ++i) pushed = handoff.push(block);
    auto finished = handoff.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message, "disk full");
    if (!pushed) {
        EXPECT_EQ(pushed.error().message, "disk full");
    }
    EXPECT_EQ(calls, 2u);
}

// A sender that pauses (a stalled download) must not hold back what it already handed over:
// the consumer takes a partly filled buffer when it has nothing else to do.
TEST(Handoff, DataReachesTheConsumerWhileTheSenderPauses) {
    std::mutex mutex;
    std::size_t received = 0;
    {
        engine::Handoff handoff([&](std::string_view block) -> Result<void> {
            std::lock_guard lock(mutex);
            received += block.size();
            return {};
        });
        ASSERT_TRUE(handoff.push(std::string(engine::Handoff::buffer_size / 2 + 3, 'y')));
        EXPECT_TRUE(wait_until(
            [&] {
                std::lock_guard lock(mutex);
                return received == engine::Handoff::buffer_size / 2 + 3;
            },
            std::chrono::seconds(10)));
    }  // never finished: the handoff is abandoned and its thread ends
}

}  // namespace
