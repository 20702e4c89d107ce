/*
 * Finds the version text in the options script of a game's "scripts.rpa" archive. config_version
 * drives a chain in which each step feeds the next: the header line gives the index offset and a
 * key, the index is inflated and unpickled, one options entry is picked, its bytes are read, and
 * slot 1 of them is inflated and searched. A step that fails ends the chain with nothing. File
 * offers positioned reads, so the steps share no read position. Sizes and offsets taken from the
 * archive are checked before bytes are read or sliced.
 */
#include "renpy/probe.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "common/unicode.hpp"
#include "paths/file_io.hpp"
#include "renpy/zlib.hpp"

namespace renpy {
namespace {

// Bounds for hostile archives. Real indexes and options scripts are far below them.
constexpr std::size_t max_header = 64 * 1024;
constexpr std::size_t max_index = 8 * 1024 * 1024;
// Limits the bytes read from the archive for one member; the prefix held in the index comes on
// top.
constexpr std::size_t max_member = 16 * 1024 * 1024;
constexpr std::size_t max_script = 16 * 1024 * 1024;

constexpr std::string_view script_header = "RENPY RPC2";

// The archive, open for reading, with its size; not open when it is not a regular file.
class File {
  public:
    explicit File(const std::filesystem::path& path) {
        auto fd = paths::open_for_reading(path, path);
        if (!fd) return;
        auto size = paths::file_size(fd->get(), path);
        if (!size) return;
        // The descriptor is kept only once the size is known, so is_open() also vouches for
        // size().
        m_fd = std::move(*fd);
        m_size = *size;
    }

    bool is_open() const { return m_fd.valid(); }
    std::uint64_t size() const { return m_size; }

    // Up to `count` bytes at `offset`; fewer only at the end of the file.
    std::optional<std::string> read_at(std::uint64_t offset, std::size_t count) const {
        auto bytes = paths::read_at(m_fd.get(), offset, count, {});
        if (!bytes) return std::nullopt;
        return std::move(*bytes);
    }

  private:
    paths::Fd m_fd;
    std::uint64_t m_size = 0;
};

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Splits valid UTF-8 text at Unicode white space.
std::vector<std::string_view> tokens(std::string_view text) {
    // The text must be valid UTF-8: the lead byte alone sets how many bytes are read, with no
    // check against the end. read_header validates the line first.
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // The shifted mask keeps the payload bits of the lead byte. For C2 A0 the length is 2, C2
        // & 1F gives 2, and (2 << 6) | 20 gives A0, the no-break space.
        char32_t cp = length == 1 ? b : b & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (is_unicode_space(cp)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += length;
    }
    // A token that runs to the end of the text has no space after it to close it.
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

// Hexadecimal digits of either case with an optional "+"; no "0x"; must fit 64 bits.
std::optional<std::uint64_t> parse_hex(std::string_view token) {
    // from_chars takes no plus sign, so one is removed here. A second one makes the parse fail.
    if (token.starts_with('+')) token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value, 16);
    // The whole token must be used up: "0x1F" stops after the "0" and is refused, as is a value
    // that overflows.
    if (ec != std::errc{} || end != token.data() + token.size()) return std::nullopt;
    return value;
}

// Where the zlib index starts in the archive, and the number XORed with each member's offset and
// length. A key of 0 leaves them unchanged.
struct Header {
    std::uint64_t index_offset;
    std::uint64_t key;
};

// Takes the second token of the first line as the offset and the third as the key. The first token
// is not checked, tokens after the third are ignored, and the newline must lie within the first
// max_header bytes.
std::optional<Header> read_header(const File& archive) {
    auto start = archive.read_at(0, max_header);
    if (!start) return std::nullopt;
    auto line_end = start->find('\n');
    if (line_end == std::string::npos) return std::nullopt;
    std::string_view line = std::string_view(*start).substr(0, line_end);
    if (!unicode::is_valid_utf8(line)) return std::nullopt;
    auto parts = tokens(line);
    if (parts.size() < 2) return std::nullopt;
    auto offset = parse_hex(parts[1]);
    if (!offset) return std::nullopt;
    std::uint64_t key = 0;
    // A missing key counts as 0, but one that is present and does not parse fails the header.
    if (parts.size() >= 3) {
        auto parsed = parse_hex(parts[2]);
        if (!parsed) return std::nullopt;
        key = *parsed;
    }
    return Header{*offset, key};
}

// The zlib stream that begins at the index offset, inflated piece by piece from the file.
std::optional<std::string> read_index(const File& archive, std::uint64_t offset) {
    constexpr std::size_t piece = 32 * 1024;
    ZlibStream stream(max_index);
    for (std::uint64_t at = offset; !stream.finished(); at += piece) {
        // The file ends before the zlib stream does, so the index is cut short.
        if (at >= archive.size()) return std::nullopt;
        auto bytes = archive.read_at(at, piece);
        if (!bytes || bytes->empty() || !stream.feed(*bytes)) return std::nullopt;
    }
    return stream.take();
}

// The entry of the options script: text keys in byte order, translations and screens passed
// over; the first key that qualifies decides, whatever its value turns out to hold.
const pickle::Value* options_entry(const pickle::Value& index) {
    std::map<std::string_view, const pickle::Value*> by_key;  // a repeated key keeps its last value
    for (const auto& [key, value] : index.entries)
        if (key->kind == pickle::Kind::text) by_key.insert_or_assign(key->data, value);
    for (const auto& [key, value] : by_key) {
        // Only the comparison copy is lowered; sorting uses the original bytes.
        // "game/Options.rpyc" passes, while "tl/french/options.rpyc" and "screens_options.rpyc"
        // are skipped.
        const std::string lower = unicode::to_lower(key);
        if (!lower.ends_with("options.rpyc")) continue;
        // Keys may be relative to the game folder, so a translation can start the key.
        if (lower.starts_with("tl/") || lower.find("/tl/") != std::string::npos ||
            lower.find("screens") != std::string::npos)
            continue;
        if (value->kind != pickle::Kind::list || value->items.empty()) continue;
        const pickle::Value* first = value->items.front();
        // read_member uses items 0 to 2 unchecked and relies on this size test. An entry of the
        // wrong shape does not end the search; the next key is tried.
        if (first->kind != pickle::Kind::tuple || first->items.size() < 3) continue;
        // Points into the unpickled document, not the map, so it stays valid for as long as the
        // caller keeps that document.
        return first;
    }
    return nullptr;
}

// The tuple holds offset, length and prefix. The length counts the prefix too: with a length of
// 100 and a 16-byte prefix, 84 bytes come from the archive and are appended to the prefix.
std::optional<std::string> read_member(const File& archive, const pickle::Value& tuple,
                                       std::uint64_t key) {
    const auto* offset_value = tuple.items[0];
    const auto* length_value = tuple.items[1];
    if (offset_value->kind != pickle::Kind::integer || length_value->kind != pickle::Kind::integer)
        return std::nullopt;
    // The cast keeps the bit pattern, so a negative number in the index still decodes under a key
    // that uses the top bit.
    const std::uint64_t offset = static_cast<std::uint64_t>(offset_value->integer) ^ key;
    const std::uint64_t length = static_cast<std::uint64_t>(length_value->integer) ^ key;
    std::string member = as_bytes(*tuple.items[2]);
    const std::uint64_t count = length - member.size();  // wraps when the prefix is too long
    // The first test keeps offset + count from wrapping. A count that wrapped, such as 4 - 16, is
    // huge and fails one of the two tests.
    if (count > UINT64_MAX - offset || offset + count > archive.size()) return std::nullopt;
    if (count > max_member) return std::nullopt;
    auto stored = archive.read_at(offset, static_cast<std::size_t>(count));
    if (!stored || stored->size() != count) return std::nullopt;
    member += *stored;
    return member;
}

// Reads four bytes, least significant first: 01 02 00 00 gives 0x0201, or 513. The caller makes
// sure that at + 4 is within the data.
std::uint32_t u32_at(std::string_view data, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    return v;
}

// The zlib data of slot 1 of a compiled script, inflated.
std::optional<std::string> slot_one(std::string_view member) {
    // 22 bytes are the 10-byte header plus one 12-byte slot record of number, start and length.
    if (member.size() < 22 || !member.starts_with(script_header)) return std::nullopt;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> slot;
    for (std::size_t at = script_header.size(); at + 12 <= member.size(); at += 12) {
        const std::uint32_t number = u32_at(member, at);
        // Number 0 ends the table; without this stop, the data after it would be read as records.
        if (number == 0) break;
        if (number == 1) slot = {{u32_at(member, at + 4), u32_at(member, at + 8)}};
    }
    if (!slot) return std::nullopt;
    // Widened to 64 bits so that the sum of two 32-bit values cannot wrap past the size check. The
    // start counts from the first byte of the member, header included.
    const std::uint64_t start = slot->first;
    const std::uint64_t length = slot->second;
    if (start + length > member.size()) return std::nullopt;
    return zlib_decompress(member.substr(start, length), max_script);
}

}  // namespace

std::string as_bytes(const pickle::Value& value) {
    if (value.kind == pickle::Kind::text || value.kind == pickle::Kind::bytes) return value.data;
    return {};
}

std::optional<std::string> find_quoted_version(std::string_view data) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t quote = data.find('"');
         quote != std::string_view::npos && quote + 1 < data.size();
         quote = data.find('"', quote + 1)) {
        // Takes the longest run of digits and points after the quote. The search resumes at the
        // very next quote, so a closing quote is also tried as an opening one.
        std::size_t end = quote + 1;
        bool has_point = false;
        while (end < data.size() && (is_digit(data[end]) || data[end] == '.')) {
            has_point |= data[end] == '.';
            ++end;
        }
        // Refusing an empty run also keeps front() and back() below valid.
        if (end == quote + 1 || end >= data.size() || data[end] != '"') continue;
        const std::string_view run = data.substr(quote + 1, end - quote - 1);
        // "1.0" passes; "10" has no point, and ".5" and "1." do not have a digit at both ends.
        if (has_point && is_digit(run.front()) && is_digit(run.back())) return std::string(run);
    }
    return std::nullopt;
}

std::optional<std::string> config_version(const std::filesystem::path& game_folder) {
    File archive(game_folder / "game" / "scripts.rpa");
    if (!archive.is_open()) return std::nullopt;
    auto header = read_header(archive);
    if (!header || header->index_offset > archive.size()) return std::nullopt;
    auto index_data = read_index(archive, header->index_offset);
    if (!index_data) return std::nullopt;
    auto index = pickle::read(*index_data);
    if (!index || index->root().kind != pickle::Kind::dict) return std::nullopt;
    // The entry points into the index, which must therefore outlive read_member.
    const pickle::Value* entry = options_entry(index->root());
    if (!entry) return std::nullopt;
    auto member = read_member(archive, *entry, header->key);
    if (!member) return std::nullopt;
    auto script = slot_one(*member);
    if (!script) return std::nullopt;
    return find_quoted_version(*script);
}

}  // namespace renpy
