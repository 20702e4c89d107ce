#include "commands/handlers.hpp"

namespace commands {

Answer cancel_install(Context& ctx, const Args& args) {
    ctx.state.cancel_flags.raise(game_key(args.text("slug"), args.text("platform")));
    return Json(nullptr);
}

Answer stop_game(Context& ctx, const Args& args) {
    ctx.state.running.raise(game_key(args.text("slug"), args.text("platform")));
    return Json(nullptr);
}

Answer running_games(Context& ctx, const Args&) { return Json(ctx.state.running.keys()); }

Answer discard_partial(Context&, const Args&) { return not_available(); }
Answer uninstall_game(Context&, const Args&) { return not_available(); }
Answer installed_records(Context&, const Args&) { return not_available(); }
Answer scan_installs(Context&, const Args&) { return not_available(); }
Answer locate_existing(Context&, const Args&) { return not_available(); }
Answer verify_game(Context&, const Args&) { return not_available(); }
Answer launch_game(Context&, const Args&) { return not_available(); }
Answer launch_targets(Context&, const Args&) { return not_available(); }
Answer set_launch_exe(Context&, const Args&) { return not_available(); }

// The items are checked by the bridge and not used: no Android packages exist on this build.
Answer installed_apks(Context&, const Args&) { return Json::array(); }

Answer launch_apk(Context&, const Args&) { return fail("launch_apk is Android-only"); }

}  // namespace commands
