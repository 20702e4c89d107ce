#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "engine/download/sha256.hpp"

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

TEST_F(Sha256, UnopenableOrUnreadableFilesAreErrors) {
    auto missing = engine::download::sha256_file(m_dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
    auto folder = engine::download::sha256_file(m_dir);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "Is a directory");
}

}  // namespace
