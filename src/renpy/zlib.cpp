/*
 * Inflates zlib data in pieces while holding the output to a bound. ZlibStream keeps the inflate
 * state and the output between calls to feed, and the result is taken once finished() is true.
 * zlib_decompress runs that loop over data already in memory.
 */
#include "renpy/zlib.hpp"

#include <algorithm>

namespace renpy {

ZlibStream::ZlibStream(std::size_t max_output) : m_max_output(max_output) {
    // The zeroed m_stream makes zlib use its default allocators.
    m_ready = inflateInit(&m_stream) == Z_OK;
    m_failed = !m_ready;
}

ZlibStream::~ZlibStream() {
    if (m_ready) inflateEnd(&m_stream);
}

bool ZlibStream::feed(std::string_view input) {
    if (m_failed) return false;
    if (m_finished) return true;
    m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    m_stream.avail_in = static_cast<uInt>(input.size());
    char out[32 * 1024];
    while (!m_finished) {
        m_stream.next_out = reinterpret_cast<Bytef*>(out);
        m_stream.avail_out = sizeof out;
        const int status = inflate(&m_stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof out - m_stream.avail_out;
        // Subtracting avoids overflow, since the output held never exceeds the bound. With a bound
        // of 100 and 90 held, 10 more pass and 11 fail.
        if (produced > m_max_output - m_output.size()) {
            m_failed = true;
            return false;
        }
        m_output.append(out, produced);
        if (status == Z_STREAM_END) {
            m_finished = true;
        } else if (status == Z_BUF_ERROR || (status == Z_OK && produced == 0)) {
            return true;  // needs more input
        } else if (status != Z_OK) {
            m_failed = true;
            return false;
        } else if (m_stream.avail_in == 0 && m_stream.avail_out != 0) {
            // A full output buffer may mean that zlib holds more, so the loop ends here only when
            // room was left.
            return true;
        }
    }
    return true;
}

std::optional<std::string> zlib_decompress(std::string_view data, std::size_t max_output) {
    constexpr std::size_t input_buffer = 32 * 1024;
    ZlibStream stream(max_output);
    while (!stream.finished()) {
        if (data.empty()) return std::nullopt;  // the stream is cut short
        const auto piece = data.substr(0, std::min(input_buffer, data.size()));
        if (!stream.feed(piece)) return std::nullopt;
        data.remove_prefix(piece.size());
    }
    return stream.take();
}

}  // namespace renpy
