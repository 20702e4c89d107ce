#include "paths/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "paths/file_io.hpp"

namespace paths {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Result<void> remove_entry(int parent, const char* name);

// The names in the open folder `fd` but "." and ".."; the descriptor stays the caller's. Names are
// taken first and deleted after, as removing entries while a listing runs may make it skip some,
// and each level then holds only its own descriptor while deeper levels are emptied.
Result<std::vector<std::string>> list_names(int fd) {
    Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) return fail(io_error_text(errno));
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own.get()));
    if (!dir) return fail(io_error_text(errno));
    static_cast<void>(own.release());  // the listing owns it now
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return fail(io_error_text(errno));
            return names;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

Result<void> remove_contents(int fd) {
    auto names = list_names(fd);
    QMX_TRY(names);
    for (const auto& name : *names)
        if (auto removed = remove_entry(fd, name.c_str()); !removed) return removed;
    return {};
}

// Removes one entry of the open folder `parent`: a folder with its content, anything else (a
// link included) as itself.
Result<void> remove_entry(int parent, const char* name) {
    struct stat st{};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Result<void>{} : fail(io_error_text(errno));
    if (S_ISDIR(st.st_mode)) {
        if (Fd fd(::openat(parent, name, folder_flags)); fd.valid()) {
            auto emptied = remove_contents(fd.get());
            fd.reset();
            if (!emptied) return emptied;
            if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
                return fail(io_error_text(errno));
            return {};
        }
        // Replaced by a link (or something else) since the look: remove that entry as itself.
        if (errno != ELOOP && errno != ENOTDIR) return fail(io_error_text(errno));
    }
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return fail(io_error_text(errno));
    return {};
}

}  // namespace

Result<void> remove_tree(const std::filesystem::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::filesystem::path trimmed = text;
    const std::filesystem::path name = trimmed.filename();
    if (name.empty() || name == "." || name == ".." || name == "/")
        return fail("cannot delete " + text + ": the path does not name a folder");
    // The parent is reached as the user named it; from the last component on nothing is followed.
    const std::filesystem::path parent = trimmed.parent_path();
    Fd fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? Result<void>{} : fail(io_error_text(errno));
    return remove_entry(fd.get(), name.c_str());
}

}  // namespace paths
