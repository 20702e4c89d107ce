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

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Invocation {
    int status = -1;
    std::vector<std::string> lines;  // exactly as printed
    json last() const { return json::parse(lines.back()); }
};

// Runs qmx-invoke with the test's environment plus `extra_env` ("NAME=value" entries).
Invocation invoke(const fs::path& data_dir, const std::string& command, const json& args,
                  const std::vector<std::string>& extra_env = {}) {
    const std::string tool = std::string(QMX_BUILD_DIR) + "/qmx-invoke";
    const std::string dir = data_dir.string();
    const std::string text = args.dump();
    std::vector<std::string> env_texts = extra_env;
    for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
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
        ::execle(tool.c_str(), tool.c_str(), "--data-dir", dir.c_str(), command.c_str(),
                 text.c_str(), static_cast<char*>(nullptr), env.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    ::close(out[0]);
    Invocation run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    return run;
}

class Invoke : public TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        m_game = m_dir / "My Game";
        using namespace fixture;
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
    ASSERT_EQ(located.lines.size(), 6u);
    for (std::uint64_t i = 0; i < 5; ++i) {
        EXPECT_EQ(located.lines[i],
                  R"({"event":"install-progress","payload":{"slug":"g","platform":"pc","done":)" +
                      std::to_string(i + 1) + R"(,"total":5,"label":"Hashing"}})");
    }
    EXPECT_EQ(located.lines[5], R"({"ok":{"version":"1.2.3","files":5}})");
    EXPECT_TRUE(fs::exists(m_game / ".qmx-game.json"));
    EXPECT_TRUE(fs::exists(m_game / ".qmx-installed.json"));

    Invocation records = invoke(data, "installed_records", json::object());
    ASSERT_EQ(records.status, 0);
    EXPECT_EQ(records.last()["ok"][0]["installPath"], m_game.string());
    EXPECT_EQ(records.last()["ok"][0]["version"], "1.2.3");

    Invocation sound = invoke(data, "verify_game", game);
    EXPECT_EQ(sound.lines.back(), R"({"ok":{"missing":0,"mismatched":0}})");
    write(m_game / "game" / "images" / "bg.png", std::string(5000, 'q'));
    Invocation corrupted = invoke(data, "verify_game", game);
    EXPECT_EQ(corrupted.lines.back(), R"({"ok":{"missing":0,"mismatched":1}})");

    Invocation removed = invoke(data, "uninstall_game", game);
    EXPECT_EQ(removed.status, 0);
    EXPECT_FALSE(fs::exists(m_game));
    EXPECT_EQ(invoke(data, "installed_records", json::object()).lines.back(), R"({"ok":[]})");
    EXPECT_EQ(invoke(data, "verify_game", game).lines.back(), R"({"err":"game is not installed"})");
}

TEST_F(Invoke, ScanGoesOnPastAListingReadThatFails) {
    const fs::path root = m_dir / "games";
    constexpr int per_level = 6;
    for (int i = 0; i < per_level; ++i) {
        for (const fs::path& folder :
             {root / ("top" + std::to_string(i)), root / "shelf" / ("inner" + std::to_string(i))}) {
            write(folder / ".qmx-game.json", R"({"slug":")" + folder.filename().string() +
                                                 R"(","version":"1","platform":"pc","files":[]})");
        }
    }
    std::string asan = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
    // The read fails after three entries, before the last of the folders whatever their order.
    for (const fs::path& failing : {root, root / "shelf"}) {
        const fs::path data = m_dir / ("data-" + failing.filename().string());
        Invocation scanned =
            invoke(data, "scan_installs", {{"root", root.string()}},
                   {"LD_PRELOAD=" QMX_FAILING_READDIR, "QMX_FAIL_READDIR_IN=" + failing.string(),
                    "QMX_FAIL_READDIR_AFTER=3", "ASAN_OPTIONS=" + asan});
        ASSERT_EQ(scanned.status, 0) << failing;
        EXPECT_EQ(scanned.last()["ok"].size(), 2u * per_level) << failing;
    }
}

}  // namespace
