#pragma once

#include <filesystem>
#include <vector>

#include "common/result.hpp"

namespace paths {

// Deletes the folder at `path` with everything in it, never through a symbolic link: a link inside
// the folder is removed as a link, and what it points to is left alone. When `path` itself is a
// link or a file, only that entry goes. Every level is opened relative to the one above it without
// following links, so a folder swapped for a link while the deletion runs cannot lead it outside.
// Nothing to delete is success; the first failure stops the deletion with the I/O error's text.
Result<void> remove_tree(const std::filesystem::path& path);

// Removes folders that the launcher made, deepest first, each only while it is empty: the first
// that cannot be removed (something else has filled it in the meantime) ends it. One that is
// already gone counts as removed.
void remove_empty_folders(const std::vector<std::filesystem::path>& deepest_first);

}  // namespace paths
