// The zlib step of the Ren'Py probe, and the version search over the data it gives. The first
// byte picks the piece size for the streaming inflater; the rest is the compressed data. Inflating
// in pieces must give what inflating at once gives, and neither may pass its output bound.

#include "renpy/probe.hpp"
#include "renpy/zlib.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr std::size_t bound = 1024 * 1024;
    const std::size_t piece = 1 + data[0] % 64;
    const auto input = fuzz::as_text(data + 1, size - 1);

    const auto whole = renpy::zlib_decompress(input, bound);
    if (whole) fuzz::expect(whole->size() <= bound, "inflated past the bound");

    renpy::ZlibStream stream(bound);
    bool ok = true;
    for (std::size_t at = 0; ok && !stream.finished() && at < input.size(); at += piece)
        ok = stream.feed(input.substr(at, piece));
    const bool complete = ok && stream.finished();
    fuzz::expect(complete == whole.has_value(), "streamed and whole inflation disagree");
    if (complete) fuzz::expect(stream.take() == *whole, "streamed and whole inflation differ");

    if (whole) (void)renpy::find_quoted_version(*whole);
    (void)renpy::find_quoted_version(input);
    return 0;
}
