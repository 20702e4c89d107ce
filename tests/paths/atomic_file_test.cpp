/*
 * Checks that an atomic write either replaces the target whole or fails with an error and leaves
 * existing files untouched. Tests work in a temporary folder and count its entries where a
 * leftover temporary file would show up as an extra one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

#include "../support/temp_dir.hpp"
#include "paths/atomic_file.hpp"

namespace fs = std::filesystem;

namespace {

using AtomicFile = TempDir;

TEST_F(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
    auto target = m_dir / "installed.json";
    ASSERT_TRUE(paths::write_file_atomic(target, "a much longer first content"));
    // Shorter than the first content, so overwriting in place without truncating would leave its
    // tail behind.
    ASSERT_TRUE(paths::write_file_atomic(target, "short"));
    EXPECT_EQ(slurp(target), "short");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_dir)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(AtomicFile, AFailedWriteKeepsTheOldFile) {
    auto target = m_dir / "installed.json";
    ASSERT_TRUE(paths::write_file_atomic(target, "old"));
    // A folder standing at the target makes the final rename fail after the data was written.
    auto blocked = m_dir / "blocked";
    fs::create_directories(blocked / "inside");
    auto result = paths::write_file_atomic(blocked, "new");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_EQ(slurp(target), "old");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_dir)) ++entries;
    // The two are installed.json and blocked; the iterator does not descend, so "inside" is not
    // counted.
    EXPECT_EQ(entries, 2) << "the temporary file must be removed";
}

TEST_F(AtomicFile, WritingIntoAMissingFolderFailsWithTheSystemText) {
    auto result = paths::write_file_atomic(m_dir / "missing" / "f.json", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "No such file or directory");
}

TEST_F(AtomicFile, NewFilesGetTheUsualPermissions) {
    // With this mask a file created as 0666 ends up as 0644. A temporary made by mkstemp starts as
    // 0600 and a rename keeps its mode, which the check below would catch.
    auto old_mask = ::umask(022);
    auto target = m_dir / "f.json";
    ASSERT_TRUE(paths::write_file_atomic(target, "x"));
    ::umask(old_mask);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
}

}  // namespace
