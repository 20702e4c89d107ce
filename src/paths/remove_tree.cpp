#include "paths/remove_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <vector>

#include "paths/file_io.hpp"

namespace paths {
namespace {

Result<void> remove_entry(int parent, const char* name);

// Names are taken first and deleted after, as removing entries while a listing runs may make it
// skip some, and each level then holds only its own descriptor while deeper levels are emptied.
Result<void> remove_contents(int fd) {
    auto names = FolderReader::names_of(fd);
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
        if (Fd fd = open_folder_at(parent, name); fd.valid()) {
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

void remove_empty_folders(const std::vector<std::filesystem::path>& deepest_first) {
    // rmdir removes only an empty folder and never follows a link at its last name.
    for (const auto& folder : deepest_first)
        if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) return;
}

}  // namespace paths
