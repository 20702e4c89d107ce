#include "http/client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace http {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_error_status(long status) {
    return status >= 400 && status <= 599;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The first byte of a Content-Range value ("bytes 100-199/200"); nothing for another unit, an
// unsatisfied range ("bytes */200") or a value that does not read.
std::optional<std::uint64_t> range_start_of(std::string_view value) {
    value = trim(value);
    if (!starts_with_nocase(value, "bytes ")) return std::nullopt;
    value = trim(value.substr(6));
    std::uint64_t start = 0;
    std::size_t digits = 0;
    for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
        if (digits == 19) return std::nullopt;
        start = start * 10 + static_cast<std::uint64_t>(value[digits] - '0');
    }
    if (digits == 0 || digits == value.size() || value[digits] != '-') return std::nullopt;
    return start;
}

std::optional<RedirectChain::Origin> origin_of(const char* url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* out = nullptr;
        if (curl_url_get(parsed.get(), which, &out, flags) != CURLUE_OK) return std::nullopt;
        std::string text(out);
        curl_free(out);
        for (auto& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return RedirectChain::Origin{*scheme, *host, *port};
}

// The parts of an address an error text may show: scheme, host, port and path, without the user,
// the query or the fragment (a signed storage address carries its key in the query). `host_only`
// keeps just the host and an explicit port. The address as given when it cannot be read.
std::string shown_address(std::string_view url, bool host_only = false) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    const std::string text(url);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return text;
    auto get = [&](CURLUPart which) -> std::string {
        char* out = nullptr;
        if (curl_url_get(parsed.get(), which, &out, 0) != CURLUE_OK) return "";
        std::string part(out);
        curl_free(out);
        return part;
    };
    if (host_only) {
        const auto port = get(CURLUPART_PORT);
        return port.empty() ? get(CURLUPART_HOST) : get(CURLUPART_HOST) + ":" + port;
    }
    for (CURLUPart dropped :
         {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT})
        curl_url_set(parsed.get(), dropped, nullptr, 0);
    const auto shown = get(CURLUPART_URL);
    return shown.empty() ? text : shown;
}

// Name lookups and TLS sessions, shared by every handle of the process so that a new connection
// to a known server skips the lookup and resumes the TLS session. Connections are not in it:
// libcurl does not support one pool of connections used by several threads at once, so each
// pooled handle keeps its own (see HandlePool).
class Share {
  public:
    Share() : m_share(curl_share_init()) {
        if (!m_share) return;
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    CURLSH* get() const { return m_share; }

  private:
    // One lock per kind of data, as libcurl asks; the share's own bookkeeping is a kind too.
    std::mutex& mutex_of(curl_lock_data data) {
        auto index = static_cast<size_t>(data);
        return m_locks[index < m_locks.size() ? index : 0];
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Share*>(user)->mutex_of(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->mutex_of(data).unlock();
    }

    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
    CURLSH* m_share;
};

CURLSH* process_share() {
    global_init();
    // Never destroyed: a handle of another thread may still use it while the process ends.
    static Share* const share = new Share();
    return share->get();
}

// The most idle handles kept between service calls: enough for the calls that run at the same
// moment (the page's start-up calls, an install's sign requests beside its manifest request).
constexpr size_t idle_handle_limit = 4;

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// libcurl's own limit of kept connections for a handle that runs alone.
constexpr long kept_connection_limit = 5;

// An easy handle with the multi handle it runs in for its whole life. The multi keeps the
// connections the handle opened between calls, as the private one of curl_easy_perform would;
// running it here lets a call look at its stop flag as often as it likes (see `perform`).
struct Transfer {
    EasyHandle easy;
    MultiHandle multi;  // declared after the easy handle: cleaned up first
    explicit operator bool() const { return easy && multi; }
};

// Handles between service calls, each with the connections it opened. A call takes one (or
// makes a new one) and gives it back when it ends, so that the next call, from whichever thread,
// sends on a connection that is already open; two calls at the same moment never share a handle.
class HandlePool {
  public:
    Transfer take() {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                Transfer transfer = std::move(m_idle.back());
                m_idle.pop_back();
                return transfer;
            }
        }
        global_init();
        Transfer transfer{EasyHandle(curl_easy_init()), MultiHandle(curl_multi_init())};
        if (transfer.multi)
            curl_multi_setopt(transfer.multi.get(), CURLMOPT_MAXCONNECTS, kept_connection_limit);
        return transfer;
    }

    void give(Transfer transfer) {
        if (!transfer) return;
        // Every option back to its default; open connections (in the multi handle), the lookup
        // cache and TLS sessions stay.
        curl_easy_reset(transfer.easy.get());
        std::lock_guard lock(m_mutex);
        if (m_idle.size() < idle_handle_limit) m_idle.push_back(std::move(transfer));
    }

    void clear() {
        std::vector<Transfer> idle;
        {
            std::lock_guard lock(m_mutex);
            idle.swap(m_idle);
        }
    }

    static HandlePool& process() {
        // Never destroyed, like the share its handles use.
        static HandlePool* const pool = new HandlePool();
        return *pool;
    }

  private:
    std::mutex m_mutex;
    std::vector<Transfer> m_idle;
};

// A handle of the pool for the length of one call.
class PooledHandle {
  public:
    PooledHandle() : m_transfer(HandlePool::process().take()) {}
    ~PooledHandle() { HandlePool::process().give(std::move(m_transfer)); }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    // Null when libcurl could not make the handles.
    CURL* get() const { return m_transfer ? m_transfer.easy.get() : nullptr; }
    CURLM* multi() const { return m_transfer.multi.get(); }

  private:
    Transfer m_transfer;
};

// How long a call waits for its connection before it looks at its stop flag again. libcurl's own
// loop waits up to a second while a server stays silent, too long for a cancel or the window's
// close to wait.
constexpr int stop_poll_ms = 100;

// One transfer of `easy` in `multi`, as curl_easy_perform runs it, with the same result codes; a
// raised `stop` ends it with CURLE_ABORTED_BY_CALLBACK within `stop_poll_ms`, whatever the server
// does.
CURLcode perform(CURL* easy, CURLM* multi, const StopFlag& stop) {
    if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK)
        return added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    // Taking the handle out of the multi ends a transfer still under way (and closes its
    // connection); a finished one leaves its connection in the multi for the next call.
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi, easy};
    const int wait_ms = stop.can_raise() ? stop_poll_ms : 1000;
    for (;;) {
        int running = 0;
        CURLMcode state = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
        if (state == CURLM_OK) state = curl_multi_perform(multi, &running);
        if (state != CURLM_OK)
            return state == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
        if (running == 0) {
            int queued = 0;
            while (const CURLMsg* message = curl_multi_info_read(multi, &queued))
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                    return message->data.result;
        }
        if (stop.raised()) return CURLE_ABORTED_BY_CALLBACK;
    }
}

// Sockets are closed in the programs the launcher starts: a game must not inherit a connection
// to the service that outlives the call that opened it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl calls this often while data moves; a non-zero answer ends the transfer. While nothing
// moves, `perform` looks at the flag itself.
int stop_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const StopFlag*>(user)->raised() ? 1 : 0;
}

// What `exchange` hands libcurl's callbacks.
struct Reading {
    Exchange& ex;
    const BodyRule& rule;
    std::uint64_t taken = 0;  // body bytes of the current answer taken so far
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& reading = *static_cast<Reading*>(user);
    if (reading.ex.head.take({data, size * count})) {
        reading.ex.body.clear();
        reading.taken = 0;
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& reading = *static_cast<Reading*>(user);
    const size_t n = size * count;
    // The body of a redirect that is followed is of no use; reading it keeps the connection.
    if (reading.ex.head.is_redirect()) return n;
    // Not wanted (an error status, for instance): the body is never read.
    if (!reading.rule.wanted(reading.ex.head.status)) return 0;
    if (n > reading.rule.limit - reading.taken) {
        reading.ex.too_large = true;
        return 0;
    }
    reading.taken += n;
    if (reading.rule.sink) return reading.rule.sink({data, n}) ? n : 0;
    reading.ex.body.append(data, n);
    return n;
}

}  // namespace

std::string builder_error() {
    return "builder error";
}

std::string sending_error(std::string_view url) {
    return fmt::format("error sending request for url ({})", shown_address(url));
}

std::string redirect_error(std::string_view url) {
    return fmt::format("error following redirect for url ({})", shown_address(url));
}

std::string status_error(long status, std::string_view reason, std::string_view url) {
    std::string_view kind = status >= 500 ? "server" : "client";
    if (reason.empty()) reason = standard_reason(status);
    return fmt::format("HTTP status {} error ({:03}{}{}) for url ({})", kind, status,
                       reason.empty() ? "" : " ", reason, shown_address(url));
}

std::string decode_error() {
    return "error decoding response body";
}

std::string cut_short_error(std::string_view url, std::uint64_t received,
                            std::optional<std::uint64_t> expected) {
    if (!expected)
        return fmt::format("the answer from {} broke off after {} bytes", shown_address(url),
                           received);
    return fmt::format("the answer from {} broke off after {} of {} bytes", shown_address(url),
                       received, *expected);
}

std::string plain_http_error(std::string_view url) {
    const auto origin = origin_of(std::string(url).c_str());
    const bool plain = origin && origin->scheme == "http";
    return fmt::format("refused the {}address {}: only https is used", plain ? "plain http " : "",
                       shown_address(url));
}

bool is_https(std::string_view url) {
    const auto origin = origin_of(std::string(url).c_str());
    return origin && origin->scheme == "https";
}

std::string downgrade_error(std::string_view url) {
    return fmt::format("refused to follow a redirect from https to plain http for url ({})",
                       shown_address(url));
}

std::string too_large_error(std::string_view url, std::uint64_t limit) {
    return fmt::format("the answer from {} is larger than {} MiB", shown_address(url), limit >> 20);
}

std::string idle_error(std::string_view url, std::chrono::seconds limit) {
    return fmt::format("no data received from {} for {} second{}", shown_address(url, true),
                       limit.count(), limit.count() == 1 ? "" : "s");
}

std::string_view standard_reason(long status) {
    static constexpr std::pair<long, std::string_view> phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases)
        if (code == status) return phrase;
    return "";
}

std::optional<StatusLine> parse_status_line(std::string_view line) {
    if (!line.starts_with("HTTP/")) return std::nullopt;
    const auto space = line.find(' ');
    auto rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    long code = 0;
    size_t digits = 0;
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9')
        code = code * 10 + (rest[digits++] - '0');
    return StatusLine{digits == 3 ? code : 0, std::string(trim(rest.substr(digits)))};
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto encode = [](std::string& out, std::string_view text) {
        static constexpr char hex[] = "0123456789ABCDEF";
        for (unsigned char c : text) {
            bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_';
            if (keep) {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 0xF];
            }
        }
    };
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        encode(out, key);
        out += '=';
        encode(out, value);
    }
    return out;
}

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

void global_init() {
    // libcurl's global set-up is not thread-safe before 7.84; doing it once, before the first
    // handle, keeps concurrent first calls from racing on it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<void> configure_easy(CURL* easy, const platform::Settings& settings) {
    CURLSH* share = process_share();
    bool ok = share != nullptr;
    auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    // Worker threads must not be hit by libcurl's SIGALRM-based name lookup time-outs.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_SHARE, share);
    set(CURLOPT_OPENSOCKETFUNCTION, open_socket);
    // No overall time-out (0 is libcurl's "none"): a large download may take hours. A connection
    // that stays silent ends instead: connecting (name lookup, TCP, TLS) may take the idle limit,
    // and afterwards a transfer fails once it has moved less than one byte a second for that long,
    // whether it waits for the answer or is in the middle of a body.
    const long idle_seconds = std::max(1L, static_cast<long>(settings.idle_limit.count()));
    set(CURLOPT_TIMEOUT_MS, 0L);
    set(CURLOPT_CONNECTTIMEOUT_MS, idle_seconds * 1000L);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, idle_seconds);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // RedirectChain follows redirects, with the one rule for the Authorization header.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's answer to CONNECT is not the server's answer: keep it out of the header parsing.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Besides the system trust store (libcurl's CA path stays in place), for tests and the demo.
    if (!settings.ca_file.empty()) set(CURLOPT_CAINFO, settings.ca_file.c_str());
    // Answers are taken as sent: no Accept-Encoding, no decoding. No User-Agent either; libcurl
    // adds only Accept "*/*" by itself. Proxies: libcurl reads the environment when CURLOPT_PROXY
    // is left unset.
    set(CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
    set(CURLOPT_USERAGENT, static_cast<const char*>(nullptr));
    if (!ok) return fail(builder_error());
    return {};
}

Result<HeaderList> apply_hop(CURL* easy, const Hop& hop) {
    if (hop.bearer && !valid_header_value(*hop.bearer)) return fail(builder_error());
    HeaderList list;
    bool ok = true;
    auto add = [&](const std::string& line) {
        // libcurl answers the list's first entry, or null (the list unchanged) when out of memory.
        curl_slist* first = ok ? curl_slist_append(list.get(), line.c_str()) : nullptr;
        if (!first) ok = false;
        if (!list) list.reset(first);
    };
    // An empty value removes a header libcurl would add on its own: a body goes out at once,
    // without an "Expect: 100-continue" round trip.
    add("Expect:");
    if (hop.bearer) add("Authorization: Bearer " + *hop.bearer);
    const bool post = hop.method == "POST";
    if (post) add(hop.json_body ? "Content-Type: application/json" : "Content-Type:");
    for (const auto& line : hop.headers) add(line);
    if (!ok) return fail(builder_error());

    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
    if (post) {
        const std::string_view body = hop.json_body ? *hop.json_body : std::string_view();
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.data() ? body.data() : "");
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    const auto range = hop.range_from ? fmt::format("{}-", *hop.range_from) : std::string();
    curl_easy_setopt(easy, CURLOPT_RANGE, hop.range_from ? range.c_str() : nullptr);  // copied
    return list;
}

bool AnswerHead::take(std::string_view line) {
    if (auto status_line = parse_status_line(line)) {
        *this = AnswerHead{};
        status = status_line->code;
        reason = std::move(status_line->reason);
        return true;
    }
    if (trim(line).empty()) {
        if (status >= 200) complete = true;
    } else if (!complete && starts_with_nocase(line, "location:")) {
        has_location = true;
    } else if (!complete && starts_with_nocase(line, "content-range:")) {
        range_start = range_start_of(line.substr(14));
    }
    return false;
}

bool AnswerHead::is_redirect() const {
    return complete && has_location && is_followed_redirect(status);
}

RedirectChain::RedirectChain(std::string_view first_url)
    : m_first(origin_of(std::string(first_url).c_str())) {}

RedirectChain::Next RedirectChain::next(CURL* easy, const AnswerHead& head, Hop& hop) {
    if (!head.is_redirect()) return Next::done;
    // Where the Location leads, as libcurl resolves it against the answering address.
    char* target = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target)
        return Next::done;
    if (m_followed + 1 > max_redirects) return Next::limit;
    const auto from = origin_of(hop.url.c_str());
    const auto to = origin_of(target);
    if (from && from->scheme == "https" && (!to || to->scheme != "https")) return Next::downgrade;
    ++m_followed;
    if (!m_first || origin_of(target) != m_first) hop.bearer.reset();
    if (head.status != 307 && head.status != 308 && hop.method == "POST") {
        hop.method = "GET";
        hop.json_body.reset();
    }
    hop.url = target;
    return Next::follow;
}

Result<Exchange> exchange(Hop hop, const platform::Settings& settings, const StopFlag& stop,
                          const BodyRule& body) {
    PooledHandle handle;
    CURL* easy = handle.get();
    if (!easy || !configure_easy(easy, settings)) return fail(builder_error());
    if (stop.can_raise()) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, stop_check);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA,
                         const_cast<void*>(static_cast<const void*>(&stop)));
    }
    Exchange ex;
    Reading reading{ex, body};
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reading);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reading);

    RedirectChain chain(hop.url);
    bool sent_again = false;
    // The handle may come from the pool with a fresh connection asked of it by an earlier call.
    use_new_connection(easy, false);
    for (;;) {
        if (stop.raised()) return fail_cancelled();
        auto headers = apply_hop(easy, hop);
        QMX_TRY(headers);
        ex.head = AnswerHead{};
        ex.body.clear();
        ex.url = hop.url;
        ex.code = perform(easy, handle.multi(), stop);
        ex.received = reading.taken;
        ex.expected = announced_length(easy);
        // The list must not outlive this hop on the handle.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        if (ex.code == CURLE_ABORTED_BY_CALLBACK && stop.raised()) return fail_cancelled();
        if (!sent_again && died_on_kept_connection(easy, ex.code, ex.head)) {
            sent_again = true;
            use_new_connection(easy);
            continue;
        }
        if (ex.code != CURLE_OK) return ex;
        switch (chain.next(easy, ex.head, hop)) {
            case RedirectChain::Next::done:
                return ex;
            case RedirectChain::Next::limit:
                ex.redirect_limit = true;
                return ex;
            case RedirectChain::Next::downgrade:
                ex.downgrade = true;
                return ex;
            case RedirectChain::Next::follow:
                break;
        }
    }
}

std::optional<std::uint64_t> announced_length(CURL* easy) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

void use_new_connection(CURL* easy, bool fresh) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
}

bool died_on_kept_connection(CURL* easy, CURLcode code, const AnswerHead& answer) {
    if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING)
        return false;
    if (answer.status != 0 || answer.complete) return false;
    long new_connections = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &new_connections);
    return new_connections == 0;
}

Result<Response> send(const Request& request, const platform::Settings& settings) {
    if (!RedirectChain(request.url).valid()) return fail(builder_error());
    Hop first{.url = request.url,
              .method = request.method,
              .json_body = request.json_body,
              .bearer = request.bearer};
    const BodyRule body{.wanted = [](long status) { return !is_error_status(status); },
                        .limit = request.body_limit};
    auto ex = exchange(std::move(first), settings, request.stop, body);
    QMX_TRY(ex);
    if (ex->code == CURLE_OPERATION_TIMEDOUT) return fail(idle_error(ex->url, settings.idle_limit));
    if (!ex->head.complete) return fail(sending_error(ex->url));
    if (is_error_status(ex->head.status))
        return fail(status_error(ex->head.status, ex->head.reason, ex->url));
    if (ex->too_large) return fail(too_large_error(ex->url, request.body_limit));
    if (ex->code != CURLE_OK) return fail(cut_short_error(ex->url, ex->received, ex->expected));
    if (ex->redirect_limit) return fail(redirect_error(ex->url));
    if (ex->downgrade) return fail(downgrade_error(ex->url));
    return Response{ex->head.status, std::move(ex->url), std::move(ex->body)};
}

void close_idle_connections() {
    HandlePool::process().clear();
}

}  // namespace http
