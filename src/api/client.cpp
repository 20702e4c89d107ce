#include "api/client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "http/client.hpp"
#include "json/record.hpp"

namespace api {
namespace {

// Sends one authorised request and reads its whole body as a T; nothing of a failed read is kept.
template <class T>
Result<T> call(const platform::Settings& settings, http::Request request) {
    auto response = http::send(request, settings);
    QMX_TRY(response);
    auto record = json::read<T>(response->body);
    if (!record) return fail(http::decode_error());
    return std::move(*record);
}

http::Request authorised(std::string method, std::string url, const std::string& token,
                         const StopFlag& stop) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.bearer = token;
    request.stop = stop;
    return request;
}

}  // namespace

std::string api_base(const platform::Settings& settings) {
    return fmt::format("https://{}/wp-json/qmx-launcher/v1", settings.server);
}

namespace {

// Appends `text` as a JSON string, as the JSON library writes it: nearly every path is printable
// ASCII with no quote or backslash and goes in as it is, without a tree value made for it (a
// bundle request names every file of a game); any other text is written by the library. Paths
// come from manifests and may hold any bytes: invalid UTF-8 is replaced rather than thrown at.
void append_json_string(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
    });
    if (!plain) {
        out += nlohmann::ordered_json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

}  // namespace

std::string path_request_body(std::string_view game, const std::vector<std::string>& paths,
                              std::string_view platform) {
    std::size_t size = game.size() + platform.size() + 48;
    for (const auto& path : paths) size += path.size() + 3;
    std::string body;
    body.reserve(size);
    body += R"({"game":)";
    append_json_string(body, game);
    body += R"(,"paths":[)";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) body += ',';
        append_json_string(body, paths[i]);
    }
    body += R"(],"platform":)";
    append_json_string(body, platform);
    body += '}';
    return body;
}

Result<Me> me(const platform::Settings& settings, const std::string& token, const StopFlag& stop) {
    return call<Me>(settings,
                    authorised("GET", fmt::format("{}/me", api_base(settings)), token, stop));
}

Result<Library> library(const platform::Settings& settings, const std::string& token,
                        std::string_view platform, const StopFlag& stop) {
    auto query = http::form_urlencode({{"platform", std::string(platform)}});
    return call<Library>(
        settings,
        authorised("GET", fmt::format("{}/library?{}", api_base(settings), query), token, stop));
}

Result<Calendar> calendar(const platform::Settings& settings, const std::string& token,
                          const StopFlag& stop) {
    return call<Calendar>(
        settings, authorised("GET", fmt::format("{}/calendar", api_base(settings)), token, stop));
}

Result<SignResp> sign(const platform::Settings& settings, const std::string& token,
                      std::string_view game, std::string_view platform,
                      const std::vector<std::string>& paths, const StopFlag& stop) {
    auto request = authorised("POST", fmt::format("{}/sign", api_base(settings)), token, stop);
    request.json_body = path_request_body(game, paths, platform);
    return call<SignResp>(settings, std::move(request));
}

Result<engine::Manifest> manifest(const platform::Settings& settings, const std::string& token,
                                  std::string_view game, std::string_view platform,
                                  const StopFlag& stop) {
    auto query =
        http::form_urlencode({{"game", std::string(game)}, {"platform", std::string(platform)}});
    auto request =
        authorised("GET", fmt::format("{}/manifest?{}", api_base(settings), query), token, stop);
    request.body_limit = http::manifest_body_limit;
    return call<engine::Manifest>(settings, std::move(request));
}

}  // namespace api
