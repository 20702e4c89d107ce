#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <thread>

#include "../support/temp_dir.hpp"
#include "engine/download/sha256.hpp"
#include "engine/download/sha256_stream.hpp"
#include "paths/file_io.hpp"

namespace {

class Sha256 : public TempDir {};

TEST_F(Sha256, DigestsOfKnownContents) {
    struct Case {
        std::string content;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Longer than one read buffer, so the digest spans several reads.
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        write(m_dir / "f", c.content);
        auto digest = engine::download::sha256_file(m_dir / "f");
        ASSERT_TRUE(digest) << digest.error().message;
        EXPECT_EQ(*digest, c.digest);
    }
}

// A stream used again starts from nothing: after a finish, and after a restart that drops what
// was fed (an answer that replaces the one whose bytes were hashed).
TEST(Sha256Stream, StartsOverAfterAFinishOrARestart) {
    const char* abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    engine::download::Sha256Stream stream;
    stream.update("abc");
    EXPECT_EQ(stream.finish(), abc);
    stream.update("ab");
    EXPECT_EQ(stream.finish(), "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
    stream.update("stale bytes");
    stream.restart();
    stream.update("abc");
    EXPECT_EQ(stream.finish(), abc);
}

TEST_F(Sha256, UnopenableOrUnreadableFilesAreErrors) {
    auto missing = engine::download::sha256_file(m_dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
    auto folder = engine::download::sha256_file(m_dir);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "Is a directory");
}

// A game's largest file takes seconds to hash: a stop raised while one is being read ends the hash
// within a block, not at the file's end. The "file" is a pipe, so that the test knows the hash is
// under way (the pipe took a mebibyte) and a hash that would not stop still ends (at 64 MiB).
TEST(Sha256Stop, AStopRaisedWhileAFileIsReadEndsItsHashThere) {
    std::signal(SIGPIPE, SIG_IGN);  // the writer learns of the reader's end by EPIPE
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    paths::Fd reading(ends[0]);
    const auto stop = StopFlag::create();
    std::thread writer([&stop, fd = ends[1]] {
        const std::string block(64 * 1024, 'x');
        for (std::uint64_t sent = 0; sent < (64ull << 20); sent += block.size()) {
            if (sent >= (1ull << 20)) stop.raise();
            if (!paths::write_all(fd, block, "pipe")) break;
        }
        ::close(fd);
    });
    engine::download::Sha256Stream hash;
    auto hashed = hash.update_from(reading.get(), std::nullopt, "pipe", stop);
    reading.reset();
    writer.join();
    ASSERT_FALSE(hashed);
    EXPECT_EQ(hashed.error().message, "cancelled");
}

}  // namespace
