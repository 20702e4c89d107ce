#pragma once

// One install at a time per folder, across processes. An install holds an exclusive lock on the
// install folder itself for its whole run; discarding a cancelled install and uninstalling take
// the same lock before they delete anything there, so neither acts under an install that writes.
//
// The lock is taken on a descriptor of the folder, not on a lock file in it: the member's folder
// gains no file that the launcher would have to remove on uninstall or cancel, or could leave
// behind, and the kernel drops the lock when its holder ends, also when it is killed.

#include <filesystem>

#include "common/result.hpp"
#include "paths/file_io.hpp"

namespace install {

// Takes the lock of the open folder `dir` without waiting. While another holds it, fails at once
// with "another install is writing to <folder>". The lock lasts as long as that descriptor stays
// open. A file system that cannot lock a folder at all (some network ones) goes on unlocked.
Result<void> lock_folder(int dir, const std::filesystem::path& folder);

// Opens `folder` and takes its lock; the lock lasts as long as the answered descriptor.
Result<paths::Fd> lock_folder(const std::filesystem::path& folder);

}  // namespace install
