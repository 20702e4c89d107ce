/*
 * Packs a list of entries into one complete zip archive held in memory. build walks the entries
 * once: it runs each one's data through compress, appends a local header, name and packed bytes to
 * the output, and collects a matching directory record in a second string. That directory can
 * follow only after the last entry, since its records point back to where each local header began.
 * Names and modes go in exactly as given, with no check or cleaning, which lets a test describe an
 * entry as odd as it needs.
 */
#pragma once

// Builds zip archives byte by byte, so that tests can hold entries of every method (and hostile
// names and links) that an ordinary writer would not produce.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_zip {

// The values are the zip format's own method numbers, so build writes them into both headers
// without a table.
enum Method : std::uint16_t { stored = 0, deflate = 8, bzip2 = 12, zstd = 93, xz = 95 };

struct Entry {
    std::string name;
    std::string data;  // a link's target for a link
    Method method = stored;
    std::uint32_t mode = 0100644;  // 0120777 makes a symbolic link, 040755 a folder
};

inline std::string compress(const std::string& data, Method method) {
    switch (method) {
        case stored:
            return data;
        case deflate: {
            z_stream zs{};
            // Negative window bits ask zlib for a raw deflate stream, the form zip holds. With 15
            // there would be a zlib header and trailer around it, and zip readers would reject the
            // data.
            deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
            std::string out(deflateBound(&zs, data.size()) + 16, '\0');
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            zs.avail_in = static_cast<uInt>(data.size());
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            ::deflate(&zs, Z_FINISH);
            out.resize(zs.total_out);
            deflateEnd(&zs);
            return out;
        }
        case bzip2: {
            // bzip2 may make small or random input longer, so the buffer allows for growth: 1000
            // bytes of data get 1000 + 10 + 700 = 1710. On return len holds the bytes really used.
            std::string out(data.size() + data.size() / 100 + 700, '\0');
            auto len = static_cast<unsigned>(out.size());
            if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                         static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
                throw std::runtime_error("bzip2");
            out.resize(len);
            return out;
        }
        case zstd: {
            std::string out(ZSTD_compressBound(data.size()), '\0');
            out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
            return out;
        }
        case xz: {
            std::string out(lzma_stream_buffer_bound(data.size()), '\0');
            // The encoder writes from pos onward and moves it forward, so it must start at 0 and
            // ends as the packed length.
            std::size_t pos = 0;
            if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                        reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                        reinterpret_cast<uint8_t*>(out.data()), &pos,
                                        out.size()) != LZMA_OK)
                throw std::runtime_error("xz");
            out.resize(pos);
            return out;
        }
    }
    // Reached only by a value cast to Method that is none of the above. The bytes stay unpacked
    // while build still records that number.
    return data;
}

inline void put16(std::string& s, std::uint16_t v) {
    // Low byte first, as zip requires on any host: 0x0800 becomes 00 08.
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xffff));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

inline std::string build(const std::vector<Entry>& entries) {
    std::string out, central;
    for (const auto& e : entries) {
        std::string packed = compress(e.data, e.method);
        auto crc = static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        // The lowest format version a reader must support, times ten: 20 for stored and deflate,
        // 46 for bzip2, 63 for zstd and xz.
        std::uint16_t needed = e.method >= 93 ? 63 : (e.method == bzip2 ? 46 : 20);
        // Taken before the local header is appended, because the directory record must point at
        // the header's first byte.
        auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, needed);
        put16(out, 0x0800);  // names are UTF-8
        put16(out, e.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(packed.size()));
        put32(out, static_cast<std::uint32_t>(e.data.size()));
        put16(out, static_cast<std::uint16_t>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += packed;

        put32(central, 0x02014b50);
        put16(central, (3 << 8) | 63);  // made on Unix: the external attributes hold the mode
        put16(central, needed);
        put16(central, 0x0800);
        put16(central, e.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(packed.size()));
        put32(central, static_cast<std::uint32_t>(e.data.size()));
        put16(central, static_cast<std::uint16_t>(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // The Unix mode sits in the upper half of the external attributes: 0120777 is 0xA1FF and
        // is stored as 0xA1FF0000.
        put32(central, e.mode << 16);
        put32(central, offset);
        central += e.name;
    }
    auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

}  // namespace test_zip
