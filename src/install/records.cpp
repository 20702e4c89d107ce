#include "install/records.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "install/files.hpp"
#include "install/journal.hpp"
#include "paths/atomic_file.hpp"
#include "paths/file_io.hpp"

namespace install {
namespace {

namespace fs = std::filesystem;

// Serialises the index mutations of this process's threads before they queue on the lock file.
std::mutex index_mutex;

// The advisory lock that serialises every read, change and write of an install index across
// processes: the launcher, qmx-invoke and a second launcher all change the same file. The lock
// lives on "installed.json.lock" beside the index, never on the index itself, which is replaced
// by a rename on every write. Closing the file releases the lock, also when the process dies.
class IndexLock {
  public:
    static Result<IndexLock> take(const fs::path& index_path) {
        if (index_path.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(index_path.parent_path(), ec);
            if (ec) return fail(ec.message());
        }
        auto lock_path = index_path;
        lock_path += ".lock";
        paths::Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!fd) return fail(paths::io_error_text(errno));
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            return fail(paths::io_error_text(errno));
        }
        return IndexLock(std::move(fd));
    }

  private:
    explicit IndexLock(paths::Fd fd) : m_fd(std::move(fd)) {}
    paths::Fd m_fd;
};

template <class T>
std::optional<T> read_json_file(const fs::path& path) {
    auto text = read_whole_file(path);
    if (!text) return std::nullopt;
    auto value = json::read<T>(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

Result<void> write_index_unlocked(const fs::path& index_path,
                                  const std::vector<InstallRecord>& records) {
    if (index_path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(index_path.parent_path(), ec);
        if (ec) return fail(ec.message());
    }
    return paths::write_file_atomic(index_path, json::write(records));
}

// A temporary file of an index write exists only while its writer holds the lock; one found by
// the holder was left by a crash.
void remove_abandoned_temps(const fs::path& index_path) {
    const fs::path folder = index_path.has_parent_path() ? index_path.parent_path() : ".";
    const std::string target = index_path.filename().string();
    install::list_names_skipping_errors(folder, [&](std::string_view name) {
        auto temp = paths::atomic_temp_of(name);
        if (temp && temp->target == target) ::unlink((folder / name).c_str());
    });
}

}  // namespace

void remove_abandoned_record_temps(const fs::path& folder) {
    paths::Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return;
    install::list_names_skipping_errors(folder, [&](std::string_view name) {
        auto temp = paths::atomic_temp_of(name);
        if (!temp || std::ranges::find(own_file_names, temp->target) == own_file_names.end() ||
            !paths::atomic_temp_abandoned(*temp))
            return;
        const std::string own(name);
        struct stat st{};
        if (::fstatat(root.get(), own.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            ::unlinkat(root.get(), own.c_str(), 0);
    });
}

namespace {

// Where a damaged index goes: "installed.json.damaged", or the first free "….damaged.N" when an
// earlier one is kept there already.
fs::path damaged_name_for(const fs::path& index_path) {
    auto aside = index_path;
    aside += ".damaged";
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) {
        aside = index_path;
        aside += ".damaged." + std::to_string(n);
    }
    return aside;
}

// The index a mutation starts from, read under the lock. An index that exists but cannot be read
// or parsed would be replaced by one holding only the new change; it is moved aside first so
// that a hand edit gone wrong (or a file another program damaged) can still be recovered.
std::vector<InstallRecord> read_index_for_change(const fs::path& index_path) {
    remove_abandoned_temps(index_path);
    if (auto records = read_json_file<std::vector<InstallRecord>>(index_path)) return *records;
    std::error_code ec;
    if (fs::exists(index_path, ec)) fs::rename(index_path, damaged_name_for(index_path), ec);
    return {};
}

bool same_game(const InstallRecord& record, std::string_view slug, std::string_view platform) {
    return record.slug == slug && record.platform == platform;
}

// One read, change and write of the index under both locks. `change` answers whether to write.
template <class Change>
Result<void> change_index(const fs::path& index_path, Change&& change) {
    std::lock_guard lock(index_mutex);
    auto file_lock = IndexLock::take(index_path);
    QMX_TRY(file_lock);
    auto records = read_index_for_change(index_path);
    if (!change(records)) return {};
    return write_index_unlocked(index_path, records);
}

}  // namespace

std::optional<std::string> read_whole_file(const fs::path& path) {
    auto text = paths::read_file(path, std::numeric_limits<std::size_t>::max(), O_NOFOLLOW);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<InstallRecord> find_record(const std::vector<InstallRecord>& records,
                                         std::string_view slug, std::string_view platform) {
    for (const auto& record : records)
        if (same_game(record, slug, platform)) return record;
    return std::nullopt;
}

std::vector<InstallRecord> read_index(const fs::path& index_path) {
    return read_json_file<std::vector<InstallRecord>>(index_path)
        .value_or(std::vector<InstallRecord>{});
}

Result<void> upsert_index_p(const fs::path& index_path, std::string_view slug,
                            std::string_view install_path, std::string_view version,
                            std::string_view platform) {
    return change_index(index_path, [&](std::vector<InstallRecord>& records) {
        std::erase_if(records, [&](const auto& r) { return same_game(r, slug, platform); });
        records.push_back(InstallRecord{std::string(slug), std::string(install_path),
                                        std::string(version), std::string(platform), std::nullopt});
        return true;
    });
}

Result<void> remove_index_p(const fs::path& index_path, std::string_view slug,
                            std::string_view platform) {
    return change_index(index_path, [&](std::vector<InstallRecord>& records) {
        std::erase_if(records, [&](const auto& r) { return same_game(r, slug, platform); });
        return true;
    });
}

Result<void> set_launch_exe_p(const fs::path& index_path, std::string_view slug,
                              std::string_view platform,
                              const std::optional<std::string>& launch_exe) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(index_path, ec))) return {};  // no index, no record
    return change_index(index_path, [&](std::vector<InstallRecord>& records) {
        for (auto& record : records) {
            if (!same_game(record, slug, platform)) continue;
            record.launchExe = launch_exe;
            return true;
        }
        return false;
    });
}

std::vector<engine::FileEntry> read_state(const fs::path& folder) {
    std::vector<engine::FileEntry> listed;
    auto files = read_json_file<std::vector<engine::FileEntry>>(folder / state_file_name);
    if (files && !files->empty()) {
        listed = std::move(*files);
    } else if (auto marker = read_marker(folder); marker && !marker->files.empty()) {
        listed = std::move(marker->files);
    }
    auto journal = read_journal(folder);
    if (!journal) return listed;
    return with_journal(std::move(listed), journal->lines);
}

Result<void> write_state(const fs::path& folder, const std::vector<engine::FileEntry>& files) {
    // A game of many files has a state of megabytes: it goes to disk as it is written.
    QMX_TRY(paths::write_file_atomic(
        folder / state_file_name,
        [&](const paths::ContentWriter& write) { return json::write_to(files, write); }));
    // The journal held what came into place since the last whole write; this one covers it.
    const auto journal = folder / journal_file_name;
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return fail(paths::io_error_text(errno));
    return {};
}

std::optional<GameMarker> read_marker(const fs::path& folder) {
    return read_json_file<GameMarker>(folder / marker_file_name);
}

Result<void> write_marker_p(const fs::path& folder, std::string_view slug, std::string_view version,
                            std::string_view platform,
                            const std::vector<engine::FileEntry>& files) {
    GameMarker marker{std::string(slug), std::string(version), std::string(platform), files};
    return paths::write_file_atomic(folder / marker_file_name, json::write(marker));
}

}  // namespace install
