#pragma once

// Kept apart from the rest of the fake service so that fixture builders without the service (the
// fuzz seeds) can use it too.

#include <zlib.h>

#include <string>
#include <string_view>

namespace fake {

// `data` compressed by zlib (level 6), as Ren'Py stores its scripts and archive indexes.
inline std::string zlib_compress(std::string_view data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
    out.resize(size);
    return out;
}

}  // namespace fake
