/*
 * Replaces files by way of a uniquely named temporary file, and recognises such files when a crash
 * has left them behind. The string overload feeds its content to the streaming one, which creates,
 * fills, syncs, closes and renames in that order. The name it composes is the format
 * atomic_temp_of parses, so the two must change together; the process id in it lets
 * atomic_temp_abandoned judge the leftover.
 */
#include "paths/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace paths {
namespace {

std::atomic<unsigned> temp_counter{0};

// Makes the rename itself durable. Some file systems refuse to sync a folder; the file's own data
// is safe by then, so that is not worth failing the write for.
void sync_folder(const std::filesystem::path& folder) {
    // A target given as a bare file name has an empty parent path, which stands for the working
    // folder.
    if (auto fd = open_file(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY))
        ::fsync(fd->get());
}

}  // namespace

std::optional<AtomicTemp> atomic_temp_of(std::string_view name) {
    constexpr std::string_view marker = ".tmp-";
    // Searched from the end because the target's own name may contain the marker. For
    // ".a.json.tmp-42-7" it is found at 7, giving target "a.json" and writer 42.
    const auto at = name.rfind(marker);
    if (name.size() < 2 || name[0] != '.' || at == std::string_view::npos || at < 2)
        return std::nullopt;
    const std::string_view numbers = name.substr(at + marker.size());
    const auto dash = numbers.find('-');
    auto all_digits = [](std::string_view text) {
        // At most 18 digits fit a 64-bit long, so std::stol below does not throw.
        return !text.empty() && text.size() < 19 &&
               std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dash == std::string_view::npos || !all_digits(numbers.substr(0, dash)) ||
        !all_digits(numbers.substr(dash + 1)))
        return std::nullopt;
    return AtomicTemp{std::string(name.substr(1, at - 1)),
                      std::stol(std::string(numbers.substr(0, dash)))};
}

bool process_ended(long pid) {
    if (pid <= 0 || pid == ::getpid()) return false;
    // Signal 0 delivers nothing and only checks for the process. A refusal with EPERM means it
    // exists, so only ESRCH counts as ended.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool atomic_temp_abandoned(const AtomicTemp& temp) {
    return process_ended(temp.writer);
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content) {
    return write_file_atomic(path,
                             [content](const ContentWriter& write) { return write(content); });
}

Result<void> write_file_atomic(const std::filesystem::path& path,
                               const std::function<Result<void>(const ContentWriter&)>& produce) {
    const auto folder = path.parent_path();
    // The process id separates processes and the counter separates writes within one, so
    // concurrent writers of a target do not share a file. Staying in the target's folder keeps the
    // rename within one directory.
    const auto temp = folder / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(),
                                           temp_counter.fetch_add(1));
    // The messages are the bare I/O error texts: the temporary file's name means nothing to a
    // reader.
    Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file.valid()) return std::unexpected(os_error(errno, {}));

    auto written =
        produce([fd = file.get()](std::string_view piece) { return write_all(fd, piece, {}); });
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (written && ::fsync(file.get()) != 0) written = std::unexpected(os_error(errno, {}));
    // Closed even after a failure, but a close error is kept only when nothing failed earlier, so
    // the first cause is reported.
    if (auto closed = file.close({}); !closed && written) written = closed;
    if (written && ::rename(temp.c_str(), path.c_str()) != 0)
        written = std::unexpected(os_error(errno, {}));
    // Reached with the target still untouched, whichever step failed; only the temporary file has
    // to go.
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    sync_folder(folder);
    return {};
}

}  // namespace paths
