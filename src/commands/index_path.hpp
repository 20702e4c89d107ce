#pragma once

#include <filesystem>

#include "common/result.hpp"
#include "platform/app_handle.hpp"

namespace commands {

// Where the install index lives: "installed.json" in the per-application data folder, or the path
// resolver's error text. The folder is not created here; the first index write creates it.
Result<std::filesystem::path> index_path(const platform::AppHandle& app);

}  // namespace commands
