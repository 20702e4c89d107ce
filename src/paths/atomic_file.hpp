#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "paths/file_io.hpp"

namespace paths {

// Replaces the whole file with `content` so that a reader (or a crash) sees either the old file or
// the new one, never a half-written mix: the bytes go to a temporary file beside the target, are
// flushed to disk, and the temporary file is renamed over the target. The folder is not created.
// A new file gets permission bits 0666 before the umask.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content);

// The same with the content made as it is written: `produce` hands it, piece by piece, to the
// writer it is given, and answers the writer's first failure (or one of its own). For contents too
// large to hold whole.
using ContentWriter = std::function<Result<void>(std::string_view)>;
Result<void> write_file_atomic(const std::filesystem::path& path,
                               const std::function<Result<void>(const ContentWriter&)>& produce);

// A temporary file of `write_file_atomic`: ".<target>.tmp-<writer's process id>-<number>". A crash
// between creating and renaming it leaves it beside its target.
struct AtomicTemp {
    std::string target;  // the name of the file it was to replace, in the same folder
    long writer = 0;     // the process that wrote it
};
std::optional<AtomicTemp> atomic_temp_of(std::string_view file_name);

// Whether the process `pid` has ended, so that a file it was writing will never be finished. This
// process, and a number that names no process at all, never count as ended.
bool process_ended(long pid);

// Whether the temporary file's writer has ended, so that nobody will ever rename it into place. A
// writer that still runs (this process included) may be about to.
bool atomic_temp_abandoned(const AtomicTemp& temp);

}  // namespace paths
