/*
 * Tests signature checking against real minisign output: each test signs with a key pair made on
 * the spot, then verifies the untouched input or one changed in a single place. The fixture
 * supplies the folder, keys and package, and sign returns the signature as text, so signing the
 * same package again does not disturb one already held. Most tests run in both signature forms,
 * prehashed and legacy. The last test needs no fixture, as it reads the key built into the
 * configuration.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "qmx_config.hpp"
#include "update/minisign.hpp"

namespace {

using namespace update_test;
namespace minisign = update::minisign;

class MinisignTest : public ::testing::Test {
  protected:
    void SetUp() override { write(package, content); }

    // Rewrites the trusted comment line of an encoded signature file.
    static std::string with_trusted_comment(const std::string& encoded,
                                            const std::string& comment) {
        auto file = base64_decode(encoded);
        // The leading newline keeps the search from matching inside "untrusted comment: " on the
        // first line, and the 1 added steps past it. The text must hold such a line: npos plus 1
        // would be 0, and the first line would be replaced instead.
        const auto start = file.find("\ntrusted comment: ") + 1;
        const auto end = file.find('\n', start);
        file.replace(start, end - start, "trusted comment: " + comment);
        return base64(file);
    }

    // Members are initialised in this order: keys and package need dir, and content is ready
    // before SetUp writes it.
    TempFolder dir;
    KeyPair keys{dir.path() / "ours"};
    fs::path package = dir.path() / "package.tar.gz";
    std::string content = std::string(100000, 'x') + "the launcher";
};

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesOfTheKey) {
    const auto key = minisign::read_public_key(keys.public_key());
    ASSERT_TRUE(key) << key.error().message;
    for (bool legacy : {false, true}) {
        const auto signature = keys.sign(package, "timestamp:1 file:package.tar.gz", legacy);
        const auto verified = minisign::verify(content, signature, *key);
        EXPECT_TRUE(verified) << (legacy ? "legacy: " : "prehashed: ") << verified.error().message;
    }
}

TEST_F(MinisignTest, RefusesAlteredPackageOtherKeyAndTamperedComment) {
    const auto key = minisign::read_public_key(keys.public_key());
    ASSERT_TRUE(key);
    KeyPair other(dir.path() / "other");
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const auto signature = keys.sign(package, "release 0.9.0", legacy);

        std::string flipped = content;
        // Flips one bit of byte 50006 of 100012, turning an x into a y, so the length stays the
        // same.
        flipped[flipped.size() / 2] ^= 0x01;
        const auto altered = minisign::verify(flipped, signature, *key);
        ASSERT_FALSE(altered);
        EXPECT_EQ(altered.error().message, "the update package does not match its signature");

        // This signature is right for the content, so only the key differs.
        const auto foreign = minisign::verify(content, other.sign(package, "x", legacy), *key);
        ASSERT_FALSE(foreign);
        EXPECT_TRUE(foreign.error().message.starts_with("the update was signed with another key"))
            << foreign.error().message;

        // Package and package signature still match here; only the comment differs from the signed
        // "release 0.9.0".
        const auto tampered =
            minisign::verify(content, with_trusted_comment(signature, "release 9.9.9"), *key);
        ASSERT_FALSE(tampered);
        EXPECT_EQ(tampered.error().message,
                  "the trusted comment of the update signature does not verify");
    }
}

TEST_F(MinisignTest, VerifiesAPackageFromItsFileAsFromItsBytes) {
    const auto key = minisign::read_public_key(keys.public_key());
    ASSERT_TRUE(key);
    // Larger than one read block, and not a multiple of it.
    const std::string large = std::string(200001, 'y') + "end";
    const fs::path big = dir.path() / "big.tar.gz";
    write(big, large);
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        for (const auto& [file, bytes] : {std::pair{package, content}, std::pair{big, large}}) {
            const auto signature = keys.sign(file, "release 0.9.0", legacy);
            const auto verified = minisign::verify_file(file, signature, *key);
            EXPECT_TRUE(verified) << verified.error().message;

            std::string flipped = bytes;
            // The change sits in the tail, "end" becoming "eod", so a reader that dropped the last
            // partial block would miss it.
            flipped[flipped.size() - 2] ^= 0x01;
            const fs::path altered = dir.path() / "altered.tar.gz";
            write(altered, flipped);
            const auto refused = minisign::verify_file(altered, signature, *key);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message, "the update package does not match its signature");
        }
    }
}

TEST_F(MinisignTest, RefusesMalformedKeysAndSignatures) {
    const auto key = minisign::read_public_key(keys.public_key());
    ASSERT_TRUE(key);
    const auto signature = keys.sign(package);
    const auto file = base64_decode(signature);

    // From the third on, the cases are a lone comment line, a file cut before its trusted comment,
    // and one short of its last bytes. The cut uses rfind because find would stop inside
    // "untrusted comment:". Dropping 8 characters keeps the base64 in whole groups of four, so the
    // text still decodes and the loss must be noticed afterwards.
    for (const std::string& bad :
         {std::string(), std::string("not base64!"), base64("untrusted comment: x\n"),
          base64(file.substr(0, file.rfind("trusted comment:"))),
          signature.substr(0, signature.size() - 8)}) {
        const auto verified = minisign::verify(content, bad, *key);
        ASSERT_FALSE(verified) << bad;
        EXPECT_EQ(verified.error().message,
                  "the update signature is not a valid minisign signature");
    }
    // "RWQ=" decodes to just two bytes, too few for a key. Dropping 4 characters removes the first
    // three bytes, so the file starts with "rusted comment".
    for (const std::string& bad :
         {std::string(), base64("untrusted comment: x\nRWQ=\n"), keys.public_key().substr(4)}) {
        const auto read = minisign::read_public_key(bad);
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error().message,
                  "the update signing key is not a valid minisign public key");
    }
}

TEST(ConfiguredKey, IsAMinisignPublicKeyIn152Characters) {
    // 152 characters are 38 base64 groups, which carry 112 to 114 bytes of key file.
    EXPECT_EQ(config::update_pubkey.size(), 152u);
    const auto key = minisign::read_public_key(config::update_pubkey);
    EXPECT_TRUE(key) << key.error().message;
}

}  // namespace
