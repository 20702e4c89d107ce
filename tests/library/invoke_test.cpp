// The library commands as the page reaches them, through the qmx-invoke tool and a data folder of
// the test's own.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../renpy/fixtures.hpp"
#include "../support/temp_dir.hpp"

// POSIX leaves the declaration of this variable to the program; the loop in invoke() reads the
// inherited environment from it.
extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// What one run of the tool left behind: its exit status and its standard output split into lines,
// where events come first and the answer last.
struct Invocation {
    // Stays -1 when the pipe could not be made, and is set to -1 when the process was ended by a
    // signal.
    int status = -1;
    std::vector<std::string> lines;  // exactly as printed
    // Needs at least one line, since back() on an empty vector is undefined. Check lines first
    // where the tool may have printed nothing.
    json last() const { return json::parse(lines.back()); }
};

// Runs qmx-invoke with the test's environment plus `extra_env` ("NAME=value" entries).
// With a `runner` (a program and its arguments), runs qmx-invoke through it.
Invocation invoke(const fs::path& data_dir, const std::string& command, const json& args,
                  const std::vector<std::string>& extra_env = {},
                  const std::vector<std::string>& runner = {}) {
    const std::string tool = std::string(QMX_BUILD_DIR) + "/qmx-invoke";
    const std::string dir = data_dir.string();
    const std::string text = args.dump();
    // The extra entries go ahead of the inherited ones, so a lookup that takes the first match, as
    // glibc's getenv does, finds them even when the name is already set.
    std::vector<std::string> env_texts = extra_env;
    for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
    // These pointers lead into env_texts, which must not change from here on. The closing null
    // marks the end of the list for execve.
    std::vector<char*> env;
    for (auto& e : env_texts) env.push_back(e.data());
    env.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        // A runner comes first and the tool follows as its argument; without one the tool is the
        // program itself. execve does not search PATH, so the first entry must be a path.
        std::vector<std::string> argv = runner;
        for (const auto& a : {tool, std::string("--data-dir"), dir, command, text})
            argv.push_back(a);
        std::vector<char*> arg_ptrs;
        for (auto& a : argv) arg_ptrs.push_back(a.data());
        arg_ptrs.push_back(nullptr);
        ::execve(arg_ptrs[0], arg_ptrs.data(), env.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    // Reads to the end of the output before waiting for the process. The other way round, a child
    // that filled the pipe would block while the parent waited for it. The end is seen only
    // because the parent closed its own writing end.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    ::close(out[0]);
    Invocation run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A status of 127 means that the program could not be started, as the child exits with it when
    // execve returns.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    return run;
}

class Invoke : public TempDir {
  protected:
    // Builds a game of five files: the archive, two launchers, lib/python.exe and one image. The
    // count matters, as the locate test expects five progress events.
    void SetUp() override {
        TempDir::SetUp();
        m_game = m_dir / "My Game";
        using namespace fixture;
        // The version sits in a compiled script inside the archive, so finding "1.2.3" takes
        // reading the archive and then the script.
        const std::string options =
            compiled_script("define config.version = \"1.2.3\"\ndefine config.name = \"G\"");
        write(m_game / "game" / "scripts.rpa",
              archive({Entry{pk::text("script.rpyc"), compiled_script("label start: \"0.1\"")},
                       Entry{pk::text("options.rpyc"), options, 4}},
                      0x42424242));
        write(m_game / "Game.exe", "#!/bin/sh\n");
        write(m_game / "Game-32.exe", "#!/bin/sh\n");
        write(m_game / "lib" / "python.exe", "x");
        write(m_game / "game" / "images" / "bg.png", std::string(5000, 'p'));
    }
    fs::path m_game;
};

TEST_F(Invoke, LocateVerifyAndUninstallAGameFolder) {
    const json game = {{"slug", "g"}, {"platform", "pc"}};
    const fs::path data = m_dir / "data";

    Invocation located = invoke(data, "locate_existing",
                                {{"slug", "g"}, {"platform", "pc"}, {"folder", m_game.string()}});
    ASSERT_EQ(located.status, 0);
    // Five progress lines, one for each file, and then the answer make six.
    ASSERT_EQ(located.lines.size(), 6u);
    for (std::uint64_t i = 0; i < 5; ++i) {
        // Compared as text, so the order of the keys counts as well. Line i reports i + 1 files
        // done, from 1 to 5 of 5.
        EXPECT_EQ(located.lines[i],
                  R"({"event":"install-progress","payload":{"slug":"g","platform":"pc","done":)" +
                      std::to_string(i + 1) + R"(,"total":5,"label":"Hashing"}})");
    }
    EXPECT_EQ(located.lines[5], R"({"ok":{"version":"1.2.3","files":5}})");
    EXPECT_TRUE(fs::exists(m_game / ".qmx-game.json"));
    EXPECT_TRUE(fs::exists(m_game / ".qmx-installed.json"));

    // This is a new process, so the record can only have come from the data folder on disk.
    Invocation records = invoke(data, "installed_records", json::object());
    ASSERT_EQ(records.status, 0);
    EXPECT_EQ(records.last()["ok"][0]["installPath"], m_game.string());
    EXPECT_EQ(records.last()["ok"][0]["version"], "1.2.3");

    Invocation sound = invoke(data, "verify_game", game);
    EXPECT_EQ(sound.lines.back(), R"({"ok":{"missing":0,"mismatched":0}})");
    // The new content has the same 5000 bytes in length, so only the hash can give the change
    // away.
    write(m_game / "game" / "images" / "bg.png", std::string(5000, 'q'));
    Invocation corrupted = invoke(data, "verify_game", game);
    EXPECT_EQ(corrupted.lines.back(), R"({"ok":{"missing":0,"mismatched":1}})");

    // Without the studio's list of the game's files, the uninstall of a located game cannot
    // tell the game's files from the member's.
    Invocation refused = invoke(data, "uninstall_game", game);
    EXPECT_TRUE(refused.last()["err"].get<std::string>().ends_with("nothing was deleted"));
    EXPECT_TRUE(fs::exists(m_game / "Game.exe"));
    EXPECT_TRUE(fs::exists(m_game / ".qmx-game.json"));
    // The refused uninstall must keep the index record too, or the game would vanish from the
    // library with its files still there.
    EXPECT_EQ(invoke(data, "installed_records", json::object()).last()["ok"].size(), 1u);
}

// A deletion that fails (a folder below the install that the launcher may not enter) fails the
// uninstall or the cancel with its path and reason. The records and the index record stay, so that
// the same command, run again once the folder can be entered, finishes. Run as root, the commands
// run as the unprivileged "nobody" (through setpriv), since root enters any folder.
TEST_F(Invoke, AnUninstallOrCancelThatCannotDeleteAFileSaysSoAndCanBeRunAgain) {
    const bool root = ::geteuid() == 0;
    const std::vector<std::string> runner =
        root ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", "--"}
             : std::vector<std::string>{};
    if (root) fs::permissions(m_dir, fs::perms::all);  // the unprivileged user reaches the folders
    struct Case {
        const char* command;
        bool complete;
    };
    // A discard needs a folder without a marker, as a valid one would make it leave everything
    // alone.
    for (const Case c : {Case{"uninstall_game", true}, Case{"discard_partial", false}}) {
        SCOPED_TRACE(c.command);
        const fs::path data = m_dir / (std::string("data-") + c.command);
        const fs::path folder = m_dir / c.command;
        write(folder / "Game.exe", "x");
        write(folder / "data" / "locked" / "file.bin", "x");
        write(
            folder / ".qmx-written.json",
            R"({"slug":"g","platform":"pc","files":{"Game.exe":"ab","data/locked/file.bin":"cd"}})");
        if (c.complete)
            write(folder / ".qmx-game.json",
                  R"({"slug":"g","version":"1","platform":"pc","files":[]})");
        // The index is written by hand, which puts the record in place before ownership changes
        // hands below.
        write(data / "installed.json", json::array({{{"slug", "g"},
                                                     {"installPath", folder.string()},
                                                     {"version", "1"},
                                                     {"platform", "pc"}}})
                                           .dump());
        // The unprivileged user must own both trees to delete from one and rewrite the index in
        // the other. The iterator does not yield its starting folder, hence the separate chown for
        // the top.
        if (root)
            for (const fs::path& top : {folder, data}) {
                ASSERT_EQ(::chown(top.c_str(), 65534, 65534), 0);
                for (const auto& entry : fs::recursive_directory_iterator(top))
                    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
            }
        // Comes after the files are written and their owner is set, since a folder without
        // permissions can no longer be entered by an ordinary user.
        fs::permissions(folder / "data" / "locked", fs::perms::none);
        const json args = c.complete ? json{{"slug", "g"}, {"platform", "pc"}}
                                     : json{{"installDir", folder.string()}};

        Invocation failed = invoke(data, c.command, args, {}, runner);
        ASSERT_FALSE(failed.lines.empty());
        // The message names the very file that could not be deleted, not the locked folder or the
        // install as a whole.
        EXPECT_EQ(failed.last()["err"], "could not delete " +
                                            (folder / "data/locked/file.bin").string() +
                                            ": Permission denied");
        // The receipt must outlast the failure: without it the second run would not know which
        // files are the launcher's.
        EXPECT_TRUE(fs::exists(folder / ".qmx-written.json"));
        EXPECT_EQ(fs::exists(folder / ".qmx-game.json"), c.complete);
        EXPECT_EQ(invoke(data, "installed_records", json::object()).last()["ok"].size(), 1u);

        // Lifts the only obstacle. The second run uses the same arguments and must also cope with
        // whatever the first one already deleted.
        fs::permissions(folder / "data" / "locked", fs::perms::owner_all);
        Invocation again = invoke(data, c.command, args, {}, runner);
        EXPECT_EQ(again.lines.back(), R"({"ok":null})");
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST_F(Invoke, ScanGoesOnPastAListingReadThatFails) {
    const fs::path root = m_dir / "games";
    // The root then holds seven entries, six marked folders and "shelf", and the shelf holds six,
    // so a failure after three always falls before the end.
    constexpr int per_level = 6;
    for (int i = 0; i < per_level; ++i) {
        for (const fs::path& folder :
             {root / ("top" + std::to_string(i)), root / "shelf" / ("inner" + std::to_string(i))}) {
            // The slug is the folder's name, which gives twelve distinct games; equal slugs would
            // replace each other in the index.
            write(folder / ".qmx-game.json", R"({"slug":")" + folder.filename().string() +
                                                 R"(","version":"1","platform":"pc","files":[]})");
        }
    }
    // AddressSanitizer stops a program when another library is loaded ahead of its runtime, as the
    // preload below does. This option turns that check off, and options already set are kept in
    // front of it.
    std::string asan = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
    // The read fails after three entries, before the last of the folders whatever their order.
    for (const fs::path& failing : {root, root / "shelf"}) {
        // Each scan gets a data folder of its own, otherwise records saved by the first could hide
        // folders missed by the second.
        const fs::path data = m_dir / ("data-" + failing.filename().string());
        Invocation scanned =
            invoke(data, "scan_installs", {{"root", root.string()}},
                   {"LD_PRELOAD=" QMX_FAILING_READDIR, "QMX_FAIL_READDIR_IN=" + failing.string(),
                    "QMX_FAIL_READDIR_AFTER=3", "ASAN_OPTIONS=" + asan});
        ASSERT_EQ(scanned.status, 0) << failing;
        // Twelve records, six from the root and six from the shelf, must be found whichever of the
        // two listings failed.
        EXPECT_EQ(scanned.last()["ok"].size(), 2u * per_level) << failing;
    }
}

}  // namespace
