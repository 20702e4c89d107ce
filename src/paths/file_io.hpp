#pragma once

// The one small POSIX file toolkit of the program: a descriptor that closes itself, opening with
// the descriptor kept from child processes, folders opened without following links and listed,
// whole writes and reads that retry interrupted calls, and the error texts of failed system calls.

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace paths {

// The I/O error text of an errno value, as the commands show it.
std::string io_error_text(int error_number);

// "<path>: <I/O error text>"; the bare text when `path` is empty (for callers whose message
// names no file).
Error os_error(int error_number, const std::filesystem::path& path);
Error fs_error(const std::error_code& ec, const std::filesystem::path& path);

// Owns one open file descriptor and closes it when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    void reset();
    // Gives the descriptor up to a new owner (a directory stream, say).
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
    // Closes and reports a failure that the close itself found (a delayed write error), naming
    // `path` in it.
    Result<void> close(const std::filesystem::path& path);

  private:
    int m_fd = -1;
};

// Opens with O_CLOEXEC added to `flags`. A caller that must not follow a link at the last name
// passes O_NOFOLLOW; `open_below` never follows one anywhere.
Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);
// The same relative to the open folder `dir`.
Result<Fd> open_at(int dir, const std::filesystem::path& name, int flags, mode_t mode = 0666);

// Opens the folder `name` in the open folder `dir` without following a link at the name. When
// that fails the answer is not valid and errno tells why: ELOOP or ENOTDIR when a link or
// something else than a folder stands there.
Fd open_folder_at(int dir, const char* name);

// The folder at `relative` (a relative path of names, as `safe_join` gives) below the open folder
// `dir`, opened one name at a time with `open_folder_at`, so that no link anywhere on the way is
// followed; a new descriptor of `dir` itself when `relative` is empty. Not valid, with errno
// telling why, when a level is missing, a link or not a folder.
Fd open_below(int dir, const std::filesystem::path& relative);

// Lists the names in a folder, one at a time, and closes the listing when it goes.
class FolderReader {
  public:
    // The folder at `path`, reached as it is named. Errors are the bare I/O error text.
    static Result<FolderReader> open(const std::filesystem::path& path);
    // The open folder `dir` from its first name on; `dir` stays the caller's (the listing reads a
    // copy of it).
    static Result<FolderReader> of(int dir);

    // The next name but "." and ".."; nothing after the last. The name lasts until the next call.
    // A failed read answers the bare I/O error text.
    Result<std::optional<std::string_view>> next();

    // Every name in the open folder `dir` but "." and ".."; `dir` stays the caller's.
    static Result<std::vector<std::string>> names_of(int dir);

  private:
    struct Close {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    explicit FolderReader(DIR* dir) : m_dir(dir) {}
    std::unique_ptr<DIR, Close> m_dir;
};

// What `open_for_writing` does with the bytes of a file it keeps.
enum class WriteMode {
    truncate,  // emptied: the caller writes it from the start
    append,    // kept: every write goes to the end (a download resumed)
};

// Opens `name` (relative to the open folder `dir`, or to the working folder with AT_FDCWD) for
// writing, creating a file when none is there. The file written is always one that only this
// name reaches: a symbolic link at the name is not followed, and a name that is not a regular
// file with a single link (another hard link to it, a link, a pipe or a device) is removed and a
// new file made in its place, so the bytes never land in a file elsewhere. A folder there is an
// error. Errors name `name`.
Result<Fd> open_for_writing(int dir, const std::filesystem::path& name, WriteMode mode);
// The same with the name as text, and errors that name `shown` (say, the whole path of a name
// given relative to its folder).
Result<Fd> open_for_writing(int dir, const char* name, WriteMode mode,
                            const std::filesystem::path& shown);

// Opens a regular file for reading. Anything else (a folder, a pipe, a device) is refused with
// the text of EISDIR or EINVAL, without waiting on it as opening a pipe would. A link at the path
// is followed (reading never changes what it reaches) unless `flags` holds O_NOFOLLOW. Errors
// name `name` (empty: the bare text).
Result<Fd> open_for_reading(const std::filesystem::path& path, const std::filesystem::path& name,
                            int flags = 0);

// Up to `limit` bytes from the start of a regular file opened as `open_for_reading` does.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit, int flags = 0);

// The size of an open file.
Result<std::uint64_t> file_size(int fd, const std::filesystem::path& name);

// Writes every byte, retrying interrupted and short writes. Errors name `name`.
Result<void> write_all(int fd, std::string_view data, const std::filesystem::path& name);

// Reads what is there, up to the buffer's size, retrying an interrupted read; 0 at the end.
Result<std::size_t> read_some(int fd, std::span<char> buffer, const std::filesystem::path& name);

// Up to `count` bytes from `offset` on; fewer only at the end of the file.
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t count,
                            const std::filesystem::path& name);

}  // namespace paths
