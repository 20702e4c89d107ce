#include "commands/dispatch.hpp"
#include "commands/handlers.hpp"

namespace commands {

std::span<const CommandSpec> command_table() {
    using enum Runs;
    // Hashing a whole game, adopting a folder tree or deleting a large game takes seconds to
    // minutes: `discard_partial`, `uninstall_game`, `scan_installs` and `verify_game` run as tasks,
    // so the window stays responsive. The page awaits every command, so only the thread changes.
    constexpr ArgSpec slug{"slug"};
    constexpr ArgSpec platform{"platform"};
    static const std::vector<CommandSpec> table = {
        {"restore_session", sync, {}, restore_session},
        {"pair_begin", async, {}, pair_begin},
        {"pair_check", async, {{"code"}}, pair_check},
        {"get_me", async, {}, get_me},
        {"logout", sync, {}, logout},
        {"get_library", async, {platform}, get_library},
        {"get_calendar", async, {}, get_calendar},
        {"check_update", async, {}, check_update},
        {"perform_update", async, {}, perform_update},
        {"install_apk", async, {slug}, install_apk},
        {"perform_apk_self_update", async, {{"url"}}, perform_apk_self_update},
        {"install_game", async, {slug, platform, {"installDir"}}, install_game},
        {"cancel_install", sync, {slug, platform}, cancel_install},
        {"discard_partial", async, {{"installDir"}}, discard_partial},
        {"uninstall_game", async, {slug, platform}, uninstall_game},
        {"installed_records", sync, {}, installed_records},
        {"scan_installs", async, {{"root"}}, scan_installs},
        {"locate_existing", async, {slug, platform, {"folder"}}, locate_existing},
        {"verify_game", async, {slug, platform}, verify_game},
        {"launch_game", sync, {slug, platform}, launch_game},
        {"launch_targets", sync, {slug, platform}, launch_targets},
        {"set_launch_exe", sync, {slug, platform, {"exe", ArgKind::optional_text}}, set_launch_exe},
        {"stop_game", sync, {slug, platform}, stop_game},
        {"running_games", sync, {}, running_games},
        {"installed_apks", sync, {{"items", ArgKind::apk_items}}, installed_apks},
        {"launch_apk", sync, {{"package"}}, launch_apk},
        {"clear_apk_cache", sync, {}, clear_apk_cache},
        {"os_platform", sync, {}, os_platform},
    };
    return table;
}

}  // namespace commands
