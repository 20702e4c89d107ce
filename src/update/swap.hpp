#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace update {

// Puts the folder `incoming` in the place of `installed` and the old installation where `incoming`
// was. Where the file system can exchange the two names in one step, no moment exists at which
// `installed` is missing; otherwise the old folder is renamed aside first and put back when the
// second rename fails. Both paths must be on the same file system.
Result<void> swap_folders(const std::filesystem::path& incoming,
                          const std::filesystem::path& installed);

}  // namespace update
