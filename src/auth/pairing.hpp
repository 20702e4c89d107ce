#pragma once

// Pairing sign-in: the launcher asks the service for a code, the member confirms it on the web
// site, and the launcher asks until the service hands out a session token. Neither call sends a
// token; the native side keeps no pairing state between calls.

#include <optional>
#include <string>
#include <tuple>

#include "common/result.hpp"
#include "common/stop_flag.hpp"
#include "json/record.hpp"
#include "platform/settings.hpp"

namespace auth {

struct StartResp {
    std::string code;

    static constexpr auto json_fields() {
        return std::tuple{json::required("code", &StartResp::code)};
    }
};

struct PollResp {
    std::string status;
    std::optional<std::string> token;

    static constexpr auto json_fields() {
        return std::tuple{json::required("status", &PollResp::status),
                          json::optional("token", &PollResp::token)};
    }
};

// Both calls end with "cancelled" soon after `stop` is raised, also while the service is silent.

// POST "/session/start": the pairing code, exactly as the service sent it.
Result<std::string> pair_start(const platform::Settings& settings, const StopFlag& stop = {});

// POST "/session/poll" with {"code": code}: the token once the pairing is complete, nothing while
// it is not; "paired without token" when the service reports completion but hands out no token.
Result<std::optional<std::string>> pair_poll(const platform::Settings& settings,
                                             const std::string& code, const StopFlag& stop = {});

// "https://<server>/?qmx_pair=<code>", the code inserted unchanged.
std::string pairing_page(const platform::Settings& settings, const std::string& code);

}  // namespace auth
