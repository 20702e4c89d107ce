#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

namespace renpy {

// Hostile archives can hold a few kilobytes that inflate to gigabytes; every decompression stops
// and fails once its output would pass its bound.
inline constexpr std::size_t default_inflate_limit = 16 * 1024 * 1024;

// Inflates one zlib stream fed in pieces. Bytes after the end of the stream are ignored.
class ZlibStream {
  public:
    explicit ZlibStream(std::size_t max_output = default_inflate_limit);
    ~ZlibStream();
    ZlibStream(const ZlibStream&) = delete;
    ZlibStream& operator=(const ZlibStream&) = delete;

    // Feeds more input. False when the data is not a valid zlib stream or inflates beyond the
    // bound; the stream is then unusable.
    bool feed(std::string_view input);
    // The stream has ended (its checksum included).
    bool finished() const { return m_finished; }
    std::string take() { return std::move(m_output); }

  private:
    z_stream m_stream{};
    bool m_ready = false;
    bool m_failed = false;
    bool m_finished = false;
    std::size_t m_max_output;
    std::string m_output;
};

// The data of the zlib stream that begins at the first byte, or nothing when the data is not a
// complete valid stream or inflates beyond `max_output`. Reads its input 32 KiB at a time.
std::optional<std::string> zlib_decompress(std::string_view data,
                                           std::size_t max_output = default_inflate_limit);

}  // namespace renpy
