#include "http/client.hpp"

#include <climits>
#include <memory>

#include <fmt/format.h>

namespace http {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl's global set-up is not thread-safe before 7.84; doing it once, before the first handle,
// keeps concurrent first calls from racing on it.
void global_init_once() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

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

// What one answer of a chain brought: the status line of its last header block and its body.
struct Exchange {
    long status = 0;
    std::string reason;
    bool headers_done = false;
    bool has_location = false;
    std::string body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (auto status = parse_status_line(line)) {
        // A new header block (1xx answers come before the real one).
        ex = Exchange{};
        ex.status = status->code;
        ex.reason = std::move(status->reason);
    } else if (trim(line).empty()) {
        if (ex.status >= 200) ex.headers_done = true;
    } else if (starts_with_nocase(line, "location:")) {
        ex.has_location = true;
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    // An error status fails the call as it is: its body is never read.
    if (is_error_status(ex.status)) return 0;
    ex.body.append(data, size * count);
    return size * count;
}

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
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
    return Origin{*scheme, *host, *port};
}

// libcurl calls this often while data moves and about once a second while nothing does; a non-zero
// answer ends the transfer.
int stop_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

bool stop_raised(const Request& request) {
    return request.stop && request.stop->load();
}

// One hop of a call: the request as it stands after the redirects so far.
struct Hop {
    std::string url;
    std::string method;
    std::optional<std::string> body;
    const std::string* bearer = nullptr;  // null once the chain has left the first origin
};

CURLcode perform_hop(CURL* easy, const Hop& hop, Exchange& ex) {
    ex = Exchange{};
    curl_slist* raw = nullptr;
    // An empty value removes a header libcurl would add on its own.
    raw = curl_slist_append(raw, "Expect:");
    if (hop.bearer) {
        auto header = "Authorization: Bearer " + *hop.bearer;
        raw = curl_slist_append(raw, header.c_str());
    }
    if (hop.method == "POST")
        raw = curl_slist_append(raw, hop.body ? "Content-Type: application/json" : "Content-Type:");
    HeaderList headers(raw);

    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    if (hop.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(hop.body ? hop.body->size() : 0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body ? hop.body->data() : "");
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    CURLcode rc = curl_easy_perform(easy);
    // The list must not outlive this hop on the handle.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    return rc;
}

// Where a followed redirect leads, as libcurl resolves the Location against the answering address.
std::optional<std::string> redirect_target(CURL* easy) {
    char* target = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target)
        return std::nullopt;
    return std::string(target);
}

}  // namespace

std::string builder_error() {
    return "builder error";
}

std::string sending_error(std::string_view url) {
    return fmt::format("error sending request for url ({})", url);
}

std::string redirect_error(std::string_view url) {
    return fmt::format("error following redirect for url ({})", url);
}

std::string status_error(long status, std::string_view reason, std::string_view url) {
    std::string_view kind = status >= 500 ? "server" : "client";
    if (reason.empty()) reason = standard_reason(status);
    return fmt::format("HTTP status {} error ({:03}{}{}) for url ({})", kind, status,
                       reason.empty() ? "" : " ", reason, url);
}

std::string decode_error() {
    return "error decoding response body";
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

Result<void> configure_easy(CURL* easy, const platform::Settings& settings) {
    global_init_once();
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    // Worker threads must not be hit by libcurl's SIGALRM-based name lookup time-outs.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_VERBOSE, 0L);
    // No overall or read time-out (0 is libcurl's "none"); the connection phase has a default of
    // 300 s that only the largest value libcurl accepts (about 24 days) lifts.
    set(CURLOPT_TIMEOUT_MS, 0L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, max_redirects);
    // libcurl then drops a custom Authorization header on a redirect to another host, port or
    // scheme than the first one.
    set(CURLOPT_UNRESTRICTED_AUTH, 0L);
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

Result<Response> send(const Request& request, const platform::Settings& settings) {
    if (request.bearer && !valid_header_value(*request.bearer)) return fail(builder_error());
    global_init_once();
    EasyHandle easy(curl_easy_init());
    if (!easy) return fail(builder_error());
    if (!configure_easy(easy.get(), settings)) return fail(builder_error());
    // Redirects are followed here rather than by libcurl: once the chain has left the first host,
    // port or scheme, the Authorization header stays off for the rest of it, even if the chain
    // comes back.
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's answer to CONNECT is not the service's answer: keep it out of the header parsing.
    curl_easy_setopt(easy.get(), CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    auto first = origin_of(request.url);
    if (!first) return fail(builder_error());
    if (request.stop) {
        curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, stop_check);
        curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA,
                         const_cast<void*>(static_cast<const void*>(request.stop)));
    }

    Hop hop{request.url, request.method, request.json_body,
            request.bearer ? &*request.bearer : nullptr};
    Exchange ex;
    for (long redirects = 0;; ++redirects) {
        if (stop_raised(request)) return fail_cancelled();
        CURLcode rc = perform_hop(easy.get(), hop, ex);
        if (rc == CURLE_ABORTED_BY_CALLBACK && stop_raised(request)) return fail_cancelled();
        if (!ex.headers_done) return fail(sending_error(hop.url));
        if (is_error_status(ex.status)) return fail(status_error(ex.status, ex.reason, hop.url));
        if (rc != CURLE_OK) return fail(decode_error());

        auto target = ex.has_location && is_followed_redirect(ex.status)
                          ? redirect_target(easy.get())
                          : std::nullopt;
        if (!target) return Response{ex.status, hop.url, std::move(ex.body)};
        if (redirects + 1 > max_redirects) return fail(redirect_error(hop.url));

        if (origin_of(*target) != first) hop.bearer = nullptr;
        // 301, 302 and 303 turn a POST into a GET without its body; 307 and 308 repeat it as is.
        if (ex.status != 307 && ex.status != 308 && hop.method == "POST") {
            hop.method = "GET";
            hop.body.reset();
        }
        hop.url = std::move(*target);
    }
}

}  // namespace http
