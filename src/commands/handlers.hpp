#pragma once

// The bodies of the 28 commands, grouped by the module that owns them. Each group lives in its own
// source file: session.cpp, update.cpp, library.cpp (with discard.cpp), install.cpp,
// platform_info.cpp.

#include "commands/dispatch.hpp"

namespace commands {

// Session and service (session.cpp).
Answer restore_session(Context&, const Args&);
Answer pair_begin(Context&, const Args&);
Answer pair_check(Context&, const Args&);
Answer get_me(Context&, const Args&);
Answer logout(Context&, const Args&);
Answer get_library(Context&, const Args&);
Answer get_calendar(Context&, const Args&);

// Launcher updates and the mobile-only install commands (update.cpp).
Answer check_update(Context&, const Args&);
Answer perform_update(Context&, const Args&);
Answer install_apk(Context&, const Args&);
Answer perform_apk_self_update(Context&, const Args&);

// Installing (install.cpp).
Answer install_game(Context&, const Args&);

// The local library (library.cpp).
Answer cancel_install(Context&, const Args&);
Answer discard_partial(Context&, const Args&);
Answer uninstall_game(Context&, const Args&);
Answer installed_records(Context&, const Args&);
Answer scan_installs(Context&, const Args&);
Answer locate_existing(Context&, const Args&);
Answer verify_game(Context&, const Args&);
Answer launch_game(Context&, const Args&);
Answer launch_targets(Context&, const Args&);
Answer set_launch_exe(Context&, const Args&);
Answer stop_game(Context&, const Args&);
Answer running_games(Context&, const Args&);
Answer installed_apks(Context&, const Args&);
Answer launch_apk(Context&, const Args&);

// Platform answers (platform_info.cpp).
Answer clear_apk_cache(Context&, const Args&);
Answer os_platform(Context&, const Args&);

}  // namespace commands
