#pragma once

// Small POSIX file helpers for the engine: a self-closing descriptor, whole writes, and error
// texts that name the file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/result.hpp"

namespace engine {

inline Error os_error(int err, const std::filesystem::path& path) {
    return Error{fmt::format("{}: {}", path.string(), std::generic_category().message(err))};
}

inline Error fs_error(const std::error_code& ec, const std::filesystem::path& path) {
    return Error{fmt::format("{}: {}", path.string(), ec.message())};
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    // Closes and reports a failure that the close itself found (a delayed write error).
    Result<void> close(const std::filesystem::path& path) {
        int fd = std::exchange(m_fd, -1);
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
            return std::unexpected(os_error(errno, path));
        return {};
    }

  private:
    int m_fd = -1;
};

inline Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(os_error(errno, path));
    return Fd(fd);
}

// Writes every byte, retrying interrupted and short writes.
inline Result<void> write_all(int fd, std::string_view data, const std::filesystem::path& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno, path));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace engine
