#include "commands/handlers.hpp"
#include "update/check.hpp"
#include "update/self_updater.hpp"

namespace commands {

Answer check_update(Context& ctx, const Args&) {
    auto info = update::check_update(ctx.app, ctx.stop);
    QMX_TRY(info);
    return json::to_json(*info);
}

// On success the application restarts and the page never sees an answer; a handle whose restart
// only records the request (the headless one) answers null like "no newer version".
Answer perform_update(Context& ctx, const Args&) {
    auto updated = update::perform_update(ctx.app, ctx.stop);
    QMX_TRY(updated);
    return Json(nullptr);
}

// The mobile build installs games and updates itself as Android packages; this build cannot.
Answer install_apk(Context&, const Args&) {
    return fail("install_apk is Android-only");
}
Answer perform_apk_self_update(Context&, const Args&) {
    return fail("perform_apk_self_update is Android-only");
}

}  // namespace commands
