#include "common/unless_stopped.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// How often the wait looks at the stop flag, which can only be polled.
constexpr std::chrono::milliseconds stop_poll{50};

}  // namespace

Result<void> call_unless_stopped(std::function<Result<void>()> work, const StopFlag& stop) {
    if (!stop.can_raise()) return work();
    if (stop.raised()) return fail_cancelled();
    // Shared with the thread, which may outlive this call.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable ended_cv;
        std::optional<Result<void>> answer;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, work = std::move(work)] {
        auto answer = work();
        {
            std::lock_guard lock(outcome->mutex);
            outcome->answer = std::move(answer);
        }
        outcome->ended_cv.notify_all();
    }).detach();
    std::unique_lock lock(outcome->mutex);
    while (
        !outcome->ended_cv.wait_for(lock, stop_poll, [&] { return outcome->answer.has_value(); }))
        if (stop.raised()) return fail_cancelled();
    return std::move(*outcome->answer);
}
