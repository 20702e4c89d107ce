#pragma once

// The libcurl layer under every call to the studio's service: how a handle is set up, how one call
// is sent, and the fixed texts its failures carry. The install engine's download client reuses
// `configure_easy` and the error texts for its own transfers.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "common/result.hpp"
#include "platform/settings.hpp"

namespace http {

// Owners of libcurl's handles, for every module that talks HTTP.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// The most redirect answers one call follows. The tenth redirect answer of a chain fails the call
// with the redirect text instead of being followed.
inline constexpr long max_redirects = 9;

// --- Failure texts -------------------------------------------------------------------------------

// "builder error": the request cannot be formed (e.g. a token that is no valid header value).
std::string builder_error();
// "error sending request for url (<url>)": lookup, connection, TLS or sending failed.
std::string sending_error(std::string_view url);
// "error following redirect for url (<url>)": the chain of redirects reached the limit.
std::string redirect_error(std::string_view url);
// "HTTP status client error (401 Unauthorized) for url (<url>)" for 400-499, "server error" for
// 500-599. An empty `reason` stands for the standard phrase of the code.
std::string status_error(long status, std::string_view reason, std::string_view url);
// "error decoding response body": the body broke off or is not the expected record.
std::string decode_error();

// The standard reason phrase of an HTTP status code ("Unauthorized" for 401); empty when the code
// has none.
std::string_view standard_reason(long status);

// The status line that begins each answer's header block ("HTTP/1.1 401 Unauthorized",
// "HTTP/2 401"), as a libcurl header callback sees it: the code (0 unless three digits) and the
// reason phrase as sent, trimmed. Nothing when the line is not a status line.
struct StatusLine {
    long code = 0;
    std::string reason;
};
std::optional<StatusLine> parse_status_line(std::string_view line);

// --- Requests -----------------------------------------------------------------------------------

// application/x-www-form-urlencoded: letters, digits and * - . _ stay, a space becomes "+", every
// other byte "%XX" with upper-case hex; pairs joined with "&" in the given order.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// True when `value` can be sent as a header value: no control character but the tab.
bool valid_header_value(std::string_view value);

// Applies the client settings every service call and download shares: no time-outs, at most
// `max_redirects` redirects over http and https only, no Authorization sent on to another host,
// port or scheme, no User-Agent and no Accept-Encoding (answers taken as sent), proxies from the
// environment only, HTTP/2 where the server offers it, and the server's certificate verified
// against the system trust store (plus `settings.ca_file` when set). Nothing is logged.
// Fails only when libcurl refuses a setting.
Result<void> configure_easy(CURL* easy, const platform::Settings& settings);

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    // Sent as "Authorization: Bearer <token>" to the first host only; never logged.
    std::optional<std::string> bearer;
    // A body sent with Content-Type "application/json". A POST without one sends an empty body.
    std::optional<std::string> json_body;
    // Set: the call ends with "cancelled" within about a second of this flag being raised, also
    // while the server sends nothing.
    const std::atomic<bool>* stop = nullptr;
};

struct Response {
    long status = 0;
    std::string url;  // the address that gave the answer, after any redirects
    std::string body;
};

// Sends one request through a handle of its own, which is dropped (connections included) when the
// call ends. A final status from 400 to 599 fails with `status_error` without reading the body;
// every failure carries one of the texts above, or "cancelled" once the request's stop flag is
// raised.
Result<Response> send(const Request& request, const platform::Settings& settings);

}  // namespace http
