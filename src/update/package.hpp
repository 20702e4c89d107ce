#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace update {

// An update package is a gzip-compressed tar archive holding one application folder (the
// launcher's executable and everything beside it). The name of that folder in the archive does
// not matter: its content becomes the installed application folder.

// Unpacks the package's application folder into `staging`, which must not exist yet. Entries are
// placed only inside `staging`: absolute paths, ".." components, entries placed through a link,
// links that point outside the folder and special files are refused.
Result<void> unpack_package(std::string_view archive, const std::filesystem::path& staging);

// Replaces the application folder `app_dir` with the package's. The package is unpacked into a
// staging folder beside `app_dir` (same file system, so the swap is one rename) and must contain
// `executable_name` at its top, so the restart that follows finds a launcher to start. Any
// failure leaves `app_dir` as it was and removes the staging folder.
Result<void> install_package(std::string_view archive, const std::filesystem::path& app_dir,
                             std::string_view executable_name);

}  // namespace update
