#pragma once

// What the fake service's own source files share: the stored games, the answer a route builds,
// and the service's state. The server core (server.cpp) owns the listeners and writes answers
// out; each file under routes/ answers one group of endpoints and holds the public calls that
// configure it. Only server.cpp includes httplib.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "certs.hpp"
#include "fake_service.hpp"

namespace fake {

using Json = nlohmann::ordered_json;
using Blob = std::shared_ptr<const std::string>;

inline Blob blob(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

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

struct Game {
    std::string title;
    Build current;
    std::vector<Build> older;
    std::string manifest;  // the "/manifest" answer, rebuilt whenever a version is added
};

using GameKey = std::pair<std::string, std::string>;  // (slug, platform)

// A body made of pieces of stored blobs, so that bundle streams and storage objects are sent
// straight from the stored bytes, without copying whole files or even single chunks.
struct Body {
    struct Part {
        Blob blob;
        std::size_t begin = 0;  // the part is blob[begin, begin + length)
        std::size_t length = 0;
    };
    std::vector<Part> parts;
    std::vector<std::uint64_t> starts;  // body offset of each part, ascending
    std::uint64_t size = 0;
    void add(Blob b) {
        std::size_t n = b->size();
        add(std::move(b), 0, n);
    }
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
        auto it = std::upper_bound(starts.begin(), starts.end(), offset);
        std::size_t i = static_cast<std::size_t>(it - starts.begin()) - 1;
        const Part& p = parts[i];
        std::uint64_t inside = offset - starts[i];
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(p.length - inside, n));
        return {p.blob->data() + p.begin + inside, take};
    }
};

inline constexpr std::string_view json_type = "application/json; charset=UTF-8";

// An answer as a route builds it; the server core writes it out.
struct Reply {
    enum class Kind {
        none,   // status and headers only
        text,   // `text` set as the whole content, as given
        stream  // `body` from `offset`, sent from the stored bytes with `fault` applied
    };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    Kind kind = Kind::none;
    std::string type;  // content type of a text or stream answer
    std::string text;
    Body body;
    std::uint64_t offset = 0;
    bool chunked = false;
    std::optional<Fault> fault;  // endpoint answers get theirs from the core
};

// A JSON text set whole: error answers, which no body fault touches.
Reply json_reply(int status, std::string text);
// The service's JSON error body {"code","message","data":{"status"}} with that status.
Reply error_reply(int status, std::string_view code, std::string_view message);
// A JSON text sent as a body, so that the endpoint's body faults (cut, stall, corrupt) apply.
Reply json_body(int status, const std::string& text);
// Decodes %XX escapes; "+" becomes a space when `plus_is_space` (query strings).
std::string percent_decode(std::string_view s, bool plus_is_space);

struct FaultEntry {
    std::string target;
    Fault fault;
};

// The "game", "platform" and "paths" of a "/sign" or "/bundle" request.
struct PathsRequest {
    std::string game;
    std::string platform;
    std::vector<std::string> paths;
};
std::optional<PathsRequest> read_paths_body(const std::string& text);

struct Listeners;  // the two TLS servers and their threads, in server.cpp

struct FakeService::Impl {
    Impl();
    ~Impl();

    // --- server core (server.cpp) ----------------------------------------------------------
    Options options;
    std::filesystem::path temp_dir;
    ServerIdentity identity;
    std::unique_ptr<Listeners> listeners;
    int ports[2] = {0, 0};

    mutable std::mutex mutex;
    std::condition_variable stall_cv;
    std::uint64_t stall_epoch = 0;
    int stalls_waiting = 0;
    bool stopping = false;

    void start();
    void stop();
    std::string host_of(int listener) const;  // "127.0.0.1:PORT" or "localhost:PORT2"
    // The first live fault for one of `targets`, used up by one when counted. Caller holds mutex.
    std::optional<Fault> take_fault(const std::vector<std::string>& targets, bool has_range);
    // What a status, redirect or 416 fault answers instead of the endpoint; nothing for the
    // faults that act on the body.
    std::optional<Reply> fault_reply(const Fault& f, const Request& r) const;
    // Blocks a stalled body until released; false when the service stops.
    bool wait_stall();
    // Waits `ms` milliseconds between the pieces of a trickled body; false when the service stops.
    bool pause(int ms);

    template <class F>
    auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }

    // --- test control (routes/control.cpp) --------------------------------------------------
    struct Raw {
        int status;
        std::string body;
        std::string content_type;
    };
    std::map<std::string, Raw> raw;
    std::vector<FaultEntry> faults;
    std::vector<Request> log;

    // --- pairing and the member (routes/session.cpp) ---------------------------------------
    std::set<std::string> tokens;
    std::string pair_code = "QMX-7K4P";
    int pending_polls = 0;
    int polls_seen = 0;
    std::optional<std::string> pair_token;
    Json me;

    Reply post_session_start(const Request& r);
    Reply post_session_poll(const Request& r);
    Reply get_me(const Request& r);
    Reply get_pairing_page(const Request& r);
    bool authorized(const Request& r) const;  // the request carries an accepted bearer token

    // --- catalog and calendar (routes/catalog.cpp) ------------------------------------------
    std::optional<Json> library_all;
    std::map<std::string, Json> library_by_platform;
    Json calendar = Json{{"entries", Json::array()}};

    Reply get_library(const Request& r);
    Reply get_calendar(const Request& r);
    Json generated_library(const std::string& platform) const;  // caller holds mutex

    // --- games, patches and the bundle stream (routes/builds.cpp) ---------------------------
    std::map<GameKey, Game> games;
    std::vector<GameKey> game_order;

    Reply post_bundle(const Request& r);
    static Build make_build(const std::string& version, const std::string& distribution,
                            const std::vector<FileData>& files);
    // Stores the current files and the patches to them, and rebuilds the manifest. Caller holds
    // mutex.
    Result<void> rebuild(const GameKey& key);
    // "" when the current build has no such file.
    static std::string file_key_locked(const GameKey& key, const Game& g, const std::string& path);

    // --- manifests, signing and storage (routes/storage.cpp) --------------------------------
    std::string secret;  // signs storage addresses
    std::map<std::string, Blob> storage;

    Reply get_manifest(const Request& r);
    Reply post_sign(const Request& r);
    Reply get_storage(const Request& r);
    std::string sign(const std::string& key, std::int64_t expires) const;
    std::string signed_url(const std::string& key, std::chrono::seconds ttl) const;

    // --- launcher updates (routes/updates.cpp) ----------------------------------------------
    int latest_status = 204;
    std::string latest_body;

    Reply get_latest(const Request& r);
};

}  // namespace fake
