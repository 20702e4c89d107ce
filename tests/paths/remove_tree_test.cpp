/*
 * Checks on real folders in a temporary directory that paths::remove_tree deletes a folder without
 * following links, and that paths::remove_empty_folders clears empty folders and stops at a used
 * one. The link tests share one layout, a game folder with links out to a sibling folder, and read
 * the sibling's files back afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/temp_dir.hpp"
#include "paths/remove_tree.hpp"

namespace fs = std::filesystem;

namespace {

class RemoveTree : public TempDir {
  protected:
    // A game folder whose links lead to a folder and a file of the user's outside it.
    fs::path game_with_links_out() {
        write(m_dir / "outside" / "saves" / "slot1.sav", "mine");
        write(m_dir / "outside" / "notes.txt", "mine too");
        const fs::path game = m_dir / "game";
        write(game / "data" / "a.bin", "a");
        write(game / "deep" / "er" / "b.bin", "b");
        fs::create_directory_symlink(m_dir / "outside" / "saves", game / "saves");
        fs::create_directory_symlink(m_dir / "outside", game / "deep" / "er" / "up");
        fs::create_symlink(m_dir / "outside" / "notes.txt", game / "notes.txt");
        // A check that follows links calls this entry missing, yet it must go or the folder around
        // it cannot be removed.
        fs::create_symlink(m_dir / "nowhere", game / "dangling");
        return game;
    }

    void expect_outside_untouched() {
        EXPECT_EQ(slurp(m_dir / "outside" / "saves" / "slot1.sav"), "mine");
        EXPECT_EQ(slurp(m_dir / "outside" / "notes.txt"), "mine too");
    }
};

TEST_F(RemoveTree, DeletesTheFolderButNothingItsLinksLeadTo) {
    const fs::path game = game_with_links_out();
    ASSERT_TRUE(paths::remove_tree(game));
    // symlink_status looks at the entry itself, so a link left here would count as existing even
    // with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(game)));
    expect_outside_untouched();

    // Already gone: nothing to do.
    EXPECT_TRUE(paths::remove_tree(game));
}

TEST_F(RemoveTree, AFolderNamedThroughALinkLosesOnlyTheLink) {
    const fs::path game = game_with_links_out();
    fs::create_directory_symlink(game, m_dir / "shortcut");
    // The trailing slash makes the system resolve the link, so this path taken as given would
    // reach the game's own files.
    ASSERT_TRUE(paths::remove_tree(m_dir / "shortcut/"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / "shortcut")));
    EXPECT_TRUE(fs::exists(game / "data" / "a.bin"));
    expect_outside_untouched();
}

TEST_F(RemoveTree, FailsWithTheIoTextAndRefusesPathsThatNameNoFolder) {
    write(m_dir / "plain", "a file");
    // A file in a parent's place is an error, unlike a missing folder, which counts as success.
    EXPECT_EQ(paths::remove_tree(m_dir / "plain" / "child").error().message, "Not a directory");
    EXPECT_TRUE(fs::exists(m_dir / "plain"));

    // These paths are real, so the test relies on each refusal coming before anything is deleted.
    for (const fs::path& path :
         {fs::path("/"), fs::path("."), fs::path(".."), m_dir / "..", m_dir / "plain" / "."})
        EXPECT_FALSE(paths::remove_tree(path)) << path;
    EXPECT_TRUE(fs::exists(m_dir / "plain"));
}

// Made folders go deepest first while empty; one already gone counts as removed, and the first
// that holds something ends the climb, so the folders above it stay.
TEST_F(RemoveTree, EmptyFoldersGoDeepestFirstUntilOneHoldsSomething) {
    const fs::path top = m_dir / "top";
    fs::create_directories(top / "mid" / "low");
    write(top / "kept.txt", "mine");
    paths::remove_empty_folders(
        {top / "mid" / "low" / "gone", top / "mid" / "low", top / "mid", top, m_dir});
    EXPECT_FALSE(fs::exists(top / "mid"));
    EXPECT_EQ(slurp(top / "kept.txt"), "mine");
    EXPECT_TRUE(fs::exists(m_dir));
}

}  // namespace
