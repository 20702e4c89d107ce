/*
 * Checks how the programs a player can start are picked from a list of install-relative paths, by
 * an .exe rule, a macOS bundle rule and a platform string that selects between them. The .exe
 * cases work on path strings alone, while the bundle cases also pass an install folder, because
 * the bundle's plist is read from disk. Target lists are ordered and resolve_launch_exe falls back
 * on the first entry, so the expected order matters as much as the contents.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../support/temp_dir.hpp"
#include "install/launch_targets.hpp"

using install::LaunchTarget;

namespace {

// Bundle expectations use this too: a program inside an .app is listed as x64 without its file
// having to exist.
const LaunchTarget x64(const char* exe) {
    return {exe, "x64", "64-bit"};
}
const LaunchTarget x86(const char* exe) {
    return {exe, "x86", "32-bit"};
}

TEST(LaunchTargets, IsLauncher) {
    struct Case {
        const char* path;
        bool launcher;
    };
    // The extension must be the ending of the path, in any case. A folder named "lib" rules a path
    // out at any depth and in any case, but only as a whole name: "mylib" and "libs" pass.
    const Case cases[] = {
        {"Game.exe", true},
        {"bin/Game.EXE", true},
        {"Game.Exe", true},
        {"renpy/x.exe", true},
        {"Game", false},
        {"Game.exe.txt", false},
        {"lib/Game.exe", false},
        {"game/lib/Game.exe", false},
        {"LIB/Game.exe", false},
        {"python.exe", false},
        {"PyThOn/Game.exe", false},
        {"mylib/Game.exe", true},
        {"pythonw-32.exe", false},
        {"libs/Game.exe", true},
    };
    for (const auto& c : cases) EXPECT_EQ(install::is_launcher(c.path), c.launcher) << c.path;
}

TEST(LaunchTargets, ListsTheVariantsOfThePrimaryLauncher) {
    struct Case {
        std::vector<std::string> paths;
        std::vector<LaunchTarget> targets;
    };
    // The launcher with the fewest folders above it is the primary one, and the earlier path wins
    // a tie: "bin/Game.exe" beats "bin/a/Tool.exe", and "x/A.exe" beats "y/B.exe". Its variants
    // sit in the same folder and share its name apart from case and one "-32", so
    // "bin/GAME-32.exe" joins while "bin/Other.exe" does not. 64-bit targets come first whatever
    // the input order.
    const Case cases[] = {
        {{"Game.exe", "Game-32.exe", "lib/runtime/tool.exe", "renpy/x.exe"},
         {x64("Game.exe"), x86("Game-32.exe")}},
        {{"Game-32.exe", "Game.exe"}, {x64("Game.exe"), x86("Game-32.exe")}},
        {{"bin/a/Tool.exe", "bin/Game.exe", "bin/GAME-32.exe", "bin/game.EXE", "bin/Other.exe"},
         {x64("bin/Game.exe"), x64("bin/game.EXE"), x86("bin/GAME-32.exe")}},
        {{"x/A.exe", "y/B.exe"}, {x64("x/A.exe")}},
        {{"GAME.EXE", "game.exe"}, {x64("GAME.EXE"), x64("game.exe")}},
        {{"Game.Exe", "Game-32.exe"}, {x64("Game.Exe")}},
        {{"deep/er/Game.exe", "Game.exe", "sub/Game.exe"}, {x64("Game.exe")}},
        {{"Game-32.exe", "Game-32-32.exe"}, {x86("Game-32.exe")}},
        {{"lib/Game.exe", "game/lib/Game.exe", "Python/Game.exe"}, {}},
        {{"Game.app/Contents/MacOS/Game", "Game.app/Contents/Info.plist"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(install::list_launch_targets(c.paths), c.targets)
            << ::testing::PrintToString(c.paths);
        // Without a stored choice, the launch takes the first target.
        auto picked = install::resolve_launch_exe(install::list_launch_targets(c.paths), {});
        // front() on an empty vector is undefined, so the empty case has to be split off first.
        if (c.targets.empty()) {
            EXPECT_FALSE(picked);
        } else {
            EXPECT_EQ(picked, c.targets.front().exe);
        }
    }
}

// The stored name is compared exactly, so "game-32.exe" does not match "Game-32.exe" and the first
// target is used. With no targets at all, even a stored name gives nothing.
TEST(LaunchTargets, AStoredChoiceCountsOnlyWhileItIsATarget) {
    const std::vector<LaunchTarget> targets = {x64("Game.exe"), x86("Game-32.exe")};
    EXPECT_EQ(install::resolve_launch_exe(targets, std::string("Game-32.exe")), "Game-32.exe");
    EXPECT_EQ(install::resolve_launch_exe(targets, std::string("Old.exe")), "Game.exe");
    EXPECT_EQ(install::resolve_launch_exe(targets, std::string("game-32.exe")), "Game.exe");
    EXPECT_EQ(install::resolve_launch_exe(targets, std::nullopt), "Game.exe");
    EXPECT_FALSE(install::resolve_launch_exe({}, std::string("Game.exe")));
}

class BundleTargets : public TempDir {};

TEST_F(BundleTargets, PicksTheExecutableOfTheTopBundle) {
    // CFBundleName comes first so that taking just any string would give "G", and the escaped
    // ampersand must be decoded before the name can match "Run & Play".
    const std::string plist_named_run =
        "<?xml version=\"1.0\"?><plist><dict>\n  <key>CFBundleName</key><string>G</string>\n"
        "  <key>CFBundleExecutable</key>\n  <string>Run &amp; Play</string>\n</dict></plist>";
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::string plist;  // written to "Game.app/Contents/Info.plist" when not empty
        std::vector<LaunchTarget> targets;
    };
    // Only files directly in Contents/MacOS are candidates, which is why "lib/python3" does not
    // make the first case ambiguous. When the plist's name is not among several candidates,
    // nothing is guessed and the list is empty.
    const Case cases[] = {
        {"the one file there",
         {"Game.app/Contents/Info.plist", "Game.app/Contents/MacOS/Game",
          "Game.app/Contents/MacOS/lib/python3", "Game.app/Contents/Resources/x.icns"},
         "",
         {x64("Game.app/Contents/MacOS/Game")}},
        {"the plist names it",
         {"Game.app/Contents/MacOS/helper", "Game.app/Contents/MacOS/Run & Play"},
         plist_named_run,
         {x64("Game.app/Contents/MacOS/Run & Play")}},
        {"the plist names a missing file and there are several",
         {"Game.app/Contents/MacOS/a", "Game.app/Contents/MacOS/b"},
         plist_named_run,
         {}},
        {"a bundle below the top one is not chosen",
         {"Game.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper",
          "Game.app/Contents/MacOS/Game"},
         "",
         {x64("Game.app/Contents/MacOS/Game")}},
        {"bundle in a folder",
         {"build/Game.app/Contents/MacOS/Game"},
         "",
         {x64("build/Game.app/Contents/MacOS/Game")}},
        {"not a bundle", {"Game/Contents/MacOS/Game", "Game.exe"}, "", {}},
    };
    for (const auto& c : cases) {
        // A plist left by the case before would name the executable for this one. The programs
        // themselves are never written: they exist only in the path list.
        std::filesystem::remove_all(m_dir / "Game.app");
        if (!c.plist.empty()) write(m_dir / "Game.app" / "Contents" / "Info.plist", c.plist);
        EXPECT_EQ(install::list_bundle_targets(m_dir, c.paths), c.targets) << c.name;
    }
}

// A pipe where the plist goes is not read (opening it would wait for a writer forever); the
// bundle's one executable is still found.
TEST_F(BundleTargets, APipeAsThePlistIsSkipped) {
    // mkfifo creates no parent folders, so they have to be there first.
    std::filesystem::create_directories(m_dir / "Game.app" / "Contents");
    ASSERT_EQ(::mkfifo((m_dir / "Game.app" / "Contents" / "Info.plist").c_str(), 0600), 0);
    EXPECT_EQ(install::list_bundle_targets(m_dir, {"Game.app/Contents/MacOS/Game"}),
              std::vector{x64("Game.app/Contents/MacOS/Game")});
}

TEST_F(BundleTargets, ThePlatformDecidesTheRule) {
    // One list holds a program for each rule, so a result can differ only through the platform
    // string.
    const std::vector<std::string> paths = {"Game.exe", "Game.app/Contents/MacOS/Game"};
    EXPECT_EQ(install::launch_targets_for("mac", m_dir, paths),
              std::vector{x64("Game.app/Contents/MacOS/Game")});
    EXPECT_EQ(install::launch_targets_for("pc", m_dir, paths), std::vector{x64("Game.exe")});
}

}  // namespace
