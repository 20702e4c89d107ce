/*
 * Runs the launcher's library commands by name with JSON arguments and checks both the answer and
 * what is left on disk. A typical test lays out a folder with game files and the launcher's
 * dot-files, enters it in the index, runs a command through ok or err, then looks at the files and
 * the records. The shared state is on disk: the marker .qmx-game.json, the state
 * .qmx-installed.json, the receipt .qmx-written.json, the journal, and the index that maps a game
 * and platform to a folder. Deletion tests hinge on which of these name a file, so setup order and
 * exact contents matter.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "../support/ended_process.hpp"
#include "install/folder_lock.hpp"
#include "install/records.hpp"
#include "library_fixture.hpp"

namespace fs = std::filesystem;
using commands::Json;

namespace {

// Adds two shorthands to the library fixture, both defaulting to platform "pc", so that a marker
// written by one matches the arguments built by the other.
class Commands : public LibraryTest {
  protected:
    // The version is fixed at "1.0", which tests compare against. A failed ASSERT_TRUE in here is
    // recorded but returns from this helper only, so the calling test goes on.
    void marker(const fs::path& folder, const std::string& slug,
                const std::vector<engine::FileEntry>& files = {}) {
        ASSERT_TRUE(install::write_marker_p(folder, slug, "1.0", "pc", files));
    }
    // Names a game by slug and platform together, since the same slug can be recorded once for
    // each platform.
    Json game(const char* slug = "g", const char* platform = "pc") {
        return {{"slug", slug}, {"platform", platform}};
    }
};

TEST_F(Commands, ScanAdoptsMarkedFoldersOneAndTwoLevelsDown) {
    // Four depths are laid out: "a" is one level below the root, "a/b" two levels and inside
    // another install, "c/d/e" three levels. The damaged marker and the plain file must be passed
    // over without failing the scan.
    const fs::path root = m_dir / "games";
    write(root / "a" / "Game.exe", "x");
    marker(root / "a", "a", {{"Game.exe", 1, "", std::nullopt}});
    write(root / "a" / "b" / "data.bin", "yy");
    marker(root / "a" / "b", "b");  // no files listed: the state file comes from a scan
    write(root / "c" / "d" / "e" / "x", "");
    marker(root / "c" / "d" / "e", "too-deep");
    write(root / "broken" / ".qmx-game.json", "{");
    write(root / "file.txt", "not a folder");

    // The index already knows "a" at another path, with an older version and a chosen launcher.
    // The scan has to replace that record instead of adding a second one.
    ASSERT_TRUE(install::upsert_index_p(index(), "a", "/old", "0.1", "pc"));
    ASSERT_TRUE(install::set_launch_exe_p(index(), "a", "pc", std::string("Game.exe")));
    Json records = ok("scan_installs", {{"root", root.string()}});
    ASSERT_EQ(records.size(), 2u) << records.dump();
    // Comparing the whole text also proves what is absent: the record has the new path and version
    // 1.0, and no launchExe, so the choice made for the old folder is gone.
    EXPECT_EQ(records[0].dump(), R"({"slug":"a","installPath":")" + (root / "a").string() +
                                     R"(","version":"1.0","platform":"pc"})");
    EXPECT_EQ(records[1]["slug"], "b");
    EXPECT_EQ(records[1]["installPath"], (root / "a" / "b").string());
    EXPECT_EQ(ok("installed_records"), records);

    // The marker of "b" lists no files, so the state is built from what is on disk: data.bin with
    // its two bytes "yy" and an empty hash, as a scan does not hash. The marker itself is not
    // listed.
    auto adopted_state = install::read_state(root / "a" / "b");
    ASSERT_EQ(adopted_state.size(), 1u);
    EXPECT_EQ(adopted_state[0].path, "data.bin");
    EXPECT_EQ(adopted_state[0].size, 2u);
    EXPECT_EQ(adopted_state[0].sha256, "");

    // A root that does not exist is not an error and forgets nothing: the answer is still the full
    // set of records.
    EXPECT_EQ(ok("scan_installs", {{"root", (m_dir / "missing").string()}}), records);
}

TEST_F(Commands, ScanRejectsWhenTheIndexCannotBeWritten) {
    // The folder is a valid find, so the scan gets as far as saving its record, and it is that
    // save that has to fail.
    write(m_dir / "games" / "a" / "x", "");
    marker(m_dir / "games" / "a", "a");
    write(m_dir / "data", "a file where the data folder belongs");
    // The system's own error text reaches the caller, rather than a list of records that were
    // never saved.
    EXPECT_EQ(err("scan_installs", {{"root", (m_dir / "games").string()}}), "Not a directory");
}

TEST_F(Commands, LaunchTargetsAndTheLauncherChoice) {
    // A game without a record has no targets, which is an empty list and not an error, while
    // choosing a launcher for it is refused.
    EXPECT_EQ(ok("launch_targets", game()), Json::array());
    EXPECT_EQ(err("set_launch_exe", {{"slug", "g"}, {"platform", "pc"}, {"exe", "Game.exe"}}),
              "game is not installed");
    // The arguments carry no "exe" key, which counts as clearing the choice, just as an explicit
    // null does further down.
    EXPECT_EQ(ok("set_launch_exe", game()), nullptr);
    EXPECT_FALSE(fs::exists(index())) << "clearing the choice of an unknown game writes nothing";

    const fs::path folder = m_dir / "g";
    fs::create_directories(folder);
    // None of these executables exists on disk, only the folder does, so the targets must come
    // from the state's file list.
    ASSERT_TRUE(install::write_state(folder, {{"Game-32.exe", 1, "", std::nullopt},
                                              {"Game.exe", 1, "", std::nullopt},
                                              {"lib/python.exe", 1, "", std::nullopt}}));
    ASSERT_TRUE(install::upsert_index_p(index(), "g", folder.string(), "1", "pc"));
    // The 64-bit entry comes first although the state lists Game-32.exe ahead of it, and
    // lib/python.exe is not offered.
    EXPECT_EQ(ok("launch_targets", game()).dump(),
              R"([{"exe":"Game.exe","arch":"x64","label":"64-bit"},)"
              R"({"exe":"Game-32.exe","arch":"x86","label":"32-bit"}])");

    // The choice must match a target exactly, including case: "game.exe" is refused although
    // "Game.exe" is listed.
    EXPECT_EQ(err("set_launch_exe", {{"slug", "g"}, {"platform", "pc"}, {"exe", "game.exe"}}),
              "not a valid launcher exe for this game");
    EXPECT_EQ(ok("set_launch_exe", {{"slug", "g"}, {"platform", "pc"}, {"exe", "Game-32.exe"}}),
              nullptr);
    EXPECT_EQ(ok("installed_records")[0]["launchExe"], "Game-32.exe");
    EXPECT_EQ(ok("set_launch_exe", {{"slug", "g"}, {"platform", "pc"}, {"exe", nullptr}}), nullptr);
    // Clearing removes the key from the record altogether, so readers test for its presence and do
    // not meet a null.
    EXPECT_FALSE(ok("installed_records")[0].contains("launchExe"));
}

TEST_F(Commands, MacInstallsOfferTheirBundleExecutable) {
    const fs::path folder = m_dir / "g";
    // Only the property list is really on disk, because its CFBundleExecutable value has to be
    // read. The executables need only be listed in the state.
    write(folder / "Game.app" / "Contents" / "Info.plist",
          "<plist><dict><key>CFBundleExecutable</key><string>Game</string></dict></plist>");
    ASSERT_TRUE(
        install::write_state(folder, {{"Game.app/Contents/Info.plist", 1, "", std::nullopt},
                                      {"Game.app/Contents/MacOS/Game", 1, "", std::nullopt},
                                      {"Game.app/Contents/MacOS/Helper", 1, "", std::nullopt}}));
    ASSERT_TRUE(install::upsert_index_p(index(), "g", folder.string(), "1", "mac"));
    // Of the two files in Contents/MacOS, only the one named by the property list is offered;
    // Helper is left out.
    EXPECT_EQ(ok("launch_targets", game("g", "mac")).dump(),
              R"([{"exe":"Game.app/Contents/MacOS/Game","arch":"x64","label":"64-bit"}])");
}

TEST_F(Commands, VerifyNeedsARecordAndAMarker) {
    // The two preconditions are met one at a time: first no index record, then a record whose
    // folder has no marker. Each has its own message.
    EXPECT_EQ(err("verify_game", game()), "game is not installed");
    const fs::path folder = m_dir / "g";
    write(folder / "a", "abc");
    ASSERT_TRUE(install::upsert_index_p(index(), "g", folder.string(), "1", "pc"));
    EXPECT_EQ(err("verify_game", game()), "no install marker found");
    // "a" matches its listed size and hash. "b" is listed with size 3 and no hash, and is not on
    // disk yet, so the first verify counts it as missing.
    marker(
        folder, "g",
        {{"a", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", std::nullopt},
         {"b", 3, "", std::nullopt}});
    EXPECT_EQ(ok("verify_game", game()).dump(), R"({"missing":1,"mismatched":0})");
    write(folder / "b", "abc");
    // "b" now exists with the right size of 3 bytes, yet counts as mismatched: an entry without a
    // hash is not accepted on its size alone.
    EXPECT_EQ(ok("verify_game", game()).dump(), R"({"missing":0,"mismatched":1})");
}

TEST_F(Commands, DiscardPartialNeverRemovesACompleteInstall) {
    const fs::path partial = m_dir / "partial";
    write(partial / "a.part", "x");
    write(partial / ".qmx-written.json", R"({"slug":"g","platform":"pc","files":{"a":""}})");
    // A folder that is already gone counts as discarded, so the command can be repeated without an
    // error.
    EXPECT_EQ(ok("discard_partial", {{"installDir", (m_dir / "missing").string()}}), nullptr);

    // With a readable marker the folder counts as complete. The command still answers null, so
    // only the surviving a.part shows that nothing was deleted.
    marker(partial, "g");
    EXPECT_EQ(ok("discard_partial", {{"installDir", partial.string()}}), nullptr);
    EXPECT_TRUE(fs::exists(partial / "a.part"));

    // Overwriting the marker with text that does not parse makes the folder count as incomplete
    // again. The damaged marker is removed too, or the folder could not go.
    write(partial / ".qmx-game.json", "{damaged");
    EXPECT_EQ(ok("discard_partial", {{"installDir", partial.string()}}), nullptr);
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(Commands, DiscardPartialDeletesOnlyWhatTheLauncherWrote) {
    // The folder mixes the user's files with launcher leftovers, and each file below is there for
    // one reason to keep or delete it. The full listing at the end checks them together.
    const fs::path folder = m_dir / "chosen";
    // The user's own files, some of them in folders the game also uses.
    write(folder / "Documents" / "thesis.docx", "mine");
    write(folder / "data" / "notes.txt", "mine");
    // This pair has the shape of a reserved place and its partial download, but no record names
    // movie.mkv, so the shape alone must not get it deleted.
    write(folder / "movie.mkv.part", "a download of theirs, beside its placeholder");
    write(folder / "movie.mkv", "");
    // What a cancelled install left: placed files, partial files, a checkpoint and its records.
    write(folder / ".qmx-written.json",
          R"({"slug":"g","platform":"pc","files":{"Game.exe":"ab","data/f1":"cd","lib/x/f2":"ef",)"
          R"("pack/7/f6":""}})");
    // The recorded hash "ab" does not describe this content, and the file goes all the same: being
    // named in the receipt is enough.
    write(folder / "Game.exe", "x");
    // An install killed after it made the folder of a reserved place, before the file came.
    fs::create_directories(folder / "pack" / "7");
    write(folder / "data" / "f1", "x");
    write(folder / "lib" / "x" / "f2", "x");
    // Partial files are not listed themselves. They are tied to a listed name, here lib/x/f2 with
    // the suffix .delta.part.
    write(folder / "lib" / "x" / "f2.delta.part", "x");
    // The receipt does not name data/f3 or big/f4. Their partial files go because the state
    // written below lists those two paths.
    write(folder / "data" / "f3.part", "x");
    write(folder / "big" / "f4.part", "x");
    // The state lists files in place from an earlier version, whose update was under way.
    write(
        folder / ".qmx-installed.json",
        R"([{"path":"data/f3","size":1,"sha256":"01"},{"path":"big/f4","size":1,"sha256":"02"}])");
    // The number in the name is the id of a process that has ended, so no writer can still be
    // using this temporary file.
    write(folder / ("..qmx-installed.json.tmp-" + std::to_string(ended_process()) + "-1"), "[]");
    // The journal names files placed after the record was last written whole; a line that only
    // says a file is in place (not written by the launcher) names none, nor does a torn one.
    write(folder / ".qmx-journal",
          R"({"slug":"g","platform":"pc"})"
          "\n"
          R"({"path":"lib/f5","size":1,"sha256":"01","written":true})"
          "\n"
          R"({"path":"data/notes.txt","size":4,"sha256":"02","written":false})"
          "\n"
          R"({"path":"Documents/thesis.docx","size":4,"sha256":"03","written":true})");
    // Named by the whole journal line with "written" true, so it goes. The thesis line says the
    // same but lacks its final newline, which makes it the torn one.
    write(folder / "lib" / "f5", "x");

    EXPECT_EQ(ok("discard_partial", {{"installDir", folder.string()}}), nullptr);
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        left.push_back(fs::relative(entry.path(), folder).generic_string());
    // Directory iteration has no defined order, so the paths are sorted before they are compared.
    std::ranges::sort(left);
    // "data" stays because notes.txt is still in it, while "lib", "big" and "pack" were emptied
    // and are gone, along with the launcher's own records.
    EXPECT_EQ(left, (std::vector<std::string>{"Documents", "Documents/thesis.docx", "data",
                                              "data/notes.txt", "movie.mkv", "movie.mkv.part"}));
    EXPECT_EQ(slurp(folder / "Documents" / "thesis.docx"), "mine");

    // Once nothing of the user's is left, the folder goes too.
    const fs::path own = m_dir / "own";
    write(own / ".qmx-written.json", R"({"slug":"g","platform":"pc","files":{"a/b":""}})");
    write(own / "a" / "b", "x");
    write(own / "a" / "b.part", "x");
    EXPECT_EQ(ok("discard_partial", {{"installDir", own.string()}}), nullptr);
    EXPECT_FALSE(fs::exists(own));
}

TEST_F(Commands, UninstallRemovesTheFolderAndTheRecord) {
    // Uninstalling an unknown game succeeds and leaves an index file holding an empty list.
    EXPECT_EQ(ok("uninstall_game", game()), nullptr);
    EXPECT_EQ(slurp(index()), "[]");

    // Everything in the folder is the game's: the folder goes with it.
    const fs::path folder = m_dir / "g";
    write(folder / "sub" / "file", "x");
    write(folder / "sub" / "file.part", "x");
    write(folder / ("..qmx-installed.json.tmp-" + std::to_string(ended_process()) + "-1"), "[]");
    write(folder / ".qmx-written.json", R"({"slug":"g","platform":"pc","files":{"sub/file":""}})");
    marker(folder, "g", {{"sub/file", 1, "", std::nullopt}});
    // The same folder is recorded for two platforms, so that removing the "pc" record can be seen
    // to leave the "mac" one alone.
    ASSERT_TRUE(install::upsert_index_p(index(), "g", folder.string(), "1", "pc"));
    ASSERT_TRUE(install::upsert_index_p(index(), "g", folder.string(), "1", "mac"));
    EXPECT_EQ(ok("uninstall_game", game()), nullptr);
    EXPECT_FALSE(fs::exists(folder));
    auto records = ok("installed_records");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["platform"], "mac");
    // The folder is already gone: the record still goes.
    EXPECT_EQ(ok("uninstall_game", game("g", "mac")), nullptr);
    EXPECT_EQ(ok("installed_records"), Json::array());
}

// An install that writes into a folder holds its lock: a discard or an uninstall of that folder
// meanwhile answers so at once and deletes nothing; once the install has ended, they go ahead.
TEST_F(Commands, DiscardAndUninstallLeaveAFolderThatAnInstallWrites) {
    struct Case {
        const char* command;
        bool complete;  // the folder holds a complete install
    };
    // Each command needs its own kind of folder: a discard leaves a folder with a valid marker
    // untouched, so only the uninstall case gets one.
    const Case cases[] = {{"discard_partial", false}, {"uninstall_game", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const fs::path folder = m_dir / c.command;
        write(folder / ".qmx-written.json", R"({"slug":"g","platform":"pc","files":{"a":""}})");
        write(folder / "a", "x");
        write(folder / "b.part", "x");
        if (c.complete) marker(folder, "g");
        ASSERT_TRUE(install::upsert_index_p(index(), "g", folder.string(), "1", "pc"));
        // A discard is told the folder, while an uninstall is told the game and finds the folder
        // through the index.
        const Json args = c.complete ? game() : Json{{"installDir", folder.string()}};
        {
            // The lock lives as long as this variable. The inner block ends its life before the
            // command is run a second time.
            auto install = install::lock_folder(folder);
            ASSERT_TRUE(install) << install.error().message;
            EXPECT_EQ(err(c.command, args), "another install is writing to " + folder.string());
            EXPECT_TRUE(fs::exists(folder / "a"));
            EXPECT_TRUE(fs::exists(folder / "b.part"));
        }
        // The same arguments succeed once the lock is released, which shows that the refusal came
        // from the lock and left no lasting trace.
        EXPECT_EQ(ok(c.command, args), nullptr);
        EXPECT_FALSE(fs::exists(folder / "a"));
    }
}

TEST_F(Commands, UninstallAndDiscardNeverDeleteThroughALink) {
    write(m_dir / "outside" / "saves" / "slot1.sav", "mine");
    // Builds a game folder with one link at the top (data) and one inside a real folder
    // (sub/saves). Both lead to the same slot1.sav, so a check of the last path component alone,
    // or of the first alone, would miss one of them.
    auto game_folder = [&](const char* name) {
        const fs::path folder = m_dir / name;
        write(folder / "Game.exe", "x");
        fs::create_directory_symlink(m_dir / "outside", folder / "data");
        fs::create_directories(folder / "sub");
        fs::create_directory_symlink(m_dir / "outside" / "saves", folder / "sub" / "saves");
        return folder;
    };
    // Records that name files behind links (as a locate that followed them once wrote): those are
    // not reached, and the links, which the launcher never made, stay.
    const fs::path installed = game_folder("installed");
    // The marker and the receipt both name the file by its two routes, so no record gives the
    // uninstall a reason to spare it; only noticing the links does.
    marker(installed, "g",
           {{"Game.exe", 1, "", std::nullopt},
            {"data/saves/slot1.sav", 4, "", std::nullopt},
            {"sub/saves/slot1.sav", 4, "", std::nullopt}});
    write(installed / ".qmx-written.json",
          R"({"slug":"g","platform":"pc","files":{"Game.exe":"","data/saves/slot1.sav":"",)"
          R"("sub/saves/slot1.sav":""}})");
    ASSERT_TRUE(install::upsert_index_p(index(), "g", installed.string(), "1", "pc"));
    EXPECT_EQ(ok("uninstall_game", game()), nullptr);
    EXPECT_FALSE(fs::exists(installed / "Game.exe"));
    // is_symlink looks at the link itself, so this holds only if the link was left in place.
    EXPECT_TRUE(fs::is_symlink(installed / "data"));
    EXPECT_TRUE(fs::is_symlink(installed / "sub" / "saves"));
    EXPECT_EQ(ok("installed_records"), Json::array());

    // The launcher's record names files behind the links: they are not reached, and the links,
    // which it never wrote, stay.
    const fs::path partial = game_folder("partial");
    write(partial / ".qmx-written.json",
          R"({"slug":"g","platform":"pc","files":{"Game.exe":"","data/saves/slot1.sav":"",)"
          R"("sub/saves/slot1.sav":""}})");
    EXPECT_EQ(ok("discard_partial", {{"installDir", partial.string()}}), nullptr);
    EXPECT_FALSE(fs::exists(partial / "Game.exe"));
    EXPECT_FALSE(fs::exists(partial / ".qmx-written.json"));
    EXPECT_TRUE(fs::is_symlink(partial / "data"));
    EXPECT_TRUE(fs::is_symlink(partial / "sub" / "saves"));

    // Read after both commands have run: one look at the target covers the uninstall and the
    // discard.
    EXPECT_EQ(slurp(m_dir / "outside" / "saves" / "slot1.sav"), "mine");
}

TEST_F(Commands, UninstallCancelAndLocateLeaveTheFilesTheUserOwns) {
    const fs::path games = m_dir / "Games";
    // The files the launcher put there. Receipt, state and marker below must agree on these paths,
    // or a case would test a half-recorded install.
    const std::vector<engine::FileEntry> game_files = {{"Game.exe", 1, "", std::nullopt},
                                                       {"data/a.bin", 1, "", std::nullopt}};
    // A folder as a finished install leaves it: its files, named by every record.
    auto installed = [&] {
        for (const auto& f : game_files) write(games / f.path, "x");
        write(games / ".qmx-written.json",
              R"({"slug":"g","platform":"pc","files":{"Game.exe":"","data/a.bin":""}})");
        ASSERT_TRUE(install::write_state(games, game_files));
        marker(games, "g", game_files);
        ASSERT_TRUE(install::upsert_index_p(index(), "g", games.string(), "1.0", "pc"));
    };
    auto uninstall = [&] { EXPECT_EQ(ok("uninstall_game", game()), nullptr); };
    // The answer is not compared, since the cases look only at the files afterwards. Locating
    // writes a marker and a state but no receipt of written files.
    auto locate = [&] {
        ok("locate_existing", {{"slug", "g"}, {"platform", "pc"}, {"folder", games.string()}});
    };
    const std::string dead = std::to_string(ended_process());
    // Paths are relative to the test's folder, like the kept and gone lists, because one case also
    // checks a file outside Games.
    const std::vector<std::string> records = {"Games/.qmx-game.json", "Games/.qmx-installed.json",
                                              "Games/.qmx-written.json"};
    // The prepare step builds the folder, act runs the command, and the two lists are then
    // checked. The functions are only stored in the table; they run later, after the folder has
    // been reset.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<void()> act;
        std::vector<std::string> kept;  // below the test's folder
        std::vector<std::string> gone;
    };
    const Case cases[] = {
        {"uninstall beside another game's folder and the user's notes",
         [&] {
             write(games / "OtherGame" / "save.dat", "theirs");
             write(games / "notes.txt", "mine");
             installed();
         },
         uninstall,
         {"Games/OtherGame/save.dat", "Games/notes.txt"},
         {"Games/Game.exe", "Games/data", records[0], records[1], records[2]}},
        {"uninstall after the game made saves and screenshots in its folders",
         [&] {
             // The saves come after the install, so no record names them. One lies inside the
             // game's own data folder, which must therefore outlive a.bin.
             installed();
             write(games / "data" / "saves" / "slot1.sav", "progress");
             write(games / "screenshot.png", "x");
         },
         uninstall,
         {"Games/data/saves/slot1.sav", "Games/screenshot.png"},
         {"Games/Game.exe", "Games/data/a.bin"}},
        {"uninstall of a located game without the studio's file list, with files added after "
         "locating",
         [&] {
             // Without a receipt or the studio's list, nothing separates Game.exe from files added
             // later, so the uninstall refuses as a whole. The records stay along with the files.
             write(games / "Game.exe", "x");
             locate();
             write(games / "mods" / "extra.rpy", "mine");
         },
         [&] {
             // Only the end of the message is compared, leaving its beginning free to change.
             EXPECT_TRUE(
                 err("uninstall_game", game())
                     .ends_with("to tell the game's files from yours; nothing was deleted"));
         },
         {"Games/mods/extra.rpy", "Games/Game.exe", records[0], records[1]},
         {}},
        {"uninstall of a folder holding a link to an outside folder",
         [&] {
             write(m_dir / "outside" / "keep.txt", "mine");
             fs::create_directory_symlink(m_dir / "outside", games / "linked");
             // Runs before the receipt is written below, because it writes a receipt of its own
             // that would replace the one naming linked/keep.txt.
             installed();
             // As a record that names a file behind the link.
             write(games / ".qmx-written.json",
                   R"({"slug":"g","platform":"pc","files":{"Game.exe":"","data/a.bin":"",)"
                   R"("linked/keep.txt":""}})");
         },
         uninstall,
         {"Games/linked", "outside/keep.txt"},
         {"Games/Game.exe"}},
        {"cancel beside the user's partial downloads",
         [&] {
             write(games / "Videos" / "holiday.mkv.part", "mine");
             write(games / "chapter.part", "mine");
             // The state names data/a.bin, which makes this partial file the launcher's. The two
             // above look alike but belong to no listed path.
             write(games / "data" / "a.bin.part", "x");
             ASSERT_TRUE(install::write_state(games, {{"data/a.bin", 1, "", std::nullopt}}));
         },
         [&] { EXPECT_EQ(ok("discard_partial", {{"installDir", games.string()}}), nullptr); },
         {"Games/Videos/holiday.mkv.part", "Games/chapter.part"},
         {"Games/data", "Games/.qmx-installed.json"}},
        {"locate beside a save's temporary file",
         [&] {
             write(games / "Game.exe", "x");
             write(games / "saves" / "slot1", "mine");
             // The name follows the launcher's temporary pattern and its process has ended, but
             // slot1 is not one of the launcher's records, so a locate must not tidy it away.
             write(games / "saves" / (".slot1.tmp-" + dead + "-1"), "mine");
         },
         locate,
         {"Games/saves/.slot1.tmp-" + dead + "-1"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files are cleared between cases, but the index is not: the refused uninstall leaves its
        // record, which a later installed() overwrites.
        fs::remove_all(games);
        fs::remove_all(m_dir / "outside");
        fs::create_directories(games);
        c.prepare();
        c.act();
        // symlink_status does not follow links, so a kept link is checked as itself, whatever has
        // become of its target.
        for (const auto& path : c.kept)
            EXPECT_TRUE(fs::exists(fs::symlink_status(m_dir / path))) << path << " was deleted";
        for (const auto& path : c.gone)
            EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / path))) << path << " is left";
    }
}

// A file named like one of the launcher's goes only when its records say the launcher made it: the
// archive only when an archive install listed it, a record's temporary file only once its writer
// has ended. The member's own file of such a name, or a temporary file whose writer runs, stays.
TEST_F(Commands, UninstallAndCancelDeleteALauncherNamedFileOnlyByItsReceipt) {
    // The two temporary names differ only in the process id, one of a running process and one of
    // an ended one, so that id alone decides.
    const std::string dead = std::to_string(ended_process());
    const std::string alive_temp = "..qmx-written.json.tmp-1-1";  // the init process never ends
    const std::string dead_temp = "..qmx-written.json.tmp-" + dead + "-1";
    struct Case {
        const char* name;
        const char* command;
        const char* record;  // the files of the record of written files
        std::vector<std::string> kept;
        std::vector<std::string> gone;
    };
    // The folder holds the same files in each case. The archive goes only in the last one, whose
    // receipt lists .qmx-archive.
    const Case cases[] = {
        {"uninstall of a game installed file by file",
         "uninstall_game",
         R"({"Game.exe":"ab"})",
         {".qmx-archive", alive_temp},
         {"Game.exe", dead_temp}},
        {"cancel of an install file by file",
         "discard_partial",
         R"({"Game.exe":""})",
         {".qmx-archive", alive_temp},
         {"Game.exe", dead_temp}},
        {"cancel of an archive install",
         "discard_partial",
         R"({".qmx-archive":"cd","Game.exe":""})",
         {alive_temp},
         {"Game.exe", ".qmx-archive", dead_temp}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = m_dir / "g";
        fs::remove_all(folder);
        write(folder / "Game.exe", "x");
        write(folder / ".qmx-archive", "the member's");
        write(folder / alive_temp, "being written");
        write(folder / dead_temp, "abandoned");
        write(folder / ".qmx-written.json",
              std::string(R"({"slug":"g","platform":"pc","files":)") + c.record + "}");
        // The conversion to std::string makes this compare text; two char pointers would compare
        // addresses.
        const bool uninstall = c.command == std::string("uninstall_game");
        // The marker is written for the uninstall only, because with it the discard would take the
        // folder for a complete install and delete nothing.
        if (uninstall) {
            marker(folder, "g");
            ASSERT_TRUE(install::upsert_index_p(index(), "g", folder.string(), "1", "pc"));
        }
        EXPECT_EQ(ok(c.command, uninstall ? game() : Json{{"installDir", folder.string()}}),
                  nullptr);
        for (const auto& path : c.kept) EXPECT_TRUE(fs::exists(folder / path)) << path;
        for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(folder / path)) << path;
    }
}

// A locate or a scan never records a folder that an install is writing: its partial files are not
// the game's, and the install records the folder itself once it ends.
TEST_F(Commands, LocateAndScanLeaveAFolderThatAnInstallWrites) {
    const fs::path root = m_dir / "Games";
    const fs::path folder = root / "g";
    write(folder / "Game.exe", "x");
    write(folder / "data.bin.part", "x");
    // The marker makes the folder one that a scan would adopt, so the empty answer below is due to
    // the lock and not to a folder it never noticed.
    marker(folder, "g");
    struct Case {
        const char* command;
        Json arguments;
        std::string error;  // empty when the command answers without recording the folder
    };
    const Case cases[] = {
        {"locate_existing",
         {{"slug", "g"}, {"platform", "pc"}, {"folder", folder.string()}},
         "another install is writing to " + folder.string()},
        {"scan_installs", {{"root", root.string()}}, ""},
    };
    for (const auto& c : cases) {
        // The command runs twice on the same folder, first with the lock held and then without it.
        // Only the second run may leave a record.
        SCOPED_TRACE(c.command);
        {
            auto install = install::lock_folder(folder);
            ASSERT_TRUE(install) << install.error().message;
            if (c.error.empty())
                EXPECT_EQ(ok(c.command, c.arguments), Json::array());
            else
                EXPECT_EQ(err(c.command, c.arguments), c.error);
            // Neither the folder's state nor the index may be touched: a state written now would
            // describe a half-written folder.
            EXPECT_FALSE(fs::exists(folder / ".qmx-installed.json"));
            EXPECT_EQ(ok("installed_records"), Json::array());
        }
        ok(c.command, c.arguments);
        EXPECT_EQ(ok("installed_records").size(), 1u);
        // Takes back what the second run recorded, so that the next command also starts with no
        // record. The marker stays, as the scan needs it.
        fs::remove(index());
        fs::remove(folder / ".qmx-installed.json");
    }
}

TEST_F(Commands, LocateRejectsFoldersWithoutAGame) {
    EXPECT_EQ(err("locate_existing",
                  {{"slug", "g"}, {"platform", "pc"}, {"folder", (m_dir / "missing").string()}}),
              "That folder does not exist.");
    write(m_dir / "g" / "notes.txt", "x");
    // The name contains ".exe" but does not end with it, so it must not pass for an executable.
    write(m_dir / "g" / "Game.exe.bak", "x");
    EXPECT_EQ(err("locate_existing",
                  {{"slug", "g"}, {"platform", "pc"}, {"folder", (m_dir / "g").string()}}),
              "No game executable found in that folder.");
    // The refusal comes before any hashing is reported and before a marker is written, so a
    // wrongly picked folder stays as it was.
    EXPECT_TRUE(events("install-progress").empty());
    EXPECT_FALSE(fs::exists(m_dir / "g" / ".qmx-game.json"));
}

TEST_F(Commands, LongLibraryCommandsAnswerFromOffTheCallingThread) {
    // The calling thread stands for the window's event loop, which must not hash or delete.
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string answer;
    } cases[] = {
        {"verify_game", game(), "game is not installed"},
        {"scan_installs", {{"root", (m_dir / "missing").string()}}, "[]"},
        {"uninstall_game", game(), "null"},
        {"discard_partial", {{"installDir", (m_dir / "missing").string()}}, "null"},
        {"verify_game",
         {{"slug", "g"}},
         "invalid args `platform` for command `verify_game`: command verify_game missing required "
         "key platform"},
    };
    // The last case lacks its platform: an argument error, too, has to arrive from the other
    // thread and not straight from dispatch.
    for (const auto& c : cases) {
        std::promise<std::pair<std::thread::id, commands::Answer>> answered;
        // The callback stores the id of the thread it runs on next to the answer, which is what
        // tells a background answer from a direct one.
        ASSERT_TRUE(commands::dispatch({*m_app, *m_state}, c.command, c.args, [&](auto answer) {
            answered.set_value({std::this_thread::get_id(), std::move(answer)});
        }));
        auto future = answered.get_future();
        // The limit turns an answer that never comes into a failure instead of a test run that
        // hangs.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto [thread, answer] = future.get();
        EXPECT_TRUE(thread != std::this_thread::get_id()) << c.command << " ran on the caller";
        // Results and errors are compared through one string: the JSON text on success ("null",
        // "[]"), the message otherwise.
        EXPECT_EQ(answer ? answer->dump() : answer.error().message, c.answer) << c.command;
    }
}

TEST_F(Commands, CancelRaisesTheInstallsFlag) {
    auto flag = StopFlag::create();
    // Registers the flag as a running install of g for "pc" would. The claim must be ours, or the
    // flag checked below would not be the registered one.
    ASSERT_TRUE(m_state->cancel_flags.claim(commands::game_key("g", "pc"), "/games/g", flag).ours);
    // The slug matches but the platform does not, so the flag stays down. Cancelling something
    // that is not running still answers null.
    EXPECT_EQ(ok("cancel_install", game("g", "mac")), nullptr);
    EXPECT_FALSE(flag.raised());
    EXPECT_EQ(ok("cancel_install", game()), nullptr);
    EXPECT_TRUE(flag.raised());
}

}  // namespace
