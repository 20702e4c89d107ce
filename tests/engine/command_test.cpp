#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../support/dispatch_wait.hpp"
#include "../support/ended_process.hpp"
#include "child_process.hpp"
#include "commands/dispatch.hpp"
#include "fake_fixture.hpp"
#include "install/records.hpp"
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
        // A name given twice leaves the entries to one reader in archive order.
        if (c.one_reader) entries.insert(entries.begin() + 2, entries[0]);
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
