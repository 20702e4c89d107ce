#include "engine/place.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "install/records.hpp"
#include "paths/file_io.hpp"
#include "paths/remove_tree.hpp"
#include "paths/safe_join.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

std::string relative_text(const fs::path& folder, const fs::path& path) {
    return path.lexically_relative(folder).generic_string();
}

// Goes from `folder` down to `dir` one name at a time with `lstat`, so that a link is seen as a
// link and never followed. Missing folders are created when `made` is given, and listed there;
// otherwise nothing lies below a missing one and the walk ends there.
Result<void> walk_below(const fs::path& folder, const fs::path& dir, std::string_view what,
                        std::vector<fs::path>* made) {
    fs::path at = folder;
    for (const auto& part : dir.lexically_relative(folder)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return fail(fmt::format("cannot write {}: outside the folder", what));
        at /= part;
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) return std::unexpected(paths::os_error(errno, at));
            if (!made) return {};
            if (::mkdir(at.c_str(), 0777) == 0) {
                made->push_back(at);
            } else if (errno != EEXIST) {
                return std::unexpected(paths::os_error(errno, at));
            }
            // Whatever stands there now is judged like anything found there.
            if (::lstat(at.c_str(), &st) != 0) return std::unexpected(paths::os_error(errno, at));
        }
        if (S_ISDIR(st.st_mode)) continue;
        if (S_ISLNK(st.st_mode))
            return fail(fmt::format("cannot write {}: {} is a symbolic link", what,
                                    relative_text(folder, at)));
        return fail(
            fmt::format("cannot write {}: {} is not a folder", what, relative_text(folder, at)));
    }
    return {};
}

// The walk that creates folders, taking away again what it created when it fails part way (a
// path too long for the file system fails deep down, after many folders were made).
Result<std::vector<fs::path>> make_below(const fs::path& folder, const fs::path& dir,
                                         std::string_view what) {
    std::vector<fs::path> made;
    auto walked = walk_below(folder, dir, what, &made);
    if (!walked) {
        remove_made_dirs(made);
        return std::unexpected(walked.error());
    }
    return made;
}

}  // namespace

std::optional<std::string> normal_path(std::string_view relative) {
    auto joined = paths::safe_join({}, relative);
    if (!joined) return std::nullopt;
    return joined->generic_string();
}

std::optional<fs::path> target_path(const fs::path& folder, std::string_view relative) {
    auto place = normal_path(relative);
    if (!place) return std::nullopt;
    for (auto own : install::own_file_names)
        if (*place == own) return std::nullopt;
    return paths::safe_join(folder, relative);
}

Result<std::vector<fs::path>> prepare_place(const fs::path& folder, const fs::path& target) {
    return make_below(folder, target.parent_path(), relative_text(folder, target));
}

Places::Places(fs::path folder)
    : m_folder(std::move(folder)),
      m_open(::open(m_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

Result<std::vector<fs::path>> Places::prepare(const fs::path& target) const {
    const fs::path below = target.parent_path().lexically_relative(m_folder);
    if (m_open && !below.empty() && below != ".") {
        // One open of the target's folder below the install folder that no link on any level
        // passes (and no ".." leaves): when it succeeds, every level is a folder, as the walk
        // would have found. Kernels without it, or sandboxes that refuse it, get the walk.
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
        const long fd = ::syscall(SYS_openat2, m_open.get(), below.c_str(), &how, sizeof how);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            return std::vector<fs::path>{};
        }
    }
    return prepare_place(m_folder, target);
}

Result<void> check_place(const fs::path& folder, const fs::path& target) {
    return walk_below(folder, target.parent_path(), relative_text(folder, target), nullptr);
}

void remove_made_dirs(const std::vector<fs::path>& made) {
    paths::remove_empty_folders({made.rbegin(), made.rend()});
}

Error larger_than_manifest(std::string_view path) {
    return Error{fmt::format("{} is larger than the manifest says", path)};
}

}  // namespace engine
