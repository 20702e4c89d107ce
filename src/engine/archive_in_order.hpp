#pragma once

// One reader in archive order, for every archive that several readers cannot share: reading and
// decompressing on the calling thread, every file system change on one other thread, in entry
// order (measured faster than both on one thread).

#include <filesystem>
#include <string>
#include <vector>

#include "engine/archive.hpp"
#include "paths/file_io.hpp"

namespace engine::archive {

// The places of the file entries, in archive order, up to the first header that cannot be read (the
// unpacking stops there too). A refused entry refuses the unpacking here, before anything is
// written.
Result<std::vector<std::string>> file_places(const Source& source, const Rules& rules);

// Unpacks every entry into `folder`, open as `base`.
Result<std::vector<FileEntry>> unpack_in_order(const Source& source,
                                               const std::filesystem::path& folder, paths::Fd base,
                                               const Rules& rules, const Watch& watch);

}  // namespace engine::archive
