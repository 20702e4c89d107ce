#pragma once

// Several writers at once. A zip's entries are compressed one by one and its central directory
// lists them, so readers of their own can each take a share of the entries. That gives the same
// folder as one reader in archive order only when no entry depends on another: every entry a
// folder or a file, no name given twice, no file where another entry needs a folder, and no name
// ending in ".part" (so that no entry's partial file can be another entry, or the partial file of
// an entry written at the same time). An archive with anything else (links, repeated names, a
// refused entry, an unreadable header) is unpacked by one reader, which also words its failure
// exactly.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive.hpp"

namespace engine::archive {

struct Planned {
    std::size_t position = 0;  // in the archive
    bool file = false;
    std::uint64_t size = 0;
};

struct Plan {
    std::vector<Planned> entries;     // in archive order
    std::size_t last = 0;             // the position of the last entry
    std::vector<std::string> places;  // of the files, in archive order
};

// The plan of an archive that several readers may unpack, or nothing when it needs one reader.
std::optional<Plan> plan_writers(const Source& source, const Rules& rules);

// Unpacks the planned entries into `folder` (open as `base`) with up to eight readers at once.
Result<std::vector<FileEntry>> unpack_shared(const Source& source,
                                             const std::filesystem::path& folder, int base,
                                             const Rules& rules, const Watch& watch,
                                             const Plan& plan);

}  // namespace engine::archive
