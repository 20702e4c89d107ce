#pragma once

#include <filesystem>

#include "common/result.hpp"
#include "common/stop_flag.hpp"
#include "install/records.hpp"

namespace commands {

// Adopts an install folder found by `scan_installs`: records it in the index under the marker's
// game and version, and writes its install state file from the marker's files (or from a scan of
// the folder when the marker lists none, which `stop` ends). Only a failed index write is an error.
Result<void> adopt_scanned(const std::filesystem::path& index, const std::filesystem::path& folder,
                           const install::GameMarker& marker, const StopFlag& stop);

}  // namespace commands
