#pragma once

#include <string>
#include <string_view>

namespace unicode {

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point.
void append_utf8(char32_t cp, std::string& out);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD (as file names are shown
// when they are not valid UTF-8).
std::string lossy_utf8(std::string_view bytes);

// Full Unicode lower-casing of UTF-8 text. Ill-formed bytes are kept as they are.
std::string to_lower(std::string_view text);

}  // namespace unicode
