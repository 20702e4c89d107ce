#include "paths/file_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace paths {

namespace fs = std::filesystem;

std::string io_error_text(int error_number) {
    return std::system_category().message(error_number);
}

Error os_error(int error_number, const fs::path& path) {
    if (path.empty()) return Error{io_error_text(error_number)};
    return Error{fmt::format("{}: {}", path.string(), io_error_text(error_number))};
}

Error fs_error(const std::error_code& ec, const fs::path& path) {
    return Error{fmt::format("{}: {}", path.string(), ec.message())};
}

Fd::Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void Fd::reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

Result<void> Fd::close(const fs::path& path) {
    int fd = std::exchange(m_fd, -1);
    // After EINTR the descriptor is gone on Linux; the data was handed over before that.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return std::unexpected(os_error(errno, path));
    return {};
}

Result<Fd> open_file(const fs::path& path, int flags, mode_t mode) {
    return open_at(AT_FDCWD, path, flags, mode);
}

Result<Fd> open_at(int dir, const fs::path& name, int flags, mode_t mode) {
    int fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(os_error(errno, name));
    return Fd(fd);
}

Fd open_folder_at(int dir, const char* name) {
    return Fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Fd open_below(int dir, const fs::path& relative) {
    Fd at(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    for (auto part = relative.begin(); part != relative.end() && at; ++part)
        at = open_folder_at(at.get(), part->c_str());
    return at;
}

Result<FolderReader> FolderReader::open(const fs::path& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::unexpected(os_error(errno, {}));
    return FolderReader(dir);
}

Result<FolderReader> FolderReader::of(int dir) {
    Fd own(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!own) return std::unexpected(os_error(errno, {}));
    DIR* stream = ::fdopendir(own.get());
    if (!stream) return std::unexpected(os_error(errno, {}));
    static_cast<void>(own.release());  // the listing owns it now
    // The copy shares its reading position with `dir`, which an earlier listing may have left at
    // the end.
    ::rewinddir(stream);
    return FolderReader(stream);
}

Result<std::vector<std::string>> FolderReader::names_of(int dir) {
    auto reader = of(dir);
    QMX_TRY(reader);
    std::vector<std::string> names;
    for (;;) {
        auto name = reader->next();
        QMX_TRY(name);
        if (!*name) return names;
        names.emplace_back(**name);
    }
}

Result<std::optional<std::string_view>> FolderReader::next() {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(m_dir.get());
        if (!entry) {
            if (errno != 0) return std::unexpected(os_error(errno, {}));
            return std::optional<std::string_view>{};
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") return std::optional{name};
    }
}

Result<Fd> open_for_writing(int dir, const fs::path& name, WriteMode mode) {
    return open_for_writing(dir, name.c_str(), mode, name);
}

Result<Fd> open_for_writing(int dir, const char* name, WriteMode mode, const fs::path& shown) {
    const int append = mode == WriteMode::append ? O_APPEND : 0;
    // Most names are free: making the file is tried first, which O_EXCL refuses for any name that
    // is taken, a link included, so the look at what stands there is for the others only.
    if (int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | append,
                          0666);
        fd >= 0)
        return Fd(fd);
    if (errno != EEXIST) return std::unexpected(os_error(errno, shown));
    // Each round either opens the file that is there, makes a new one, or removes a name that
    // must not be written through; another process changing the name in between costs a round.
    for (int round = 0; round < 8; ++round) {
        struct stat st{};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return std::unexpected(os_error(errno, shown));
            int fd = ::openat(dir, name,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | append, 0666);
            if (fd >= 0) return Fd(fd);
            if (errno == EEXIST) continue;
            return std::unexpected(os_error(errno, shown));
        }
        if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR, shown));
        if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
            // O_NONBLOCK: should a pipe have taken the name since, the open does not wait on it.
            int raw = ::openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | append);
            if (raw < 0) {
                if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;
                return std::unexpected(os_error(errno, shown));
            }
            Fd fd(raw);
            struct stat opened{};
            if (::fstat(raw, &opened) != 0) return std::unexpected(os_error(errno, shown));
            if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1) continue;
            if (::fcntl(raw, F_SETFL, append) != 0) return std::unexpected(os_error(errno, shown));
            // Emptied only now that it is known to be this name's file alone.
            if (mode == WriteMode::truncate && ::ftruncate(raw, 0) != 0)
                return std::unexpected(os_error(errno, shown));
            return fd;
        }
        if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT)
            return std::unexpected(os_error(errno, shown));
    }
    return std::unexpected(os_error(EAGAIN, shown));
}

Result<Fd> open_for_reading(const fs::path& path, const fs::path& name, int flags) {
    // O_NONBLOCK keeps the open of a pipe from waiting for a writer; a regular file ignores it.
    int raw = ::open(path.c_str(), flags | O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) return std::unexpected(os_error(errno, name));
    Fd fd(raw);
    struct stat st{};
    if (::fstat(raw, &st) != 0) return std::unexpected(os_error(errno, name));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, name));
    return fd;
}

Result<std::uint64_t> file_size(int fd, const fs::path& name) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno, name));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> write_all(int fd, std::string_view data, const fs::path& name) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno, name));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> read_some(int fd, std::span<char> buffer, const fs::path& name) {
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(os_error(errno, name));
    }
}

Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t count, const fs::path& name) {
    std::string out(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, out.data() + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno, name));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

Result<std::string> read_file(const fs::path& path, std::size_t limit, int flags) {
    auto fd = open_for_reading(path, path, flags);
    QMX_TRY(fd);
    auto size = file_size(fd->get(), path);
    QMX_TRY(size);
    return read_at(fd->get(), 0, static_cast<std::size_t>(std::min<std::uint64_t>(*size, limit)),
                   path);
}

}  // namespace paths
