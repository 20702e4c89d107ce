// Demo content and games loaded from folders.

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "fake_service.hpp"

namespace fake {
namespace {

using Json = nlohmann::ordered_json;

std::vector<FileData> named(std::vector<FileData> files, const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < files.size() && i < names.size(); ++i) files[i].path = names[i];
    return files;
}

// Orders version folders by their numeric pieces ("1.10" after "1.9").
std::vector<std::uint64_t> version_key(const std::string& v) {
    std::vector<std::uint64_t> out;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        } else if (c == '.') {
            out.push_back(n);
            n = 0;
        }
    }
    out.push_back(n);
    return out;
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string s{std::istreambuf_iterator<char>(in), {}};
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

Json game_entry(const std::string& slug, const std::string& title, const std::string& version,
                const std::string& distribution, std::int64_t tier, bool unlocked,
                const std::string& updated, const std::string& description,
                const std::vector<std::string>& versions, bool completed) {
    return Json{
        {"slug", slug},
        {"title", title},
        {"requiredTier", tier},
        {"version", version},
        {"distribution", distribution},
        {"unlocked", unlocked},
        {"platform", "pc"},
        {"platforms", {{"pc", true}, {"mac", slug == "moonlit-tavern"}, {"android", false}}},
        {"androidPackage", ""},
        {"androidVersionName", ""},
        {"completed", completed},
        {"isNtr", false},
        {"ntrLevel", 0},
        {"displayOrder", 0},
        {"updatedAt", updated},
        {"description", description},
        {"cover", ""},
        {"banner", ""},
        {"screenshots", Json::array()},
        {"changelog", fmt::format("Version {}: fixes and new scenes.", version)},
        {"patchNotes", "Smoother saves, two new endings."},
        {"storeLinks",
         Json::array({{{"name", "Studio shop"}, {"url", "https://example.com/" + slug}}})},
        {"pending", nullptr},
        {"olderRelease", false},
        {"versionsNewestFirst", versions},
        {"releaseDate", 1700000000}};
}

}  // namespace

Result<void> FakeService::load_demo() {
    // Two per-file games with an older version each (so updates use patches), one single-file
    // game and one zip archive.
    auto tavern_old = named(generate_files({3 << 20, 1 << 20, 200000, 4096, 120}, 11),
                            {"game/images.rpa", "game/audio.rpa", "game/script.rpyc",
                             "MoonlitTavern.sh", "game/options.rpy"});
    auto tavern = mutate_files(tavern_old, 12);
    tavern.push_back({"game/extra_scene.rpyc", std::string(50000, 'x')});
    for (const std::string platform : {"pc", "mac"}) {
        if (auto r = add_game(
                {"moonlit-tavern", platform, "1.1.0", "files", "Moonlit Tavern", tavern_old});
            !r)
            return r;
        if (auto r =
                add_game({"moonlit-tavern", platform, "1.2.0", "files", "Moonlit Tavern", tavern});
            !r)
            return r;
    }
    auto academy_old = named(generate_files({2 << 20, 500000, 30000}, 21),
                             {"game/archive.rpa", "game/script.rpyc", "EmberAcademy.exe"});
    if (auto r = add_game({"ember-academy", "pc", "0.9.0", "files", "Ember Academy", academy_old});
        !r)
        return r;
    if (auto r = add_game({"ember-academy", "pc", "0.9.1", "files", "Ember Academy",
                           mutate_files(academy_old, 22)});
        !r)
        return r;
    auto harbor = named(generate_files({1500000}, 31), {"QuietHarbor-1.0.exe"});
    if (auto r = add_game({"quiet-harbor", "pc", "1.0", "file", "Quiet Harbor", harbor}); !r)
        return r;
    auto zip = make_zip(named(generate_files({400000, 100000, 2000}, 41),
                              {"StarfallLetters/game/data.rpa", "StarfallLetters/game/script.rpyc",
                               "StarfallLetters/StarfallLetters.sh"}));
    if (!zip) return std::unexpected(zip.error());
    if (auto r = add_game({"starfall-letters",
                           "pc",
                           "2.3",
                           "archive",
                           "Starfall Letters",
                           {{"StarfallLetters-2.3.zip", *zip}}});
        !r)
        return r;

    set_me(Json{{"userId", 4211}, {"name", "Rowan Ashdown"}, {"tier", 10}, {"source", "patreon"}});
    Json games = Json::array(
        {game_entry("moonlit-tavern", "Moonlit Tavern", "1.2.0", "files", 5, true,
                    "2026-12-10T18:00:00Z",
                    "Run a tavern at the edge of a haunted forest and learn why the guests never "
                    "leave before dawn.",
                    {"1.2.0", "1.1.0"}, false),
         game_entry("ember-academy", "Ember Academy", "0.9.1", "files", 10, true,
                    "2026-11-28T12:00:00Z",
                    "A first year at a school of fire magic, where every lesson costs something.",
                    {"0.9.1", "0.9.0"}, false),
         game_entry("quiet-harbor", "Quiet Harbor", "1.0", "file", 0, true, "2026-10-02T09:30:00Z",
                    "A short story about a lighthouse keeper and the letters that wash ashore.",
                    {"1.0"}, true),
         game_entry("starfall-letters", "Starfall Letters", "2.3", "archive", 5, true,
                    "2026-12-01T20:00:00Z",
                    "Correspond with a stranger across the stars; every reply changes the sky.",
                    {"2.3", "2.2"}, false)});
    Json locked = game_entry("hollow-crown", "Hollow Crown", "0.4", "files", 20, false,
                             "2026-12-14T15:00:00Z",
                             "A court intrigue for members of the highest tier.", {"0.4"}, false);
    games.push_back(locked);
    games[1]["pending"] =
        Json{{"version", "0.10.0"}, {"unlockTier", 20}, {"unlocksAt", 1798000000}};
    set_library(Json{{"games", games}, {"tier", 10}});
    Json mac_games = Json::array({games[0]});
    mac_games[0]["platform"] = "mac";
    set_library("mac", Json{{"games", mac_games}, {"tier", 10}});
    set_calendar(Json{{"entries", Json::array({Json{{"date", "2026-12-20"},
                                                    {"gameSlug", "ember-academy"},
                                                    {"title", "Ember Academy"},
                                                    {"version", "0.10.0"},
                                                    {"coverUrl", ""},
                                                    {"tier", 20},
                                                    {"isForecast", false},
                                                    {"secondsUntil", 259200}},
                                               Json{{"date", "2027-01-15"},
                                                    {"gameSlug", "moonlit-tavern"},
                                                    {"title", "Moonlit Tavern"},
                                                    {"version", "1.3.0"},
                                                    {"coverUrl", ""},
                                                    {"tier", 5},
                                                    {"isForecast", true},
                                                    {"secondsUntil", 2505600}}})}});
    return {};
}

Result<void> FakeService::load_games_dir(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return fail("not a folder: " + dir.string());
    std::vector<fs::path> slugs;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_directory()) slugs.push_back(e.path());
    std::sort(slugs.begin(), slugs.end());
    for (const auto& slug_dir : slugs) {
        std::string slug = slug_dir.filename().string();
        std::string title =
            fs::exists(slug_dir / "title.txt") ? read_text(slug_dir / "title.txt") : slug;
        std::vector<fs::path> platforms;
        for (const auto& e : fs::directory_iterator(slug_dir, ec))
            if (e.is_directory()) platforms.push_back(e.path());
        std::sort(platforms.begin(), platforms.end());
        for (const auto& platform_dir : platforms) {
            std::vector<std::string> versions;
            for (const auto& e : fs::directory_iterator(platform_dir, ec))
                if (e.is_directory()) versions.push_back(e.path().filename().string());
            std::sort(versions.begin(), versions.end(),
                      [](const auto& a, const auto& b) { return version_key(a) < version_key(b); });
            // Oldest first: each add keeps the previous build as an older version.
            for (const auto& version : versions) {
                auto files = files_from_folder(platform_dir / version);
                if (!files) return std::unexpected(files.error());
                auto dist_file = platform_dir / (version + ".distribution");
                std::string dist = fs::exists(dist_file) ? read_text(dist_file) : "files";
                auto r = add_game({slug, platform_dir.filename().string(), version, dist, title,
                                   std::move(*files)});
                if (!r)
                    return fail(fmt::format("{}/{}/{}: {}", slug, platform_dir.filename().string(),
                                            version, r.error().message));
            }
        }
    }
    return {};
}

}  // namespace fake
