#pragma once

// Unpacking a game's zip archive into its install folder. libarchive reads the entries; this code
// places them itself, so that no entry name, link or existing link in the folder can lead a write
// outside the folder.

#include <filesystem>
#include <vector>

#include "common/result.hpp"
#include "engine/manifest.hpp"

namespace engine {

// Extracts every entry of the zip archive (stored, deflate, bzip2, xz or zstd) into `folder`.
// Answers the regular files written, in archive order, with their sizes and digests computed
// while they were written. Fails on the first entry whose name or link target would leave the
// folder; entries extracted before it stay.
Result<std::vector<FileEntry>> extract_zip(const std::filesystem::path& archive,
                                           const std::filesystem::path& folder);

}  // namespace engine
