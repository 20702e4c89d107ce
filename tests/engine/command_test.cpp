#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../support/dispatch_wait.hpp"
#include "../support/ended_process.hpp"
#include "child_process.hpp"
#include "commands/dispatch.hpp"
#include "fake_fixture.hpp"
#include "install/records.hpp"
#include "packager_tools.hpp"
#include "platform/linux/headless_app.hpp"
#include "zip_builder.hpp"

namespace {

using namespace test_util;
using Json = nlohmann::ordered_json;

// Everything below `root` (links not followed), as sorted relative paths; folders end in "/".
std::vector<std::string> tree_below(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != decltype(it)();
         it.increment(ec))
        out.push_back(fs::relative(it->path(), root).generic_string() +
                      (it->is_directory() && !it->is_symlink() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

class InstallCommandTest : public FakeFixture {
  protected:
    std::mutex emitted_mutex;
    std::vector<std::pair<std::string, Json>> emitted;
    platform::HeadlessApp app{
        platform::Settings{
            .server = fake.host(), .ca_file = fake.ca_file().string(), .data_dir = dir / "data"},
        [this](std::string_view name, const Json& payload) {
            std::lock_guard lock(emitted_mutex);
            emitted.emplace_back(std::string(name), payload);
        }};
    commands::AppState state;
    std::vector<fake::FileData> files = fake::generate_files({1000, 3 * 1024 * 1024});

    void SetUp() override { ASSERT_TRUE(fake.add_game(game_spec("game", files, "files", "4.2"))); }

    Json args(const std::string& install_dir) const {
        return Json{{"slug", "game"}, {"platform", "pc"}, {"installDir", install_dir}};
    }

    // Runs the command through the dispatcher and waits for its answer.
    commands::Answer run(const Json& arguments) {
        return *dispatch_and_wait({app, state}, "install_game", arguments);
    }

    // Installs with the second file's body stalling after 1 MiB, and asks to cancel once the
    // install is under way and that much has arrived, as the page would.
    commands::Answer install_cancelled_mid_download(const fs::path& install_dir) {
        state.set_token(fake.token());
        fake.add_fault("/bundle", fake::Fault::refuse(500));
        fake.add_fault(fake.file_key("game", "pc", files[1].path),
                       fake::Fault::stall_after(1024 * 1024));
        std::thread canceller([&] {
            EXPECT_TRUE(wait_until([&] { return state.cancel_flags.contains("game|pc"); },
                                   std::chrono::seconds(10)))
                << "the install never registered its cancel flag";
            EXPECT_TRUE(wait_until(
                [&] {
                    std::error_code ec;
                    // The other file runs alongside; under load it may finish after the stall
                    // begins.
                    return fs::file_size(install_dir / (files[1].path + ".part"), ec) ==
                               1024 * 1024 &&
                           fs::exists(install_dir / files[0].path);
                },
                std::chrono::seconds(10)))
                << "the download never reached the stall with the other file in place";
            commands::dispatch({app, state}, "cancel_install",
                               Json{{"slug", "game"}, {"platform", "pc"}}, [](commands::Answer) {});
        });
        auto answer = run(args(install_dir.string()));
        canceller.join();
        fake.release_stalls();
        return answer;
    }
    commands::Answer install_cancelled_mid_download() {
        return install_cancelled_mid_download(folder);
    }
};

TEST_F(InstallCommandTest, WithoutATokenNothingHappens) {
    auto answer = run(args(folder.string()));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "not logged in");
    EXPECT_TRUE(emitted.empty());
    EXPECT_TRUE(state.cancel_flags.keys().empty());
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(InstallCommandTest, SuccessEmitsProgressAndRecordsTheInstall) {
    state.set_token(fake.token());
    // A record with a chosen launcher file is replaced by a fresh one at the end of the index.
    auto index = dir / "data/installed.json";
    ASSERT_TRUE(install::upsert_index_p(index, "game", "/old/place", "4.1", "pc"));
    ASSERT_TRUE(install::set_launch_exe_p(index, "game", "pc", std::string("Game.exe")));
    ASSERT_TRUE(install::upsert_index_p(index, "other", "/o", "1", "pc"));
    ASSERT_EQ(install::read_index(index).front().launchExe, "Game.exe");
    const std::string install_dir = folder.string() + "/";  // kept exactly as sent
    auto answer = run(args(install_dir));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, Json(nullptr));
    EXPECT_TRUE(state.cancel_flags.keys().empty());

    ASSERT_FALSE(emitted.empty());
    for (const auto& [name, payload] : emitted) EXPECT_EQ(name, "install-progress");
    EXPECT_EQ(emitted.back().second.dump(),
              R"({"slug":"game","platform":"pc","done":3146728,"total":3146728,"label":""})");

    auto records = install::read_index(index);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].slug, "other");
    EXPECT_EQ(records[1], (install::InstallRecord{"game", install_dir, "4.2", "pc", std::nullopt}));
}

TEST_F(InstallCommandTest, CancelInstallStopsTheDownloadAndRemovesTheFlag) {
    auto answer = install_cancelled_mid_download();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "cancelled");
    EXPECT_FALSE(state.cancel_flags.contains("game|pc"));
    EXPECT_TRUE(install::read_index(dir / "data/installed.json").empty());
}

// The window's application raises the flags of the installs it finds as it ends; one that starts
// in that instant must stop as well, not run on with nobody to see it.
TEST_F(InstallCommandTest, AnInstallStartedWhileTheApplicationEndsStopsAtOnce) {
    // The window has closed: the application's root flag is raised.
    struct EndingApp : platform::HeadlessApp {
        using HeadlessApp::HeadlessApp;
        bool wait_for_end(std::chrono::milliseconds) override { return true; }
        const StopFlag& root_stop() const override { return ended; }
        StopFlag ended = [] {
            auto flag = StopFlag::create();
            flag.raise();
            return flag;
        }();
    };
    EndingApp ending{platform::Settings{
        .server = fake.host(), .ca_file = fake.ca_file().string(), .data_dir = dir / "data"}};
    state.set_token(fake.token());
    auto answer = *dispatch_and_wait({ending, state}, "install_game", args(folder.string()));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "cancelled");
    EXPECT_FALSE(state.cancel_flags.contains("game|pc"));
    for (const auto& file : files) EXPECT_FALSE(fs::exists(folder / file.path)) << file.path;
    EXPECT_TRUE(install::read_index(dir / "data/installed.json").empty());
}

TEST_F(InstallCommandTest, DiscardAfterCancelKeepsTheUsersFiles) {
    // The user installs into a folder of their own that holds a file and a link to another folder.
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    write(outside / "keep.txt", "theirs");
    fs::create_directories(folder);
    write(folder / "thesis.docx", "mine");
    fs::create_directory_symlink(outside, folder / "elsewhere");

    auto answer = install_cancelled_mid_download();
    ASSERT_FALSE(answer);
    ASSERT_TRUE(fs::exists(folder / files[0].path));
    ASSERT_TRUE(fs::exists(folder / (files[1].path + ".part")));

    auto discarded =
        *dispatch_and_wait({app, state}, "discard_partial", Json{{"installDir", folder.string()}});
    ASSERT_TRUE(discarded) << discarded.error().message;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"elsewhere", "thesis.docx"}));
    EXPECT_EQ(slurp(folder / "thesis.docx"), "mine");
    EXPECT_TRUE(fs::is_symlink(folder / "elsewhere"));
    EXPECT_EQ(slurp(outside / "keep.txt"), "theirs");
}

// An archive install that fails at a damaged entry late in the archive has placed the archive and
// other entries by then; a cancel removes all of them, however the entries were unpacked, and
// leaves the member's own files.
TEST_F(InstallCommandTest, DiscardAfterAFailedArchiveInstallRemovesWhatItPlaced) {
    struct Case {
        const char* name;
        bool one_reader;
    };
    state.set_token(fake.token());
    for (const Case c : {Case{"several readers", false}, Case{"one reader", true}}) {
        fs::remove_all(folder);
        write(folder / "notes.txt", "mine");
        write(folder / "data/save.dat", "my save");
        std::vector<test_zip::Entry> entries;
        for (unsigned i = 0; i < 8; ++i)
            entries.push_back({fmt::format("data/part{}/file{}.bin", i % 3, i), bytes(20000, i)});
        // A link leaves the entries to one reader in archive order.
        if (c.one_reader)
            entries.insert(entries.begin() + 2, {"data/link", "part0", test_zip::stored, 0120777});
        std::string zip = test_zip::build(entries);
        // Stored: a changed byte fails only this entry's check.
        const std::string& bad = entries[entries.size() - 2].name;
        zip[zip.find(bad) + bad.size() + 500] ^= 0x55;
        ASSERT_TRUE(fake.add_game(game_spec("packed", {{"game.zip", zip}}, "archive")));

        auto answer =
            run(Json{{"slug", "packed"}, {"platform", "pc"}, {"installDir", folder.string()}});
        ASSERT_FALSE(answer) << c.name;
        ASSERT_TRUE(fs::exists(folder / entries[0].name)) << c.name;

        auto discarded = *dispatch_and_wait({app, state}, "discard_partial",
                                            Json{{"installDir", folder.string()}});
        ASSERT_TRUE(discarded) << c.name << ": " << discarded.error().message;
        EXPECT_EQ(tree_below(folder),
                  (std::vector<std::string>{"data/", "data/save.dat", "notes.txt"}))
            << c.name;
        EXPECT_EQ(slurp(folder / "data/save.dat"), "my save") << c.name;
    }
}

// A process killed while it unpacks leaves files (and maybe a partial one) whose record was on disk
// before they were written: a cancel removes every one of them.
TEST_F(InstallCommandTest, DiscardAfterAKilledArchiveInstallRemovesWhatItPlaced) {
    write(folder / "notes.txt", "mine");
    std::vector<test_zip::Entry> entries;
    for (unsigned i = 0; i < 3000; ++i)
        entries.push_back(
            {fmt::format("data/{}/f{}.bin", i % 10, i), bytes(3000, i), test_zip::deflate});
    // The last entry is damaged, so the install cannot complete before the kill.
    entries.push_back({"zz.bin", bytes(5000, 9)});
    std::string zip = test_zip::build(entries);
    zip[zip.find("zz.bin") + 6 + 500] ^= 0x55;
    ASSERT_TRUE(fake.add_game(game_spec("packed", {{"game.zip", zip}}, "archive")));

    ChildProcess child(
        {std::string(QMX_BUILD_DIR) + "/qmx-invoke", "--server", fake.host(), "--ca",
         fake.ca_file().string(), "--data-dir", (dir / "data").string(), "--token", fake.token(),
         "install_game",
         Json{{"slug", "packed"}, {"platform", "pc"}, {"installDir", folder.string()}}.dump()},
        dir / "child.out");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(folder / entries[0].name); }, std::chrono::seconds(60)));
    child.kill_hard();
    child.wait();

    state.set_token(fake.token());
    auto discarded =
        *dispatch_and_wait({app, state}, "discard_partial", Json{{"installDir", folder.string()}});
    ASSERT_TRUE(discarded) << discarded.error().message;
    EXPECT_EQ(tree_below(folder), (std::vector<std::string>{"notes.txt"}));
}

// An archive's symbolic links and empty folders are the launcher's as its files are: verify
// reports a link deleted or pointed elsewhere, an update turns a link the launcher placed into a
// folder and back, and an uninstall removes them all, leaving the member's own file.
TEST_F(InstallCommandTest, AnArchivesLinksAndFoldersAreVerifiedReplacedAndUninstalled) {
    state.set_token(fake.token());
    const Json game = {{"slug", "packed"}, {"platform", "pc"}};
    const std::string framework = "Game.app/Contents/Frameworks/Foo.framework";
    const fs::path src = dir / "src";
    // Version 1 and 3: "Versions/Current" is a link; version 2: a folder of its own.
    auto release = [&](const std::string& version, bool current_is_folder) {
        fs::remove_all(src);
        write(src / "Game.app/Contents/MacOS/game", "bin " + version);
        write(src / framework / "Versions/A/Foo", "lib " + version);
        fs::create_directories(src / "Game.app/Contents/Resources/empty");
        if (current_is_folder)
            write(src / framework / "Versions/Current/Foo", "current " + version);
        else
            fs::create_symlink("A", src / framework / "Versions/Current");
        fs::create_symlink("Versions/Current/Foo", src / framework / "Foo");
        const fs::path zip = dir / "game.zip";
        ASSERT_TRUE(test_tools::pack(test_tools::info_zip("C"), src, zip));
        ASSERT_TRUE(
            fake.add_game(game_spec("packed", {{"game.zip", slurp(zip)}}, "archive", version)));
        auto answer = run(Json{{"slug", "packed"}, {"platform", "pc"}, {"installDir", folder}});
        ASSERT_TRUE(answer) << version << ": " << answer.error().message;
    };
    auto verify = [&] { return dispatch_and_wait({app, state}, "verify_game", game)->value(); };
    const Json intact = {{"missing", 0}, {"mismatched", 0}};

    write(folder / "notes.txt", "mine");
    release("1.0", false);
    EXPECT_EQ(verify(), intact);
    struct Damage {
        const char* name;
        std::function<void()> act;
        Json report;
    };
    const Damage damages[] = {
        {"a link deleted", [&] { fs::remove(folder / framework / "Foo"); },
         Json{{"missing", 1}, {"mismatched", 0}}},
        {"a link pointed at /etc/passwd",
         [&] {
             fs::remove(folder / framework / "Versions/Current");
             fs::create_symlink("/etc/passwd", folder / framework / "Versions/Current");
         },
         Json{{"missing", 0}, {"mismatched", 1}}},
    };
    for (const auto& d : damages) {
        d.act();
        EXPECT_EQ(verify(), d.report) << d.name;
        release("1.0", false);  // the install puts the link back
        EXPECT_EQ(verify(), intact) << d.name;
    }

    release("2.0", true);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder / framework / "Versions/Current")));
    EXPECT_EQ(slurp(folder / framework / "Foo"), "current 2.0");
    EXPECT_EQ(verify(), intact);
    release("3.0", false);
    EXPECT_EQ(fs::read_symlink(folder / framework / "Versions/Current"), "A");
    EXPECT_EQ(slurp(folder / framework / "Foo"), "lib 3.0");
    EXPECT_EQ(verify(), intact);

    auto uninstalled = *dispatch_and_wait({app, state}, "uninstall_game", game);
    ASSERT_TRUE(uninstalled) << uninstalled.error().message;
    EXPECT_EQ(tree_below(folder), (std::vector<std::string>{"notes.txt"}));
}

TEST_F(InstallCommandTest, DiscardRemovesTheFoldersTheInstallCreatedOnceEmpty) {
    // The user's games folder holds a folder of their own, empty; the install's folder is made
    // two levels below it, as the page's layout "<target>/<slug>/<platform>" does.
    const fs::path games = dir / "Games";
    fs::create_directories(games / "mine");
    write(games / "notes.txt", "mine");
    const fs::path install_dir = games / "mine" / "game" / "pc";

    auto answer = install_cancelled_mid_download(install_dir);
    ASSERT_FALSE(answer);
    auto discarded = *dispatch_and_wait({app, state}, "discard_partial",
                                        Json{{"installDir", install_dir.string()}});
    ASSERT_TRUE(discarded) << discarded.error().message;
    EXPECT_FALSE(fs::exists(games / "mine" / "game"));
    EXPECT_TRUE(fs::is_directory(games / "mine")) << "a folder the launcher did not create went";
    EXPECT_EQ(slurp(games / "notes.txt"), "mine");
}

TEST_F(InstallCommandTest, AnInstallRemovesTheRecordTemporariesAKilledOneLeft) {
    state.set_token(fake.token());
    const std::string dead = std::to_string(ended_process());
    const std::string alive = std::to_string(::getpid());
    struct Case {
        std::string path;
        bool kept;
    } cases[] = {
        {"..qmx-installed.json.tmp-" + dead + "-0", false},
        {"..qmx-written.json.tmp-" + dead + "-7", false},
        {"..qmx-game.json.tmp-" + alive + "-1", true},            // its writer may still rename it
        {"saves/..qmx-installed.json.tmp-" + dead + "-2", true},  // not beside the records
        {".notes.txt.tmp-" + dead + "-3", true},                  // not a record's
    };
    for (const auto& c : cases) write(folder / c.path, "partial");
    auto answer = run(args(folder.string()));
    ASSERT_TRUE(answer) << answer.error().message;
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.path), c.kept) << c.path;
}

// A page that was reloaded while its install ran asks to install the game again. That second
// call never takes the game's stop flag from the running install: a cancel still reaches the one
// that writes, and the second call answers as the first does, not "another install is writing".
TEST_F(InstallCommandTest, ASecondInstallOfARunningGameLeavesTheCancelToTheFirst) {
    state.set_token(fake.token());
    // Every manifest answer is held back, so the first install runs (with the folder locked)
    // until it is cancelled, and so would any install started after it.
    fake.add_fault("/manifest", fake::Fault::stall_after(0));
    auto answer_of = [&](const Json& arguments) {
        auto answered = std::make_shared<std::promise<commands::Answer>>();
        commands::dispatch({app, state}, "install_game", arguments,
                           [answered](commands::Answer a) { answered->set_value(std::move(a)); });
        return answered->get_future();
    };
    auto cancel = [&] {
        commands::dispatch({app, state}, "cancel_install",
                           Json{{"slug", "game"}, {"platform", "pc"}}, [](commands::Answer) {});
    };
    auto first = answer_of(args(folder.string()));
    ASSERT_TRUE(wait_until([&] { return fake.stalls_waiting() > 0; }, std::chrono::seconds(10)))
        << "the first install never asked for its manifest";
    auto second = answer_of(args(folder.string() + "/"));
    cancel();
    const bool first_ended = first.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // However the two calls met, the second ends too: it shared the first's end, or it started
    // after that and a cancel stops it as well.
    EXPECT_TRUE(wait_until(
        [&] {
            cancel();
            return second.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(60)));
    fake.release_stalls();
    ASSERT_TRUE(first_ended) << "the cancel did not reach the running install";
    auto first_answer = first.get();
    ASSERT_FALSE(first_answer);
    EXPECT_EQ(first_answer.error().message, "cancelled");
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto second_answer = second.get();
    ASSERT_FALSE(second_answer);
    EXPECT_EQ(second_answer.error().message, "cancelled");
    EXPECT_FALSE(state.cancel_flags.contains("game|pc"));
}

// Each file below `root` (links not followed) with its content; folders with an empty one.
std::map<std::string, std::string> contents_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& path : tree_below(root))
        out[path] = path.ends_with("/") ? std::string() : slurp(root / path);
    return out;
}

// A located folder holds the member's files beside the game's: the saves a Ren'Py game keeps in
// its own folder, notes, and another game's install in a folder of its own. Uninstalling deletes
// only what the studio's list of the game's files names, and nothing inside the other install;
// when the list cannot be had, nothing at all.
TEST_F(InstallCommandTest, UninstallOfALocatedGameDeletesOnlyWhatTheStudioListsAsTheGames) {
    const std::vector<fake::FileData> game_files = {{"Game.exe", "#!/bin/sh\n"},
                                                    {"game/script.rpy", "label start:"},
                                                    {"game/images/bg.png", "a picture"}};
    ASSERT_TRUE(fake.add_game(game_spec("located", game_files)));
    const Json game = {{"slug", "located"}, {"platform", "pc"}};
    const std::vector<std::string> members = {"game/saves/1-1.save", "notes.txt", "Other/Game.exe",
                                              "Other/data.bin"};
    const std::vector<std::string> records = {".qmx-game.json", ".qmx-installed.json"};
    const std::string nothing_deleted =
        "needs the studio's file list to tell the game's files from yours; nothing was deleted";
    struct Case {
        const char* name;
        std::function<void()> prepare;  // after the locate
        std::string error_end;          // empty when the uninstall succeeds
        std::vector<std::string> gone;
    };
    const Case cases[] = {
        {"signed in",
         [&] { state.set_token(fake.token()); },
         "",
         {"Game.exe", "game/script.rpy", "game/images/bg.png", "game/images/", records[0],
          records[1]}},
        {"the launcher's record names a file inside the other install",
         [&] {
             state.set_token(fake.token());
             write(folder / ".qmx-written.json",
                   R"({"slug":"located","platform":"pc","files":{"Other/data.bin":""}})");
         },
         "",
         {"Game.exe", "game/script.rpy", "game/images/bg.png", "game/images/", records[0],
          records[1], ".qmx-written.json"}},
        {"signed out", [&] { state.clear_token(); }, nothing_deleted, {}},
        {"the service refuses the list",
         [&] {
             state.set_token(fake.token());
             fake.add_fault("/manifest", fake::Fault::refuse(500));
         },
         nothing_deleted,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::remove_all(dir / "data");
        fake.clear_faults();
        for (const auto& f : game_files) write(folder / f.path, f.bytes);
        for (const auto& path : members) write(folder / path, "mine: " + path);
        ASSERT_TRUE(install::write_marker_p(folder / "Other", "other", "1", "pc", {}));
        auto located = *dispatch_and_wait(
            {app, state}, "locate_existing",
            Json{{"slug", "located"}, {"platform", "pc"}, {"folder", folder.string()}});
        ASSERT_TRUE(located) << located.error().message;
        EXPECT_EQ((*located)["files"], game_files.size() + 2) << "the other install was listed";
        c.prepare();
        auto before = contents_below(folder);

        auto answer = *dispatch_and_wait({app, state}, "uninstall_game", game);
        const bool listed = !install::read_index(dir / "data/installed.json").empty();
        if (c.error_end.empty()) {
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_FALSE(listed);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_TRUE(answer.error().message.ends_with(c.error_end)) << answer.error().message;
            EXPECT_TRUE(listed);
        }
        for (const auto& path : c.gone) {
            EXPECT_TRUE(before.erase(path)) << path;
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / path))) << path << " is left";
        }
        EXPECT_EQ(contents_below(folder), before);
    }
}

// Two games never share a folder: an install into the folder of another game that the index
// lists is refused, and a game whose folder now holds another game's install (as an older
// launcher left it) is neither checked, launched, repaired nor uninstalled there.
TEST_F(InstallCommandTest, AFolderHoldsTheInstallOfOneGameOnly) {
    state.set_token(fake.token());
    ASSERT_TRUE(fake.add_game(game_spec("other", fake::generate_files({700}, 7, "other/file"))));
    auto installed = run(args(folder.string()));
    ASSERT_TRUE(installed) << installed.error().message;
    const auto index = dir / "data/installed.json";
    auto before = contents_below(folder);

    auto other = run(Json{{"slug", "other"}, {"platform", "pc"}, {"installDir", folder.string()}});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, folder.string() +
                                         " holds the install of game (pc); uninstall it or "
                                         "choose another folder");
    EXPECT_EQ(contents_below(folder), before);

    // The marker names the other game, which the index lists in the same folder.
    ASSERT_TRUE(install::write_marker_p(folder, "other", "1.0", "pc", {}));
    ASSERT_TRUE(install::upsert_index_p(index, "other", folder.string(), "1.0", "pc"));
    before = contents_below(folder);
    const std::string not_ours = folder.string() + " holds the install of other (pc), not of game";
    struct Case {
        const char* command;
        Json arguments;
        std::string error;
    };
    const Case cases[] = {
        {"verify_game", {{"slug", "game"}, {"platform", "pc"}}, not_ours},
        {"launch_targets", {{"slug", "game"}, {"platform", "pc"}}, not_ours},
        {"launch_game", {{"slug", "game"}, {"platform", "pc"}}, not_ours},
        {"uninstall_game",
         {{"slug", "game"}, {"platform", "pc"}},
         not_ours + "; nothing was deleted"},
        {"install_game", args(folder.string()),
         folder.string() +
             " holds the install of other (pc); uninstall it or choose another folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto answer = *dispatch_and_wait({app, state}, c.command, c.arguments);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, c.error);
        EXPECT_EQ(contents_below(folder), before);
        EXPECT_TRUE(install::find_record(install::read_index(index), "game", "pc"));
    }
}

// An install cut short by a kill, whether it was receiving the bundle stream or downloading file by
// file, had every name it wrote in the folder's records before its first byte: a cancel in a new
// process removes each of them and leaves the member's files.
TEST_F(InstallCommandTest, ACancelAfterAKillRemovesEveryFileOfTheInstall) {
    struct Case {
        const char* name;
        std::function<void()> faults;
        std::function<bool()> under_way;
    };
    const fs::path second_partial = folder / (files[1].path + ".part");
    const Case cases[] = {
        {"bundle stream", [&] { fake.add_fault("/bundle", fake::Fault::stall_after(200 * 1024)); },
         [&] {
             std::error_code ec;
             return fs::file_size(second_partial, ec) > 0 && !ec;
         }},
        {"file by file",
         [&] {
             fake.add_fault("/bundle", fake::Fault::refuse(500));
             fake.add_fault(fake.file_key("game", "pc", files[1].path),
                            fake::Fault::stall_after(1024 * 1024));
         },
         [&] {
             std::error_code ec;
             return fs::file_size(second_partial, ec) == 1024 * 1024 &&
                    fs::exists(folder / files[0].path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fake.clear_faults();
        c.faults();
        ChildProcess child({std::string(QMX_BUILD_DIR) + "/qmx-invoke", "--server", fake.host(),
                            "--ca", fake.ca_file().string(), "--data-dir", (dir / "data").string(),
                            "--token", fake.token(), "install_game", args(folder.string()).dump()},
                           dir / "child.out");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(wait_until(c.under_way, std::chrono::seconds(20)));
        child.kill_hard();
        child.wait();
        fake.release_stalls();
        // The member's own files, beside the install's (the bundle stream is only tried in a
        // folder that holds nothing).
        write(folder / "notes.txt", "mine");
        write(folder / "saves/1.save", "my save");

        commands::AppState restarted;
        auto discarded = *dispatch_and_wait({app, restarted}, "discard_partial",
                                            Json{{"installDir", folder.string()}});
        ASSERT_TRUE(discarded) << discarded.error().message;
        EXPECT_EQ(tree_below(folder),
                  (std::vector<std::string>{"notes.txt", "saves/", "saves/1.save"}));
    }
}

// Cancelling an update of an installed game removes the update's partial files, also in a new
// process, and leaves each file of the game at its old content or its new, and the game installed.
TEST_F(InstallCommandTest, CancellingAnUpdateRemovesItsPartialFiles) {
    state.set_token(fake.token());
    auto installed = run(args(folder.string()));
    ASSERT_TRUE(installed) << installed.error().message;
    const auto old_files = files;
    files = fake::mutate_files(files);
    ASSERT_TRUE(fake.add_game(game_spec("game", files, "files", "4.3")));
    // Without its patches the update downloads each file whole.
    for (std::size_t i = 0; i < files.size(); ++i)
        fake.add_fault(
            "game/pc/patches/" + sha256(old_files[i].bytes) + "-" + sha256(files[i].bytes) + ".zst",
            fake::Fault::refuse(404));

    auto answer = install_cancelled_mid_download();
    ASSERT_FALSE(answer);
    ASSERT_EQ(answer.error().message, "cancelled");
    ASSERT_TRUE(fs::exists(folder / (files[1].path + ".part")));

    commands::AppState restarted;
    auto discarded = *dispatch_and_wait({app, restarted}, "discard_partial",
                                        Json{{"installDir", folder.string()}});
    ASSERT_TRUE(discarded) << discarded.error().message;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string content = slurp(folder / files[i].path);
        EXPECT_TRUE(content == files[i].bytes || content == old_files[i].bytes) << files[i].path;
        EXPECT_FALSE(fs::exists(folder / (files[i].path + ".part"))) << files[i].path;
    }
    EXPECT_TRUE(install::read_marker(folder));
    EXPECT_EQ(install::read_index(dir / "data/installed.json").size(), 1u);
}

TEST_F(InstallCommandTest, InvokeToolPrintsEventsAndTheAnswer) {
    auto out = dir / "invoke.out";
    ChildProcess child({std::string(QMX_BUILD_DIR) + "/qmx-invoke", "--server", fake.host(), "--ca",
                        fake.ca_file().string(), "--data-dir", (dir / "data").string(), "--token",
                        fake.token(), "install_game", args(folder.string()).dump()},
                       out);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 0);
    std::istringstream lines(slurp(out));
    std::vector<Json> printed;
    for (std::string line; std::getline(lines, line);) printed.push_back(Json::parse(line));
    ASSERT_GE(printed.size(), 2u);
    EXPECT_EQ(printed.front()["event"], "install-progress");
    EXPECT_EQ(printed.front()["payload"]["slug"], "game");
    EXPECT_EQ(printed.back().dump(), R"({"ok":null})");
    for (const auto& f : files) EXPECT_EQ(slurp(folder / f.path), f.bytes);
}

}  // namespace
