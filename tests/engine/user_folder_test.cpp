// The rules an install keeps in a folder that belongs to the user: it deletes only what it wrote
// itself, never writes or deletes through a symbolic link, and never leaves bytes at a target
// path that do not have the manifest's digest.

#include <unistd.h>

#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/install.hpp"
#include "engine/place.hpp"
#include "engine/written_files.hpp"
#include "fake_fixture.hpp"
#include "frames.hpp"
#include "install/files.hpp"
#include "install/records.hpp"

namespace {

using namespace test_util;
using namespace test_frames;
using ::testing::MatchesRegex;
constexpr std::uint64_t MiB = 1024 * 1024;

// Every file below `root` (links not followed), as sorted relative paths.
std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != decltype(it)();
         it.increment(ec))
        if (!it->is_directory()) out.push_back(fs::relative(it->path(), root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

class UserFolderTest : public FakeFixture {
  protected:
    std::vector<fake::FileData> v1 = fake::generate_files({100, 2 * MiB, 5000, 70000}, 1, "data/f");
    fs::path outside = dir / "outside";

    void add(const std::vector<fake::FileData>& files, const std::string& version = "1.0",
             const std::string& slug = "game") {
        ASSERT_TRUE(fake.add_game(game_spec(slug, files, "files", version)));
    }

    Result<std::string> install(const std::string& slug = "game") {
        return engine::install_game(call(slug));
    }

    // What a "Locate existing files" leaves behind: every file in the folder hashed and recorded
    // as the install state and in the marker.
    void adopt_as_locate_does() {
        auto scanned = install::scan_folder_files(folder, {});
        ASSERT_TRUE(scanned);
        auto hashed = install::hash_files(folder, *scanned, {}, {});
        ASSERT_TRUE(hashed);
        ASSERT_TRUE(install::write_state(folder, *hashed));
        ASSERT_TRUE(install::write_marker_p(folder, "game", "", "pc", *hashed));
    }

    // Version 2: the same files without the last one.
    std::vector<fake::FileData> v2() const {
        auto files = v1;
        files.pop_back();
        return files;
    }
};

TEST_F(UserFolderTest, StaleFilesAreDeletedOnlyWhenTheInstallerWroteThem) {
    struct Case {
        const char* name;
        std::function<void()> prepare;     // brings the folder to where the update starts
        std::vector<std::string> kept;     // below the folder, or "outside/…" below `dir`
        std::vector<std::string> deleted;  // below the folder
    };
    const std::string dropped = v1.back().path;
    const Case cases[] = {
        {"a file the installer wrote and the new version drops",
         [&] { ASSERT_TRUE(install()); },
         {},
         {dropped}},
        {"the user's own file in the folder chosen for a fresh install",
         [&] { write(folder / "Documents/thesis.docx", "years of work"); },
         {"Documents/thesis.docx"},
         {}},
        {"files a locate adopted: the player's saves and a game file the user copied",
         [&] {
             for (const auto& f : v1) write(folder / f.path, f.bytes);
             write(folder / "saves/slot1.save", "progress");
             adopt_as_locate_does();
         },
         {"saves/slot1.save", dropped},
         {}},
        {"a file the installer wrote that the user has changed since",
         [&] {
             ASSERT_TRUE(install());
             write(folder / dropped, "the user's own edit");
         },
         {dropped},
         {}},
        {"a file the installer wrote, now reached through a link to an outside folder",
         [&] {
             ASSERT_TRUE(install());
             fs::rename(folder / "data", outside);
             fs::create_directory_symlink(outside, folder / "data");
         },
         {"outside/" + fs::path(dropped).filename().string()},
         {}},
        {"another game's files in the same folder",
         [&] { ASSERT_TRUE(install("other")); },
         {"data/o0.bin", "data/o1.bin"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::remove_all(outside);
        fake.clear_faults();
        add(v1);
        add(fake::generate_files({10, 20}, 9, "data/o"), "1.0", "other");
        c.prepare();
        add(v2(), "2.0");
        auto version = install();
        ASSERT_TRUE(version) << version.error().message;
        for (const auto& kept : c.kept) {
            fs::path path = kept.starts_with("outside/") ? dir / kept : folder / kept;
            EXPECT_TRUE(fs::exists(path)) << kept;
        }
        for (const auto& gone : c.deleted) EXPECT_FALSE(fs::exists(folder / gone)) << gone;
        for (const auto& f : v2()) EXPECT_EQ(slurp(folder / f.path), f.bytes) << f.path;
    }
}

TEST_F(UserFolderTest, NothingIsWrittenThroughALinkInTheFolder) {
    struct Case {
        const char* name;
        bool bundle;  // the fresh install's bundle stream, else per-file downloads
    };
    for (const Case c : {Case{"bundle stream", true}, Case{"per-file downloads", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::remove_all(outside);
        fake.clear_faults();
        add(v1);
        if (!c.bundle) fake.add_fault("/bundle", fake::Fault::refuse(500));
        fs::create_directories(outside);
        fs::create_directories(folder);
        fs::create_directory_symlink(outside, folder / "data");
        auto r = install();
        ASSERT_FALSE(r);
        // The download threads start the first files at once; any of them may meet the link first.
        EXPECT_THAT(r.error().message,
                    MatchesRegex("cannot write data/f[0-3]\\.bin: data is a symbolic link"));
        EXPECT_EQ(files_below(outside), std::vector<std::string>{});
        EXPECT_FALSE(install::read_marker(folder));
    }
}

// A hard link at a name the install writes (planted by someone else, while the install runs when
// the install itself would have removed it before) reaches a file outside the folder: the install
// writes a new file under that name instead, and the outside file keeps its bytes.
TEST_F(UserFolderTest, NothingIsWrittenThroughAHardLink) {
    const auto many = fake::generate_files(std::vector<std::uint64_t>(60, 1000), 5, "data/m");
    const auto v2 = fake::mutate_files(v1);
    const fs::path member_file = outside / "notes.txt";
    const std::string member_text = "the member's own notes";
    struct Case {
        const char* name;
        std::function<void()> prepare;  // brings the folder to where the install starts
        std::vector<fake::FileData> files;
        std::string link;  // where the hard link is planted
        // The moment, checked at each progress event; the first event when none.
        std::function<bool()> plant_now = {};
        // The last file's answer is held until the first checkpoint is written, so that a file
        // of the second sign batch is reported after it.
        bool hold_last = false;
    };
    const Case cases[] = {
        {"the partial file of a download that a resume appends to",
         [&] {
             add(v1);
             fake.add_fault("/bundle", fake::Fault::refuse(500));
         },
         v1, v1[1].path + ".part"},
        {"the output of a patch",
         [&] {
             add(v1);
             ASSERT_TRUE(install());
             add(v2, "2.0");
         },
         v2, v1[1].path + ".delta.part"},
        {"a record of the bundle stream", [&] { add(v1); }, v1, v1[0].path + ".part"},
        {"the install journal, after the first checkpoint has removed the one before",
         [&] {
             add(many);
             fake.add_fault("/bundle", fake::Fault::refuse(500));
             fake.add_fault(fake.file_key("game", "pc", many.back().path),
                            fake::Fault::stall_after(0, 1));
         },
         many, ".qmx-journal",
         [&] {
             return fs::exists(folder / install::state_file_name) &&
                    !fs::exists(folder / ".qmx-journal");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::remove_all(outside);
        fake.clear_faults();
        fs::create_directories(folder / "data");
        c.prepare();
        fs::create_directories(outside);
        write(member_file, member_text);
        std::atomic<bool> planted = false;
        auto plant = [&] {
            if (planted || (c.plant_now && !c.plant_now())) return;
            fs::create_hard_link(member_file, folder / c.link);
            planted = true;
        };
        auto install_call = call();
        install_call.progress = [&](std::string_view, std::uint64_t, std::uint64_t) { plant(); };
        std::jthread releaser;
        if (c.hold_last)
            releaser = std::jthread([&] {
                EXPECT_TRUE(wait_until(
                    [&] {
                        return fs::exists(folder / install::state_file_name) &&
                               fake.stalls_waiting() == 1;
                    },
                    std::chrono::seconds(20)))
                    << "the install never wrote its records while the last file was held";
                fake.release_stalls();
            });
        auto r = engine::install_game(install_call);
        if (releaser.joinable()) releaser.join();
        ASSERT_TRUE(planted);
        EXPECT_TRUE(r) << r.error().message;
        // Compared whole, not printed: a changed file may be megabytes of game data.
        EXPECT_TRUE(slurp(member_file) == member_text) << "the member's file was written to";
        EXPECT_EQ(fs::hard_link_count(member_file), 1u);
        for (const auto& f : c.files) EXPECT_EQ(slurp(folder / f.path), f.bytes) << f.path;
    }
}

// A path the file system refuses as too long fails its install, and the folders made on the way
// to it go again: a hostile manifest would otherwise leave thousands of them behind. The install
// folder's own path is made long, so that a few folders below it reach the limit.
TEST_F(UserFolderTest, FoldersMadeForAPathThatCannotBeWrittenAreRemovedAgain) {
    // PATH_MAX counts the closing zero: 4095 characters is the longest path the system takes.
    const std::size_t longest = 4095;
    const std::string long_name(200, 'n');
    folder = dir.path();
    for (int i = 0; i < 14; ++i) folder /= long_name;
    folder /= "game";
    // Folders below the install folder whose names, each with its "/", add up to `length`.
    auto below = [&](std::size_t length) {
        std::string path;
        for (; length > 201; length -= 201) path += long_name + "/";
        return path + std::string(length - 1, 'd') + "/";
    };
    const std::size_t room = longest - folder.string().size();
    ASSERT_GT(room, 1000u);
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"a folder on the way is too long", below(room + 300) + "x.bin"},
        {"the folders fit but the partial file does not", below(room - 2) + "x.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        add({v1[0], {c.path, "deep"}});
        auto r = install();
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, ::testing::HasSubstr("File name too long"));
        EXPECT_FALSE(fs::exists(folder / long_name));
        EXPECT_EQ(slurp(folder / v1[0].path), v1[0].bytes);
    }
}

TEST_F(UserFolderTest, AnUpdateDoesNotPatchThroughALink) {
    add(v1);
    ASSERT_TRUE(install());
    // The user moves the game's data elsewhere and leaves a link in its place.
    fs::rename(folder / "data", outside);
    fs::create_directory_symlink(outside, folder / "data");
    auto before = files_below(outside);
    add(fake::mutate_files(v1), "2.0");
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with("data is a symbolic link")) << r.error().message;
    EXPECT_EQ(files_below(outside), before);
    for (const auto& f : v1) EXPECT_EQ(slurp(outside / fs::path(f.path).filename()), f.bytes);
}

TEST_F(UserFolderTest, BundleRecordsReachTheirTargetOnlyWithTheManifestDigest) {
    add(v1);
    const auto& small = v1[0];
    const std::string corrupt = std::string(small.bytes.size(), 'X');
    struct Case {
        const char* name;
        std::string stream;
    };
    const Case cases[] = {
        {"a record with the wrong bytes", frame(small.path, corrupt) + be(0, 4)},
        {"a stream that ends inside a record", frame(v1[1].path, v1[1].bytes).substr(0, 1 * MiB)},
        // Another spelling of a requested path must not slip past the digest check.
        {"the same file under another spelling after the right one",
         frame(small.path, small.bytes) + frame("data//f0.bin", corrupt) +
             frame("data\\f0.bin", corrupt) + be(0, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fake.set_raw("/bundle", 200, c.stream, "application/octet-stream");
        // The fallback's downloads are refused, so what the stream left is what the folder holds.
        fake.add_fault("/sign", fake::Fault::refuse(503));
        auto r = install();
        ASSERT_FALSE(r);
        for (const auto& f : v1) {
            if (fs::exists(folder / f.path)) {
                EXPECT_EQ(sha256(slurp(folder / f.path)), sha256(f.bytes)) << f.path;
            }
        }
        fake.clear_faults();
    }
    fake.clear_raw("/bundle");
}

TEST_F(UserFolderTest, BundleRecordsThatWereNotRequestedAreNotWritten) {
    add(v1);
    std::string stream;
    for (const auto& f : v1) stream += frame(f.path, f.bytes);
    stream += frame("extra/unasked.txt", "not requested") + be(0, 4);
    fake.set_raw("/bundle", 200, stream, "application/octet-stream");
    auto r = install();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(fs::exists(folder / "extra"));
    for (const auto& f : v1) EXPECT_EQ(slurp(folder / f.path), f.bytes);
}

TEST_F(UserFolderTest, ManifestPathsNamingTheLaunchersOwnFilesAreRefused) {
    add(v1);
    // Refused with the manifest's other refusals, before the bundle is asked for.
    const std::pair<std::string, std::string> cases[] = {
        {".qmx-installed.json",
         "manifest names \".qmx-installed.json\", a file of the launcher's own"},
        {".qmx-game.json", "manifest names \".qmx-game.json\", a file of the launcher's own"},
        {".qmx-written.json", "manifest names \".qmx-written.json\", a file of the launcher's own"},
        {".qmx-journal", "manifest names \".qmx-journal\", a file of the launcher's own"},
        {".qmx-game.json/", "manifest names \".qmx-game.json\", a file of the launcher's own"},
        {"./.qmx-journal", "unsafe path ./.qmx-journal"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        fs::remove_all(folder);
        const std::string content = "[]";
        nlohmann::ordered_json manifest = {
            {"game", "game"},
            {"version", "1.0"},
            {"platform", "pc"},
            {"distribution", "files"},
            {"files", {{{"path", path}, {"size", 2}, {"sha256", sha256(content)}}}}};
        fake.set_raw("/manifest", 200, manifest.dump());
        fake.set_raw("/bundle", 200, frame(path, content) + be(0, 4), "application/octet-stream");
        auto r = install();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, message);
        EXPECT_FALSE(install::read_marker(folder));
    }
}

// What an install may write is recorded before its first byte, and only names that are free: a
// file that stands at a name is not the launcher's, whether its folder was there before or not;
// every name below a missing folder is free.
TEST_F(UserFolderTest, OnlyFreeNamesAreReservedForTheInstall) {
    write(folder / "data/user.txt", "the user's");
    write(folder / "top.txt", "the user's");
    fs::create_directories(folder / "data/empty");
    write(folder / "plain", "a file where a folder would be");
    auto written = engine::WrittenFiles::read(folder, "game", "pc");
    ASSERT_TRUE(
        written.reserve({"data/user.txt", "data/new.bin", "data/empty/a.bin", "top.txt", "top2.txt",
                         "fresh/a/b.bin", "fresh/a/c.bin", "fresh/d.bin", "plain/x.bin"},
                        {"data/user.txt.part", "fresh/a/b.bin.part"}));
    const auto record = nlohmann::json::parse(slurp(folder / install::written_file_name));
    std::set<std::string> reserved;
    for (const auto& [name, digest] : record["files"].items()) reserved.insert(name);
    EXPECT_EQ(reserved, (std::set<std::string>{"data/new.bin", "data/empty/a.bin", "top2.txt",
                                               "fresh/a/b.bin", "fresh/a/c.bin", "fresh/d.bin",
                                               "data/user.txt.part", "fresh/a/b.bin.part"}));
}

// One spelling per place, whichever way a manifest writes it; most paths are spelled that way
// already and are kept as they are, the others are spelled anew or refused.
TEST(Places, EachPlaceHasOneSpelling) {
    const std::pair<std::string, const char*> cases[] = {
        {"data/sub/f.bin", "data/sub/f.bin"},
        {".hidden/x..y/...", ".hidden/x..y/..."},
        {"a//b", "a/b"},
        {"a/./b", "a/b"},
        {"a\\b", "a/b"},
        {"a/b/", "a/b"},
        {"a/.", "a"},
        {"", nullptr},
        {"/a", nullptr},
        {"./a", nullptr},
        {".", nullptr},
        {"a/..", nullptr},
        {"a/../b", nullptr},
        {std::string("a\0b", 3), nullptr},
    };
    const fs::path folder = "/games/one";
    for (const auto& [text, expected] : cases) {
        const auto place = engine::normal_path(text);
        const auto target = engine::target_path(folder, text);
        if (!expected) {
            EXPECT_FALSE(place) << text << " -> " << *place;
            EXPECT_FALSE(target) << text;
            continue;
        }
        ASSERT_TRUE(place) << text;
        EXPECT_EQ(*place, expected) << text;
        ASSERT_TRUE(target) << text;
        EXPECT_EQ(target->string(), "/games/one/" + std::string(expected)) << text;
    }
    // The launcher's own files are no target in any spelling; the same names further down are.
    EXPECT_FALSE(engine::target_path(folder, ".qmx-journal"));
    EXPECT_FALSE(engine::target_path(folder, ".qmx-journal/"));
    EXPECT_EQ(engine::target_path(folder, "x/.qmx-journal"), folder / "x/.qmx-journal");
}

// The folders of one install's downloads are checked for every file, not once: what stands there
// when a file's turn comes is judged, so a folder replaced by a link (or by anything else) after
// an earlier file went into it stops the next file, and a folder removed is made again.
TEST(Places, EveryTargetSeesItsFoldersAsTheyAreNow) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("qmx-places-{}", ::getpid());
    const fs::path folder = dir / "game";
    const fs::path outside = dir / "outside";
    struct Case {
        const char* name;
        std::function<void()> between;  // after the first file's folders were made
        std::string error;              // empty: the second file's folders are ready
        std::vector<std::string> made;  // the folders the second call made, below the folder
    };
    const Case cases[] = {
        {"nothing changed", [] {}, "", {}},
        {"the folder replaced by a link to an outside folder",
         [&] {
             fs::remove_all(folder / "data/sub");
             fs::create_directory_symlink(outside, folder / "data/sub");
         },
         "cannot write data/sub/f2.bin: data/sub is a symbolic link",
         {}},
        {"a folder above it moved outside and replaced by a link to it",
         [&] {
             fs::rename(folder / "data", outside / "data");
             fs::create_directory_symlink(outside / "data", folder / "data");
         },
         "cannot write data/sub/f2.bin: data is a symbolic link",
         {}},
        {"the folder replaced by a file",
         [&] {
             fs::remove_all(folder / "data/sub");
             std::ofstream(folder / "data/sub") << "x";
         },
         "cannot write data/sub/f2.bin: data/sub is not a folder",
         {}},
        {"the folders removed", [&] { fs::remove_all(folder / "data"); }, "", {"data", "data/sub"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(folder);
        fs::create_directories(outside);
        engine::Places places(folder);
        auto first = places.prepare(folder / "data/sub/f1.bin");
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(first->made, (std::vector<fs::path>{folder / "data", folder / "data/sub"}));
        c.between();
        auto second = places.prepare(folder / "data/sub/f2.bin");
        if (c.error.empty()) {
            ASSERT_TRUE(second) << second.error().message;
            std::vector<fs::path> made;
            for (const auto& m : c.made) made.push_back(folder / m);
            EXPECT_EQ(second->made, made);
        } else {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().message, c.error);
        }
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    }
    fs::remove_all(dir);
}

// A download looks for neither its target nor its partial file in a folder that its install's
// `Places` made: only a folder made by these calls counts, never one that stood there before (it
// may hold a finished file or a partial one to resume), nor the install folder itself. Each call
// names the folders it made (a failed write removes them again), whether it made the one missing
// level in its parent or walked down from the top, and hands over the target's folder open.
TEST(Places, OnlyFoldersItMadeAreFresh) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("qmx-fresh-{}", ::getpid());
    const fs::path folder = dir / "game";
    fs::remove_all(dir);
    fs::create_directories(folder / "old/kept");
    engine::Places places(folder);
    struct Case {
        const char* target;
        bool fresh;
        std::vector<std::string> made;  // by this call, top first
    };
    const Case cases[] = {
        {"top.bin", false, {}},                // the install folder
        {"old/kept/a.bin", false, {}},         // found there, opened in one step
        {"old/new/a.bin", true, {"old/new"}},  // made in a folder that was found
        {"old/new/b.bin", true, {}},           // made by an earlier call
        {"old/a.bin", false, {}},              // found there, above a folder made since
        {"fresh/deep/a.bin", true, {"fresh", "fresh/deep"}},  // two levels made
        {"fresh/b.bin", true, {}},                            // the upper one of those
        {"old/kept/b.bin", false, {}},                        // still found there
        {"top/a.bin", true, {"top"}},                         // made in the install folder
    };
    for (const auto& c : cases) {
        auto prepared = places.prepare(folder / c.target);
        ASSERT_TRUE(prepared) << c.target << ": " << prepared.error().message;
        EXPECT_EQ(prepared->fresh, c.fresh) << c.target;
        std::vector<fs::path> made;
        for (const auto& m : c.made) made.push_back(folder / m);
        EXPECT_EQ(prepared->made, made) << c.target;
        // The target's folder comes open for its names; one in the install folder itself does not.
        EXPECT_EQ(prepared->dir.valid(), std::string_view(c.target) != "top.bin") << c.target;
    }
    // Another install's calls (a later run) find those folders standing: none is fresh for them.
    engine::Places later(folder);
    for (const char* target : {"old/new/c.bin", "fresh/deep/c.bin"}) {
        auto prepared = later.prepare(folder / target);
        ASSERT_TRUE(prepared) << target;
        EXPECT_FALSE(prepared->fresh) << target;
    }
    fs::remove_all(dir);
}

}  // namespace
