// The embedded front end as the launcher carries it: every file of the build output, decodable,
// served under its key, and the script hash that matches the script.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>

#include "lib/context.hpp"
#include "shell/embedded.hpp"

#include "../support/command_output.hpp"
#include "../support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
// Read from the source tree while the tests run, so the folder must still hold the build output
// that the table was made from. If it is missing, the directory iterator in the first test throws.
const fs::path dist = fs::path(QMX_SOURCE_DIR) / "frontend" / "dist";

// Returns the first key, in table order, that the whole pattern matches, or an empty string when
// none does. Callers that go on to use `substr(1)` need a match, since on an empty string it
// throws.
std::string key_matching(const std::regex& pattern) {
    for (const auto& entry : shell::embedded::assets().entries)
        if (std::regex_match(std::string(entry.key), pattern)) return std::string(entry.key);
    return {};
}

// The caller must make sure that four bytes exist from `at` on. The width 388 is stored as 00 00
// 01 84, giving 1 << 8 | 0x84 = 256 + 132.
std::uint32_t big_endian(const std::string& bytes, size_t at) {
    auto b = [&](size_t i) {
        // Where char is signed, 0x84 would widen to 0xffffff84 and spoil the higher bytes, hence
        // the step through unsigned char.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

TEST(EmbeddedAssets, HoldExactlyTheFourFilesOfTheBuildOutputUnderTheirNames) {
    const auto& table = shell::embedded::assets();
    std::set<std::string> keys, files;
    for (const auto& entry : table.entries) keys.insert(std::string(entry.key));
    for (const auto& entry : fs::recursive_directory_iterator(dist))
        if (entry.is_regular_file())
            files.insert("/" + fs::relative(entry.path(), dist).generic_string());
    EXPECT_EQ(keys, files);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_TRUE(keys.contains("/index.html"));
    // This pattern and the two below end in different extensions, so with the start page they
    // account for all four keys, one of each kind.
    EXPECT_FALSE(key_matching(std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)")).empty());
    EXPECT_FALSE(key_matching(std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.css)")).empty());
    EXPECT_FALSE(key_matching(std::regex(R"(/assets/[a-z]+-[A-Za-z0-9_-]{8}\.png)")).empty());
}

TEST(EmbeddedAssets, EveryKeyAnswersTheFileItWasBuiltFromAndIsStoredCompressed) {
    for (const auto& entry : shell::embedded::assets().entries) {
        auto bytes = run::lookup(shell::embedded::assets(), entry.key);
        ASSERT_TRUE(bytes) << entry.key;
        // The leading slash has to go: joining a path with an absolute one discards the left side,
        // so `dist` would be lost.
        std::string file = slurp(dist / std::string(entry.key.substr(1)));
        EXPECT_EQ(*bytes, file) << entry.key;
        // Text compresses; the picture is already compressed and may only grow a little.
        if (!entry.key.ends_with(".png")) {
            EXPECT_LT(entry.stored.size(), file.size()) << entry.key;
        }
    }
}

TEST(EmbeddedAssets, TheStartPageAnswersTheRootAndUnknownPaths) {
    const auto& table = shell::embedded::assets();
    auto start = run::lookup(table, "/index.html");
    ASSERT_TRUE(start);
    // The last two are near misses: a script name with another hash, and the start page without
    // its slash. The type stays text/html even for the .js path.
    for (const char* path : {"/", "", "/no/such/page", "/assets/index-00000000.js", "index.html"}) {
        auto served = run::serve(table, path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->bytes, *start) << path;
        EXPECT_EQ(served->content_type, "text/html") << path;
    }
    // Should no key match, the empty path is answered with the start page, so the type check below
    // fails on text/html.
    std::string css = key_matching(std::regex(R"(/assets/index-.*\.css)"));
    EXPECT_EQ(run::serve(table, css)->content_type, "text/css");
    std::string js = key_matching(std::regex(R"(/assets/index-.*\.js)"));
    EXPECT_EQ(run::serve(table, js)->content_type, "text/javascript");
    std::string png = key_matching(std::regex(R"(/assets/.*\.png)"));
    EXPECT_EQ(run::serve(table, png)->content_type, "image/png");
}

TEST(EmbeddedAssets, TheScriptHashEntryIsTheSha256OfTheScript) {
    const auto& table = shell::embedded::assets();
    std::string js = key_matching(std::regex(R"(/assets/index-.*\.js)"));
    ASSERT_EQ(table.script_hashes.size(), 1u);
    // Computed here by another tool than the one that built the table.
    fs::path script = dist / js.substr(1);
    std::string digest = command_output("openssl dgst -sha256 -binary '" + script.string() +
                                        "' | openssl base64 -A");
    // A SHA-256 digest has 32 bytes, which base64 pads to 11 groups of 4 characters.
    ASSERT_EQ(digest.size(), 44u);
    // The single quotes belong to the entry, as a Content-Security-Policy hash source is written
    // with them.
    EXPECT_EQ(table.script_hashes[0], "'sha256-" + digest + "'");
}

TEST(EmbeddedAssets, ThePagesNameEachOtherByTheirKeys) {
    const auto& table = shell::embedded::assets();
    std::string js = key_matching(std::regex(R"(/assets/index-.*\.js)"));
    std::string css = key_matching(std::regex(R"(/assets/index-.*\.css)"));
    std::string png = key_matching(std::regex(R"(/assets/.*\.png)"));
    std::string page = *run::lookup(table, "/index.html");
    EXPECT_THAT(page, ::testing::HasSubstr("<script type=\"module\" src=\"" + js + "\""));
    EXPECT_THAT(page, ::testing::HasSubstr("href=\"" + css + "\""));
    EXPECT_THAT(*run::lookup(table, js), ::testing::HasSubstr(png));

    // The picture: a PNG of 388 x 250 pixels, 8-bit RGBA.
    std::string picture = *run::lookup(table, png);
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4),
    // so every offset read below is in range.
    ASSERT_GT(picture.size(), 33u);
    EXPECT_EQ(picture.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(picture.substr(12, 4), "IHDR");
    // The chunk's data starts at 8 + 4 + 4 = 16 with the width, followed by the height at 20.
    EXPECT_EQ(big_endian(picture, 16), 388u);
    EXPECT_EQ(big_endian(picture, 20), 250u);
    EXPECT_EQ(picture[24], 8);  // bit depth
    EXPECT_EQ(picture[25], 6);  // colour type: RGBA
}

TEST(EmbeddedAssets, TheContextCarriesTheTableAndTheDecodedWindowIcon) {
    auto context = run::inner();
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_EQ(context->assets.entries.size(), 4u);
    const auto& icon = context->default_window_icon;
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    // Four bytes for each of the 32 x 32 pixels.
    ASSERT_EQ(icon.pixels.size(), 4096u);
    std::string decoded =
        command_output("convert '" QMX_SOURCE_DIR "/config/icons/32x32.png' -depth 8 RGBA:-");
    // Compared byte for byte, so the row order and the R, G, B, A channel order must match too.
    EXPECT_EQ(std::string(icon.pixels.begin(), icon.pixels.end()), decoded);
    EXPECT_EQ(context->global_scripts.size(), 4u);
}

}  // namespace
