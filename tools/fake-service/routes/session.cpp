// Pairing ("/session/start", "/session/poll", and the page "/?qmx_pair=CODE" the launcher opens in
// the browser), the member ("/me") and the bearer tokens the service accepts.

#include "service_state.hpp"

namespace fake {

Reply FakeService::Impl::post_session_start(const Request&) {
    std::string body = locked([&] {
        polls_seen = 0;
        return Json{{"code", pair_code}}.dump();
    });
    return json_body(200, body);
}

Reply FakeService::Impl::post_session_poll(const Request& r) {
    auto body = Json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("code") ||
        !body["code"].is_string() || body["code"].get<std::string>().empty())
        return error_reply(400, "bad_request", "code required");
    std::string answer = locked([&] {
        if (polls_seen++ < pending_polls)
            return Json{{"status", "pending"}, {"token", nullptr}}.dump();
        if (!pair_token) return Json{{"status", "paired"}}.dump();
        tokens.insert(*pair_token);
        return Json{{"status", "paired"}, {"token", *pair_token}}.dump();
    });
    return json_body(200, answer);
}

// The page the member's browser opens while the launcher waits. This service confirms a pairing
// by itself (after its set number of polls), so the page only says so; it does not repeat the
// code, which would need escaping and tells the member nothing.
Reply FakeService::Impl::get_pairing_page(const Request&) {
    Reply out;
    out.status = 200;
    out.kind = Reply::Kind::text;
    out.type = "text/html; charset=UTF-8";
    out.text = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign-in confirmed</title>
<style>body{margin:0;min-height:100vh;display:grid;place-items:center;background:#14121d;color:#d6d1ea;font:16px/1.5 sans-serif}main{max-width:32em;padding:2em;text-align:center}h1{color:#a99cf0;font-size:1.6em}</style>
</head><body><main><h1>Sign-in confirmed</h1>
<p>This launcher is now signed in to your membership. You can close this page and return to the launcher.</p>
</main></body></html>
)";
    return out;
}

Reply FakeService::Impl::get_me(const Request&) {
    return json_body(200, locked([&] { return me.dump(); }));
}

bool FakeService::Impl::authorized(const Request& r) const {
    auto value = r.header("Authorization");
    std::lock_guard lock(mutex);
    for (const auto& t : tokens)
        if (value && *value == "Bearer " + t) return true;
    return false;
}

void FakeService::set_token(std::string token) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->tokens = {token};
}

std::string FakeService::token() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->tokens.empty() ? "" : *m_impl->tokens.begin();
}

void FakeService::set_pairing(int pending_polls, std::optional<std::string> token) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->pending_polls = pending_polls;
    m_impl->polls_seen = 0;
    m_impl->pair_token = std::move(token);
}

void FakeService::set_pair_code(std::string code) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->pair_code = std::move(code);
}

void FakeService::set_me(const nlohmann::ordered_json& me) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->me = me;
}

}  // namespace fake
