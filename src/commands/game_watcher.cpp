#include "commands/game_watcher.hpp"

#include <chrono>
#include <system_error>
#include <utility>

namespace commands {
namespace {

void watch(platform::AppHandle& app, AppState& state, install::GameProcess child,
           const StopFlag& flag, const std::string& slug, const std::string& platform) {
    for (;;) {
        if (flag.raised()) child.kill();
        if (child.has_ended()) break;
        // The launcher leaves its games running when it ends; their watchers stop watching.
        if (app.wait_for_end(std::chrono::milliseconds(watch_period_ms))) return;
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
    // A task of the application's own, so whoever waits for the application's tasks (a test's
    // fixture before it frees the state) waits for the watcher too.
    try {
        app.spawn(
            [&app, &state, child, flag = std::move(flag), slug = std::move(slug),
             platform = std::move(platform)] { watch(app, state, child, flag, slug, platform); });
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return {};
}

}  // namespace commands
