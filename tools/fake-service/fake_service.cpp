// The HTTP side of the fake service. This is the only file that includes httplib.

#include "fake_service.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "certs.hpp"

namespace fake {
namespace {

using Blob = std::shared_ptr<const std::string>;
using Json = nlohmann::ordered_json;

// Puts the bytes behind a shared, read-only pointer. A build, the storage map and a body being
// sent can then hold the same bytes, and replacing a map entry does not free what a running answer
// still reads.
Blob blob(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

// One file of a build. The hash is computed once in make_build; rebuild() uses it to see whether a
// file changed and to name its patches.
struct StoredFile {
    std::string path;
    std::string sha256;
    Blob bytes;
};

struct Build {
    std::string version;
    std::string distribution;
    std::vector<StoredFile> files;
};

// One game on one platform. The older builds are kept in the order they were added and are read
// from the back, so the last one counts as the newest.
struct Game {
    std::string title;
    Build current;
    std::vector<Build> older;
    std::string manifest;  // the "/manifest" answer, rebuilt whenever a version is added
};

// A body made of pieces of stored blobs, so that bundle streams and storage objects are sent
// straight from the stored bytes, without copying whole files or even single chunks.
struct Body {
    struct Part {
        Blob blob;
        std::size_t begin = 0;  // the part is blob[begin, begin + length)
        std::size_t length = 0;
    };
    std::vector<Part> parts;
    // Kept parallel to parts. The first start is 0 and empty parts are refused, so the values
    // strictly ascend, which the binary search in piece() relies on.
    std::vector<std::uint64_t> starts;  // body offset of each part, ascending
    std::uint64_t size = 0;
    void add(Blob b) {
        // The size is read before the pointer is moved away; in one call expression the move could
        // come first.
        std::size_t n = b->size();
        add(std::move(b), 0, n);
    }
    // The caller must keep begin + length within the blob, as nothing here checks it. Empty parts
    // are dropped, so each offset below size belongs to exactly one part with at least one byte.
    void add(Blob b, std::size_t begin, std::size_t length) {
        if (length == 0) return;
        starts.push_back(size);
        size += length;
        parts.push_back({std::move(b), begin, length});
    }
    // The longest run of stored bytes from `offset`, at most `n` long, without copying; empty at
    // the end. Finding the part is a binary search, so a body of many files costs no rescans.
    std::string_view piece(std::uint64_t offset, std::size_t n) const {
        if (offset >= size) return {};
        // upper_bound finds the first part that starts after offset, so the one before it holds
        // the byte; the first start is 0, so there is always one before. With parts of 12 and 100
        // bytes the starts are {0, 12}: offset 5 falls in part 0 with 7 bytes left, and offset 12
        // is the first byte of part 1.
        auto it = std::upper_bound(starts.begin(), starts.end(), offset);
        std::size_t i = static_cast<std::size_t>(it - starts.begin()) - 1;
        const Part& p = parts[i];
        std::uint64_t inside = offset - starts[i];
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(p.length - inside, n));
        return {p.blob->data() + p.begin + inside, take};
    }
};

// A fault with what it applies to: an endpoint such as "/library", a storage key, or "/storage"
// for any object.
struct FaultEntry {
    std::string target;
    Fault fault;
};

std::string hex(const unsigned char* p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
    return out;
}

// Returns -1 for a character that is no hex digit; the decoders test for that before they combine
// two digits.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a query name or value, where "+" stands for a space. A "%" without two hex digits after
// it is kept as it is, so malformed input passes through and does not fail.
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 &&
                   hexval(s[i + 2]) >= 0) {
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Like form_decode, but a "+" stays a plus, as it is an ordinary character in a path. Using the
// form rules here would turn a storage key with a plus into a different key.
std::string path_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The inverse of path_decode: "a b/c" becomes "a%20b/c" when slashes are kept. The loop variable
// is unsigned so that bytes from 0x80 up are valid input for isalnum and print as two hex digits.
std::string url_encode(std::string_view s, bool keep_slash) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
            (keep_slash && c == '/'))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Splits at "&" and then at the first "=", so "a=1&&b" gives a with "1" and b with an empty value,
// and "x=y=z" gives x with "y=z". Repeated names are kept in order; Request::param returns the
// first.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto piece = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(form_decode(piece), "");
        else
            out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    return out;
}

// The status is repeated inside the body under "data"; callers pass the same number they send as
// the HTTP status.
std::string error_body(std::string_view code, std::string_view message, int status) {
    return Json{{"code", code}, {"message", message}, {"data", {{"status", status}}}}.dump();
}

// The head of one file in a bundle: path length in 4 bytes, the path, then file size in 8 bytes,
// both numbers big-endian. "a.txt" with 300 bytes gives 00 00 00 05, the five letters, then six
// zero bytes and 01 2C.
std::string frame_header(std::string_view path, std::uint64_t size) {
    std::string h;
    auto len = static_cast<std::uint32_t>(path.size());
    for (int i = 3; i >= 0; --i) h += static_cast<char>(len >> (8 * i));
    h += path;
    for (int i = 7; i >= 0; --i) h += static_cast<char>(size >> (8 * i));
    return h;
}

bool starts_with(std::string_view s, std::string_view p) {
    // substr cuts the prefix length down to what is there, so a text shorter than the prefix
    // compares unequal and does not throw.
    return s.substr(0, p.size()) == p;
}

}  // namespace

// Compares names without regard to case, as HTTP header names require, and returns the first
// match. The size test comes first because std::equal reads as many characters of name as k has.
std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    }
    return std::nullopt;
}

std::optional<std::string> Request::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return std::nullopt;
}

// Gives the path after the API prefix, or an empty string for a path outside the API, which
// handle() answers with 404.
std::string Request::endpoint() const {
    if (!starts_with(path, api_prefix)) return "";
    return path.substr(api_prefix.size());
}

// Holds the state behind FakeService. Worker threads of both listeners and the threads that call
// the public methods share it, so the fields below mutex are accessed with it held once the
// service runs. Those above it are set up by the constructor and start() and are read without the
// lock.
struct FakeService::Impl {
    Options options;
    std::filesystem::path temp_dir;
    ServerIdentity identity;
    // The index is the listener number used throughout: 0 is the main host and 1 the one that
    // redirects can lead to.
    std::unique_ptr<httplib::SSLServer> servers[2];
    std::thread threads[2];
    int ports[2] = {0, 0};
    // The HMAC key for storage URLs, drawn anew in start(), so a URL signed by one instance is
    // refused by the next.
    std::string secret;

    mutable std::mutex mutex;
    std::condition_variable stall_cv;
    // Counts releases. A stalled body waits for this number to change, so one release frees those
    // waiting now and not those that stall later.
    std::uint64_t stall_epoch = 0;
    int stalls_waiting = 0;
    bool stopping = false;

    std::set<std::string> tokens;
    std::string pair_code = "QMX-7K4P";
    // How many polls get "pending" before the pairing completes. polls_seen counts them, and
    // starts again at /session/start and in set_pairing.
    int pending_polls = 0;
    int polls_seen = 0;
    // When empty, a completed pairing answers "paired" without a token field.
    std::optional<std::string> pair_token;
    Json me;
    // Library answers are chosen in this order: the one set for the platform, then this one for
    // any platform, then a list generated from the added games.
    std::optional<Json> library_all;
    std::map<std::string, Json> library_by_platform;
    Json calendar = Json{{"entries", Json::array()}};
    int latest_status = 204;
    std::string latest_body;
    // A canned answer for an endpoint. It goes out before faults, method and token are looked at.
    struct Raw {
        int status;
        std::string body;
        std::string content_type;
    };
    std::map<std::string, Raw> raw;
    // Keyed by slug and platform. The map sorts its keys, so game_order keeps the order of adding
    // for the generated library; add_game fills both together.
    std::map<std::pair<std::string, std::string>, Game> games;
    std::vector<std::pair<std::string, std::string>> game_order;
    // What /storage/ serves, by key. rebuild() adds and overwrites entries but removes none, so
    // files of replaced versions stay available.
    std::map<std::string, Blob> storage;
    // Searched from the front. Entries that are used up stay in the list with a count of 0 until
    // they are cleared.
    std::vector<FaultEntry> faults;
    std::vector<Request> log;

    // --- helpers -------------------------------------------------------------------------

    std::string host_of(int listener) const {
        return fmt::format("{}:{}", listener == 0 ? "127.0.0.1" : "localhost", ports[listener]);
    }

    // HMAC-SHA256 over key, newline and expiry time, as 64 hex digits. Both parts are covered, so
    // changing the time in a URL breaks the signature. The key is the plain one, before URL
    // encoding; storage_get decodes the path before it calls this.
    std::string sign(const std::string& key, std::int64_t expires) const {
        std::string msg = key + "\n" + std::to_string(expires);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len);
        return hex(md, len);
    }

    // Must not lock the mutex: sign_paths calls it with the lock held, and the mutex is not
    // recursive. A negative ttl gives a URL that has already expired.
    std::string signed_url(const std::string& key, std::chrono::seconds ttl) const {
        auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch() + ttl)
                           .count();
        return fmt::format("https://{}/storage/{}?expires={}&sig={}", host_of(0),
                           url_encode(key, true), expires, sign(key, expires));
    }

    // The first live fault for one of `targets`, used up by one when counted. Caller holds mutex.
    std::optional<Fault> take_fault(const std::vector<std::string>& targets, bool has_range) {
        for (auto& e : faults) {
            // A count of 0 means used up. A negative count is not lowered below, so such a fault
            // stays active until it is cleared.
            if (e.fault.times == 0) continue;
            if (std::find(targets.begin(), targets.end(), e.target) == targets.end()) continue;
            const bool range_only =
                e.fault.kind == FaultKind::range_416 || e.fault.kind == FaultKind::range_whole;
            // Range faults wait for a request that has a Range header, so a plain download does
            // not use up their count.
            if (range_only && !has_range) continue;
            if (e.fault.times > 0) --e.fault.times;
            return e.fault;
        }
        return std::nullopt;
    }

    static void json_answer(httplib::Response& res, int status, const std::string& body) {
        res.status = status;
        res.set_content(body, "application/json; charset=UTF-8");
    }

    // How much of a body one call of the content provider sends.
    static constexpr std::uint64_t send_step = 1024 * 1024;
    // Runs of stored bytes shorter than this are gathered before they are written; longer ones go
    // out straight from the blob.
    static constexpr std::size_t gather_limit = 64 * 1024;

    // Serves `body` from `offset` with the body faults applied.
    void send_body(httplib::Response& res, Body body, std::uint64_t offset, std::string type,
                   std::optional<Fault> fault, bool chunked) {
        // The library calls the content provider after send_body has returned, so what it needs
        // lives in a shared object. Copies of the callback then also share the one stalled flag.
        struct State {
            Body body;
            std::uint64_t offset;
            std::optional<Fault> fault;
            bool stalled = false;
        };
        auto st = std::make_shared<State>(State{std::move(body), offset, fault});
        // The bytes from offset to the end. The caller must keep offset within the body, as the
        // subtraction is unsigned.
        std::uint64_t length = st->body.size - offset;
        // Sends one step of the body from pos and is called again until the end. pos counts from
        // the start of this answer, and so does a fault's "at": for a range from 1000, "at" 10
        // hits stored byte 1010. Returning false breaks off the answer.
        auto provide = [this, st, length, chunked](std::size_t pos,
                                                   httplib::DataSink& sink) -> bool {
            const auto& f = st->fault;
            bool limit = f && (f->kind == FaultKind::cut || f->kind == FaultKind::stall);
            // All bytes before "at" have been sent. A cut ends the answer here, short of its
            // announced end. A stall blocks this worker until a release; then the flag is set and
            // the rest is sent without stopping again.
            if (limit && pos >= f->at) {
                if (f->kind == FaultKind::cut) return false;
                if (!st->stalled && !wait_stall()) return false;
                st->stalled = true;
            }
            std::uint64_t end = std::min<std::uint64_t>(length, pos + send_step);
            // Ends the step exactly at the fault. With "at" 1500000 the steps are 0 to 1048576 and
            // 1048576 to 1500000, and the third call meets the test above.
            if (limit && !st->stalled && pos < f->at) end = std::min<std::uint64_t>(end, f->at);
            // Short pieces (frame headers, the closing frame) are gathered and go out with the
            // start of the next long one: written alone, each would leave as a packet (and a
            // chunk) of its own.
            std::string gathered;
            while (pos < end) {
                std::string_view run = st->body.piece(st->offset + pos, end - pos);
                if (run.empty()) return false;
                // run is shortened further down when its head is gathered, but pos has to advance
                // by the full length.
                const std::size_t run_size = run.size();
                std::string damaged;
                // Inverts the bits of a single byte, which always changes it. The length stays
                // right, so the client can notice the damage only from the content.
                if (f && f->kind == FaultKind::corrupt && f->at >= pos && f->at < pos + run_size) {
                    // Only the one damaged stretch is copied.
                    damaged = std::string(run);
                    damaged[f->at - pos] = static_cast<char>(~damaged[f->at - pos]);
                    run = damaged;
                }
                if (run.size() < gather_limit) {
                    gathered.append(run);
                } else {
                    if (!gathered.empty()) {
                        // Joins the waiting short pieces with the head of this long run. A 20-byte
                        // frame header before a 300000-byte file goes out as one write of 20 +
                        // 65536 bytes, and the other 234464 bytes are written straight from the
                        // stored blob.
                        const std::size_t take = std::min(run.size(), gather_limit);
                        gathered.append(run.substr(0, take));
                        run.remove_prefix(take);
                        if (!sink.write(gathered.data(), gathered.size())) return false;
                        gathered.clear();
                    }
                    if (!run.empty() && !sink.write(run.data(), run.size())) return false;
                }
                // Many short files in a row are flushed here, so the buffer stays below twice the
                // limit.
                if (gathered.size() >= gather_limit) {
                    if (!sink.write(gathered.data(), gathered.size())) return false;
                    gathered.clear();
                }
                pos += run_size;
            }
            // The buffer belongs to this call, so what is left must go out before it returns; the
            // next call starts at a later position.
            if (!gathered.empty() && !sink.write(gathered.data(), gathered.size())) return false;
            // A chunked answer announces no length, so the end has to be signalled. A step
            // shortened by a fault has end below length and does not get here as finished.
            if (chunked && end >= length) sink.done();
            return true;
        };
        res.set_header("Cache-Control", "no-store");
        // An empty body needs no provider; without one the answer still carries its
        // "Content-Length: 0", which the client needs to see the end of an empty file.
        if (!chunked && length == 0 && !fault) {
            res.set_content(std::string(), type);
            return;
        }
        // The two provider types differ by a length argument, which the small wrapper drops
        // because provide() works out its own step.
        if (chunked)
            res.set_chunked_content_provider(type, provide);
        else
            res.set_content_provider(
                length, type, [provide](std::size_t pos, std::size_t, httplib::DataSink& sink) {
                    return provide(pos, sink);
                });
    }

    // Blocks a stalled body until released; false when the service stops.
    bool wait_stall() {
        // Takes the mutex itself, so no caller may hold it. Waiting gives it up, so other requests
        // and the releasing call can go on.
        std::unique_lock lock(mutex);
        // The epoch is read under the lock, before waiting, so no release can slip in between.
        // Comparing it also guards against wakeups without a release.
        auto epoch = stall_epoch;
        ++stalls_waiting;
        stall_cv.wait(lock, [&] { return stopping || stall_epoch != epoch; });
        --stalls_waiting;
        return !stopping;
    }

    // Goes through send_body even for short texts, so that cut, stall and corrupt faults work on
    // JSON answers too.
    void send_json(httplib::Response& res, int status, const std::string& text,
                   std::optional<Fault> fault) {
        res.status = status;
        Body b;
        b.add(blob(text));
        send_body(res, std::move(b), 0, "application/json; charset=UTF-8", fault, false);
    }

    // Turns the library's request into the service's own type and logs it before anything is
    // decided, so refused and faulted requests are in the log as well. Path and query are taken
    // from the raw target and stay undecoded; just params holds decoded text.
    Request record(const httplib::Request& req, int listener) {
        Request r;
        r.method = req.method;
        auto q = req.target.find('?');
        r.path = req.target.substr(0, q);
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        r.params = parse_query(r.query);
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
        r.body = req.body;
        r.listener = listener;
        // Locked only for the log, after the parsing; callers must not hold the mutex.
        std::lock_guard lock(mutex);
        log.push_back(r);
        return r;
    }

    // Runs f under the mutex and returns its result by value. f must not lock again. Handlers use
    // it to build an answer and send it after the lock is released, since sending may stall, and
    // wait_stall needs the mutex.
    template <class F>
    auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }

    // --- routing -------------------------------------------------------------------------

    void handle(const httplib::Request& req, httplib::Response& res, int listener) {
        // Range is answered here, not by the library, so that 206/416 follow the storage rules.
        const_cast<httplib::Request&>(req).ranges.clear();
        Request r = record(req, listener);
        // Storage requests carry their permission in the URL signature, so they bypass the
        // endpoint table and the token check.
        if (starts_with(r.path, "/storage/")) return storage_get(r, res);
        std::string ep = r.endpoint();
        if (ep.empty()) return json_answer(res, 404, error_body("rest_no_route", "No route", 404));

        std::optional<Fault> fault;
        {
            std::lock_guard lock(mutex);
            // A canned answer takes precedence over the real endpoint and returns before a fault
            // is taken, so it uses up no fault count.
            if (auto it = raw.find(ep); it != raw.end()) {
                res.status = it->second.status;
                // A 204 with no text gets no body or content type; other statuses get their
                // content even when it is empty.
                if (!it->second.body.empty() || it->second.status != 204)
                    res.set_content(it->second.body, it->second.content_type);
                return;
            }
            // Taken before route() checks method and token, so a counted fault is used up even by
            // a request that is then refused.
            fault = take_fault({ep}, r.header("Range").has_value());
        }
        if (fault && pre_fault(*fault, r, res, listener)) return;
        route(ep, r, res, fault);
    }

    // Status, redirect and 416 faults answer instead of the endpoint.
    bool pre_fault(const Fault& f, const Request& r, httplib::Response& res, int listener) {
        // Kinds not listed here return false; the caller carries on with the normal answer and
        // applies the fault while building or sending it.
        switch (f.kind) {
            case FaultKind::status:
            case FaultKind::range_416:
                json_answer(res, f.status, error_body("injected", "injected fault", f.status));
                return true;
            case FaultKind::redirect: {
                // The listeners are numbered 0 and 1, so 1 - listener is the other one.
                int to = f.other_host ? 1 - listener : listener;
                // Path and query are kept, so a signed storage URL stays valid at the other host:
                // its signature covers the key and expiry but not the host.
                std::string url = fmt::format("https://{}{}", host_of(to), r.path);
                if (!r.query.empty()) url += "?" + r.query;
                res.status = f.status != 0 ? f.status : 302;
                res.set_header("Location", url);
                return true;
            }
            default:
                return false;
        }
    }

    // Checks in a fixed order: unknown endpoint 404, wrong method 405, bad token 401, then the
    // handler. None of these refusals has a body fault applied.
    void route(const std::string& ep, const Request& r, httplib::Response& res,
               std::optional<Fault> fault) {
        static const std::set<std::string> authed = {"/me",   "/library",  "/calendar",
                                                     "/sign", "/manifest", "/bundle"};
        // Also serves as the list of known endpoints. A new one needs an entry here, a line in the
        // dispatch below, and one in authed if it requires a token.
        static const std::map<std::string, std::string> methods = {
            {"/session/start", "POST"}, {"/session/poll", "POST"}, {"/me", "GET"},
            {"/library", "GET"},        {"/calendar", "GET"},      {"/sign", "POST"},
            {"/manifest", "GET"},       {"/bundle", "POST"},       {"/launcher/latest", "GET"}};
        auto m = methods.find(ep);
        if (m == methods.end())
            return json_answer(res, 404, error_body("rest_no_route", "No route", 404));
        if (m->second != r.method)
            return json_answer(res, 405, error_body("rest_no_route", "Method not allowed", 405));
        if (authed.count(ep) != 0) {
            bool ok = false;
            auto value = r.header("Authorization");
            // The lock ends with the enclosing block. It has to be free before the handlers below
            // run, because they take it again.
            std::lock_guard lock(mutex);
            // The whole header value must match, with "Bearer " spelled exactly so. A missing
            // header matches no token, and with an empty token set each request is refused.
            for (const auto& t : tokens) ok = ok || (value && *value == "Bearer " + t);
            if (!ok) {
                res.status = 401;
                res.set_content(error_body("rest_forbidden", "Invalid or missing token.", 401),
                                "application/json; charset=UTF-8");
                return;
            }
        }
        if (ep == "/session/start") return session_start(res, fault);
        if (ep == "/session/poll") return session_poll(r, res, fault);
        // The text is made under the lock, so a set_me at the same time cannot change the value
        // halfway through.
        if (ep == "/me") return send_json(res, 200, locked([&] { return me.dump(); }), fault);
        if (ep == "/library") return library(r, res, fault);
        if (ep == "/calendar")
            return send_json(res, 200, locked([&] { return calendar.dump(); }), fault);
        if (ep == "/sign") return sign_paths(r, res, fault);
        if (ep == "/manifest") return manifest(r, res, fault);
        if (ep == "/bundle") return bundle(r, res, fault);
        // Only "/launcher/latest" is left at this point. An endpoint added to the table without
        // its own line above would end up here.
        return latest(res, fault);
    }

    void session_start(httplib::Response& res, std::optional<Fault> fault) {
        std::string body = locked([&] {
            // A new pairing goes through the full number of pending answers again.
            polls_seen = 0;
            return Json{{"code", pair_code}}.dump();
        });
        send_json(res, 200, body, fault);
    }

    void session_poll(const Request& r, httplib::Response& res, std::optional<Fault> fault) {
        // Parsing without exceptions gives a discarded value for bad JSON, which is tested first.
        // The code must be a string that is not empty, but it is not compared with pair_code.
        auto body = Json::parse(r.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("code") ||
            !body["code"].is_string() || body["code"].get<std::string>().empty())
            return json_answer(res, 400, error_body("bad_request", "code required", 400));
        std::string answer = locked([&] {
            // With pending_polls at 2 the counter reads 0 and 1 for the first two polls, which
            // stay pending; the third reads 2 and completes.
            if (polls_seen++ < pending_polls)
                return Json{{"status", "pending"}, {"token", nullptr}}.dump();
            if (!pair_token) return Json{{"status", "paired"}}.dump();
            // The token handed out becomes valid for the other endpoints at this moment, next to
            // those already accepted.
            tokens.insert(*pair_token);
            return Json{{"status", "paired"}, {"token", *pair_token}}.dump();
        });
        send_json(res, 200, answer, fault);
    }

    // Builds a library from the added games when none was set. Caller holds mutex. Each game is
    // listed as unlocked with tier 0, and games come in the order they were added.
    Json generated_library(const std::string& platform) const {
        Json games = Json::array();
        for (const auto& key : game_order) {
            if (key.second != platform) continue;
            const Game& g = games_at(key);
            // Marks each platform the same slug was added for, not just the one asked for.
            Json platforms = Json::object();
            for (const auto& other : game_order)
                if (other.first == key.first) platforms[other.second] = true;
            Json versions = Json::array({g.current.version});
            // The older builds are stored oldest first, so reading them from the back gives newest
            // first after the current version.
            for (auto it = g.older.rbegin(); it != g.older.rend(); ++it)
                versions.push_back(it->version);
            games.push_back(Json{{"slug", key.first},
                                 {"title", g.title},
                                 {"requiredTier", 0},
                                 {"version", g.current.version},
                                 {"distribution", g.current.distribution},
                                 {"unlocked", true},
                                 {"platform", platform},
                                 {"platforms", platforms},
                                 {"updatedAt", "2026-12-01T10:00:00Z"},
                                 {"versionsNewestFirst", versions}});
        }
        // The member data can be set to any JSON, so a missing or non-integer tier counts as 0.
        std::int64_t tier = me.contains("tier") && me["tier"].is_number_integer()
                                ? me["tier"].get<std::int64_t>()
                                : 0;
        return Json{{"games", games}, {"tier", tier}};
    }

    const Game& games_at(const std::pair<std::string, std::string>& key) const {
        // at() throws for an unknown key; the keys passed in come from game_order, whose entries
        // add_game inserts together with the map's.
        return games.at(key);
    }

    void library(const Request& r, httplib::Response& res, std::optional<Fault> fault) {
        // A request without a platform is looked up as an empty name, which then falls to the
        // general library if one is set.
        std::string platform = r.param("platform").value_or("");
        std::string body = locked([&] {
            if (auto it = library_by_platform.find(platform); it != library_by_platform.end())
                return it->second.dump();
            if (library_all) return library_all->dump();
            return generated_library(platform).dump();
        });
        send_json(res, 200, body, fault);
    }

    struct BodyRequest {
        std::string game;
        std::string platform;
        std::vector<std::string> paths;
    };

    // Reads the body shared by /sign and /bundle. Bad JSON, a missing field or one path that is
    // not a string refuses the whole request; an empty list of paths is accepted.
    static std::optional<BodyRequest> read_paths_body(const std::string& text) {
        auto body = Json::parse(text, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return std::nullopt;
        BodyRequest out;
        if (!body.contains("game") || !body["game"].is_string() || !body.contains("platform") ||
            !body["platform"].is_string() || !body.contains("paths") || !body["paths"].is_array())
            return std::nullopt;
        out.game = body["game"];
        out.platform = body["platform"];
        for (const auto& p : body["paths"]) {
            if (!p.is_string()) return std::nullopt;
            out.paths.push_back(p);
        }
        return out;
    }

    void sign_paths(const Request& r, httplib::Response& res, std::optional<Fault> fault) {
        auto body = read_paths_body(r.body);
        if (!body)
            return json_answer(res, 400,
                               error_body("bad_request", "game, paths and platform required", 400));
        auto ttl = std::chrono::hours(1);
        std::string answer = locked([&]() -> std::string {
            auto it = games.find({body->game, body->platform});
            // The empty text stands for an unknown game and becomes a 404 outside the lock. A real
            // answer is a JSON object and so is not empty.
            if (it == games.end()) return "";
            Json urls = Json::object();
            std::string patches = fmt::format("{}/{}/patches/", body->game, body->platform);
            for (const auto& p : body->paths) {
                // A path that gives no key is left out of "urls" without an error, so a client has
                // to compare the answer with what it asked for.
                std::string key = file_key_locked(it->first, it->second, p);
                // Patches are asked for by their full storage key, which the manifest gives as
                // "patchUrl". The prefix test limits them to the game and platform named in the
                // request.
                if (key.empty() && starts_with(p, patches) && storage.count(p) != 0) key = p;
                if (!key.empty()) urls[p] = signed_url(key, ttl);
            }
            auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch() + ttl)
                               .count();
            return Json{{"urls", urls}, {"expiresAt", expires}}.dump();
        });
        if (answer.empty())
            return json_answer(res, 404, error_body("unknown_game", "Unknown game", 404));
        send_json(res, 200, answer, fault);
    }

    // Caller holds mutex. "" when the current build has no such file.
    static std::string file_key_locked(const std::pair<std::string, std::string>& key,
                                       const Game& g, const std::string& path) {
        // Searches just the current build, so a file that exists only in an older version gets no
        // key, though its bytes are still in storage.
        for (const auto& f : g.current.files)
            if (f.path == path)
                return fmt::format("{}/{}/{}/{}", key.first, key.second, g.current.version, path);
        return "";
    }

    void manifest(const Request& r, httplib::Response& res, std::optional<Fault> fault) {
        std::string text = locked([&]() -> std::string {
            // Missing parameters become empty strings. These match no game, because add_game
            // refuses an empty slug or platform.
            auto it = games.find({r.param("game").value_or(""), r.param("platform").value_or("")});
            return it == games.end() ? "" : it->second.manifest;
        });
        if (text.empty())
            return json_answer(res, 404, error_body("unknown_game", "Unknown game", 404));
        send_json(res, 200, text, fault);
    }

    // Streams the requested files as frames, in the order asked for; a path listed twice is sent
    // twice. Under the lock only pointers and small headers are collected, so a slow download does
    // not hold up other requests and keeps its bytes even if the game is updated meanwhile.
    void bundle(const Request& r, httplib::Response& res, std::optional<Fault> fault) {
        auto body = read_paths_body(r.body);
        if (!body)
            return json_answer(res, 400,
                               error_body("bad_request", "game, paths and platform required", 400));
        Body stream;
        bool known = locked([&] {
            auto it = games.find({body->game, body->platform});
            if (it == games.end()) return false;
            // Requested paths the build does not hold are left out, as the real service does.
            for (const auto& p : body->paths) {
                for (const auto& f : it->second.current.files) {
                    if (f.path != p) continue;
                    // For an empty file the header with size 0 is the whole frame, as Body drops
                    // the empty part that follows.
                    stream.add(blob(frame_header(f.path, f.bytes->size())));
                    stream.add(f.bytes);
                    break;
                }
            }
            return true;
        });
        if (!known) return json_answer(res, 404, error_body("unknown_game", "Unknown game", 404));
        // Four zero bytes read as a path length of 0 and mark the end of the bundle. They are sent
        // even when no requested path was found, which lets a client tell a complete stream from
        // one that was cut.
        stream.add(blob(std::string(4, '\0')));
        res.status = 200;
        send_body(res, std::move(stream), 0, "application/octet-stream", fault, true);
    }

    void latest(httplib::Response& res, std::optional<Fault> fault) {
        auto [status, body] = locked([&] { return std::pair{latest_status, latest_body}; });
        // With nothing to send only the status goes out, and a body fault has no effect.
        if (status == 204 || body.empty()) {
            res.status = status;
            return;
        }
        send_json(res, status, body, fault);
    }

    void storage_get(const Request& r, httplib::Response& res) {
        // 9 is the length of "/storage/". The key is decoded before the check because the
        // signature was made over the plain key.
        std::string key = path_decode(std::string_view(r.path).substr(9));
        auto expires = r.param("expires").value_or("");
        auto sig = r.param("sig").value_or("");
        char* end = nullptr;
        long long exp = std::strtoll(expires.c_str(), &end, 10);
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        // The end pointer must have reached the end of the text, so "123abc" is refused. The
        // expiry second itself is still valid. This check comes before the lookup, so without a
        // good signature the answer is 403 whether the object exists or not.
        if (expires.empty() || *end != '\0' || sig != sign(key, exp) || exp < now)
            return json_answer(res, 403, error_body("forbidden", "Bad or expired signature", 403));
        if (r.method != "GET")
            return json_answer(res, 405, error_body("not_allowed", "Method not allowed", 405));
        auto range = r.header("Range");
        std::optional<Fault> fault;
        Blob data;
        {
            std::lock_guard lock(mutex);
            // A fault can name this object's key or "/storage" for all objects; if both are
            // present, the one added first applies. The bytes are fetched under the same lock, and
            // the shared pointer keeps them alive after it is released.
            fault = take_fault({key, "/storage"}, range.has_value());
            if (auto it = storage.find(key); it != storage.end()) data = it->second;
        }
        if (fault && pre_fault(*fault, r, res, r.listener)) {
            // A 416 tells the client the real size, which is known only if the object exists.
            if (fault->kind == FaultKind::range_416 && data)
                res.set_header("Content-Range", fmt::format("bytes */{}", data->size()));
            return;
        }
        if (!data) return json_answer(res, 404, error_body("not_found", "No such object", 404));
        std::uint64_t offset = 0;
        std::size_t served_end = data->size();
        res.status = 200;
        // The range_whole fault acts as if no Range had been sent: status 200 and the object from
        // its first byte.
        if (range && !(fault && fault->kind == FaultKind::range_whole)) {
            // "bytes=N-", and "bytes=N-M" served up to M.
            unsigned long long from = 0, to = 0;
            // n is 1 for "bytes=900-" and 2 for "bytes=100-199". For an object of 1000 bytes the
            // first gives offset 900 and "bytes 900-999/1000"; the second gives offset 100 and
            // served_end 200, so 100 bytes.
            int n = std::sscanf(range->c_str(), "bytes=%llu-%llu", &from, &to);
            if (n < 1) return json_answer(res, 416, error_body("bad_range", "Bad range", 416));
            // An empty object has no satisfiable range, so it always ends here. Past this test the
            // size is at least 1, which the subtraction below needs.
            if (from >= data->size()) {
                json_answer(res, 416, error_body("bad_range", "Range not satisfiable", 416));
                res.set_header("Content-Range", fmt::format("bytes */{}", data->size()));
                return;
            }
            offset = from;
            std::uint64_t last = data->size() - 1;
            // An end beyond the object is cut down to its last byte, as HTTP allows.
            if (n == 2 && to < last) last = to;
            res.status = 206;
            res.set_header("Content-Range",
                           fmt::format("bytes {}-{}/{}", from, last, data->size()));
            served_end = last + 1;
        }
        res.set_header("Accept-Ranges", "bytes");
        Body b;
        // The body runs from byte 0 to served_end, and send_body skips the first offset bytes, so
        // the length sent is served_end - offset.
        b.add(data, 0, served_end);
        send_body(res, std::move(b), offset, "application/octet-stream", fault, false);
    }

    // --- games ---------------------------------------------------------------------------

    // Caller holds mutex.
    Result<void> rebuild(const std::pair<std::string, std::string>& key) {
        Game& g = games.at(key);
        for (const auto& f : g.current.files)
            storage[fmt::format("{}/{}/{}/{}", key.first, key.second, g.current.version, f.path)] =
                f.bytes;
        Json files = Json::array();
        for (const auto& f : g.current.files) {
            Json entry{{"path", f.path}, {"size", f.bytes->size()}, {"sha256", f.sha256}};
            Json deltas = Json::array();
            // The old hashes already covered. A file that stayed the same over several older
            // versions gets one delta, not one for each version.
            std::set<std::string> from;
            for (auto old = g.older.rbegin(); old != g.older.rend(); ++old) {
                for (const auto& of : old->files) {
                    // The order of these tests matters: insert() runs only for the same path with
                    // different content. Files are matched by path, so a renamed file gets no
                    // delta.
                    if (of.path != f.path || of.sha256 == f.sha256 ||
                        !from.insert(of.sha256).second)
                        continue;
                    std::string pkey = fmt::format("{}/{}/patches/{}-{}.zst", key.first, key.second,
                                                   of.sha256, f.sha256);
                    auto it = storage.find(pkey);
                    // The key names both contents, so a patch made by an earlier rebuild is reused
                    // and not computed again.
                    if (it == storage.end()) {
                        auto patch = make_patch(*of.bytes, *f.bytes);
                        QMX_TRY(patch);
                        it = storage.emplace(pkey, blob(std::move(*patch))).first;
                    }
                    deltas.push_back(Json{{"fromSha256", of.sha256},
                                          {"patchUrl", pkey},
                                          {"patchSize", it->second->size()}});
                }
            }
            // A file without usable older versions has no "deltas" field at all, instead of an
            // empty list.
            if (!deltas.empty()) entry["deltas"] = deltas;
            files.push_back(entry);
        }
        // Kept as text, so requests and manifest_text return the same bytes until the next
        // rebuild.
        g.manifest = Json{
            {"game", key.first},
            {"version", g.current.version},
            {"platform", key.second},
            {"distribution", g.current.distribution},
            {"files",
             files}}.dump();
        return {};
    }

    static Build make_build(const std::string& version, const std::string& distribution,
                            const std::vector<FileData>& files) {
        // Hashes and copies the file contents, so the caller's list is not needed afterwards.
        Build b{version, distribution, {}};
        for (const auto& f : files) b.files.push_back({f.path, sha256_hex(f.bytes), blob(f.bytes)});
        return b;
    }

    // --- lifetime ------------------------------------------------------------------------

    void start() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qmx-fake-service-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        temp_dir = tmpl;
        auto id = make_identity(temp_dir);
        if (!id) throw std::runtime_error(id.error().message);
        identity = std::move(*id);
        unsigned char s[32];
        RAND_bytes(s, sizeof s);
        secret.assign(reinterpret_cast<char*>(s), sizeof s);
        // The same token is accepted from the start and handed out by pairing, until set_token or
        // set_pairing changes one of them.
        tokens.insert(options.token);
        pair_token = options.token;
        me = Json{{"userId", 1}, {"name", "Test Member"}, {"tier", 5}, {"source", "patreon"}};

        for (int i = 0; i < 2; ++i) {
            auto& svr = servers[i];
            svr = std::make_unique<httplib::SSLServer>(identity.cert.get(), identity.key.get());
            if (!svr->is_valid()) throw std::runtime_error("cannot set up TLS");
            // Each open connection holds a worker: the main listener needs enough for a full set
            // of parallel downloads (24) plus a few calls and stalled answers; the second one only
            // sees redirects. A short keep-alive keeps idle connections from holding workers.
            std::size_t workers = i == 0 ? 40 : 8;
            svr->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
            svr->set_keep_alive_timeout(2);
            // Headers and body go out in separate writes; without this each answer waits for
            // the client's delayed acknowledgement of the first before the second leaves.
            svr->set_tcp_nodelay(true);
            // Allows request bodies of up to 64 MiB.
            svr->set_payload_max_length(64 * 1024 * 1024);
            // i is captured by value, so each server's handler keeps its own listener number after
            // the loop has moved on.
            auto h = [this, i](const httplib::Request& req, httplib::Response& res) {
                handle(req, res, i);
            };
            // Each method goes to the same handler, so a wrong one is logged and gets the
            // service's own 405.
            svr->Get(".*", h);
            svr->Post(".*", h);
            svr->Put(".*", h);
            svr->Delete(".*", h);
            svr->Patch(".*", h);
            svr->Options(".*", h);
            // httplib refuses a POST that carries neither Content-Length nor chunked encoding; a
            // web server takes it as an empty body, and the launcher's bodiless POST may be sent
            // that way.
            svr->set_pre_routing_handler([h](const httplib::Request& req, httplib::Response& res) {
                bool body_framed =
                    req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
                if (req.method == "GET" || req.method == "HEAD" || body_framed)
                    return httplib::Server::HandlerResponse::Unhandled;
                h(req, res);
                return httplib::Server::HandlerResponse::Handled;
            });
            // A fixed port applies to the main listener; the second one takes any free port.
            int port = (i == 0 && options.port != 0) ? options.port : 0;
            if (port != 0) {
                if (!svr->bind_to_port("127.0.0.1", port))
                    throw std::runtime_error(fmt::format("cannot listen on port {}", port));
            } else {
                port = svr->bind_to_any_port("127.0.0.1");
                if (port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
            }
            ports[i] = port;
            // Binding happened above, on this thread, so the port is known and a failure can be
            // thrown to the caller. The loop below waits until the server accepts connections, so
            // the service is ready once the constructor returns.
            threads[i] = std::thread([s = svr.get()] { s->listen_after_bind(); });
            while (!svr->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void stop() {
        {
            // The flag comes before the servers are stopped: workers blocked in wait_stall have to
            // leave first, or joining the listener threads would wait for them forever.
            std::lock_guard lock(mutex);
            stopping = true;
        }
        stall_cv.notify_all();
        for (auto& svr : servers)
            if (svr) svr->stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        std::error_code ec;
        // An empty path means the folder was not created. Errors while deleting are ignored, as
        // this also runs from the destructor.
        if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir, ec);
    }
};

FakeService::FakeService(Options options) : m_impl(std::make_unique<Impl>()) {
    m_impl->options = std::move(options);
    // No destructor runs for an object whose constructor threw, and destroying a running
    // std::thread ends the program, so the threads are stopped here before the error goes on.
    try {
        m_impl->start();
    } catch (...) {
        m_impl->stop();
        throw;
    }
}

FakeService::~FakeService() {
    m_impl->stop();
}

std::uint16_t FakeService::port() const {
    return static_cast<std::uint16_t>(m_impl->ports[0]);
}
std::string FakeService::host() const {
    return m_impl->host_of(0);
}
std::string FakeService::root_url() const {
    return "https://" + host();
}
std::string FakeService::api_base() const {
    return root_url() + std::string(api_prefix);
}
std::string FakeService::other_host() const {
    return m_impl->host_of(1);
}
std::string FakeService::other_root_url() const {
    return "https://" + other_host();
}
std::filesystem::path FakeService::ca_file() const {
    return m_impl->identity.ca_file;
}

// Replaces all accepted tokens, so requests with an earlier one now get 401. The token handed out
// by pairing is a separate setting and does not change.
void FakeService::set_token(std::string token) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->tokens = {token};
}

std::string FakeService::token() const {
    std::lock_guard lock(m_impl->mutex);
    // After a pairing several tokens may be valid; this returns the first in sorted order, not the
    // newest.
    return m_impl->tokens.empty() ? "" : *m_impl->tokens.begin();
}

// An empty token makes the pairing complete without handing one out. The poll counter starts
// again, so the new number applies in full.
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

// Applies to platforms without an entry of their own; one set by the overload below takes
// precedence.
void FakeService::set_library(const nlohmann::ordered_json& library) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->library_all = library;
}

void FakeService::set_library(const std::string& platform, const nlohmann::ordered_json& library) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->library_by_platform[platform] = library;
}

void FakeService::set_calendar(const nlohmann::ordered_json& calendar) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->calendar = calendar;
}

// With status 204 or an empty body the endpoint sends the bare status.
void FakeService::set_latest(int status, std::string body) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->latest_status = status;
    m_impl->latest_body = std::move(body);
}

void FakeService::set_update(const std::string& version, const std::string& notes,
                             std::string package, const std::string& signature) {
    std::string key = fmt::format("launcher/{}/quillmoss-launcher.tar.gz", version);
    // put_object and set_latest each take the lock, so it must not be held here. The package is
    // stored before the answer that points to it is published.
    put_object(key, std::move(package));
    // The URL is signed once, now, so the published answer stops working for downloads after 24
    // hours unless this is called again.
    std::string url = signed_url(key, std::chrono::hours(24));
    Json doc{{"version", version},
             {"notes", notes},
             {"portable", {{"darwin-x86_64", url}}},
             {"platforms", {{"darwin-x86_64", {{"url", url}, {"signature", signature}}}}}};
    set_latest(200, doc.dump());
}

void FakeService::put_object(const std::string& key, std::string bytes) {
    std::lock_guard lock(m_impl->mutex);
    // Replaces an existing object; a download already running goes on with the old bytes.
    m_impl->storage[key] = blob(std::move(bytes));
}

void FakeService::set_raw(const std::string& endpoint, int status, std::string body,
                          std::string content_type) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->raw[endpoint] = {status, std::move(body), std::move(content_type)};
}

void FakeService::clear_raw(const std::string& endpoint) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->raw.erase(endpoint);
}

Result<void> FakeService::add_game(const GameSpec& game) {
    if (game.slug.empty() || game.platform.empty()) return fail("game needs a slug and a platform");
    if ((game.distribution == "file" || game.distribution == "archive") && game.files.size() != 1)
        return fail("a \"file\" or \"archive\" game has exactly one file");
    std::lock_guard lock(m_impl->mutex);
    std::pair key{game.slug, game.platform};
    auto it = m_impl->games.find(key);
    // Made before the game is looked at, so one that is new and one that exists already are
    // handled alike below.
    Build build = Impl::make_build(game.version, game.distribution, game.files);
    if (it == m_impl->games.end()) {
        it = m_impl->games.emplace(key, Game{}).first;
        m_impl->game_order.push_back(key);
    } else if (it->second.current.version != game.version) {
        // A new version pushes the current build into the older ones. Adding the same version
        // again replaces the current build and leaves no older entry, so the game gets no patches
        // from itself.
        it->second.older.push_back(std::move(it->second.current));
    }
    it->second.title = game.title.empty() ? game.slug : game.title;
    it->second.current = std::move(build);
    return m_impl->rebuild(key);
}

Result<void> FakeService::add_old_version(const std::string& slug, const std::string& platform,
                                          const std::string& version,
                                          const std::vector<FileData>& files) {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->games.find({slug, platform});
    if (it == m_impl->games.end()) return fail("add the game before its older versions");
    // Goes to the back of the list and so counts as the newest of the older builds. Several old
    // versions should be added oldest first. It takes the distribution of the current build.
    it->second.older.push_back(Impl::make_build(version, it->second.current.distribution, files));
    return m_impl->rebuild(it->first);
}

std::optional<std::string> FakeService::manifest_text(const std::string& slug,
                                                      const std::string& platform) const {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->games.find({slug, platform});
    if (it == m_impl->games.end()) return std::nullopt;
    return it->second.manifest;
}

std::string FakeService::file_key(const std::string& slug, const std::string& platform,
                                  const std::string& path) const {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->games.find({slug, platform});
    if (it == m_impl->games.end()) return "";
    return Impl::file_key_locked(it->first, it->second, path);
}

// Returns a copy of the bytes, so the caller may keep it after the object is replaced.
std::optional<std::string> FakeService::stored(const std::string& key) const {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->storage.find(key);
    if (it == m_impl->storage.end()) return std::nullopt;
    return *it->second;
}

std::string FakeService::signed_url(const std::string& key, std::chrono::seconds ttl) const {
    // Works without the lock because it reads just the secret and the port, which start() has set.
    return m_impl->signed_url(key, ttl);
}

void FakeService::add_fault(const std::string& target, Fault fault) {
    std::lock_guard lock(m_impl->mutex);
    // Appended at the end, so of several faults for one target the earlier is used first, and the
    // next one applies once that is used up.
    m_impl->faults.push_back({target, fault});
}

void FakeService::clear_faults() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->faults.clear();
        // Also releases bodies that are stalled now: each sending body holds its own copy of the
        // fault, so clearing the list alone would leave them waiting.
        ++m_impl->stall_epoch;
    }
    // Notified after the lock is released, so the woken threads can take it at once.
    m_impl->stall_cv.notify_all();
}

void FakeService::clear_faults(const std::string& target) {
    {
        std::lock_guard lock(m_impl->mutex);
        std::erase_if(m_impl->faults, [&](const FaultEntry& e) { return e.target == target; });
        // The epoch is shared, so this frees every stalled body, not just those of this target.
        ++m_impl->stall_epoch;
    }
    m_impl->stall_cv.notify_all();
}

// Shows how many bodies are blocked at this moment, so a caller can wait for a stall to be reached
// before it acts.
int FakeService::stalls_waiting() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->stalls_waiting;
}

// Lets the stalled bodies run on but keeps the faults, so a later request can stall again if the
// count allows.
void FakeService::release_stalls() {
    {
        std::lock_guard lock(m_impl->mutex);
        ++m_impl->stall_epoch;
    }
    m_impl->stall_cv.notify_all();
}

std::vector<Request> FakeService::requests() const {
    std::lock_guard lock(m_impl->mutex);
    // A copy, as worker threads may add to the log at any time.
    return m_impl->log;
}

void FakeService::clear_requests() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->log.clear();
}

std::size_t FakeService::count(std::string_view endpoint) const {
    std::lock_guard lock(m_impl->mutex);
    std::size_t n = 0;
    for (const auto& r : m_impl->log) {
        // Compares without the query, as the path was split from it in record(). "/storage" stands
        // for all objects together, since their paths lie outside the API prefix and differ from
        // one another.
        if (r.endpoint() == endpoint)
            ++n;
        else if (endpoint == "/storage" && starts_with(r.path, "/storage/"))
            ++n;
    }
    return n;
}

}  // namespace fake
