// The games: their builds, the manifests and zstd patches made from them, and the bundle stream
// ("/bundle") that carries many files in one answer.

#include <fmt/format.h>

#include "service_state.hpp"

namespace fake {
namespace {

// One frame of the bundle stream: the path's length (4 bytes, big-endian), the path, the file's
// size (8 bytes, big-endian); the file's bytes follow.
std::string frame_header(std::string_view path, std::uint64_t size) {
    // The shifts send the highest byte first, and each cast to char keeps only the low 8 bits. A
    // path of 300 bytes gives the length bytes 00 00 01 2c. The length is narrowed to 32 bits to
    // fit its four-byte field, while the size keeps all 64.
    std::string h;
    auto len = static_cast<std::uint32_t>(path.size());
    for (int i = 3; i >= 0; --i) h += static_cast<char>(len >> (8 * i));
    h += path;
    for (int i = 7; i >= 0; --i) h += static_cast<char>(size >> (8 * i));
    return h;
}

// Where a file of a build is stored.
std::string storage_key(const GameKey& key, const std::string& version, const std::string& path) {
    return fmt::format("{}/{}/{}/{}", key.first, key.second, version, path);
}

// The filler bytes a live `longer` fault on `key` adds to the file, used up by one; 0 when none.
std::uint64_t take_longer(std::vector<FaultEntry>& faults, const std::string& key) {
    for (auto& e : faults) {
        // An entry whose count has reached 0 stays in the list but is passed over, so a later
        // entry for the same key can take effect. A negative count is never lowered and so never
        // runs out; a count of 2 serves two calls.
        if (e.target != key || e.fault.kind != FaultKind::longer || e.fault.times == 0) continue;
        if (e.fault.times > 0) --e.fault.times;
        return e.fault.at;
    }
    return 0;
}

}  // namespace

std::optional<PathsRequest> read_paths_body(const std::string& text) {
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // turns into an empty result.
    auto body = Json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    PathsRequest out;
    // Presence and type are checked before any conversion, because converting a value of the wrong
    // type to a string would throw. An empty "paths" array is accepted, and other members are
    // ignored.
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

Reply FakeService::Impl::post_bundle(const Request& r) {
    auto body = read_paths_body(r.body);
    if (!body) return error_reply(400, "bad_request", "game, paths and platform required");
    Reply out;
    // The game lookup, the fault counts and the files are all used inside this one callback.
    // Frames follow the order of the request, and a path asked for twice is sent twice.
    bool known = locked([&] {
        auto it = games.find({body->game, body->platform});
        if (it == games.end()) return false;
        // Requested paths the build does not hold are left out, as the real service does.
        for (const auto& p : body->paths) {
            for (const auto& f : it->second.current.files) {
                if (f.path != p) continue;
                // A fault is used up only once its file has been found. The header announces the
                // lengthened size, so the framing still holds: a 1000-byte file with 24 extra
                // bytes is announced as 1024, and the next frame starts right after the filler.
                const auto extra =
                    take_longer(faults, storage_key(it->first, it->second.current.version, f.path));
                out.body.add(blob(frame_header(f.path, f.bytes->size() + extra)));
                out.body.add(f.bytes);
                if (extra > 0) out.body.add(blob(std::string(extra, 'x')));
                break;
            }
        }
        return true;
    });
    if (!known) return error_reply(404, "unknown_game", "Unknown game");
    // Four zero bytes stand where the next frame's path length would be, which marks the end of
    // the frames. A known game with no matching paths still answers 200, with just these bytes.
    out.body.add(blob(std::string(4, '\0')));
    out.status = 200;
    out.kind = Reply::Kind::stream;
    out.type = "application/octet-stream";
    out.chunked = true;
    return out;
}

// Stores the current build's files, then makes the patches and the manifest text from the current
// and older builds. The game must already be in the map, since `at` throws otherwise, and callers
// hold the mutex.
Result<void> FakeService::Impl::rebuild(const GameKey& key) {
    Game& g = games.at(key);
    for (const auto& f : g.current.files)
        storage[storage_key(key, g.current.version, f.path)] = f.bytes;
    Json files = Json::array();
    for (const auto& f : g.current.files) {
        Json entry{{"path", f.path}, {"size", f.bytes->size()}, {"sha256", f.sha256}};
        Json deltas = Json::array();
        std::set<std::string> from;
        // Builds are appended to `older`, so walking backwards offers the last one added first.
        for (auto old = g.older.rbegin(); old != g.older.rend(); ++old) {
            for (const auto& of : old->files) {
                // The insert must come last in this test, as it records the hash. A file that is
                // the same in two older builds therefore gets one delta, and one equal to the
                // current file gets none.
                if (of.path != f.path || of.sha256 == f.sha256 || !from.insert(of.sha256).second)
                    continue;
                std::string pkey = fmt::format("{}/{}/patches/{}-{}.zst", key.first, key.second,
                                               of.sha256, f.sha256);
                // The key names both contents rather than versions, so a patch made by an earlier
                // rebuild is still right and is not compressed again.
                auto it = storage.find(pkey);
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
        if (!deltas.empty()) entry["deltas"] = deltas;
        files.push_back(entry);
    }
    g.manifest = Json{
        {"game", key.first},
        {"version", g.current.version},
        {"platform", key.second},
        {"distribution", g.current.distribution},
        {"files",
         files}}.dump();
    return {};
}

Build FakeService::Impl::make_build(const std::string& version, const std::string& distribution,
                                    const std::vector<FileData>& files) {
    Build b{version, distribution, {}};
    for (const auto& f : files) b.files.push_back({f.path, sha256_hex(f.bytes), blob(f.bytes)});
    return b;
}

// Looks only in the current build and returns an empty string when the path is not there. The
// caller must hold the mutex.
std::string FakeService::Impl::file_key_locked(const GameKey& key, const Game& g,
                                               const std::string& path) {
    for (const auto& f : g.current.files)
        if (f.path == path) return storage_key(key, g.current.version, path);
    return "";
}

// Adding 1.0 and then 1.1 leaves 1.1 current and 1.0 in `older`, so changed files get deltas.
// Adding the current version again replaces that build and leaves `older` alone.
Result<void> FakeService::add_game(const GameSpec& game) {
    if (game.slug.empty() || game.platform.empty()) return fail("game needs a slug and a platform");
    if ((game.distribution == "file" || game.distribution == "archive") && game.files.size() != 1)
        return fail("a \"file\" or \"archive\" game has exactly one file");
    std::lock_guard lock(m_impl->mutex);
    GameKey key{game.slug, game.platform};
    auto it = m_impl->games.find(key);
    Build build = Impl::make_build(game.version, game.distribution, game.files);
    if (it == m_impl->games.end()) {
        it = m_impl->games.emplace(key, Game{}).first;
        m_impl->game_order.push_back(key);
    } else if (it->second.current.version != game.version) {
        // This move has to happen before `current` is assigned below, or the outgoing build would
        // be lost as a source of patches.
        it->second.older.push_back(std::move(it->second.current));
    }
    it->second.title = game.title.empty() ? game.slug : game.title;
    it->second.current = std::move(build);
    return m_impl->rebuild(key);
}

// The older build takes its distribution from the current one. Add several from oldest to newest
// if the manifest should list the newest deltas first.
Result<void> FakeService::add_old_version(const std::string& slug, const std::string& platform,
                                          const std::string& version,
                                          const std::vector<FileData>& files) {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->games.find({slug, platform});
    if (it == m_impl->games.end()) return fail("add the game before its older versions");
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

// An empty string means either an unknown game or a path that its current build does not hold.
std::string FakeService::file_key(const std::string& slug, const std::string& platform,
                                  const std::string& path) const {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->games.find({slug, platform});
    if (it == m_impl->games.end()) return "";
    return Impl::file_key_locked(it->first, it->second, path);
}

}  // namespace fake
