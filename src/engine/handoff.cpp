/*
 * Moves data from a sending thread to one consuming thread. push copies blocks into m_filling and
 * queues it when full; run takes the oldest buffer, passes it to the callback and gives it back
 * through m_spare. One mutex guards the shared buffers and flags, and one condition variable
 * announces changes in both directions. Call finish before destruction if the remaining data
 * matters, because the destructor drops it.
 */
#include "engine/handoff.hpp"

namespace engine {

Handoff::Handoff(Consume consume) : m_consume(std::move(consume)) {
    m_thread = std::jthread([this] { run(); });
}

// The join comes after this body: m_thread, declared last, is destroyed first, while the mutex and
// queue it uses still exist.
Handoff::~Handoff() {
    {
        std::lock_guard lock(m_mutex);
        m_abandoned = true;
        m_closed = true;
    }
    m_changed.notify_all();
}

void Handoff::run() {
    for (;;) {
        std::string buffer;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] {
                return m_abandoned || m_closed || !m_queue.empty() || !m_filling.empty();
            });
            // Closing ends the loop only when the queue and the part-filled buffer are both empty;
            // abandoning ends it at this check regardless.
            if (m_abandoned || (m_queue.empty() && m_filling.empty())) {
                m_done = true;
                m_changed.notify_all();
                return;
            }
            if (!m_queue.empty()) {
                buffer = std::move(m_queue.front());
                m_queue.pop_front();
            } else {
                // Nothing full is waiting: take what has arrived so far rather than wait for more,
                // which may not come soon (a slow or stalled sender).
                buffer = std::move(m_filling);
                m_filling = std::string();
            }
        }
        m_changed.notify_all();
        // Runs unlocked, so the sender can fill further buffers during a slow write.
        auto consumed = m_consume(buffer);
        std::lock_guard lock(m_mutex);
        if (!consumed) {
            m_error = consumed.error();
            m_queue.clear();
            m_done = true;
            m_changed.notify_all();
            return;
        }
        if (buffer.capacity() >= buffer_size && m_spare.size() < queue_length) {
            buffer.clear();
            m_spare.push_back(std::move(buffer));
        }
    }
}

Result<void> Handoff::push(std::string_view block) {
    while (!block.empty()) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_done || m_queue.size() < queue_length; });
        if (m_error) return std::unexpected(*m_error);
        if (m_done) return fail("the writer has stopped");
        if (m_filling.capacity() < buffer_size) {
            if (!m_spare.empty()) {
                m_filling = std::move(m_spare.back());
                m_spare.pop_back();
            } else {
                m_filling.reserve(buffer_size);
            }
        }
        // With 500 KiB in the buffer, a 20 KiB block is split: 12 KiB fill it, 8 KiB start the
        // next.
        const std::size_t take = std::min(block.size(), buffer_size - m_filling.size());
        m_filling.append(block.substr(0, take));
        block.remove_prefix(take);
        if (m_filling.size() >= buffer_size) {
            m_queue.push_back(std::move(m_filling));
            m_filling = std::string();
        }
        lock.unlock();
        m_changed.notify_all();
    }
    // Reports a failure that came while this block was being copied; an empty block gets here too.
    std::lock_guard lock(m_mutex);
    if (m_error) return std::unexpected(*m_error);
    return {};
}

Result<void> Handoff::finish() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_done; });
    if (m_error) return std::unexpected(*m_error);
    return {};
}

}  // namespace engine
