#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace update {

// The numbers of a dotted version text, for comparing launcher versions. A pre-release or build
// suffix ("-rc1", "+build.7") is dropped and every piece that is not a plain decimal number counts
// as 0, so the list always has at least one element.
std::vector<std::uint64_t> parse_version(std::string_view text);

// Whether `latest` is a newer version than `current`. Missing positions count as 0, so "1.2" and
// "1.2.0" are equal, and equal versions are not newer.
bool version_is_newer(std::string_view current, std::string_view latest);

}  // namespace update
