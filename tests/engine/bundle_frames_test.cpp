/*
 * Checks that the reader turns a byte stream of path and data records into begin, data and end
 * calls on its sink, wherever the stream is cut, and that it refuses malformed streams with an
 * exact message. Most tests go through one helper that feeds the stream piece by piece, closes the
 * reader and returns either the collected files or the first error. The last test drives the
 * reader directly, because its sink has to refuse a record.
 */
#include "engine/bundle_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames.hpp"

namespace {

using engine::bundle::FrameReader;
using engine::bundle::FrameSink;

using test_frames::be;
using test_frames::end_frame;
using test_frames::frame;

struct Received {
    std::vector<std::pair<std::string, std::string>> files;
    // True between a record's begin and its end, so a true value after a successful read would
    // mean the last record was never ended.
    bool open = false;
};

// Feeds the stream in pieces of `step` bytes and collects what the sink saw.
Result<Received> read_stream(const std::string& stream, std::size_t step) {
    Received got;
    // The callbacks hold `got` by reference, so it is declared first and outlives the reader. Data
    // goes to the last file, which relies on begin having come before it.
    FrameReader reader(FrameSink{
        .begin = [&](const std::string& path, std::uint64_t) -> Result<void> {
            got.files.emplace_back(path, "");
            got.open = true;
            return {};
        },
        .data = [&](std::string_view d) -> Result<void> {
            got.files.back().second.append(d);
            return {};
        },
        .end = [&]() -> Result<void> {
            got.open = false;
            return {};
        },
    });
    // An empty stream makes no feed call at all, so its error can come only from close. The last
    // piece may be shorter than `step`, as substr stops at the end.
    for (std::size_t i = 0; i < stream.size(); i += step)
        if (auto r = reader.feed(std::string_view(stream).substr(i, step)); !r)
            return std::unexpected(r.error());
    // Only close can know that no more bytes follow, so a truncated stream fails here.
    if (auto r = reader.close(); !r) return std::unexpected(r.error());
    return got;
}

TEST(BundleFrames, ReadsRecordsWhateverTheBlockSizes) {
    std::string big(200000, 'x');
    // Read as a record, the trailing text would start with a huge path length and be refused, so
    // success shows that reading stops at the closing frame.
    std::string stream = frame("a.txt", "hello") + frame("dir/empty", "") + frame("big.bin", big) +
                         end_frame + "ignored after the end";
    // One-byte pieces split every length field; 1 << 20 exceeds the stream's size, so everything
    // arrives in one call.
    for (std::size_t step : {1u, 3u, 4096u, 1u << 20}) {
        auto got = read_stream(stream, step);
        ASSERT_TRUE(got) << step << ": " << got.error().message;
        ASSERT_EQ(got->files.size(), 3u);
        EXPECT_EQ(got->files[0], (std::pair<std::string, std::string>{"a.txt", "hello"}));
        EXPECT_EQ(got->files[1], (std::pair<std::string, std::string>{"dir/empty", ""}));
        EXPECT_EQ(got->files[2].second, big);
        EXPECT_FALSE(got->open);
    }
}

TEST(BundleFrames, OnlyTheClosingFrameIsAnEmptyBundle) {
    auto got = read_stream(end_frame, 4);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->files.empty());
}

TEST(BundleFrames, BrokenStreamsFail) {
    std::string one = frame("a.txt", "hello");
    struct Case {
        const char* name;
        std::string stream;
        std::string message;
    };
    // The cut points show a record's layout: a 4-byte path length, the path, an 8-byte data
    // length, the data. A cut inside the data has its own message.
    const Case cases[] = {
        {"empty body", "", "unexpected end of file in the bundle stream"},
        {"inside a path length", be(5, 4).substr(0, 2),
         "unexpected end of file in the bundle stream"},
        {"inside a path", be(5, 4) + "a.t", "unexpected end of file in the bundle stream"},
        {"inside a data length", be(5, 4) + "a.txt" + be(5, 8).substr(0, 3),
         "unexpected end of file in the bundle stream"},
        {"inside the data", one.substr(0, one.size() - 2), "unexpected end of stream"},
        {"no closing frame", one, "unexpected end of file in the bundle stream"},
        {"path not UTF-8", frame("bad\xff.txt", "x") + end_frame, "bad path in stream"},
        {"overlong UTF-8", frame("\xc0\xaf", "x") + end_frame, "bad path in stream"},
        // A hostile length is refused at once, before anything of its size is allocated.
        {"4 GiB path length", be(0xffffffffu, 4), "bad path in stream"},
        {"path just above the bound", be(64 * 1024 + 1, 4), "bad path in stream"},
    };
    for (const auto& c : cases) {
        // With 7-byte pieces, the 12-byte "inside a data length" stream arrives as 7 and 5 bytes,
        // split within the path.
        auto got = read_stream(c.stream, 7);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message, c.message) << c.name;
    }
}

TEST(BundleFrames, PathAtTheBoundIsAccepted) {
    // 65536 bytes is the longest path accepted; the broken streams above include a length of
    // 65537, which is refused.
    std::string path(64 * 1024, 'p');
    auto got = read_stream(frame(path, "x") + end_frame, 1000);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->files.at(0).first, path);
}

TEST(BundleFrames, SinkFailureStopsTheReader) {
    int begun = 0;
    FrameReader reader(FrameSink{
        .begin = [&](const std::string&, std::uint64_t) -> Result<void> {
            ++begun;
            return fail("unsafe path ../x");
        },
        .data = [](std::string_view) -> Result<void> { return {}; },
        .end = []() -> Result<void> { return {}; },
    });
    // Both records arrive in one call, so a single begin shows that the reader stops within the
    // piece and never reaches "b".
    auto r = reader.feed(frame("../x", "data") + frame("b", "c") + end_frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unsafe path ../x");
    EXPECT_EQ(begun, 1);
}

}  // namespace
