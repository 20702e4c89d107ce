#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace paths {

// Joins a relative path that came from outside (a manifest, a stream, an archive entry) onto a
// folder. Answers nothing when the text could lead anywhere but below the folder: empty, absolute
// (after backslashes become "/"), holding a ".." anywhere or a "." in first place, or holding a
// NUL. Doubled and
// trailing separators and later "." components are harmless and dropped.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base,
                                               std::string_view relative);

}  // namespace paths
