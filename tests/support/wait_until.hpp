#pragma once

#include <chrono>
#include <thread>

// Checks `done` every few milliseconds until it holds or `limit` has passed; answers whether it
// held. For waiting on another process or thread, where a fixed sleep is either too short on a
// loaded machine or wastes time on an idle one. Its answer must be checked: a wait that ran out
// and went on unnoticed turns into a confusing failure further down, or none at all.
template <class Predicate>
[[nodiscard]] bool wait_until(Predicate done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
