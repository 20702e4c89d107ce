/*
 * Builds real zstd patches in memory and checks what applying them to a reference file on disk
 * writes to an output file. Each patch is one frame compressed with the old version as its prefix,
 * so decoding needs the same old bytes again. The fixture supplies a fresh folder and a matching
 * pair of versions; the tests then vary the reference or the patch bytes and compare the output or
 * the error text.
 */
#include "engine/patch.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace {

using namespace test_util;

// The window log of 27 gives a 128 MiB window, so matches can reach back over the whole 3 MiB
// prefix. zstd references the prefix without copying it and uses it for the next frame only, so
// old_data must stay alive until ZSTD_compress2 returns.
std::string make_patch(const std::string& old_data, const std::string& new_data) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, 27);
    ZSTD_CCtx_refPrefix(ctx, old_data.data(), old_data.size());
    std::string out(ZSTD_compressBound(new_data.size()), '\0');
    out.resize(ZSTD_compress2(ctx, out.data(), out.size(), new_data.data(), new_data.size()));
    ZSTD_freeCCtx(ctx);
    return out;
}

// A view, not a copy: the string must outlive the call that receives it.
std::span<const std::byte> as_bytes(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

class PatchTest : public ::testing::Test {
  protected:
    TempFolder dir;
    fs::path reference = dir / "game.bin";
    fs::path output = dir / "game.bin.delta.part";
    // An old and a new version that share most of their content, larger than the 1 MiB output
    // buffer so that output is written in several pieces.
    std::string old_data = bytes(3 << 20, 7);
    // Must stay declared after old_data, which its initialiser copies. Five bytes replace five, so
    // later offsets do not shift, and the size is 3,145,728 + 100,000 = 3,245,728 bytes.
    std::string new_data = [this] {
        std::string s = old_data;
        s.replace(1000, 5, "PATCH");
        s += bytes(100000, 9);
        return s;
    }();
};

TEST_F(PatchTest, RebuildsTheNewVersionFromTheOldOne) {
    write(reference, old_data);
    std::string patch = make_patch(old_data, new_data);
    ASSERT_LT(patch.size(), new_data.size() / 4);  // the prefix is really used
    auto r = engine::patch::apply_zstd_patch(reference, as_bytes(patch), output, new_data.size(),
                                             "game.bin");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(slurp(output), new_data);
    EXPECT_EQ(slurp(reference), old_data);
}

TEST_F(PatchTest, IgnoresBytesAfterTheFirstFrame) {
    write(reference, old_data);
    std::string patch = make_patch(old_data, new_data) + "trailing junk";
    ASSERT_TRUE(engine::patch::apply_zstd_patch(reference, as_bytes(patch), output, new_data.size(),
                                                "game.bin"));
    EXPECT_EQ(slurp(output), new_data);
}

TEST_F(PatchTest, EmptyReferenceServesAsAnEmptyPrefix) {
    write(reference, "");
    std::string patch = make_patch("", "fresh content");
    // The size argument is far above the 13 bytes produced, so it need not equal the output size.
    ASSERT_TRUE(engine::patch::apply_zstd_patch(reference, as_bytes(patch), output, new_data.size(),
                                                "game.bin"));
    EXPECT_EQ(slurp(output), "fresh content");
}

TEST_F(PatchTest, FailuresNameTheirCause) {
    write(reference, old_data);
    std::string patch = make_patch(old_data, new_data);
    struct Case {
        const char* name;
        std::string patch;
        std::string message;
    };
    // The first two run out of input before the frame ends and share a message; the third fails on
    // its opening bytes, with zstd's own error text.
    const Case cases[] = {
        {"empty", "", "zstd: patch ended mid-frame (truncated)"},
        {"cut in the middle", patch.substr(0, patch.size() / 2),
         "zstd: patch ended mid-frame (truncated)"},
        {"not zstd", "this is not a zstd frame at all", "zstd: Unknown frame descriptor"},
    };
    for (const auto& c : cases) {
        auto r = engine::patch::apply_zstd_patch(reference, as_bytes(c.patch), output,
                                                 new_data.size(), "game.bin");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
}

TEST_F(PatchTest, PatchAgainstAnotherVersionDoesNotReproduceTheFile) {
    write(reference, bytes(3 << 20, 8));  // not the version the patch was made against
    std::string patch = make_patch(old_data, new_data);
    auto r = engine::patch::apply_zstd_patch(reference, as_bytes(patch), output, new_data.size(),
                                             "game.bin");
    // zstd carries a content checksum only when asked, so a wrong prefix may decode to garbage;
    // the caller's digest check catches that case.
    if (r) {
        EXPECT_NE(slurp(output), new_data);
    }
}

TEST_F(PatchTest, MissingReferenceIsAnError) {
    // The patch is invalid too, so the expected message shows that the missing reference is what
    // gets reported.
    auto r = engine::patch::apply_zstd_patch(dir / "nothing", as_bytes(std::string("x")), output,
                                             new_data.size(), "game.bin");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("No such file"), std::string::npos);
    EXPECT_FALSE(fs::exists(output));
}

// zstd returns errors as negated codes in a size_t, which the cast reproduces.
TEST(PatchErrors, ZerrNamesTheZstdError) {
    EXPECT_EQ(
        engine::patch::zerr(static_cast<std::size_t>(-ZSTD_error_corruption_detected)).message,
        "zstd: Data corruption detected");
}

}  // namespace
