// The asset table's lookup and serving rules on a small table of our own.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/assets.hpp"

namespace {

// The size variable goes in as the capacity of the buffer and comes back as the number of bytes
// written. Without the final resize the unused tail would remain after the stream, and trailing
// bytes make an asset undecodable in these tests.
std::vector<std::uint8_t> brotli(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

// Builds a table with two good streams and two damaged ones. The buffers are damaged before the
// entries are made, and the entries are filled before the table is, so each step works on finished
// data. The buffers and entries are members, so they last as long as the table does.
class AssetTableTest : public ::testing::Test {
  protected:
    AssetTableTest()
        : page(brotli("<!doctype html><p>start</p>")),
          script(brotli("console.log('hello')")),
          truncated(brotli(std::string(5000, 'x') + "end")),
          trailing(brotli("picture")) {
        // Two kinds of damage: this stream loses its last two bytes and so ends too early, while
        // the next one is complete but has an extra byte after its end.
        truncated.resize(truncated.size() - 2);
        trailing.push_back(0);
        // The start page must stay first, because WithoutAStartPageAnUnknownPathIsNotFound removes
        // it with erase(begin()).
        entries = {{"/index.html", page},
                   {"/assets/index-AAAAAAAA.js", script},
                   {"/assets/broken.css", truncated},
                   {"/assets/trailing.png", trailing}};
        table = run::AssetTable{entries, {}};
    }
    std::vector<std::uint8_t> page, script, truncated, trailing;
    std::vector<run::AssetEntry> entries;
    run::AssetTable table;
};

// lookup does no tidying of the key: a missing leading slash or another letter case is a miss. The
// more lenient handling of paths is expected of serve.
TEST_F(AssetTableTest, AKeyAnswersItsDecodedBytesAndOnlyAnExactKeyMatches) {
    EXPECT_EQ(run::lookup(table, "/assets/index-AAAAAAAA.js"), "console.log('hello')");
    EXPECT_EQ(run::lookup(table, "/index.html"), "<!doctype html><p>start</p>");
    EXPECT_FALSE(run::lookup(table, "index.html"));
    EXPECT_FALSE(run::lookup(table, "/INDEX.HTML"));
    EXPECT_FALSE(run::lookup(table, "/missing"));
}

// Both keys are in the table, so an empty answer here means that decoding failed, not that the key
// was unknown. No partly decoded text may come out.
TEST_F(AssetTableTest, AStreamThatDoesNotDecodeWholeAnswersNothing) {
    EXPECT_FALSE(run::lookup(table, "/assets/broken.css"));
    EXPECT_FALSE(run::lookup(table, "/assets/trailing.png"));
}

// Each row gives a requested path, the key that should answer it and the content type. A query is
// ignored and a missing leading slash is added, so assets/index-AAAAAAAA.js still finds its entry.
// An asset that cannot be decoded is treated like an unknown path and gets the start page, with
// that page's type.
TEST_F(AssetTableTest, ServesPathsWithTheStartPageForEverythingUnknown) {
    struct Case {
        const char* path;
        const char* key;
        const char* type;
    };
    const Case cases[] = {
        {"/assets/index-AAAAAAAA.js", "/assets/index-AAAAAAAA.js", "text/javascript"},
        {"assets/index-AAAAAAAA.js", "/assets/index-AAAAAAAA.js", "text/javascript"},
        {"/assets/index-AAAAAAAA.js?v=2", "/assets/index-AAAAAAAA.js", "text/javascript"},
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/library/some-game", "/index.html", "text/html"},
        {"/assets/broken.css", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto served = run::serve(table, c.path);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
        EXPECT_EQ(served->content_type, c.type) << c.path;
        // Comparing with lookup of the expected key ties the body to that key, so a right key with
        // the wrong bytes would be noticed.
        EXPECT_EQ(served->bytes, run::lookup(table, c.key)) << c.path;
    }
}

// Removes the start page and builds the table again from the changed entries. An unknown path then
// has nothing to fall back on, but an existing asset must still be served.
TEST_F(AssetTableTest, WithoutAStartPageAnUnknownPathIsNotFound) {
    entries.erase(entries.begin());
    table = run::AssetTable{entries, {}};
    EXPECT_FALSE(run::serve(table, "/nothing"));
    EXPECT_TRUE(run::serve(table, "/assets/index-AAAAAAAA.js"));
}

// The type comes from the path alone, as no table is passed. A name without an extension gets the
// generic binary type.
TEST(AssetContentTypes, FollowTheExtension) {
    EXPECT_EQ(run::content_type("/assets/index-X.css"), "text/css");
    EXPECT_EQ(run::content_type("/index.html"), "text/html");
    EXPECT_EQ(run::content_type("/assets/index-X.js"), "text/javascript");
    EXPECT_EQ(run::content_type("/assets/quillmoss-X.png"), "image/png");
    EXPECT_EQ(run::content_type("/assets/blob"), "application/octet-stream");
}

TEST(AssetScriptHash, IsTheQuotedBase64OfTheSha256) {
    // SHA-256 of the empty text and of "abc", as published test vectors.
    EXPECT_EQ(run::script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(run::script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // The length is 8 for the opening quote and sha256-, 44 for the Base64 of 32 bytes with
    // padding, and 1 for the closing quote, which makes 53. The single quotes are part of the
    // returned text.
    EXPECT_EQ(run::script_hash("abc").size(), 53u);
}

}  // namespace
