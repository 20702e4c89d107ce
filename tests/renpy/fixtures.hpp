/*
 * Builds archives in memory from the inside out: the pk helpers return pickle fragments that nest
 * by concatenation, compiled_script wraps a script in a slot table, and archive joins header,
 * member data and index. Callers can replace the header or an entry's index value to produce a
 * broken archive while the rest stays well formed.
 */
#pragma once

// Builders for small Ren'Py archives: pickles written opcode by opcode, zlib through the library,
// and the archive layout around them.

#include <fmt/format.h>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zlib_compress.hpp"

namespace fixture {

inline std::string zlib(std::string_view data) {
    return fake::zlib_compress(data);
}

// Least significant byte first: 0x01020304 becomes 04 03 02 01.
inline std::string le32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

inline std::string le64(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// Pickle opcodes (protocol 2 and later unless noted).
namespace pk {
inline std::string text(std::string_view s) {
    return "X" + le32(s.size()) + std::string(s);
}
// Python has this opcode from protocol 3 on, while document() declares 2, so the fixtures need a
// reader that does not tie opcodes to the declared protocol.
inline std::string bytes(std::string_view s) {
    return "B" + le32(s.size()) + std::string(s);
}
// "J" carries a signed 32-bit number. Anything wider becomes a long of eight two's complement
// bytes: 0xDEADBEEF exceeds INT32_MAX and takes that form.
inline std::string integer(std::int64_t v) {
    if (v >= INT32_MIN && v <= INT32_MAX) return "J" + le32(static_cast<std::uint32_t>(v));
    return std::string("\x8a\x08", 2) + le64(static_cast<std::uint64_t>(v));
}
inline std::string tuple(const std::vector<std::string>& items) {
    std::string out = "(";
    for (const auto& i : items) out += i;
    return out + "t";
}
// The empty list goes below the mark, and "e" appends what was pushed above it, so the items must
// already be pickled.
inline std::string list(const std::vector<std::string>& items) {
    std::string out = "](";
    for (const auto& i : items) out += i;
    return out + "e";
}
// Entries keep the order given, which lets a test put keys in the pickle unsorted.
inline std::string dict(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = "}(";
    for (const auto& [k, v] : entries) out += k + v;
    return out + "u";
}
inline std::string document(std::string_view body) {
    return std::string("\x80\x02", 2) + std::string(body) + ".";
}
}  // namespace pk

struct Slot {
    std::uint32_t number, start, length;
};

// A compiled script whose slot 1 holds `script` compressed.
inline std::string compiled_script(std::string_view script) {
    std::string data = zlib(script);
    // The data follows the 10-byte header and two 12-byte rows, at 34; starts count from the
    // beginning of the script file.
    const std::uint32_t start = 10 + 2 * 12;
    std::string out = "RENPY RPC2";
    out += le32(1) + le32(start) + le32(static_cast<std::uint32_t>(data.size()));
    out += le32(0) + le32(0) + le32(0);
    return out + data;
}

// Writes the rows as given and adds no closing row for slot 0, so a test can leave it out.
inline std::string compiled_script(const std::vector<Slot>& slots, std::string_view tail) {
    std::string out = "RENPY RPC2";
    for (const auto& s : slots) out += le32(s.number) + le32(s.start) + le32(s.length);
    return out + std::string(tail);
}

using ValueFn = std::function<std::string(std::uint64_t stored_offset, std::uint64_t stored_length,
                                          const std::string& prefix)>;

// The usual index value: [(offset ^ key, length ^ key, prefix)].
inline std::string standard_value(std::uint64_t offset, std::uint64_t length,
                                  const std::string& prefix) {
    return pk::list(
        {pk::tuple({pk::integer(static_cast<std::int64_t>(offset)),
                    pk::integer(static_cast<std::int64_t>(length)), pk::bytes(prefix)})});
}

struct Entry {
    std::string key;  // a pickled key: pk::text(...) or pk::bytes(...)
    std::string content;
    std::size_t prefix = 0;  // leading bytes of the content carried in the index instead
    ValueFn value = standard_value;
};

using HeaderFn = std::function<std::string(std::uint64_t index_offset, std::uint64_t key)>;

// The padding keeps the header at 34 bytes for keys of up to 32 bits, whatever the offset.
inline std::string rpa3_header(std::uint64_t offset, std::uint64_t key) {
    return fmt::format("RPA-3.0 {:016x} {:08x}\n", offset, key);
}

// header, member data, then the zlib-compressed pickled index, as Ren'Py lays archives out.
inline std::string archive(const std::vector<Entry>& entries, std::uint64_t key,
                           const HeaderFn& header = rpa3_header) {
    std::size_t header_size = header(0, key).size();
    // The header's length can depend on the digits of the index offset, which itself depends on
    // that length, so the layout repeats until both agree. With "RPA-2.0 {:x}\n" the first guess
    // is 10 bytes; 200 bytes of data put the index at 210, or d2, the header grows to 11, and the
    // next round settles.
    for (;;) {
        std::string data;
        std::vector<std::pair<std::string, std::string>> index;
        for (const auto& e : entries) {
            const std::uint64_t offset = header_size + data.size();
            const std::string prefix = e.content.substr(0, e.prefix);
            data += e.content.substr(e.prefix);
            // The stored length covers the whole content, prefix included, though the archive
            // holds only the part after the prefix.
            index.emplace_back(e.key, e.value(offset ^ key, e.content.size() ^ key, prefix));
        }
        const std::uint64_t index_offset = header_size + data.size();
        std::string head = header(index_offset, key);
        if (head.size() != header_size) {
            header_size = head.size();
            continue;
        }
        return head + data + zlib(pk::document(pk::dict(index)));
    }
}

}  // namespace fixture
