/*
 * Checks, repairs and lower-cases UTF-8 through one strict decoder. Each of the three text
 * functions calls `decode` on what is left of its input and cuts off either the decoded sequence
 * or the ill-formed prefix. That prefix is at least one byte long, so the loops always end. They
 * differ in what they do with ill-formed bytes: refuse the text, put a replacement character, or
 * copy them through.
 */
#include "common/unicode.hpp"

#include <locale.h>
#include <cwctype>
#include <optional>

namespace unicode {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// One well-formed UTF-8 sequence at the start of `s`, or nothing (with the length of the maximal
// ill-formed prefix in `bad`, at least 1).
std::optional<Decoded> decode(std::string_view s, std::size_t& bad) {
    // `s` must not be empty; the callers' loops see to that.
    const auto b0 = static_cast<unsigned char>(s[0]);
    bad = 1;
    if (b0 < 0x80) return Decoded{b0, 1};
    std::size_t length;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        // A second byte below A0 would spell a code point under U+0800, which has a shorter form.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        // Anything above F4 8F would pass U+10FFFF, the last code point.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= s.size()) return std::nullopt;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < lo || b > hi) return std::nullopt;
        // The narrowed range holds for the second byte only.
        lo = 0x80;
        hi = 0xBF;
        // E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        // Counts the bytes accepted so far: E2 82 41 fails at 41 with `bad` 2, so 41 is decoded
        // afresh as "A".
        bad = i + 1;
    }
    return Decoded{cp, length};
}

}  // namespace

void append_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+00E9 gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// glibc's C.UTF-8 locale carries the Unicode case tables whatever the process's own locale is.
locale_t utf8_locale() {
    // Made once and kept for the life of the process; null when the system lacks the locale, and
    // then `to_lower` leaves letters beyond ASCII as they are.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t bad;
    while (!bytes.empty()) {
        auto d = decode(bytes, bad);
        if (!d) return false;
        bytes.remove_prefix(d->length);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad;
    while (!bytes.empty()) {
        if (auto d = decode(bytes, bad)) {
            out.append(bytes.substr(0, d->length));
            bytes.remove_prefix(d->length);
        } else {
            // One mark stands for the whole prefix, so a single bad byte grows to three and `out`
            // may outgrow its reservation.
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(bad);
        }
    }
    return out;
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t locale = utf8_locale();
    std::size_t bad;
    while (!text.empty()) {
        auto d = decode(text, bad);
        if (!d) {
            out.append(text.substr(0, bad));
            text.remove_prefix(bad);
            continue;
        }
        text.remove_prefix(d->length);
        char32_t cp = d->code_point;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
        } else if (cp == 0x130) {
            // The one unconditional full mapping that differs from the simple one: capital I with
            // dot above becomes "i" followed by a combining dot above.
            out.append("i\xCC\x87");
        } else {
            append_utf8(
                locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale)) : cp,
                out);
        }
    }
    return out;
}

}  // namespace unicode
