// Discarding an unfinished install. The folder was chosen by the user and may have held their own
// files before the install began, so only what the launcher itself wrote there goes: the files the
// install engine recorded as placed, the partial files of its downloads and patches, the temporary
// files of its record writes, and its record files and journal. Every level is opened relative to
// the one above it without following links, so nothing is deleted through a link or outside the
// folder.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "commands/handlers.hpp"
#include "engine/place.hpp"
#include "engine/written_files.hpp"
#include "install/folder_lock.hpp"
#include "install/journal.hpp"
#include "install/records.hpp"
#include "paths/atomic_file.hpp"
#include "paths/file_io.hpp"

namespace commands {
namespace {

namespace fs = std::filesystem;

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// What the engine writes beside a target while its bytes are not yet checked.
constexpr std::array partial_suffixes = {std::string_view(".delta.part"),
                                         std::string_view(".part")};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the open folder `fd` but "." and ".."; an unreadable folder lists nothing.
std::vector<std::string> names_in(int fd) {
    std::vector<std::string> names;
    int own = ::dup(fd);
    if (own < 0) return names;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
    if (!dir) {
        ::close(own);
        return names;
    }
    // The copy shares its reading position with `fd`, which an earlier listing left at the end.
    ::rewinddir(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

std::vector<std::string> components(const std::string& relative) {
    std::vector<std::string> parts;
    for (const auto& part : fs::path(relative)) parts.push_back(part.string());
    return parts;
}

// The folder named by the first `count` components below `root`, or nothing when one of them is
// missing, a link or not a folder.
paths::Fd open_below(int root, const std::vector<std::string>& parts, std::size_t count) {
    paths::Fd at(::dup(root));
    for (std::size_t i = 0; i < count && at; ++i)
        at = paths::Fd(::openat(at.get(), parts[i].c_str(), folder_flags));
    return at;
}

bool is_entry(int dir, const std::string& name) {
    struct stat st{};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::string> partial_target(std::string_view name) {
    for (auto suffix : partial_suffixes)
        if (name.size() > suffix.size() && name.ends_with(suffix))
            return std::string(name.substr(0, name.size() - suffix.size()));
    return std::nullopt;
}

// The partial files below the open folder `fd` whose target is not there: a download or a patch
// that had not finished. A partial file beside a file the launcher did not write is left alone,
// as it may be the user's.
void find_orphan_partials(int fd, const std::string& prefix, std::set<std::string>& out) {
    for (const auto& name : names_in(fd)) {
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            paths::Fd sub(::openat(fd, name.c_str(), folder_flags));
            if (sub) find_orphan_partials(sub.get(), prefix + name + "/", out);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (auto target = partial_target(name); target && !is_entry(fd, *target))
            out.insert(prefix + name);
    }
}

// The content of one of the launcher's files at the top of the folder, not through a link.
std::optional<std::string> read_own_file(int root, std::string_view name) {
    auto file = paths::open_at(root, name, O_RDONLY | O_NOFOLLOW);
    if (!file) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        auto n = paths::read_some(file->get(), buffer, name);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        text.append(buffer, *n);
    }
    return text;
}

// The places the engine recorded as written by itself: in the record of written files and in the
// journal of the install that was cut short. A damaged record or journal names none.
std::vector<std::string> recorded_places(int root) {
    std::vector<std::string> places;
    auto add = [&](std::string_view place) {
        if (auto normal = engine::normal_path(place)) places.push_back(*normal);
    };
    if (auto text = read_own_file(root, install::written_file_name)) {
        if (auto record = json::read<engine::WrittenFiles::Record>(*text))
            for (const auto& [place, digest] : record->files) add(place);
    }
    if (auto text = read_own_file(root, install::journal_file_name)) {
        if (auto journal = install::parse_journal(*text))
            for (const auto& line : journal->lines)
                if (line.written) add(line.path);
    }
    return places;
}

// Everything the launcher wrote in the folder, as relative paths.
std::set<std::string> launcher_files(int root) {
    std::set<std::string> out;
    for (const auto& place : recorded_places(root)) {
        out.insert(place);
        for (auto suffix : partial_suffixes) out.insert(place + std::string(suffix));
    }
    find_orphan_partials(root, "", out);
    for (const auto& name : names_in(root)) {
        auto temp = paths::atomic_temp_of(name);
        if (temp && std::ranges::find(install::own_file_names, temp->target) !=
                        install::own_file_names.end())
            out.insert(name);
    }
    for (auto name : install::own_file_names) out.insert(std::string(name));
    return out;
}

}  // namespace

Answer discard_partial(Context&, const Args& args) {
    const fs::path folder = args.text("installDir");
    std::error_code ec;
    if (!fs::exists(folder, ec) || ec) return Json(nullptr);

    // The folder itself is reached as the user named it; below it nothing is followed.
    paths::Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return errno == ENOENT ? Answer(Json(nullptr)) : fail(paths::io_error_text(errno));
    // Nothing is discarded under an install that writes there, which may yet complete it.
    QMX_TRY(install::lock_folder(root.get(), folder));
    if (install::read_marker(folder))
        return Json(nullptr);  // a complete install is never discarded

    std::optional<int> failure;
    std::set<std::string> emptied;  // folders that held a deleted file, deepest removed first
    for (const auto& relative : launcher_files(root.get())) {
        auto parts = components(relative);
        if (parts.empty()) continue;
        paths::Fd parent = open_below(root.get(), parts, parts.size() - 1);
        if (!parent) continue;  // missing, or behind a link
        struct stat st{};
        const char* name = parts.back().c_str();
        if (::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(parent.get(), name, 0) != 0) {
            if (errno != ENOENT && !failure) failure = errno;
            continue;
        }
        fs::path dir = fs::path(relative).parent_path();
        for (; !dir.empty(); dir = dir.parent_path()) emptied.insert(dir.string());
    }
    // A longer path sorts after its prefix, so walking backwards meets every folder before the
    // folder that holds it. A folder that still holds anything stays.
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
        auto parts = components(*it);
        paths::Fd parent = open_below(root.get(), parts, parts.size() - 1);
        if (parent) ::unlinkat(parent.get(), parts.back().c_str(), AT_REMOVEDIR);
    }
    if (::rmdir(folder.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT &&
        errno != ENOTDIR && !failure)
        failure = errno;
    if (failure) return fail(paths::io_error_text(*failure));
    return Json(nullptr);
}

}  // namespace commands
