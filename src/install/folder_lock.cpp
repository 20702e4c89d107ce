/*
 * Takes a non-blocking exclusive flock on an open folder descriptor; the overload that gets only a
 * path opens the folder first and hands the locked descriptor to its caller.
 */
#include "install/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include <fmt/format.h>

namespace install {

Result<void> lock_folder(int dir, const std::filesystem::path& folder) {
    while (::flock(dir, LOCK_EX | LOCK_NB) != 0) {
        // A signal interrupted the call before it was decided, so it is tried again.
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK)
            return fail(fmt::format("another install is writing to {}", folder.string()));
        break;  // no locks on this file system
    }
    return {};
}

Result<paths::Fd> lock_folder(const std::filesystem::path& folder) {
    auto dir = paths::open_file(folder, O_RDONLY | O_DIRECTORY);
    QMX_TRY(dir);
    QMX_TRY(lock_folder(dir->get(), folder));
    return std::move(*dir);
}

}  // namespace install
