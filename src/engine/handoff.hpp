#pragma once

// Received data handed from the thread that receives it to a thread that consumes it (writes and
// hashes files), through a bounded queue of large buffers: receiving (and TLS decryption) and
// writing with hashing then run at the same time instead of one after the other, and memory stays
// bounded by the queue whatever the stream's size.
//
// It has a mutex and condition variable of its own rather than a shared queue type: the queue is
// bounded on both sides (the sender waits while it is full, the consumer while it is empty), the
// idle consumer takes a part-filled buffer, and spent buffers go back to the sender.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace engine {

class Handoff {
  public:
    using Consume = std::function<Result<void>(std::string_view)>;

    // At most six buffers exist (the queue, the one being filled, the one being consumed): 3 MiB.
    // The queue only has to cover the consumer's short stalls, since the socket's own buffer holds
    // more; when files are small the consumer is the slower side and the queue stays full, so
    // every byte of it is resident for the whole stream.
    static constexpr std::size_t buffer_size = 512 * 1024;
    static constexpr std::size_t queue_length = 4;

    // Starts the consuming thread; `consume` is only ever called there, in order.
    explicit Handoff(Consume consume);
    // Abandons what is queued and waits for the consumer to stop.
    ~Handoff();
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    // Adds a block of data; waits while the queue is full. An idle consumer takes a buffer before
    // it is full, so data never waits for more data. Once the consumer has failed, answers its
    // failure.
    Result<void> push(std::string_view block);
    // Hands over the last buffer and waits until the consumer has taken everything; its result.
    Result<void> finish();

  private:
    void run();

    Consume m_consume;
    std::mutex m_mutex;
    std::string m_filling;  // the buffer being filled; the consumer takes it when idle
    std::condition_variable m_changed;
    std::deque<std::string> m_queue;
    // Buffers the consumer is done with, kept for the sender to fill again: fresh ones would cost
    // a page fault for every 4 KiB of data.
    std::vector<std::string> m_spare;
    bool m_closed = false;     // no more data comes
    bool m_abandoned = false;  // the consumer stops without taking the rest
    bool m_done = false;       // the consumer has stopped
    std::optional<Error> m_error;
    std::jthread m_thread;
};

}  // namespace engine
