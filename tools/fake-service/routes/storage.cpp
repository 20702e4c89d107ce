// Manifests ("/manifest"), signing ("/sign") and download storage ("/storage/<key>"): signed,
// expiring addresses, served from the stored bytes with Range support.

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "service_state.hpp"

namespace fake {
namespace {

// Hands out signed, expiring addresses for stored objects and serves the objects when such an
// address comes back. post_sign maps a game's paths to storage keys and signs each one;
// get_storage recomputes the signature, takes at most one injected fault, and then builds a whole
// or partial answer. Faults that replace the answer return early, while those that change the body
// travel with the reply to the code that sends it. Storage, games and faults are shared with the
// tests and read under the mutex.
std::string hex(const unsigned char* p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
    return out;
}

// Percent-encodes by byte, so "a b/c" becomes "a%20b/c" with keep_slash and "a%20b%2Fc" without
// it.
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

std::int64_t unix_now(std::chrono::seconds ahead = {}) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch() + ahead)
        .count();
}

}  // namespace

// The HMAC covers both key and expiry, so changing either one in an address invalidates it. The 32
// bytes of SHA-256 become 64 hex digits.
std::string FakeService::Impl::sign(const std::string& key, std::int64_t expires) const {
    std::string msg = key + "\n" + std::to_string(expires);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len);
    return hex(md, len);
}

// Takes no lock, which lets post_sign call it while holding the mutex. The signature is made over
// the plain key, not the encoded one, because get_storage decodes the path before checking. A
// negative ttl gives an address that has already expired.
std::string FakeService::Impl::signed_url(const std::string& key, std::chrono::seconds ttl) const {
    auto expires = unix_now(ttl);
    return fmt::format("https://{}/storage/{}?expires={}&sig={}", host_of(0), url_encode(key, true),
                       expires, sign(key, expires));
}

Reply FakeService::Impl::get_manifest(const Request& r) {
    std::string text = locked([&]() -> std::string {
        auto it = games.find({r.param("game").value_or(""), r.param("platform").value_or("")});
        // Empty text stands for an unknown game, so a game whose manifest is empty also gets the
        // 404.
        return it == games.end() ? "" : it->second.manifest;
    });
    if (text.empty()) return error_reply(404, "unknown_game", "Unknown game");
    return json_body(200, text);
}

Reply FakeService::Impl::post_sign(const Request& r) {
    auto body = read_paths_body(r.body);
    if (!body) return error_reply(400, "bad_request", "game, paths and platform required");
    auto ttl = std::chrono::hours(1);
    std::string answer = locked([&]() -> std::string {
        auto it = games.find({body->game, body->platform});
        if (it == games.end()) return "";
        Json urls = Json::object();
        std::string patches = fmt::format("{}/{}/patches/", body->game, body->platform);
        for (const auto& p : body->paths) {
            std::string key = file_key_locked(it->first, it->second, p);
            // Patches are asked for by their storage key, accepted only under this game and
            // platform and only when stored. A path that matches nothing is left out of urls
            // instead of failing the request.
            if (key.empty() && p.starts_with(patches) && storage.count(p) != 0) key = p;
            if (!key.empty()) urls[p] = signed_url(key, ttl);
        }
        return Json{{"urls", urls}, {"expiresAt", unix_now(ttl)}}.dump();
    });
    if (answer.empty()) return error_reply(404, "unknown_game", "Unknown game");
    return json_body(200, answer);
}

Reply FakeService::Impl::get_storage(const Request& r) {
    // Skips the nine characters of "/storage/"; a plus sign in a path stays a plus.
    std::string key = percent_decode(std::string_view(r.path).substr(9), false);
    auto expires = r.param("expires").value_or("");
    auto sig = r.param("sig").value_or("");
    char* end = nullptr;
    long long exp = std::strtoll(expires.c_str(), &end, 10);
    // The whole of expires must parse as a number. The address still works during the second it
    // names: 1000 passes at 1000 and is refused at 1001.
    if (expires.empty() || *end != '\0' || sig != sign(key, exp) || exp < unix_now())
        return error_reply(403, "forbidden", "Bad or expired signature");
    if (r.method != "GET") return error_reply(405, "not_allowed", "Method not allowed");
    auto range = r.header("Range");
    std::optional<Fault> fault;
    Blob data;
    {
        std::lock_guard lock(mutex);
        // Reached only after the signature and method checks, so refused requests use up no fault.
        // A fault may name this one key or "/storage" for all objects.
        fault = take_fault({key, "/storage"}, range.has_value());
        if (auto it = storage.find(key); it != storage.end()) data = it->second;
    }
    if (fault) {
        if (auto early = fault_reply(*fault, r)) {
            if (fault->kind == FaultKind::range_416 && data)
                early->headers.emplace_back("Content-Range",
                                            fmt::format("bytes */{}", data->size()));
            return std::move(*early);
        }
    }
    if (!data) return error_reply(404, "not_found", "No such object");
    Reply out;
    out.status = 200;
    std::size_t served_end = data->size();
    // With range_whole the Range header is ignored and the full object goes out with status 200.
    if (range && !(fault && fault->kind == FaultKind::range_whole)) {
        // "bytes=N-", and "bytes=N-M" served up to M.
        unsigned long long from = 0, to = 0;
        int n = std::sscanf(range->c_str(), "bytes=%llu-%llu", &from, &to);
        if (n < 1) return error_reply(416, "bad_range", "Bad range");
        // Also refuses an empty object, which keeps the size minus one below from wrapping around.
        if (from >= data->size()) {
            Reply refused = error_reply(416, "bad_range", "Range not satisfiable");
            refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", data->size()));
            return refused;
        }
        out.offset = from;
        std::uint64_t last = data->size() - 1;
        // For 100 bytes, "bytes=10-19" gives last 19 and "bytes=10-" gives last 99; an end past
        // the object is cut to 99.
        if (n == 2 && to < last) last = to;
        out.status = 206;
        out.headers.emplace_back("Content-Range",
                                 fmt::format("bytes {}-{}/{}", from, last, data->size()));
        served_end = last + 1;
    }
    // Replaces the range just worked out with a 206 for the whole object, so the client gets a
    // different range from the one it asked for.
    if (range && fault && fault->kind == FaultKind::range_other) {
        out.status = 206;
        out.offset = 0;
        served_end = data->size();
        out.headers.clear();
        out.headers.emplace_back("Content-Range",
                                 fmt::format("bytes 0-{}/{}", data->size() - 1, data->size()));
    }
    out.headers.emplace_back("Accept-Ranges", "bytes");
    out.kind = Reply::Kind::stream;
    out.type = "application/octet-stream";
    // The body starts at byte 0 of the object and out.offset skips ahead when sending: offset 10
    // and served_end 20 send 10 bytes.
    out.body.add(data, 0, served_end);
    // Extra bytes are added only when the answer reaches the object's end; Content-Range keeps
    // describing the real object.
    if (fault && fault->kind == FaultKind::longer && served_end == data->size())
        out.body.add(blob(std::string(fault->at, 'x')));
    out.fault = fault;
    return out;
}

std::optional<std::string> FakeService::stored(const std::string& key) const {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->storage.find(key);
    if (it == m_impl->storage.end()) return std::nullopt;
    return *it->second;
}

void FakeService::put_object(const std::string& key, std::string bytes) {
    std::lock_guard lock(m_impl->mutex);
    // Puts a new blob in place of the old one instead of editing its bytes.
    m_impl->storage[key] = blob(std::move(bytes));
}

std::string FakeService::signed_url(const std::string& key, std::chrono::seconds ttl) const {
    return m_impl->signed_url(key, ttl);
}

}  // namespace fake
