#pragma once

#include <chrono>
#include <thread>

// Checks `done` every few milliseconds until it holds or `limit` has passed; answers whether it
// held. For waiting on another process or thread, where a fixed sleep is either too short on a
// loaded machine or wastes time on an idle one.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
