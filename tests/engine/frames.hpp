#pragma once

// Builds bundle stream bodies: records of a 4-byte big-endian path length, the path, an 8-byte
// big-endian data length and the data, closed by a path length of zero.

#include <cstdint>
#include <string>

namespace test_frames {

inline std::string be(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

inline std::string frame(const std::string& path, const std::string& data) {
    return be(path.size(), 4) + path + be(data.size(), 8) + data;
}

inline const std::string end_frame = be(0, 4);

}  // namespace test_frames
