#include <fmt/format.h>

#include "api/client.hpp"
#include "auth/pairing.hpp"
#include "auth/token_store.hpp"
#include "commands/handlers.hpp"
#include "commands/session_access.hpp"
#include "json/record.hpp"

namespace commands {

Answer restore_session(Context& ctx, const Args&) {
    if (!files_dir(ctx.app)) return Json(false);
    // Signed in already: a pairing whose token the credential store refused signs in this process
    // only, and the page reloads after it.
    if (ctx.state.token()) return Json(true);
    auto token = auth::load_token(ctx.app.credentials());
    if (!token) return Json(false);
    ctx.state.set_token(std::move(*token));
    return Json(true);
}

Answer pair_begin(Context& ctx, const Args&) {
    const auto& settings = ctx.app.settings();
    auto code = auth::pair_start(settings, ctx.stop);
    QMX_TRY(code);
    return Json::array({*code, auth::pairing_page(settings, *code)});
}

Answer pair_check(Context& ctx, const Args& args) {
    auto token = auth::pair_poll(ctx.app.settings(), args.text("code"), ctx.stop);
    QMX_TRY(token);
    if (!*token) return Json(false);
    QMX_TRY(files_dir(ctx.app));
    auto stored = ctx.state.token_writer.store(ctx.app.credentials(), **token, ctx.stop);
    ctx.state.set_token(std::move(**token));
    // The member is signed in either way; without the store's entry only until the process ends.
    // The answer is then the store's failure text, for the page to tell.
    if (!stored) return Json(stored.error().message);
    return Json(true);
}

Answer logout(Context& ctx, const Args&) {
    QMX_TRY(files_dir(ctx.app));
    (void)auth::clear_token(ctx.app.credentials());
    ctx.state.clear_token();
    return Json(nullptr);
}

Answer get_me(Context& ctx, const Args&) {
    auto token = tok(ctx.state);
    QMX_TRY(token);
    auto me = api::me(ctx.app.settings(), *token, ctx.stop);
    QMX_TRY(me);
    return json::to_json(*me);
}

Answer get_library(Context& ctx, const Args& args) {
    auto token = tok(ctx.state);
    QMX_TRY(token);
    auto library = api::library(ctx.app.settings(), *token, args.text("platform"), ctx.stop);
    QMX_TRY(library);
    return json::to_json(library->games);
}

Answer get_calendar(Context& ctx, const Args&) {
    auto token = tok(ctx.state);
    QMX_TRY(token);
    auto calendar = api::calendar(ctx.app.settings(), *token, ctx.stop);
    QMX_TRY(calendar);
    return json::to_json(calendar->entries);
}

}  // namespace commands
