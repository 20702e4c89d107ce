// Demo content and games loaded from folders.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "fake_service.hpp"

namespace fake {
namespace {

using Json = nlohmann::ordered_json;

// Sets paths by position and leaves the contents alone. If the lists differ in length, surplus
// files keep the path they had and surplus names are dropped.
std::vector<FileData> named(std::vector<FileData> files, const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < files.size() && i < names.size(); ++i) files[i].path = names[i];
    return files;
}

// Orders version folders by their numeric pieces ("1.10" after "1.9").
std::vector<std::uint64_t> version_key(const std::string& v) {
    // "1.10" gives {1, 10} and "1.9" gives {1, 9}, so comparing the vectors puts 1.9 first, where
    // comparing the text would not. Characters other than digits and dots are skipped, so "v1.2"
    // gives {1, 2}. A shorter key sorts before a longer one with the same start: {1} comes before
    // {1, 0}.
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
    // The last piece has no dot after it, so it is added here; an empty string therefore gives
    // {0}.
    out.push_back(n);
    return out;
}

// Reads a whole small file and drops trailing newlines, carriage returns and spaces. add_game
// compares the distribution exactly, so a newline left after "archive" would make it miss the
// one-file check. A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string s{std::istreambuf_iterator<char>(in), {}};
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Builds one library entry with the full set of fields; load_demo then overwrites the few that
// differ, such as "pending" or "platform". The values are taken as given and are not checked
// against the builds that were added. "screenshots" uses Json::array() because bare braces would
// give null instead of an empty list.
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

// A Unix time as UTC text in the given strftime form.
std::string utc_text(std::int64_t unix_seconds, const char* form) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[64];
    // strftime returns the length without the terminator, or 0 when the text does not fit in 64
    // bytes, in which case the result is an empty string.
    return std::string(out, std::strftime(out, sizeof out, form, &tm));
}

// Lowest byte first, and four bytes for any value: 34 becomes 22 00 00 00 in hex.
std::string le32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// A Ren'Py "game/scripts.rpa" holding one compiled "options.rpyc" that defines the version, so
// that adopting a copy of the game finds its version the way it would in a real build.
std::string renpy_scripts_archive(const std::string& version) {
    std::string script = fmt::format("define config.version = \"{}\"\n", version);
    std::string slot = zlib_compress(script);
    // The slot's data begins after the 10-byte magic and two 12-byte table entries: slot 1 with
    // its start and length, and an all-zero entry that ends the table. 10 + 24 = 34.
    const std::uint32_t start = 10 + 2 * 12;
    std::string member = "RENPY RPC2" + le32(1) + le32(start) +
                         le32(static_cast<std::uint32_t>(slot.size())) + le32(0) + le32(0) +
                         le32(0) + slot;
    // The header is made twice. Its fields are zero-padded hex, so this draft already has the
    // final length of 8 + 16 + 1 + 8 + 1 = 34 bytes, and that length is where the member starts.
    std::string head = fmt::format("RPA-3.0 {:016x} {:08x}\n", 0, 0);
    const std::uint32_t offset = static_cast<std::uint32_t>(head.size());
    // Pickle (protocol 2): {"options.rpyc": [(offset, length, b"")]}, key 0.
    const std::string name = "options.rpyc";
    // The opcodes in order: protocol, empty dict, mark, name, empty list, two marks, offset,
    // length, empty byte string. Then "t" closes the tuple, "e" appends it to the list, "u" puts
    // name and list into the dict and "." stops. Each mark needs its closing opcode, so the pieces
    // cannot be reordered.
    std::string index = std::string("\x80\x02}(X", 5) + le32(name.size()) + name + "]((J" +
                        le32(offset) + "J" + le32(static_cast<std::uint32_t>(member.size())) + "B" +
                        le32(0) + "teu.";
    // The index follows the member, so its position is known only now: 34 plus the member's size.
    // A key of 0 means the offset and length in the index stand there unmasked.
    head = fmt::format("RPA-3.0 {:016x} {:08x}\n", offset + member.size(), 0);
    return head + member + zlib_compress(index);
}

// A macOS build: an application bundle whose executable is a small script that stays running
// until it is stopped, and the game's script archive.
Result<std::string> mac_bundle_zip(const std::string& name, const std::string& version) {
    const std::string app = name + ".app/Contents/";
    // CFBundleExecutable has to equal the file name under MacOS/, so both are built from the same
    // name.
    const std::string plist = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
        "<key>CFBundleExecutable</key><string>{}</string>\n"
        "<key>CFBundleShortVersionString</key><string>{}</string>\n</dict></plist>\n",
        name, version);
    // exec replaces the shell, so stopping the process that was started stops the sleep itself;
    // left alone, it ends after an hour. 6 << 20 makes the data file 6 MiB. The script archive
    // lies beside the bundle, under "game/", not inside it.
    return make_zip({{app + "Info.plist", plist},
                     {app + "MacOS/" + name, "#!/bin/sh\nexec sleep 3600\n"},
                     {app + "Resources/game.data", generate_files({6 << 20}, 51).front().bytes},
                     {"game/scripts.rpa", renpy_scripts_archive(version)}});
}

}  // namespace

Result<void> FakeService::load_demo() {
    // Two per-file games with an older version each (so updates use patches), one single-file
    // game and two zip archives. Builds of one game are listed oldest first: each add keeps the
    // previous build as an older version.
    auto tavern_old = named(generate_files({3 << 20, 1 << 20, 200000, 4096, 120}, 11),
                            {"game/images.rpa", "game/audio.rpa", "game/script.rpyc",
                             "MoonlitTavern.sh", "game/options.rpy"});
    auto tavern = mutate_files(tavern_old, 12);
    // No older build has this path, so rebuild() lists the file without deltas and a client has to
    // fetch it whole.
    tavern.push_back({"game/extra_scene.rpyc", std::string(50000, 'x')});
    // A 64-bit and a 32-bit launcher, so the game page offers its "Version" choice.
    auto academy_old =
        named(generate_files({2 << 20, 500000, 30000, 28000}, 21),
              {"game/archive.rpa", "game/script.rpyc", "EmberAcademy.exe", "EmberAcademy-32.exe"});
    auto starfall =
        make_zip(named(generate_files({400000, 100000, 2000}, 41),
                       {"StarfallLetters/game/data.rpa", "StarfallLetters/game/script.rpyc",
                        "StarfallLetters/StarfallLetters.sh"}));
    QMX_TRY(starfall);
    auto lantern = mac_bundle_zip("LanternRoad", "1.0");
    QMX_TRY(lantern);

    std::vector<GameSpec> builds;
    // Both platforms get the same bytes, but add_game keys a game by slug and platform, so each
    // has its own current build, older version and storage keys.
    for (const std::string platform : {"pc", "mac"}) {
        builds.push_back(
            {"moonlit-tavern", platform, "1.1.0", "files", "Moonlit Tavern", tavern_old});
        builds.push_back({"moonlit-tavern", platform, "1.2.0", "files", "Moonlit Tavern", tavern});
    }
    builds.push_back({"ember-academy", "pc", "0.9.0", "files", "Ember Academy", academy_old});
    builds.push_back(
        {"ember-academy", "pc", "0.9.1", "files", "Ember Academy", mutate_files(academy_old, 22)});
    // "file" and "archive" builds must hold exactly one file, or add_game refuses them; that is
    // why the zips below are passed as a single entry.
    builds.push_back({"quiet-harbor", "pc", "1.0", "file", "Quiet Harbor",
                      named(generate_files({1500000}, 31), {"QuietHarbor-1.0.exe"})});
    builds.push_back({"starfall-letters",
                      "pc",
                      "2.3",
                      "archive",
                      "Starfall Letters",
                      {{"StarfallLetters-2.3.zip", std::move(*starfall)}}});
    builds.push_back({"lantern-road",
                      "mac",
                      "1.0",
                      "archive",
                      "Lantern Road",
                      {{"LanternRoad-1.0.zip", std::move(*lantern)}}});
    for (const auto& build : builds) QMX_TRY(add_game(build));

    // Tier 10 fits the entries below: those that ask for up to 10 are marked unlocked and the one
    // that asks for 20 is not. The flag is written by hand, so a change of tier here needs the
    // flags changed as well.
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
    // This game has a library entry but no build, so a manifest, sign or bundle request for it
    // gets the unknown game answer.
    Json locked = game_entry("hollow-crown", "Hollow Crown", "0.4", "files", 20, false,
                             "2026-12-14T15:00:00Z",
                             "A court intrigue for members of the highest tier.", {"0.4"}, false);
    games.push_back(locked);
    // The indexes follow the order above, with the locked game appended last as 4. An entry
    // inserted earlier shifts them, and these edits would then land on the wrong games.
    games[1]["pending"] =
        Json{{"version", "0.10.0"}, {"unlockTier", 20}, {"unlocksAt", 1798000000}};
    games[0]["isNtr"] = true;
    games[0]["ntrLevel"] = 1;
    games[3]["isNtr"] = true;
    games[3]["ntrLevel"] = 2;
    games[3]["completed"] = true;
    games[4]["isNtr"] = true;
    games[4]["ntrLevel"] = 3;
    // Stored as a copy, so it has to come after the edits above. It answers for each platform that
    // has no library of its own, which here means all but "mac".
    set_library(Json{{"games", games}, {"tier", 10}});

    // The device's own catalog ("mac"): a game released two days ago whose build is an application
    // bundle (so it can be played and stopped here), the per-file game with its older version, and
    // the locked one.
    const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    // The update time is now and the release date 2 * 86400 seconds back, both taken from the
    // clock, so the game looks newly released whenever the demo is loaded.
    Json lantern_entry = game_entry(
        "lantern-road", "Lantern Road", "1.0", "archive", 0, true,
        utc_text(now_s, "%Y-%m-%dT%H:%M:%SZ"),
        "Walk a road of lanterns home through one long night; every lantern you light is a memory.",
        {"1.0"}, false);
    lantern_entry["platform"] = "mac";
    // game_entry turns "pc" on for each game, so the whole object is replaced here.
    lantern_entry["platforms"] = Json{{"pc", false}, {"mac", true}, {"android", false}};
    lantern_entry["releaseDate"] = now_s - 2 * 86400;
    lantern_entry["changelog"] =
        "- First public build\n- Eight chapters and two endings\n- Autosave";
    // The two shared entries are copied with the flags set above. The edits below change these
    // copies and leave the library stored earlier as it was.
    Json mac_games = Json::array({lantern_entry, games[0], games[4]});
    mac_games[1]["platform"] = "mac";
    mac_games[2]["platform"] = "mac";
    mac_games[2]["platforms"]["mac"] = true;
    set_library("mac", Json{{"games", mac_games}, {"tier", 10}});
    const std::string released_on = utc_text(now_s - 2 * 86400, "%Y-%m-%d");
    // The first entry moves with the clock: its date and its -172800 seconds both say two days
    // ago. The other two are fixed: 259200 seconds is 3 days and 2505600 is 29 days, which agrees
    // with the 26 days between their dates. Change a date and its seconds together.
    set_calendar(Json{{"entries", Json::array({Json{{"date", released_on},
                                                    {"gameSlug", "lantern-road"},
                                                    {"title", "Lantern Road"},
                                                    {"version", "1.0"},
                                                    {"coverUrl", ""},
                                                    {"tier", 0},
                                                    {"isForecast", false},
                                                    {"secondsUntil", -2 * 86400}},
                                               Json{{"date", "2026-12-20"},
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

// Expects dir/slug/platform/version/ with the game's files inside. A title.txt in the slug folder
// and a "version.distribution" file beside a version folder are optional.
Result<void> FakeService::load_games_dir(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return fail("not a folder: " + dir.string());
    std::vector<fs::path> slugs;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_directory()) slugs.push_back(e.path());
    // Directory iteration has no fixed order. Sorting makes the order of add_game calls, and with
    // it the order of a generated library, the same on each run.
    std::sort(slugs.begin(), slugs.end());
    for (const auto& slug_dir : slugs) {
        std::string slug = slug_dir.filename().string();
        // Without title.txt the folder name serves as the title; an empty title.txt ends the same
        // way, since add_game falls back to the slug.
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
            // Plain text order would add "1.10" before "1.9" and so leave 1.9 as the current
            // version.
            std::sort(versions.begin(), versions.end(),
                      [](const auto& a, const auto& b) { return version_key(a) < version_key(b); });
            // Oldest first: each add keeps the previous build as an older version.
            for (const auto& version : versions) {
                auto files = files_from_folder(platform_dir / version);
                QMX_TRY(files);
                // The file lies beside the version folder, as in "1.0.distribution" next to "1.0",
                // so it is not picked up as one of the game's files.
                auto dist_file = platform_dir / (version + ".distribution");
                std::string dist = fs::exists(dist_file) ? read_text(dist_file) : "files";
                auto r = add_game({slug, platform_dir.filename().string(), version, dist, title,
                                   std::move(*files)});
                // The message names the folder that failed. Games added before it stay in the
                // service.
                if (!r)
                    return fail(fmt::format("{}/{}/{}: {}", slug, platform_dir.filename().string(),
                                            version, r.error().message));
            }
        }
    }
    return {};
}

}  // namespace fake
