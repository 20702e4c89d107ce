#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "../support/wait_until.hpp"
#include "commands/game_watcher.hpp"
#include "install/records.hpp"
#include "library_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Launch : public LibraryTest {
  protected:
    // An installed game whose launcher is a shell script.
    fs::path install_game(const std::string& slug, const std::string& script,
                          const std::vector<std::string>& files = {"Game.exe"}) {
        const fs::path folder = m_dir / slug;
        for (const auto& f : files) write(folder / f, "#!/bin/sh\n" + script);
        for (const auto& f : files)
            fs::permissions(folder / f, fs::perms::owner_all | fs::perms::group_exec);
        std::vector<engine::FileEntry> entries;
        for (const auto& f : files) entries.push_back({f, 0, "", std::nullopt});
        EXPECT_TRUE(install::write_state(folder, entries));
        EXPECT_TRUE(install::upsert_index_p(index(), slug, folder.string(), "1.0", "pc"));
        return folder;
    }

    // The process id a game's script wrote to the file, once the whole line is there; 0 when
    // none came.
    static pid_t written_pid(const fs::path& p) {
        std::string text;
        const bool written = wait_until(
            [&] {
                text = slurp(p);
                return !text.empty() && text.back() == '\n';
            },
            5s);
        return written ? std::stoi(text) : 0;
    }

    // Gone, or a zombie waiting for a parent that no longer cares.
    static bool is_dead(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return true;
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() &&
               (line[close + 2] == 'Z' || line[close + 2] == 'X');
    }

    const nlohmann::json game = {{"slug", "g"}, {"platform", "pc"}};
};

TEST_F(Launch, AGameThatEndsByItselfLeavesWithOneEvent) {
    install_game("g", "sleep 0.2\n");
    EXPECT_EQ(ok("launch_game", game), nullptr);
    EXPECT_EQ(ok("running_games"), commands::Json::array({"g|pc"}));
    ASSERT_TRUE(wait_events("game-exited", 1, 3s));
    EXPECT_EQ(ok("running_games"), commands::Json::array());
    // A second event, which must not come, could only come from a task of the app's: once they
    // have all ended, the events are final. The watcher's ends right after its event; letting the
    // app go joins every task of its own.
    m_app.reset();
    auto exited = events("game-exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0].payload.dump(), R"({"platform":"pc","slug":"g"})");
}

TEST_F(Launch, StopKillsTheGameAndEverythingItStarted) {
    const fs::path folder = install_game("g", "sleep 30 &\necho $! > child.pid\nwait\n");
    ASSERT_EQ(ok("launch_game", game), nullptr);
    const pid_t grandchild = written_pid(folder / "child.pid");
    ASSERT_GT(grandchild, 0);
    ASSERT_FALSE(is_dead(grandchild));

    EXPECT_EQ(ok("stop_game", game), nullptr);
    // The game would sleep for 30 s: its exit within the bound is the stop's doing.
    ASSERT_TRUE(wait_events("game-exited", 1, 5s));
    EXPECT_EQ(ok("running_games"), commands::Json::array());
    EXPECT_TRUE(wait_until([&] { return is_dead(grandchild); }, 5s))
        << "the game's own child survived";
    if (!is_dead(grandchild)) ::kill(grandchild, SIGKILL);
}

// A launcher that starts the real game in the background and exits at once; the real game runs
// until a file "quit" appears. It gives up after about a minute and keeps no output of the test
// runner open, so a failed assertion cannot leave it holding the runner's pipe.
constexpr const char* hands_over =
    "sh -c 'n=0; while [ ! -e quit ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done' "
    ">/dev/null 2>&1 </dev/null &\n"
    "echo $! > real.pid\n"
    "echo $$ > first.pid\n";

TEST_F(Launch, AGameWhoseFirstProcessHandsOverRunsUntilItsLastProcessEnds) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "quits by itself");
        const std::string slug = stop ? "s" : "q";
        const fs::path folder = install_game(slug, hands_over);
        const nlohmann::json this_game = {{"slug", slug}, {"platform", "pc"}};
        const std::size_t exits_before = events("game-exited").size();
        ASSERT_EQ(ok("launch_game", this_game), nullptr);
        const pid_t first = written_pid(folder / "first.pid");
        const pid_t real = written_pid(folder / "real.pid");
        ASSERT_GT(first, 0);
        ASSERT_GT(real, 0);
        ASSERT_TRUE(wait_until([&] { return is_dead(first); }, 5s));

        // Two watch periods after the first process ended, the game is still the launcher's. The
        // time is the scenario: there is no event to wait for, as the watcher must do nothing.
        std::this_thread::sleep_for(2 * std::chrono::milliseconds(commands::watch_period_ms));
        EXPECT_EQ(events("game-exited").size(), exits_before);
        EXPECT_EQ(ok("running_games"), commands::Json::array({slug + "|pc"}));
        EXPECT_FALSE(is_dead(real));

        if (stop)
            EXPECT_EQ(ok("stop_game", this_game), nullptr);
        else
            write(folder / "quit", "");
        ASSERT_TRUE(wait_events("game-exited", exits_before + 1, 5s));
        EXPECT_EQ(ok("running_games"), commands::Json::array());
        EXPECT_TRUE(wait_until([&] { return is_dead(real); }, 5s));
        if (!is_dead(real)) ::kill(real, SIGKILL);
    }
}

TEST_F(Launch, StoppingWhatIsNotRunningChangesNothing) {
    EXPECT_EQ(ok("stop_game", game), nullptr);
    EXPECT_EQ(ok("stop_game", {{"slug", "x|y"}, {"platform", ""}}), nullptr);
    EXPECT_EQ(ok("running_games"), commands::Json::array());
    EXPECT_TRUE(events("game-exited").empty());
}

TEST_F(Launch, FailuresStartNothing) {
    EXPECT_EQ(err("launch_game", game), "game is not installed");

    install_game("g", "exit 0\n", {"readme.txt"});
    EXPECT_EQ(err("launch_game", game), "no launcher exe found");

    const fs::path folder = install_game("g", "exit 0\n");
    fs::permissions(folder / "Game.exe", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(err("launch_game", game), "Permission denied");

    fs::remove(folder / "Game.exe");
    EXPECT_EQ(err("launch_game", game), "No such file or directory");
    EXPECT_EQ(ok("running_games"), commands::Json::array());
}

TEST_F(Launch, StartsTheChosenVariantInItsOwnFolderAndFallsBackWhenItIsGone) {
    const fs::path folder =
        install_game("g", "basename \"$0\" > \"$(dirname \"$0\")/started\"; pwd >> started\n",
                     {"bin/Game.exe", "bin/Game-32.exe"});
    ASSERT_EQ(ok("set_launch_exe", {{"slug", "g"}, {"platform", "pc"}, {"exe", "bin/Game-32.exe"}}),
              nullptr);
    ASSERT_EQ(ok("launch_game", game), nullptr);
    ASSERT_TRUE(wait_events("game-exited", 1, 3s));
    EXPECT_EQ(slurp(folder / "bin" / "started"),
              "Game-32.exe\n" + (folder / "bin").string() + "\n");

    // The stored choice is no longer in the file list: the first target runs instead.
    ASSERT_TRUE(install::write_state(folder, {{"bin/Game.exe", 0, "", std::nullopt}}));
    ASSERT_EQ(ok("launch_game", game), nullptr);
    ASSERT_TRUE(wait_events("game-exited", 2, 3s));
    EXPECT_EQ(slurp(folder / "bin" / "started").substr(0, 9), "Game.exe\n");
}

TEST_F(Launch, ASecondLaunchStaysStoppableWhenTheFirstEnds) {
    // The first launch ends once the second has started (or after about ten seconds).
    install_game(
        "g",
        "if [ -e second ]; then touch started; exec sleep 30; fi\ntouch second\n"
        "n=0; while [ ! -e started ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done\n");
    ASSERT_EQ(ok("launch_game", game), nullptr);
    ASSERT_TRUE(wait_until([&] { return fs::exists(m_dir / "g" / "second"); }, 5s));
    ASSERT_EQ(ok("launch_game", game), nullptr);

    ASSERT_TRUE(wait_events("game-exited", 1, 3s));
    EXPECT_EQ(ok("running_games"), commands::Json::array({"g|pc"}));
    EXPECT_EQ(ok("stop_game", game), nullptr);
    ASSERT_TRUE(wait_events("game-exited", 2, 3s));
    EXPECT_EQ(ok("running_games"), commands::Json::array());
}

}  // namespace
