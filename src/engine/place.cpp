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

// Whether `relative` is already spelled the one way `normal_path` spells its place: names joined by
// single slashes, none of them empty, "." or "..", and no backslash or NUL anywhere. Nearly every
// manifest path is, and then its place is the text itself, without a path object made of it
// (thousands of small files pass here several times each).
bool already_normal(std::string_view relative) {
    if (relative.empty() || relative.find_first_of(std::string_view("\\\0", 2)) != relative.npos)
        return false;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string_view name = relative.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return false;
        if (end == relative.size()) return true;
        start = end + 1;
    }
}

}  // namespace

std::optional<std::string> normal_path(std::string_view relative) {
    if (already_normal(relative)) return std::string(relative);
    auto joined = paths::safe_join({}, relative);
    if (!joined) return std::nullopt;
    return joined->generic_string();
}

std::optional<fs::path> target_path(const fs::path& folder, std::string_view relative) {
    auto place = normal_path(relative);
    if (!place) return std::nullopt;
    for (auto own : install::own_file_names)
        if (*place == own) return std::nullopt;
    // The place's names are those `safe_join` would append one by one.
    return folder / *place;
}

Result<std::vector<fs::path>> prepare_place(const fs::path& folder, const fs::path& target) {
    return make_below(folder, target.parent_path(), relative_text(folder, target));
}

Places::Places(fs::path folder)
    : m_folder(std::move(folder)),
      m_open(::open(m_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

bool Places::made_here(const std::string& below) {
    std::lock_guard lock(m_mutex);
    return m_made.contains(below);
}

paths::Fd Places::open_below(const fs::path& below) const {
    // One open of the folder below the install folder that no link on any level passes (and no
    // ".." leaves): when it succeeds, every level is a folder, as the walk would have found.
    // Kernels without it, or sandboxes that refuse it, get the walk.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, m_open.get(), below.c_str(), &how, sizeof how);
    return paths::Fd(fd >= 0 ? static_cast<int>(fd) : -1);
}

namespace {

// The folder of `target` relative to `folder`: cut from the text when the target is spelled as
// the folder, a slash and a place in its one spelling, as every target of an install is; else
// worked out name by name.
fs::path folder_below(const fs::path& folder, const fs::path& target) {
    const std::string_view text = target.native();
    const std::string_view top = folder.native();
    const auto slash = text.rfind('/');
    if (!top.empty() && top.back() != '/' && slash != text.npos && slash > top.size() &&
        text.starts_with(top) && text[top.size()] == '/') {
        const std::string_view below = text.substr(top.size() + 1, slash - top.size() - 1);
        if (already_normal(below)) return fs::path(below);
    }
    return target.parent_path().lexically_relative(folder);
}

}  // namespace

std::optional<Places::Prepared> Places::make_in_parent(const fs::path& below) {
    const fs::path parent = below.parent_path();
    const fs::path name = below.filename();
    paths::Fd opened = parent.empty() ? paths::Fd() : open_below(parent);
    const int at = parent.empty() ? m_open.get() : opened.get();
    if (at < 0) return std::nullopt;
    const bool made = ::mkdirat(at, name.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) return std::nullopt;
    // Whatever stands there now is judged like anything found there: only a folder opens.
    paths::Fd dir(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made) {
        std::lock_guard lock(m_mutex);
        m_made.insert(below.native());
    }
    if (!dir) return std::nullopt;
    Prepared out;
    if (made) out.made.push_back(m_folder / below);
    out.fresh = made_here(below.native());
    out.dir = std::move(dir);
    return out;
}

Result<Places::Prepared> Places::prepare(const fs::path& target) {
    const fs::path below = folder_below(m_folder, target);
    // The install folder itself, and anything above or beside it, is never one made here.
    const bool inside = !below.empty() && below != "." && *below.begin() != "..";
    if (m_open && inside) {
        if (auto dir = open_below(below))
            return Prepared{.made = {}, .fresh = made_here(below.native()), .dir = std::move(dir)};
        if (auto made = make_in_parent(below)) return std::move(*made);
    }
    auto made = prepare_place(m_folder, target);
    QMX_TRY(made);
    if (!made->empty()) {
        std::lock_guard lock(m_mutex);
        for (const auto& dir : *made) m_made.insert(dir.lexically_relative(m_folder).native());
    }
    const bool fresh = inside && made_here(below.native());
    // The folders the walk made or checked, opened the same way for their names.
    paths::Fd dir = m_open && inside ? open_below(below) : paths::Fd();
    return Prepared{.made = std::move(*made), .fresh = fresh, .dir = std::move(dir)};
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
