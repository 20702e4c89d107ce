#pragma once

// How often an install tells how far it is: every 4 MiB, and besides that whenever half a second
// has passed since the last report and bytes came, so that a slow connection shows its bytes
// moving while a fast one does not flood the page with events.

#include <chrono>
#include <cstdint>

namespace engine::download {

inline constexpr std::uint64_t progress_step = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds progress_interval{500};

// The pace of one running count. At most one report per step of bytes and two a second.
class ProgressPace {
  public:
    using Clock = std::chrono::steady_clock;

    // Whether a report of `count` is due, and if so it counts as made: a step more than the last
    // report, or the interval since it and more than it. A count that did not grow is never due.
    bool due(std::uint64_t count) {
        if (count <= m_last) return false;
        const auto now = Clock::now();
        if (count - m_last < progress_step && now - m_at < progress_interval) return false;
        m_last = count;
        m_at = now;
        return true;
    }

    // A report of `count` that was made anyway (at a start or an end): the pace counts from it.
    void reported(std::uint64_t count) {
        m_last = count;
        m_at = Clock::now();
    }

  private:
    std::uint64_t m_last = 0;
    Clock::time_point m_at = Clock::now();
};

}  // namespace engine::download
