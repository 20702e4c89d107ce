/*
 * Callers set flags under one mutex and notify; the thread's loop clears them, then runs the work
 * unlocked, so an ask made during a run is kept for another.
 */
#include "common/requested_work.hpp"

RequestedWork::RequestedWork(std::function<void()> work, std::chrono::steady_clock::duration gap)
    : m_work(std::move(work)), m_gap(gap), m_thread([this] { run(); }) {}

RequestedWork::~RequestedWork() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // The join comes with `m_thread`, destroyed first as the last member.
    m_changed.notify_all();
}

void RequestedWork::request() {
    {
        std::lock_guard lock(m_mutex);
        if (m_wanted) return;
        m_wanted = true;
    }
    m_changed.notify_all();
}

void RequestedWork::request_now() {
    {
        std::lock_guard lock(m_mutex);
        // Tests `m_urgent`, not `m_wanted`: an ordinary ask may already be waiting out the gap.
        if (m_urgent) return;
        m_wanted = true;
        m_urgent = true;
    }
    m_changed.notify_all();
}

void RequestedWork::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_wanted || m_stopping; });
        // Stopping alone does not end the loop while an ask is pending.
        if (!m_wanted) return;
        m_wanted = false;
        m_urgent = false;
        const auto started = std::chrono::steady_clock::now();
        lock.unlock();
        m_work();
        lock.lock();
        if (m_gap > std::chrono::steady_clock::duration::zero())
            m_changed.wait_until(lock, started + m_gap, [&] { return m_stopping || m_urgent; });
    }
}
