#include "update/fetch.hpp"

#include "http/client.hpp"

namespace update {
namespace {

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

}  // namespace

Result<Fetched> fetch(const std::string& url, const std::vector<std::string>& headers,
                      const platform::Settings& settings) {
    // The body of a refusal is of no use to anyone: it is not read.
    auto ex =
        http::exchange(http::Hop{.url = url, .headers = headers}, settings, nullptr, is_success);
    QMX_TRY(ex);
    if (ex->redirect_limit) return fail(http::redirect_error(url));
    if (ex->head.status == 0) return fail(http::sending_error(url));
    if (ex->code != CURLE_OK && is_success(ex->head.status)) return fail(http::decode_error());
    Fetched out{ex->head.status, std::move(ex->head.reason), std::move(ex->body)};
    // HTTP/2 carries no reason phrase.
    if (out.reason.empty()) out.reason = http::standard_reason(out.status);
    return out;
}

}  // namespace update
