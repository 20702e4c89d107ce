/*
 * Runs the two service calls of pairing sign-in and builds the address of the confirmation page.
 * The code from pair_start goes into pairing_page and into each pair_poll, and the caller carries
 * it between them.
 */
#include "auth/pairing.hpp"

#include <fmt/format.h>

#include "api/client.hpp"
#include "http/client.hpp"

namespace auth {
namespace {

// Leaves request.bearer unset, as there is no session token yet; this is why api/client.cpp's
// helper is not used.
template <class T>
Result<T> post(const platform::Settings& settings, std::string path,
               std::optional<std::string> body, const StopFlag& stop) {
    http::Request request;
    request.method = "POST";
    request.url = api::api_base(settings) + path;
    request.json_body = std::move(body);
    request.stop = stop;
    auto response = http::send(request, settings);
    QMX_TRY(response);
    auto record = json::read<T>(response->body);
    if (!record) return fail(http::decode_error());
    return std::move(*record);
}

}  // namespace

Result<std::string> pair_start(const platform::Settings& settings, const StopFlag& stop) {
    auto started = post<StartResp>(settings, "/session/start", std::nullopt, stop);
    QMX_TRY(started);
    return std::move(started->code);
}

Result<std::optional<std::string>> pair_poll(const platform::Settings& settings,
                                             const std::string& code, const StopFlag& stop) {
    // Built by the JSON library so that quotes in the code are escaped; invalid UTF-8 is replaced
    // instead of throwing.
    nlohmann::ordered_json body = {{"code", code}};
    auto polled = post<PollResp>(
        settings, "/session/poll",
        body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), stop);
    QMX_TRY(polled);
    // Any status but "paired" counts as not yet done, including one unknown here, so the caller
    // decides when to stop asking.
    if (polled->status != "paired") return std::optional<std::string>{};
    if (!polled->token) return fail("paired without token");
    return std::move(polled->token);
}

std::string pairing_page(const platform::Settings& settings, const std::string& code) {
    return fmt::format("https://{}/?qmx_pair={}", settings.server, code);
}

}  // namespace auth
