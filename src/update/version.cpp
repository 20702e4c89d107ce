/*
 * Decides whether one version text is newer than another. Each text is trimmed of white space at
 * both ends, cut at its first "-" or "+", and split at the dots into numbers that are compared
 * from left to right. Parsing never fails: a piece that is not a plain number counts as 0.
 */
#include "update/version.hpp"

#include <algorithm>
#include <charconv>

namespace update {
namespace {

// Unicode White_Space code points: service texts may carry a no-break or ideographic space.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes the UTF-8 sequence of `length` bytes at `at`; bytes that are not UTF-8 never decode to
// white space, so they are left where they are.
char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // A lone byte outside ASCII becomes U+FFFD, which is not white space, so trimming stops at it.
    if (length == 1) return lead < 0x80 ? lead : 0xFFFD;
    char32_t c = lead & (0x7F >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if (!is_continuation(byte)) return 0xFFFD;
        c = (c << 6) | (byte & 0x3F);
    }
    return c;
}

// Judges by the lead byte alone. Stray continuation bytes and values from 0xF8 up count as one
// byte long.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(text.front()));
        // The length test must come first, since decode reads `length` bytes without checking the
        // end of the text.
        if (length > text.size() || !is_unicode_space(decode(text, 0, length))) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = text.size() - 1;
        // At most three steps back, as the longest sequence has four bytes. For a text ending in
        // E3 80 80, `start` moves from the last 80 to E3 and the length is 3.
        while (start > 0 && text.size() - start < 4 &&
               is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        const std::size_t length = text.size() - start;
        // The lead byte must announce exactly the bytes found. An "A" followed by a stray 0x80
        // gives a length of 2 where 1 is expected, and trimming ends.
        if (sequence_length(static_cast<unsigned char>(text[start])) != length ||
            !is_unicode_space(decode(text, start, length)))
            break;
        text.remove_suffix(length);
    }
    return text;
}

std::uint64_t piece_value(std::string_view piece) {
    // Signs, letters and inner spaces all make the piece 0, so "1.x.3" reads as 1, 0, 3.
    if (piece.empty() || !std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size()) return 0;  // does not fit
    return value;
}

}  // namespace

std::vector<std::uint64_t> parse_version(std::string_view text) {
    // Trimming comes before splitting, or the last piece of "1.2 " would be "2 " and count as 0.
    text = trim_unicode_space(text);
    // "1.4.0-beta+7" becomes "1.4.0"; without either sign the whole text stays.
    text = text.substr(0, text.find_first_of("-+"));
    std::vector<std::uint64_t> numbers;
    for (;;) {
        const std::size_t dot = text.find('.');
        // Runs at least once, so an empty text gives a single 0 and the result is never empty.
        numbers.push_back(piece_value(text.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return numbers;
}

bool version_is_newer(std::string_view current, std::string_view latest) {
    const auto have = parse_version(current);
    const auto offered = parse_version(latest);
    for (std::size_t i = 0; i < std::max(have.size(), offered.size()); ++i) {
        // The shorter list is padded with zeros, so 1.2 equals 1.2.0. Numbers are compared, not
        // text: 1.10 is newer than 1.9.
        const std::uint64_t a = i < have.size() ? have[i] : 0;
        const std::uint64_t b = i < offered.size() ? offered[i] : 0;
        if (a != b) return b > a;
    }
    return false;
}

}  // namespace update
