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
    auto token = auth::load_token(ctx.app.credentials());
    if (!token) return Json(false);
    ctx.state.set_token(std::move(*token));
    return Json(true);
}

Answer pair_begin(Context& ctx, const Args&) {
    const auto& settings = ctx.app.settings();
    auto code = auth::pair_start(settings);
    if (!code) return std::unexpected(code.error());
    return Json::array({*code, auth::pairing_page(settings, *code)});
}

Answer pair_check(Context& ctx, const Args& args) {
    auto token = auth::pair_poll(ctx.app.settings(), args.text("code"));
    if (!token) return std::unexpected(token.error());
    if (!*token) return Json(false);
    if (auto dir = files_dir(ctx.app); !dir) return std::unexpected(dir.error());
    if (auto stored = auth::store_token(ctx.app.credentials(), **token); !stored)
        return std::unexpected(stored.error());
    ctx.state.set_token(std::move(**token));
    return Json(true);
}

Answer logout(Context& ctx, const Args&) {
    if (auto dir = files_dir(ctx.app); !dir) return std::unexpected(dir.error());
    (void)auth::clear_token(ctx.app.credentials());
    ctx.state.clear_token();
    return Json(nullptr);
}

Answer get_me(Context& ctx, const Args&) {
    auto token = tok(ctx.state);
    if (!token) return std::unexpected(token.error());
    auto me = api::me(ctx.app.settings(), *token);
    if (!me) return std::unexpected(me.error());
    return json::to_json(*me);
}

Answer get_library(Context& ctx, const Args& args) {
    auto token = tok(ctx.state);
    if (!token) return std::unexpected(token.error());
    auto library = api::library(ctx.app.settings(), *token, args.text("platform"));
    if (!library) return std::unexpected(library.error());
    return json::to_json(library->games);
}

Answer get_calendar(Context& ctx, const Args&) {
    auto token = tok(ctx.state);
    if (!token) return std::unexpected(token.error());
    auto calendar = api::calendar(ctx.app.settings(), *token);
    if (!calendar) return std::unexpected(calendar.error());
    return json::to_json(calendar->entries);
}

}  // namespace commands
