#include "install/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/unicode.hpp"
#include "engine/download/sha256.hpp"
#include "install/records.hpp"
#include "paths/atomic_file.hpp"
#include "paths/file_io.hpp"
#include "paths/safe_join.hpp"

namespace install {
namespace {

namespace fs = std::filesystem;

struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

// The folders of the current walk, from the root down. A link that leads to one of them would
// make the walk go round forever.
using WalkPath = std::vector<FolderId>;

bool on_path(const WalkPath& path, const struct stat& st) {
    for (const auto& id : path)
        if (id == FolderId{st.st_dev, st.st_ino}) return true;
    return false;
}

// Lists one folder: calls `visit(name, stat, stat_ok)` for every entry but "." and "..", in the
// system's order. Fails with the I/O error's text when the folder cannot be opened or read.
template <class Visit>
Result<void> list_folder(const fs::path& folder, Visit&& visit) {
    auto dir = paths::FolderReader::open(folder);
    QMX_TRY(dir);
    for (;;) {
        auto next = dir->next();
        QMX_TRY(next);
        if (!*next) return {};
        const std::string_view name = **next;
        struct stat st{};
        const bool stat_ok = ::stat((folder / name).c_str(), &st) == 0;
        auto visited = visit(name, st, stat_ok);
        if (!visited) return visited;
    }
}

// A temporary file of one of the launcher's record writes: only the records at the top of the
// folder are written through temporary files, so a name of that shape anywhere else, or for
// another target, is a file like any other.
bool is_record_temp(const std::string& prefix, std::string_view name) {
    if (!prefix.empty()) return false;
    auto temp = paths::atomic_temp_of(name);
    return temp && std::ranges::find(own_file_names, temp->target) != own_file_names.end();
}

Result<void> scan_into(const fs::path& folder, const std::string& prefix, WalkPath& walk,
                       std::vector<engine::FileEntry>& out, const StopFlag& stop) {
    return list_folder(
        folder, [&](std::string_view name, const struct stat& st, bool stat_ok) -> Result<void> {
            if (stop.raised()) return fail_cancelled();
            if (!stat_ok) return {};  // a dangling link, or an entry that vanished
            // A manifest's backslash separates names, so no record can name a file or folder
            // with one in its own name: listed, it would read as a place that does not exist.
            if (name.find('\\') != std::string_view::npos) return {};
            std::string path = prefix.empty() ? unicode::lossy_utf8(name)
                                              : prefix + "/" + unicode::lossy_utf8(name);
            if (S_ISDIR(st.st_mode)) {
                if (on_path(walk, st)) return {};
                // A folder with an install marker of its own holds another install: none of its
                // files are this folder's.
                if (read_marker(folder / name)) return {};
                walk.push_back({st.st_dev, st.st_ino});
                auto inner = scan_into(folder / name, path, walk, out, stop);
                walk.pop_back();
                return inner;
            }
            if (!S_ISREG(st.st_mode)) return {};
            if (is_record_temp(prefix, name)) return {};
            if (std::ranges::find(own_file_names, path) != own_file_names.end()) return {};
            out.push_back(
                {std::move(path), static_cast<std::uint64_t>(st.st_size), "", std::nullopt});
            return {};
        });
}

bool is_bundle_executable_folder(const fs::path& folder, std::string_view name) {
    auto parent = folder.filename();
    if (parent.empty()) parent = folder.parent_path().filename();
    return name == "MacOS" && parent == "Contents";
}

void add_exec_bits_in(const fs::path& macos) {
    (void)list_folder(
        macos, [&](std::string_view name, const struct stat& st, bool stat_ok) -> Result<void> {
            if (stat_ok && S_ISREG(st.st_mode))
                ::chmod((macos / name).c_str(), (st.st_mode & 07777) | 0111);
            return {};
        });
}

void restore_in(const fs::path& folder, WalkPath& walk) {
    (void)list_folder(
        folder, [&](std::string_view name, const struct stat& st, bool stat_ok) -> Result<void> {
            if (!stat_ok || !S_ISDIR(st.st_mode) || on_path(walk, st)) return {};
            if (is_bundle_executable_folder(folder, name)) add_exec_bits_in(folder / name);
            walk.push_back({st.st_dev, st.st_ino});
            restore_in(folder / name, walk);
            walk.pop_back();
            return {};
        });
}

WalkPath walk_from(const fs::path& root) {
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) return {};
    return {FolderId{st.st_dev, st.st_ino}};
}

// Runs `work(i)` for every index of `files` on all cores, the largest files first so that one
// large file started last does not leave the other cores idle at the end. `work` answers false to
// stop the run: files not yet started are then left alone. `progress` is called on the calling
// thread, once for each finished file, with the count finished so far. The helpers take files
// through an atomic counter and only a count of finished files is waited on, which is why this has
// its own mutex and condition variable rather than a queue shared with the other worker threads.
template <class Work>
void for_each_file_parallel(const std::vector<engine::FileEntry>& files, Work&& work,
                            const HashProgress& progress) {
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });

    std::atomic<std::size_t> next = 0;
    std::atomic<bool> stopped = false;
    std::mutex mutex;
    std::condition_variable finished_cv;
    std::size_t finished = 0;
    auto run = [&] {
        for (;;) {
            std::size_t k = next.fetch_add(1);
            if (k >= order.size() || stopped.load()) break;
            if (!work(order[k])) stopped = true;
            {
                std::lock_guard lock(mutex);
                ++finished;
            }
            finished_cv.notify_one();
        }
    };

    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t helpers = std::min(cores, files.size()) - (files.empty() ? 0 : 1);
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(run);

    if (!progress) {
        run();
        return;  // the threads are joined here
    }
    // The calling thread only reports: progress callbacks are not made to run on the helpers.
    // Without helpers (one core) it does the work itself and reports after each file.
    std::size_t reported = 0;
    if (threads.empty()) {
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (!work(order[k])) return;
            progress(++reported);
        }
        return;
    }
    for (;;) {
        std::size_t now = 0;
        {
            std::unique_lock lock(mutex);
            finished_cv.wait(lock, [&] { return finished > reported || stopped.load(); });
            now = finished;
        }
        if (stopped.load()) break;
        while (reported < now) progress(++reported);
        if (reported == order.size()) break;
    }
}

}  // namespace

Result<std::vector<engine::FileEntry>> scan_folder_files(const fs::path& root,
                                                         const StopFlag& stop) {
    std::vector<engine::FileEntry> out;
    WalkPath walk = walk_from(root);
    auto scanned = scan_into(root, "", walk, out, stop);
    QMX_TRY(scanned);
    return out;
}

void list_names_skipping_errors(const fs::path& folder,
                                const std::function<void(std::string_view name)>& visit) {
    // A failed read leaves the stream where it was, so a passing fault is read past on the next
    // try; a lasting one would fail forever.
    constexpr int failures_in_a_row_allowed = 8;
    auto dir = paths::FolderReader::open(folder);
    if (!dir) return;
    for (int failures = 0; failures < failures_in_a_row_allowed;) {
        auto name = dir->next();
        if (!name) {
            ++failures;
            continue;
        }
        if (!*name) return;
        failures = 0;
        visit(**name);
    }
}

Result<std::vector<engine::FileEntry>> hash_files(const fs::path& folder,
                                                  std::vector<engine::FileEntry> files,
                                                  const HashProgress& progress,
                                                  const StopFlag& stop) {
    std::vector<std::string> digests(files.size());
    std::mutex failure_mutex;
    std::optional<Error> failure;
    for_each_file_parallel(
        files,
        [&](std::size_t i) {
            auto digest = engine::download::sha256_file(folder / files[i].path, stop);
            if (digest) {
                digests[i] = std::move(*digest);
                return true;
            }
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = digest.error();
            return false;
        },
        progress);
    if (failure) return std::unexpected(*failure);
    for (std::size_t i = 0; i < files.size(); ++i) files[i].sha256 = std::move(digests[i]);
    return files;
}

Result<std::vector<std::string>> digests_or_empty(const fs::path& folder,
                                                  const std::vector<engine::FileEntry>& files,
                                                  const StopFlag& stop) {
    std::vector<std::string> digests(files.size());
    for_each_file_parallel(
        files,
        [&](std::size_t i) {
            if (stop.raised()) return false;
            auto place = paths::safe_join(folder, files[i].path);
            if (!place) return true;
            auto digest = engine::download::sha256_file(*place, stop);
            if (digest) digests[i] = std::move(*digest);
            return !stop.raised();
        },
        nullptr);
    // A digest left out by the stop would read as a file that cannot be read.
    if (stop.raised()) return fail_cancelled();
    return digests;
}

Result<VerifyReport> verify_files(const fs::path& folder,
                                  const std::vector<engine::FileEntry>& files,
                                  const StopFlag& stop) {
    std::atomic<std::uint32_t> missing = 0;
    std::atomic<std::uint32_t> mismatched = 0;
    for_each_file_parallel(
        files,
        [&](std::size_t i) {
            // Where the install put the file: a path that cannot be joined names nothing in the
            // folder.
            const auto path = paths::safe_join(folder, files[i].path);
            struct stat st{};
            if (!path || ::stat(path->c_str(), &st) != 0) {
                ++missing;
                return true;
            }
            auto digest = engine::download::sha256_file(*path, stop);
            if (stop.raised()) return false;
            if (!digest || *digest != files[i].sha256) ++mismatched;
            return true;
        },
        nullptr);
    // Files left unread by the stop would count as neither: the counts would be wrong.
    if (stop.raised()) return fail_cancelled();
    return VerifyReport{missing.load(), mismatched.load()};
}

void verify_links(const fs::path& folder, const std::map<std::string, std::string>& links,
                  VerifyReport& report) {
    if (links.empty()) return;
    paths::Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& [place, target] : links) {
        const fs::path path(place);
        paths::Fd parent = root ? paths::open_below(root.get(), path.parent_path()) : paths::Fd();
        struct stat st{};
        if (!parent ||
            ::fstatat(parent.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A link or a file where a folder on the way was is no missing link: it was replaced.
            if (errno == ENOENT)
                ++report.missing;
            else
                ++report.mismatched;
            continue;
        }
        std::string found(4096, '\0');
        const auto n = S_ISLNK(st.st_mode) ? ::readlinkat(parent.get(), path.filename().c_str(),
                                                          found.data(), found.size())
                                           : -1;
        if (n < 0 || std::string_view(found.data(), static_cast<std::size_t>(n)) != target)
            ++report.mismatched;
    }
}

void restore_mac_exec_bits(const fs::path& folder) {
    WalkPath walk = walk_from(folder);
    restore_in(folder, walk);
}

std::vector<std::string> file_paths(const std::vector<engine::FileEntry>& files) {
    std::vector<std::string> out;
    out.reserve(files.size());
    for (const auto& entry : files) out.push_back(entry.path);
    return out;
}

std::vector<std::string> file_paths(const std::vector<const engine::FileEntry*>& files) {
    std::vector<std::string> out;
    out.reserve(files.size());
    for (const engine::FileEntry* entry : files) out.push_back(entry->path);
    return out;
}

}  // namespace install
