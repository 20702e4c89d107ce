#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace update {

// An update package is a gzip-compressed tar archive holding one application folder (the
// launcher's executable and everything beside it). The name of that folder in the archive does
// not matter: its content becomes the installed application folder.

// The file that marks a folder as an installation of the launcher and nothing else. Every package
// carries it at the top of its application folder, and an update replaces only a folder that holds
// it: the whole folder is swapped out and deleted, which must never happen to a shared folder of
// programs or to a build folder the executable was started from.
inline constexpr std::string_view installation_marker = ".qmx-launcher";

// A temporary folder beside the installation `app_dir`, named "." + its name + "." + `purpose` +
// "-" + eight hexadecimal digits, so that a later update recognises what a crash left behind.
std::filesystem::path temporary_sibling(const std::filesystem::path& app_dir,
                                        std::string_view purpose);

// Unpacks the package's application folder into `staging`, which must not exist yet. Entries are
// placed only inside `staging`: absolute paths, ".." components, entries placed through a link,
// links that point outside the folder and special files are refused.
Result<void> unpack_package(std::string_view archive, const std::filesystem::path& staging);

// Replaces the application folder `app_dir` with the package's. `app_dir` must hold the
// installation marker; otherwise nothing at all is touched. Folders that an earlier update left
// beside it when it was cut short are removed first. The package is unpacked into a staging folder
// beside `app_dir` (same file system, so the swap is one rename) and must contain the marker and
// `executable_name` at its top, so the restart that follows finds a launcher to start and the
// next update finds its marker. Any failure leaves `app_dir` as it was and removes the staging
// folder. Only one update of an installation runs at a time; a second one fails at once.
Result<void> install_package(std::string_view archive, const std::filesystem::path& app_dir,
                             std::string_view executable_name);
// The same with the package read from the file `package`, as the self-updater downloads it.
Result<void> install_package_file(const std::filesystem::path& package,
                                  const std::filesystem::path& app_dir,
                                  std::string_view executable_name);

}  // namespace update
