#pragma once

// A real HTTPS stand-in for the studio's web service, for tests, benchmarks and the demo.
//
// It serves, under "/wp-json/qmx-launcher/v1": pairing ("/session/start", "/session/poll"), the
// member ("/me"), the catalog ("/library?platform="), the calendar ("/calendar"), signing
// ("/sign"), manifests ("/manifest?game=&platform="), the bundle stream ("/bundle") and the
// launcher update document ("/launcher/latest"); and download storage under "/storage/<key>" with
// signed, expiring addresses and Range support. TLS uses a throw-away CA generated at start-up;
// point the client at `ca_file()`.
//
// Two listeners share every route: the main one ("127.0.0.1:PORT") and a second one reached as
// "localhost:PORT2" (`other_host()`), so a redirect can lead to another host and port.
//
// Games are kept in memory. For each (slug, platform) there is one current version and any number
// of older versions; for every current file whose content differs from a file of the same path in
// an older version, the manifest offers a zstd patch built with the old file as prefix.
//
// Storage keys: "<slug>/<platform>/<version>/<path>" for files and
// "<slug>/<platform>/patches/<old sha256>-<new sha256>.zst" for patches.
//
// Layout read by `load_games_dir(DIR)` (and `qmx-fake-service --games DIR`):
//   DIR/<slug>/<platform>/<version>/...   every regular file below the version folder is a game
//                                          file, its path relative to the version folder.
// The versions of one platform are ordered by their numeric dot-separated pieces; the highest is
// current, the others are older versions (patch sources). An optional file
// DIR/<slug>/<platform>/<version>.distribution holds the distribution word ("files" when absent);
// for "file" and "archive" the version folder holds exactly one file (the archive is a zip).
// An optional DIR/<slug>/title.txt holds the catalog title.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zlib_compress.hpp"

#include "common/result.hpp"

namespace fake {

inline constexpr std::string_view api_prefix = "/wp-json/qmx-launcher/v1";

// One file of a game build.
struct FileData {
    std::string path;   // relative, "/" separated, as the manifest lists it
    std::string bytes;  // the whole content
};

struct GameSpec {
    std::string slug;
    std::string platform = "pc";
    std::string version = "1.0";
    // "file" (one file), "archive" (one zip file; the manifest lists that zip as its only entry),
    // anything else: per-file synchronisation.
    std::string distribution = "files";
    std::string title;  // catalog title; the slug when empty
    std::vector<FileData> files;
};

// `sizes.size()` files "<prefix><i>.bin" (i from 0) whose content is a deterministic function of
// `seed`, the index and the size.
std::vector<FileData> generate_files(const std::vector<std::uint64_t>& sizes,
                                     std::uint32_t seed = 1, std::string_view prefix = "data/file");
// A copy of `files` where each file's content is changed in a few places and grows by a few bytes,
// as a new version of a game would be; paths stay the same.
std::vector<FileData> mutate_files(const std::vector<FileData>& files, std::uint32_t seed = 2);
// Every regular file below `dir`, paths relative to it with "/" separators, sorted by path.
Result<std::vector<FileData>> files_from_folder(const std::filesystem::path& dir);
enum class ArchiveFormat {
    zip_deflate,
    zip_stored,
    tar  // "pax restricted", as tar -x reads it
};
// An archive of `files`, in memory, in that format.
Result<std::string> make_archive(const std::vector<FileData>& files, ArchiveFormat format);
// A zip archive (deflate) holding `files`.
Result<std::string> make_zip(const std::vector<FileData>& files);
std::string sha256_hex(std::string_view bytes);
// The zstd patch that rebuilds `new_bytes` when decoded with `old_bytes` as prefix.
Result<std::string> make_patch(std::string_view old_bytes, std::string_view new_bytes);

// One request as the service received it.
struct Request {
    std::string method;
    std::string path;   // as sent, without the query, not decoded
    std::string query;  // the raw text after "?", empty when none
    std::vector<std::pair<std::string, std::string>> params;   // decoded, in query order
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    int listener = 0;  // 0: main listener, 1: the "localhost" one

    // The first header of that name (any letter case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // The first query parameter of that name, or nothing.
    std::optional<std::string> param(std::string_view name) const;
    // The path with the API prefix removed ("/me"), or "" when it is not an API path.
    std::string endpoint() const;
};

enum class FaultKind {
    status,       // answer `status` with a JSON error body
    cut,          // send `at` bytes of the body, then close the connection
    stall,        // send `at` bytes, then nothing until `release_stalls()`, clear or shutdown
    corrupt,      // flip the bits of the body byte at offset `at`
    longer,       // a stored file is served `at` bytes longer than the manifest says (filler after
                  // its bytes): from storage, and in a bundle stream, whose record then gives the
                  // longer size when the fault targets the file's storage key
    redirect,     // answer `status` (302 when 0) to the same address, on the other listener when
                  // `other_host`
    range_416,    // answer 416 to a request that carries Range; others are served normally
    range_whole,  // answer a request that carries Range with the whole body and status 200, as a
                  // server that does not do ranges would; others are served normally
    huge,         // send `at` generated bytes in place of the body, chunked (no length announced),
                  // made as they go out rather than held
    to_http,      // answer `status` (302 when 0) with a redirect to the same address over http://
    trickle,      // send the body `at` bytes at a time, `pause_ms` apart: slow, but moving
    range_other,  // answer a request that carries Range with 206 and the whole body, its
                  // Content-Range starting at byte 0: partial content for another range
};

struct Fault {
    FaultKind kind = FaultKind::status;
    int status = 0;
    std::uint64_t at = 0;
    bool other_host = false;
    int times = -1;    // how many matching requests it applies to; -1: until cleared
    int pause_ms = 0;  // between the pieces of a trickled body
    int skip = 0;      // matching requests it lets through untouched before it applies

    static Fault refuse(int status, int times = -1) {
        return {FaultKind::status, status, 0, false, times};
    }
    static Fault cut_after(std::uint64_t n, int times = -1) {
        return {FaultKind::cut, 0, n, false, times};
    }
    static Fault stall_after(std::uint64_t n, int times = -1) {
        return {FaultKind::stall, 0, n, false, times};
    }
    static Fault corrupt_at(std::uint64_t n, int times = -1) {
        return {FaultKind::corrupt, 0, n, false, times};
    }
    static Fault longer_by(std::uint64_t n, int times = -1) {
        return {FaultKind::longer, 0, n, false, times};
    }
    static Fault redirect_to_self(int hops, int status = 302) {
        return {FaultKind::redirect, status, 0, false, hops};
    }
    static Fault redirect_to_other_host(int status = 302, int times = 1) {
        return {FaultKind::redirect, status, 0, true, times};
    }
    static Fault refuse_resume(int times = -1) {
        return {FaultKind::range_416, 416, 0, false, times};
    }
    static Fault ignore_range(int times = -1) {
        return {FaultKind::range_whole, 200, 0, false, times};
    }
    static Fault huge_body(std::uint64_t n, int times = -1) {
        return {FaultKind::huge, 0, n, false, times};
    }
    static Fault redirect_to_http(int status = 302, int times = -1) {
        return {FaultKind::to_http, status, 0, false, times};
    }
    static Fault other_range(int times = -1) {
        return {FaultKind::range_other, 206, 0, false, times};
    }
    static Fault trickle(std::uint64_t bytes, int pause_ms, int times = -1) {
        return {FaultKind::trickle, 0, bytes, false, times, pause_ms};
    }
    // The same fault, from the matching request after the first `n` on.
    Fault after(int n) const {
        Fault f = *this;
        f.skip = n;
        return f;
    }
};

struct Options {
    std::uint16_t port = 0;  // 0: a free port
    std::string token = "test-token";
};

class FakeService {
  public:
    // Starts both listeners; throws std::runtime_error when it cannot (tests only).
    explicit FakeService(Options options = {});
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t port() const;
    std::string host() const;            // "127.0.0.1:PORT": what Settings.server takes
    std::string root_url() const;        // "https://127.0.0.1:PORT"
    std::string api_base() const;        // root_url() + "/wp-json/qmx-launcher/v1"
    std::string other_host() const;      // "localhost:PORT2", the second listener
    std::string other_root_url() const;  // "https://localhost:PORT2"
    std::filesystem::path ca_file() const;

    // Auth: the bearer token accepted on "/me", "/library", "/calendar", "/sign", "/manifest" and
    // "/bundle"; anything else gets 401 with a JSON error body.
    void set_token(std::string token);
    std::string token() const;

    // Pairing: "/session/start" answers {"code": code}; every "/session/poll" with a non-empty
    // "code" answers {"status":"pending","token":null} `pending_polls` times, then
    // {"status":"paired","token":T} (T also becomes accepted), or {"status":"paired"} without a
    // token when `token` is nothing. Defaults: 0 pending polls, the service's token.
    void set_pairing(int pending_polls, std::optional<std::string> token);
    void set_pair_code(std::string code);

    // Answer bodies. Without `set_library`, "/library" lists the added games of the asked platform.
    void set_me(const nlohmann::ordered_json& me);
    void set_library(const nlohmann::ordered_json& library);  // for every platform
    void set_library(const std::string& platform, const nlohmann::ordered_json& library);
    void set_calendar(const nlohmann::ordered_json& calendar);
    // "/launcher/latest": 204 with an empty body until set.
    void set_latest(int status, std::string body);
    // Publishes a launcher update: stores `package` under "launcher/<version>/<file>" and answers
    // "/launcher/latest" with 200 and {"version","notes","portable":{"darwin-x86_64":URL},
    // "platforms":{"darwin-x86_64":{"url":URL,"signature":signature}}}, URLs signed for a day.
    void set_update(const std::string& version, const std::string& notes, std::string package,
                    const std::string& signature);
    // Answers `endpoint` ("/me", "/launcher/latest", ...) with exactly this, before any check of
    // the token or the request.
    void set_raw(const std::string& endpoint, int status, std::string body,
                 std::string content_type = "application/json");
    void clear_raw(const std::string& endpoint);

    // Games. Adding a game replaces the current version of its (slug, platform); the replaced
    // version is kept as an older version.
    Result<void> add_game(const GameSpec& game);
    Result<void> add_old_version(const std::string& slug, const std::string& platform,
                                 const std::string& version, const std::vector<FileData>& files);
    // The manifest exactly as "/manifest" answers it (nothing when the game is unknown).
    std::optional<std::string> manifest_text(const std::string& slug,
                                             const std::string& platform) const;
    std::string file_key(const std::string& slug, const std::string& platform,
                         const std::string& path) const;  // storage key in the current version
    std::optional<std::string> stored(const std::string& key) const;  // bytes behind a key
    // Stores any object (a launcher package, a picture) under `key`; `signed_url` serves it.
    void put_object(const std::string& key, std::string bytes);
    // A signed storage address for `key`, valid for `ttl`.
    std::string signed_url(const std::string& key,
                           std::chrono::seconds ttl = std::chrono::hours(1)) const;

    // Demo content: games (per-file with older versions and patches, one "file", one
    // "archive"), member, catalog and calendar.
    Result<void> load_demo();
    Result<void> load_games_dir(const std::filesystem::path& dir);

    // Faults, by endpoint ("/bundle", "/me", ...) or storage key; "/storage" matches every storage
    // request. Several faults on one target apply in the order added, the first live one wins.
    void add_fault(const std::string& target, Fault fault);
    void clear_faults();
    void clear_faults(const std::string& target);
    void release_stalls();
    // Answers held by a stall right now. A release only frees answers already held, so tests
    // wait for this before releasing.
    int stalls_waiting() const;

    std::vector<Request> requests() const;
    void clear_requests();
    // Requests whose endpoint (or, for storage, path) equals `endpoint`.
    std::size_t count(std::string_view endpoint) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace fake
