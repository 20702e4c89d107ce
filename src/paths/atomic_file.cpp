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

Result<void> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error_text(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Makes the rename itself durable. Some file systems refuse to sync a folder; the file's own data
// is safe by then, so that is not worth failing the write for.
void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::optional<AtomicTemp> atomic_temp_of(std::string_view name) {
    constexpr std::string_view marker = ".tmp-";
    const auto at = name.rfind(marker);
    if (name.size() < 2 || name[0] != '.' || at == std::string_view::npos || at < 2)
        return std::nullopt;
    const std::string_view numbers = name.substr(at + marker.size());
    const auto dash = numbers.find('-');
    auto all_digits = [](std::string_view text) {
        return !text.empty() && text.size() < 19 &&
               std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dash == std::string_view::npos || !all_digits(numbers.substr(0, dash)) ||
        !all_digits(numbers.substr(dash + 1)))
        return std::nullopt;
    return AtomicTemp{std::string(name.substr(1, at - 1)),
                      std::stol(std::string(numbers.substr(0, dash)))};
}

bool atomic_temp_abandoned(const AtomicTemp& temp) {
    if (temp.writer <= 0 || temp.writer == ::getpid()) return false;
    return ::kill(static_cast<pid_t>(temp.writer), 0) != 0 && errno == ESRCH;
}

std::string io_error_text(int error_number) {
    return std::system_category().message(error_number);
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content) {
    const auto folder = path.parent_path();
    const auto temp = folder / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(),
                                           temp_counter.fetch_add(1));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(io_error_text(errno));

    auto written = write_all(fd, content);
    if (written && ::fsync(fd) != 0) written = fail(io_error_text(errno));
    if (::close(fd) != 0 && written) written = fail(io_error_text(errno));
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(io_error_text(errno));
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    sync_folder(folder);
    return {};
}

}  // namespace paths
