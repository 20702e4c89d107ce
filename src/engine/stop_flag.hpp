#pragma once

#include <atomic>
#include <memory>

namespace engine {

// The install's stop flag, the same shared boolean that `AppState.cancel_flags` holds. The
// engine only reads it.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline bool stop_raised(const StopFlag& flag) {
    return flag && flag->load();
}

}  // namespace engine
