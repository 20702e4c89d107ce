#include "paths/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>

#include "../support/temp_dir.hpp"
#include "engine/download/sha256.hpp"

namespace {

namespace fs = std::filesystem;

using FileIo = TempDir;

TEST_F(FileIo, WrittenBytesReadBackWholeOrFromAnOffset) {
    const fs::path path = m_dir / "f";
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    {
        auto file = paths::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
        ASSERT_TRUE(file) << file.error().message;
        ASSERT_TRUE(paths::write_all(file->get(), content, path));
        ASSERT_TRUE(file->close(path));
    }
    auto file = paths::open_for_reading(path, path);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(paths::file_size(file->get(), path).value(), content.size());
    EXPECT_EQ(paths::read_at(file->get(), 1000, 5000, path).value(), content.substr(1000, 5000));
    // Near the end fewer bytes come back, and none past it.
    EXPECT_EQ(paths::read_at(file->get(), content.size() - 10, 100, path).value(),
              content.substr(content.size() - 10));
    EXPECT_EQ(paths::read_at(file->get(), content.size() + 5, 100, path).value(), "");
}

// A pipe or a folder where a file is expected is refused at once: opening a pipe for reading
// would otherwise wait for a writer that never comes, and the hash of the folder's listing
// means nothing.
TEST_F(FileIo, OnlyARegularFileOpensForReading) {
    ASSERT_EQ(::mkfifo((m_dir / "pipe").c_str(), 0600), 0);
    fs::create_directory(m_dir / "folder");
    struct Case {
        const char* name;
        std::string message;
    };
    const Case cases[] = {
        {"pipe", (m_dir / "pipe").string() + ": Invalid argument"},
        {"folder", (m_dir / "folder").string() + ": Is a directory"},
        {"missing", (m_dir / "missing").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        auto opened = paths::open_for_reading(m_dir / c.name, m_dir / c.name);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().message, c.message);
        // The digest of such a path fails with the bare text, and does not hang either.
        auto digest = engine::download::sha256_file(m_dir / c.name);
        ASSERT_FALSE(digest) << c.name;
        EXPECT_EQ(digest.error().message, c.message.substr(c.message.rfind(": ") + 2));
    }
}

TEST_F(FileIo, CreatingOverALinkFailsAndLeavesItsTargetAlone) {
    write(m_dir / "outside", "keep");
    fs::create_symlink(m_dir / "outside", m_dir / "link");
    auto file = paths::open_file(m_dir / "link", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message,
              (m_dir / "link").string() + ": Too many levels of symbolic links");
    EXPECT_EQ(slurp(m_dir / "outside"), "keep");
}

// Writing never reaches a file that another name also reaches: such a name is replaced by a new
// file, while a file that is this name's alone keeps its bytes for an append (a resumed download).
TEST_F(FileIo, OpeningForWritingNeverWritesIntoAFileReachedByAnotherName) {
    const fs::path outside = m_dir / "outside";
    const fs::path name = m_dir / "x.part";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        paths::WriteMode mode;
        std::string after;  // the file at `name` once "new" was written through the descriptor
    };
    const Case cases[] = {
        {"no file yet", [] {}, paths::WriteMode::append, "new"},
        {"a file of its own, appended to", [&] { write(name, "old-"); }, paths::WriteMode::append,
         "old-new"},
        {"a file of its own, emptied", [&] { write(name, "old-"); }, paths::WriteMode::truncate,
         "new"},
        {"a hard link to a file elsewhere, appended to",
         [&] { fs::create_hard_link(outside, name); }, paths::WriteMode::append, "new"},
        {"a hard link to a file elsewhere, emptied", [&] { fs::create_hard_link(outside, name); },
         paths::WriteMode::truncate, "new"},
        {"a symbolic link to a file elsewhere", [&] { fs::create_symlink(outside, name); },
         paths::WriteMode::append, "new"},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }, paths::WriteMode::truncate,
         "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(name);
        write(outside, "the member's own file");
        c.prepare();
        {
            auto file = paths::open_for_writing(AT_FDCWD, name, c.mode);
            ASSERT_TRUE(file) << file.error().message;
            ASSERT_TRUE(paths::write_all(file->get(), "new", name));
            ASSERT_TRUE(file->close(name));
        }
        EXPECT_EQ(slurp(name), c.after);
        EXPECT_EQ(fs::hard_link_count(name), 1u);
        EXPECT_EQ(slurp(outside), "the member's own file");
    }
}

TEST_F(FileIo, OpeningAFolderForWritingFailsAndLeavesItAlone) {
    fs::create_directories(m_dir / "folder/inner");
    auto file = paths::open_for_writing(AT_FDCWD, m_dir / "folder", paths::WriteMode::truncate);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, (m_dir / "folder").string() + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(m_dir / "folder/inner"));
}

// Every level below the open folder is reached without following a link: a link or a file on the
// way, or a missing level, leaves the answer invalid with errno telling which.
TEST_F(FileIo, OpenBelowFollowsNoLinkOnTheWay) {
    fs::create_directories(m_dir / "a" / "b" / "c");
    write(m_dir / "a" / "file", "x");
    fs::create_directory_symlink(m_dir / "a" / "b", m_dir / "a" / "link");
    paths::Fd root(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    // Linux answers ENOTDIR for a link opened as a folder without following it.
    struct Case {
        const char* relative;
        int error;  // 0: opens
    };
    for (const auto& c :
         {Case{"", 0}, Case{"a/b/c", 0}, Case{"a/link", ENOTDIR}, Case{"a/link/c", ENOTDIR},
          Case{"a/file/c", ENOTDIR}, Case{"a/missing/c", ENOENT}}) {
        errno = 0;
        paths::Fd opened = paths::open_below(root.get(), c.relative);
        EXPECT_EQ(opened.valid(), c.error == 0) << c.relative;
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error) << c.relative;
        }
    }
    struct stat top{};
    struct stat self{};
    ASSERT_EQ(::fstat(paths::open_below(root.get(), "").get(), &self), 0);
    ASSERT_EQ(::stat(m_dir.c_str(), &top), 0);
    EXPECT_EQ(self.st_ino, top.st_ino);
}

// A listing of an open folder starts at its first name even when an earlier listing of the same
// folder left the shared reading position at its end.
TEST_F(FileIo, FolderReaderListsEachNameOnceEveryTime) {
    for (const char* name : {"x", "y", "z"}) write(m_dir / name, name);
    fs::create_directory(m_dir / "sub");
    paths::Fd root(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    for (int round = 0; round < 2; ++round) {
        auto reader = paths::FolderReader::of(root.get());
        ASSERT_TRUE(reader) << reader.error().message;
        std::multiset<std::string> names;
        for (;;) {
            auto name = reader->next();
            ASSERT_TRUE(name) << name.error().message;
            if (!*name) break;
            names.emplace(**name);
        }
        EXPECT_EQ(names, (std::multiset<std::string>{"sub", "x", "y", "z"})) << round;
    }
    auto missing = paths::FolderReader::open(m_dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, paths::io_error_text(ENOENT));
}

}  // namespace
