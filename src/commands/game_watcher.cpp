#include "commands/game_watcher.hpp"

#include <chrono>
#include <system_error>
#include <thread>

namespace commands {
namespace {

void watch(platform::AppHandle& app, AppState& state, install::GameProcess child,
           const StopFlag& flag, const std::string& slug, const std::string& platform) {
    for (;;) {
        if (flag->load()) child.kill();
        if (child.has_ended()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(watch_period_ms));
    }
    // A later launch of the same game may have replaced the entry; that one is still running and
    // must stay stoppable, so only this launch's own entry goes.
    state.running.remove_if_same(game_key(slug, platform), flag);
    nlohmann::ordered_json payload;
    payload["platform"] = platform;
    payload["slug"] = slug;
    app.emit("game-exited", payload);
}

}  // namespace

Result<void> watch_game(platform::AppHandle& app, AppState& state, install::GameProcess child,
                        StopFlag flag, std::string slug, std::string platform) {
    try {
        std::thread(watch, std::ref(app), std::ref(state), child, std::move(flag), std::move(slug),
                    std::move(platform))
            .detach();
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return {};
}

}  // namespace commands
