#pragma once

#include <string>

#include "commands/app_state.hpp"
#include "install/game_process.hpp"
#include "platform/app_handle.hpp"

namespace commands {

// How often a watcher looks at its game; a stop request takes effect within one period.
inline constexpr int watch_period_ms = 400;

// Watches a started game in a task of the application's own (`AppHandle::spawn`): kills the game's
// process group once the flag is raised, and when the game has ended (no process of its group is
// left) removes its entry from `state.running` and emits "game-exited" with its platform and slug.
// When the application ends and asks its tasks to end, it stops watching and leaves the game as it
// is. Fails only when the task cannot be started; the caller then still owns the process.
Result<void> watch_game(platform::AppHandle& app, AppState& state, install::GameProcess child,
                        StopFlag flag, std::string slug, std::string platform);

}  // namespace commands
