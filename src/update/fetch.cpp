/*
 * Performs one GET through http::exchange and turns the outcome into either a Fetched or a single
 * error text. fetch keeps the body in memory, while fetch_to_file supplies a sink that writes each
 * block to a descriptor. Both end in fetch_with, where the order of the tests decides which cause
 * is reported.
 */
#include "update/fetch.hpp"

#include <optional>

#include "http/client.hpp"
#include "paths/file_io.hpp"

namespace update {
namespace {

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

Result<Fetched> fetch_with(const std::string& url, const std::vector<std::string>& headers,
                           const platform::Settings& settings, const http::BodyRule& rule,
                           const std::optional<Error>& write_failure, const StopFlag& stop) {
    // The body of a refusal is of no use to anyone: it is not read.
    auto ex = http::exchange(http::Hop{.url = url, .headers = headers}, settings, stop, rule);
    QMX_TRY(ex);
    // Tested first because a sink that returns false also ends the transfer early, which would
    // otherwise be reported as a network failure. The reference is read after the exchange, so it
    // sees what the sink stored meanwhile.
    if (write_failure) return std::unexpected(*write_failure);
    // A timeout before any answer also leaves the status at 0, so it must be tested before the
    // sending error.
    if (ex->code == CURLE_OPERATION_TIMEDOUT)
        return fail(http::idle_error(ex->url, settings.idle_limit));
    if (ex->redirect_limit) return fail(http::redirect_error(url));
    if (ex->downgrade) return fail(http::downgrade_error(ex->url));
    if (ex->head.status == 0) return fail(http::sending_error(url));
    if (ex->too_large) return fail(http::too_large_error(ex->url, rule.limit));
    // An answer such as 404 is returned as a Fetched even if its transfer ended with an error
    // code, so callers must check the status themselves.
    if (ex->code != CURLE_OK && is_success(ex->head.status))
        return fail(http::cut_short_error(ex->url, ex->received, ex->expected));
    Fetched out{ex->head.status, std::move(ex->head.reason), std::move(ex->body)};
    // HTTP/2 carries no reason phrase.
    if (out.reason.empty()) out.reason = http::standard_reason(out.status);
    return out;
}

}  // namespace

Result<Fetched> fetch(const std::string& url, const std::vector<std::string>& headers,
                      const platform::Settings& settings, std::uint64_t body_limit,
                      const StopFlag& stop) {
    return fetch_with(url, headers, settings, {.wanted = is_success, .limit = body_limit},
                      std::nullopt, stop);
}

Result<Fetched> fetch_to_file(const std::string& url, const std::vector<std::string>& headers,
                              const platform::Settings& settings, std::uint64_t body_limit, int fd,
                              const std::filesystem::path& name, const StopFlag& stop) {
    // Shared by reference between the sink, which fills it, and fetch_with, which reads it; it
    // must outlive the exchange.
    std::optional<Error> write_failure;
    const http::BodyRule rule{
        .wanted = is_success, .limit = body_limit, .sink = [&](std::string_view block) {
            auto written = paths::write_all(fd, block, name);
            if (!written) write_failure = written.error();
            return written.has_value();
        }};
    return fetch_with(url, headers, settings, rule, write_failure, stop);
}

}  // namespace update
