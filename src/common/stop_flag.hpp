#pragma once

#include <atomic>
#include <memory>

// A flag shared by the one who raises it and the one who polls it: an install's cancel, a running
// game's watcher. Created false, only ever set to true; the poller keeps its own reference, so the
// flag outlives any map entry that handed it out.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline bool stop_raised(const StopFlag& flag) {
    return flag && flag->load();
}
