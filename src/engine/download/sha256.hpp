#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "common/stop_flag.hpp"

namespace engine::download {

// The SHA-256 of a file's whole content as 64 lowercase hexadecimal digits, read in one streaming
// pass so memory use does not depend on the file's size. A file that cannot be opened or read is
// an error with the I/O error's text; "cancelled" once `stop` is raised.
Result<std::string> sha256_file(const std::filesystem::path& path, const StopFlag& stop = {});

}  // namespace engine::download
