#pragma once

// The libcurl layer under every request of the program: how a handle is set up, how one hop of a
// request goes on it, how redirects are followed, how one service call is sent, and the fixed
// texts failures carry. The install engine's download client and the update check build their
// transfers from the same pieces.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "common/result.hpp"
#include "common/stop_flag.hpp"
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

// The most body bytes a call reads into memory. A manifest lists every file of a game: even
// 200,000 files at a few hundred bytes each stay well under 64 MiB. Every other answer (member,
// catalog, calendar, a sign batch of at most 48 addresses, pairing, the update document) is a
// small record; 8 MiB is still hundreds of times what a real one holds. A longer answer is
// refused, so a broken or hostile service cannot make the launcher hold more than this.
inline constexpr std::uint64_t manifest_body_limit = 64ull << 20;
inline constexpr std::uint64_t record_body_limit = 8ull << 20;

// --- Failure texts -------------------------------------------------------------------------------
// No text shows an address's query, user or fragment: a signed storage address carries its key in
// the query.

// "builder error": the request cannot be formed (e.g. a token that is no valid header value).
std::string builder_error();
// "error sending request for url (<url>)": lookup, connection, TLS or sending failed.
std::string sending_error(std::string_view url);
// "error following redirect for url (<url>)": the chain of redirects reached the limit.
std::string redirect_error(std::string_view url);
// "HTTP status client error (401 Unauthorized) for url (<url>)" for 400-499, "server error" for
// 500-599. An empty `reason` stands for the standard phrase of the code.
std::string status_error(long status, std::string_view reason, std::string_view url);
// "error decoding response body": the body is not the expected record.
std::string decode_error();
// "the answer from <url> broke off after <received> of <expected> bytes" ("after <received>
// bytes" when the answer announced no length), query left out: the body ended early.
std::string cut_short_error(std::string_view url, std::uint64_t received,
                            std::optional<std::uint64_t> expected);
// "refused the plain http address <url>: only https is used" ("refused the address …" for another
// scheme), query left out. An address that a service hands over (a signed download, an update
// package) is refused before any request when it is not https: what travels in the clear could be
// read or changed by anyone on the way.
std::string plain_http_error(std::string_view url);
// Whether the address is an https one (scheme compared in any letter case).
bool is_https(std::string_view url);
// "refused to follow a redirect from https to plain http for url (<url>)": an answer over HTTPS
// led to a plain address. The query (a signed address's key) is left out of the text.
std::string downgrade_error(std::string_view url);
// "the answer from <url> is larger than <limit> MiB", query left out.
std::string too_large_error(std::string_view url, std::uint64_t limit);
// "no data received from <host> for <n> seconds": the connection delivered nothing for the
// settings' idle limit (while connecting, waiting for the answer or in its body).
std::string idle_error(std::string_view url, std::chrono::seconds limit);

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

// Makes libcurl ready for use, once per process; safe to call from any thread at any time.
void global_init();

// Applies the client settings every service call and download shares: no overall time-out, but
// a connection that delivers nothing for `settings.idle_limit` (connecting included) fails with
// CURLE_OPERATION_TIMEDOUT while a slow one that moves is never cut; only http and https, redirects
// left to `RedirectChain` (libcurl follows none), no User-Agent and no Accept-Encoding (answers
// taken as sent), proxies from the environment only, HTTP/2 where the server offers it, the
// server's certificate verified against the system trust store (plus `settings.ca_file` when set),
// and name lookups and TLS sessions shared by every handle of the process. Nothing is logged. Fails
// only when libcurl refuses a setting.
Result<void> configure_easy(CURL* easy, const platform::Settings& settings);

// One hop of a request: what goes out after the redirects so far.
struct Hop {
    std::string url;
    std::string method = "GET";  // "GET" or "POST"
    // A POST's body, sent with Content-Type "application/json"; a POST without one is empty.
    std::optional<std::string> json_body = std::nullopt;
    // Sent as "Authorization: Bearer <token>" while the chain stays on its first origin.
    std::optional<std::string> bearer = std::nullopt;
    // Asks for the content from this offset on ("Range: bytes=<offset>-"), on every hop.
    std::optional<std::uint64_t> range_from = std::nullopt;
    // Further header lines ("Accept: application/json"), on every hop.
    std::vector<std::string> headers = {};
};

// Puts `hop` on a configured handle: address, method, body and header lines. The answered list
// must stay alive while the handle sends it. Fails with `builder_error` for a token that is no
// valid header value.
Result<HeaderList> apply_hop(CURL* easy, const Hop& hop);

// What the header lines of the answer to one hop have told so far, as a libcurl header callback
// sees them. A status line begins a new answer (1xx answers come before the real one).
struct AnswerHead {
    long status = 0;
    std::string reason;
    bool complete = false;  // the blank line of a final (non-1xx) answer was seen
    bool has_location = false;
    // The first byte of the range a 206 answer holds, from its Content-Range ("bytes N-M/L"),
    // when it names one.
    std::optional<std::uint64_t> range_start;

    // Takes one header line; true when it began a new answer.
    bool take(std::string_view line);
    // A final answer that `RedirectChain` follows: 301, 302, 303, 307 or 308 with a Location.
    bool is_redirect() const;
};

// True when a request failed on a kept connection that the server had already closed, before any
// of the answer arrived: servers close idle connections whenever they like, and a client that
// keeps connections must send such a request once more on a new one (as browsers do).
bool died_on_kept_connection(CURL* easy, CURLcode code, const AnswerHead& answer);
// Makes the handle's next request open a connection of its own. The request sent again after
// `died_on_kept_connection` needs it: when the server closed several idle connections at once,
// the next kept one is as dead as the first.
void use_new_connection(CURL* easy, bool fresh = true);

// The one redirect policy of every request. Redirects are followed here rather than by libcurl:
// once the chain has left the first origin (scheme, host, port), the Authorization header stays
// off for the rest of it, even if the chain comes back. A chain never goes from https to plain
// http: digests and tokens read over cleartext could be anyone's. 301, 302 and 303 turn a POST into
// a GET without its body; 307 and 308 repeat it as it was.
class RedirectChain {
  public:
    explicit RedirectChain(std::string_view first_url);
    // False when the first address has no origin that can be told (the request cannot be formed).
    bool valid() const { return m_first.has_value(); }

    enum class Next {
        done,       // the answer is final
        follow,     // `hop` now holds the next hop
        limit,      // the answer is the tenth redirect of the chain: fail with `redirect_error`
        downgrade,  // the answer leads from https to plain http: fail with `downgrade_error`
    };
    // After `easy` performed `hop` and got `head`.
    Next next(CURL* easy, const AnswerHead& head, Hop& hop);

    struct Origin {
        std::string scheme, host, port;
        bool operator==(const Origin&) const = default;
    };

  private:
    std::optional<Origin> m_first;
    long m_followed = 0;
};

// The final answer of one request whose redirects `RedirectChain` followed.
struct Exchange {
    CURLcode code = CURLE_OK;     // how the last hop's transfer ended
    AnswerHead head;              // its answer; `complete` false when none arrived
    std::string url;              // the address of the last hop
    std::string body;             // read only where the caller's rule asked for it
    bool redirect_limit = false;  // the last answer was the tenth redirect of the chain
    bool downgrade = false;       // the last answer led from https to plain http
    bool too_large = false;       // the body went past the rule's limit; the transfer was ended
    std::uint64_t received = 0;   // body bytes of the last answer taken
    std::optional<std::uint64_t> expected;  // its announced length, when it announced one
};

// The body length the answer on `easy` announced, when it announced one.
std::optional<std::uint64_t> announced_length(CURL* easy);

// What is done with the final answer's body.
struct BodyRule {
    // Whether the body of an answer with this status is read at all.
    bool (*wanted)(long status) = nullptr;
    // The most bytes taken; past it the transfer ends with `Exchange::too_large`.
    std::uint64_t limit = record_body_limit;
    // Set: each block goes here instead of into `Exchange::body`; false ends the transfer.
    std::function<bool(std::string_view)> sink = {};
};

// Sends `first` and the hops its redirects lead to on a pooled handle (see `send`), reading the
// final answer's body as `body` says. Fails only with `builder_error` (a request that cannot be
// formed) or, once `stop` is raised, with "cancelled" within about a second, also while the server
// sends nothing.
Result<Exchange> exchange(Hop first, const platform::Settings& settings, const StopFlag& stop,
                          const BodyRule& body);

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    // Sent as "Authorization: Bearer <token>" until a redirect leaves the first origin; never
    // logged.
    std::optional<std::string> bearer;
    // A body sent with Content-Type "application/json". A POST without one sends an empty body.
    std::optional<std::string> json_body;
    // The call ends with "cancelled" within about a second of this flag being raised, also while
    // the server sends nothing. The default flag is never raised.
    StopFlag stop = {};
    // A longer body fails the call with `too_large_error`.
    std::uint64_t body_limit = record_body_limit;
};

struct Response {
    long status = 0;
    std::string url;  // the address that gave the answer, after any redirects
    std::string body;
};

// Sends one request on a handle taken from the process's pool of idle handles and put back
// afterwards, so that later calls (from any thread) reuse its open connection, name lookups and TLS
// session; calls at the same moment each take a handle (and connection) of their own. A final
// status from 400 to 599 fails with `status_error` without reading the body; every failure carries
// one of the texts above, or "cancelled" once the request's stop flag is raised.
Result<Response> send(const Request& request, const platform::Settings& settings);

// Closes the connections that finished calls left open. A server stops only once its open
// connections have closed or timed out, so a test calls this before stopping its server.
void close_idle_connections();

}  // namespace http
