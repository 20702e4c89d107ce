#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace paths {

// Replaces the whole file with `content` so that a reader (or a crash) sees either the old file or
// the new one, never a half-written mix: the bytes go to a temporary file beside the target, are
// flushed to disk, and the temporary file is renamed over the target. The folder is not created.
// A new file gets permission bits 0666 before the umask.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content);

// The I/O error text of an errno value, as the commands show it.
std::string io_error_text(int error_number);

}  // namespace paths
