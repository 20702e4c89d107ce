#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "paths/file_io.hpp"
#include "update/package.hpp"
#include "update/swap.hpp"

namespace update {
namespace {

// Two renames for file systems without an atomic exchange: the old folder steps aside, the new
// one moves in, and the old one swaps back into the incoming name.
Result<void> swap_in_steps(const std::filesystem::path& incoming,
                           const std::filesystem::path& installed) {
    const auto aside = temporary_sibling(installed, "old");
    if (std::rename(installed.c_str(), aside.c_str()) != 0)
        return fail(fmt::format("cannot move the installed launcher aside: {}",
                                paths::io_error_text(errno)));
    if (std::rename(incoming.c_str(), installed.c_str()) != 0) {
        const int error = errno;
        std::rename(aside.c_str(), installed.c_str());
        return fail(fmt::format("cannot move the new launcher into place: {}",
                                paths::io_error_text(error)));
    }
    if (std::rename(aside.c_str(), incoming.c_str()) != 0) {
        std::error_code ignored;
        std::filesystem::remove_all(aside, ignored);
    }
    return {};
}

}  // namespace

Result<void> swap_folders(const std::filesystem::path& incoming,
                          const std::filesystem::path& installed) {
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0)
        return {};
    // Some file systems cannot exchange two names in one step.
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
        return swap_in_steps(incoming, installed);
    return fail(
        fmt::format("cannot move the new launcher into place: {}", paths::io_error_text(errno)));
}

}  // namespace update
