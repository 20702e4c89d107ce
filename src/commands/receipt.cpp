#include "commands/receipt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "engine/place.hpp"
#include "paths/atomic_file.hpp"

namespace commands::receipt {
namespace {

namespace fs = std::filesystem;

// What the engine writes beside a target while its bytes are not yet checked.
constexpr std::array partial_suffixes = {std::string_view(".delta.part"),
                                         std::string_view(".part")};

// The content of one of the launcher's files at the top of the folder. Only a regular file counts,
// reached through no link; opening does not wait on a pipe planted at the name.
std::optional<std::string> read_own_file(int root, std::string_view name) {
    paths::Fd file(
        ::openat(root, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        auto n = paths::read_some(file.get(), buffer, name);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        text.append(buffer, *n);
    }
    return text;
}

template <class T>
std::optional<T> read_own_record(int root, std::string_view name) {
    auto text = read_own_file(root, name);
    if (!text) return std::nullopt;
    auto value = json::read<T>(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

paths::Fd open_folder(const fs::path& folder) {
    return paths::Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Records read_records(int root) {
    Records records;
    records.written =
        read_own_record<engine::WrittenFiles::Record>(root, install::written_file_name);
    if (auto text = read_own_file(root, install::journal_file_name))
        records.journal = install::parse_journal(*text);
    records.state = read_own_record<std::vector<engine::FileEntry>>(root, install::state_file_name);
    records.marker = read_own_record<install::GameMarker>(root, install::marker_file_name);
    return records;
}

void add_place(std::set<std::string>& out, std::string_view path) {
    if (auto place = engine::normal_path(path)) out.insert(std::move(*place));
}

void add_partials(std::set<std::string>& out, const std::set<std::string>& places) {
    for (const auto& place : places)
        for (auto suffix : partial_suffixes) out.insert(place + std::string(suffix));
}

std::optional<std::string> partial_of(std::string_view name) {
    for (auto suffix : partial_suffixes)
        if (name.size() > suffix.size() && name.ends_with(suffix))
            return std::string(name.substr(0, name.size() - suffix.size()));
    return std::nullopt;
}

std::set<std::string> record_files(int root) {
    std::set<std::string> out;
    for (auto name : install::own_file_names)
        if (name != install::archive_file_name) out.insert(std::string(name));
    // An unreadable folder lists nothing.
    for (const auto& name :
         paths::FolderReader::names_of(root).value_or(std::vector<std::string>{})) {
        auto temp = paths::atomic_temp_of(name);
        if (temp &&
            std::ranges::find(install::own_file_names, temp->target) !=
                install::own_file_names.end() &&
            paths::atomic_temp_abandoned(*temp))
            out.insert(name);
    }
    return out;
}

namespace {

// Whether an errno of opening a level on the way, or of looking at a name, means that nothing of
// the launcher's stands there: nothing at all, a link, or something that is not a folder.
bool nothing_there(int error) {
    return error == ENOENT || error == ELOOP || error == ENOTDIR;
}

// Whether a folder on the way to `path` (below the top, which is the install's own) holds an
// install's marker: that folder and everything in it belong to another install.
class OtherInstalls {
  public:
    explicit OtherInstalls(int root) : m_root(root) {}

    bool on_the_way(const fs::path& path) {
        for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path())
            if (holds_marker(dir)) return true;
        return false;
    }

  private:
    bool holds_marker(const fs::path& dir) {
        auto [it, fresh] = m_seen.try_emplace(dir.string(), false);
        if (fresh) {
            struct stat st{};
            it->second = ::fstatat(m_root, (dir / install::marker_file_name).c_str(), &st,
                                   AT_SYMLINK_NOFOLLOW) == 0;
        }
        return it->second;
    }

    int m_root;
    std::map<std::string, bool> m_seen;
};

}  // namespace

Result<void> remove_files(int root, const fs::path& folder, const std::set<std::string>& files,
                          const StopFlag& stop) {
    std::optional<Error> failure;
    auto failed = [&](const fs::path& path, int error) {
        if (!failure)
            failure = Error{fmt::format("could not delete {}: {}", (folder / path).string(),
                                        paths::io_error_text(error))};
    };
    OtherInstalls others(root);
    // The folders on the way to each listed file, deepest removed first once empty: also those
    // of a file that never came, since an install killed between making a folder and placing its
    // first file leaves that folder behind.
    std::set<std::string> emptied;
    for (const auto& relative : files) {
        if (stop.raised()) return fail_cancelled();
        const fs::path path(relative);
        if (path.empty() || others.on_the_way(path)) continue;
        for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path())
            emptied.insert(dir.string());
        paths::Fd parent = paths::open_below(root, path.parent_path());
        if (!parent) {
            // A folder on the way that cannot be entered may hold the file.
            if (!nothing_there(errno)) failed(path, errno);
            continue;
        }
        struct stat st{};
        const fs::path leaf = path.filename();
        const char* name = leaf.c_str();
        if (::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!nothing_there(errno)) failed(path, errno);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (::unlinkat(parent.get(), name, 0) != 0 && errno != ENOENT) failed(path, errno);
    }
    // A longer path sorts after its prefix, so walking backwards meets every folder before the
    // folder that holds it. A folder that still holds anything stays.
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
        if (stop.raised()) return fail_cancelled();
        const fs::path dir(*it);
        paths::Fd parent = paths::open_below(root, dir.parent_path());
        if (!parent) continue;
        if (::unlinkat(parent.get(), dir.filename().c_str(), AT_REMOVEDIR) != 0 &&
            !nothing_there(errno) && errno != ENOTEMPTY && errno != EEXIST)
            failed(dir, errno);
    }
    if (failure) return std::unexpected(*failure);
    return {};
}

Result<void> remove_links_and_folders(int root, const engine::WrittenFiles::Record& written) {
    std::optional<int> failure;
    std::set<std::string> emptied;
    auto with_parents = [&](const fs::path& path) {
        for (fs::path dir = path; !dir.empty(); dir = dir.parent_path())
            emptied.insert(dir.string());
    };
    for (const auto& [recorded, target] : written.links) {
        auto place = engine::normal_path(recorded);
        if (!place) continue;
        const fs::path path(*place);
        with_parents(path.parent_path());
        paths::Fd parent = paths::open_below(root, path.parent_path());
        struct stat st{};
        if (!parent ||
            ::fstatat(parent.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode))
            continue;
        if (::unlinkat(parent.get(), path.filename().c_str(), 0) != 0 && errno != ENOENT &&
            !failure)
            failure = errno;
    }
    for (const auto& folder : written.folders)
        if (auto place = engine::normal_path(folder)) with_parents(*place);
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
        const fs::path dir(*it);
        paths::Fd parent = paths::open_below(root, dir.parent_path());
        if (parent) ::unlinkat(parent.get(), dir.filename().c_str(), AT_REMOVEDIR);
    }
    if (failure) return fail(paths::io_error_text(*failure));
    return {};
}

Result<void> remove_if_empty(const fs::path& folder) {
    if (::rmdir(folder.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT &&
        errno != ENOTDIR)
        return fail(paths::io_error_text(errno));
    return {};
}

}  // namespace commands::receipt
