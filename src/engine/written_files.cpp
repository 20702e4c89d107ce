#include "engine/written_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>

#include "common/requested_work.hpp"
#include "common/unless_stopped.hpp"
#include "engine/download/sha256.hpp"
#include "engine/download/verified.hpp"
#include "engine/place.hpp"
#include "install/journal.hpp"
#include "install/records.hpp"
#include "paths/atomic_file.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

// The journal may grow to the size of the state file, and always to this much.
constexpr std::uint64_t journal_floor = 64 * 1024;

std::optional<WrittenFiles::Record> read_record(const fs::path& folder, std::string_view slug,
                                                std::string_view platform) {
    auto text = install::read_whole_file(folder / install::written_file_name);
    if (!text) return std::nullopt;
    auto record = json::read<WrittenFiles::Record>(*text);
    if (!record || record->slug != slug || record->platform != platform) return std::nullopt;
    return std::move(*record);
}

bool remember(WrittenFiles::Record& record, std::string_view path, std::string_view sha256) {
    auto place = normal_path(path);
    if (!place) return false;
    auto& digest = record.files[*place];
    if (digest == sha256) return false;
    digest = std::string(sha256);
    return true;
}

// Writes out the data of every file on the file system that holds `folder` and waits for it, or
// until `stop` is raised: the sync then goes on by itself, and the answer is a cancellation.
Result<void> sync_file_system(const fs::path& folder, const StopFlag& stop) {
    auto dir = paths::open_file(folder, O_RDONLY | O_DIRECTORY);
    QMX_TRY(dir);
    auto fd = std::make_shared<paths::Fd>(std::move(*dir));
    return call_unless_stopped(
        [fd, folder]() -> Result<void> {
            if (::syncfs(fd->get()) != 0) return std::unexpected(paths::os_error(errno, folder));
            return {};
        },
        stop);
}

}  // namespace

// Data syncs of the journal, off the thread that drives the downloads. A sync asked for while
// another runs is done once that one ends (it covers every line written before it was asked for);
// the first failure is kept for the next checkpoint to see.
class WrittenFiles::JournalSync {
  public:
    explicit JournalSync(int fd) : m_fd(fd), m_syncs([this] { sync(); }) {}

    void request() { m_syncs.request(); }

    // The failure of a sync that has ended, if any.
    std::optional<int> failure() const {
        const int failed = m_failure.load();
        if (failed == 0) return std::nullopt;
        return failed;
    }

  private:
    void sync() {
        if (::fdatasync(m_fd) == 0) return;
        int none = 0;
        m_failure.compare_exchange_strong(none, errno);
    }

    int m_fd;
    std::atomic<int> m_failure = 0;  // the errno of the first sync that failed
    RequestedWork m_syncs;           // last: its thread starts once everything above exists, and
                                     // its end finishes the sync asked for last
};

WrittenFiles::WrittenFiles(fs::path folder, Record record, StopFlag stop)
    : m_folder(std::move(folder)),
      m_record(std::move(record)),
      m_stop(std::move(stop)),
      m_data_sync([dir = m_folder, stop = m_stop] { return sync_file_system(dir, stop); }) {}
WrittenFiles::WrittenFiles(WrittenFiles&&) noexcept = default;
WrittenFiles& WrittenFiles::operator=(WrittenFiles&&) noexcept = default;
WrittenFiles::~WrittenFiles() = default;

// Stops using the journal: every sync of it has ended before it is closed.
void WrittenFiles::close_journal() {
    m_sync.reset();
    m_journal.reset();
}

WrittenFiles WrittenFiles::read(const fs::path& folder, std::string_view slug,
                                std::string_view platform, StopFlag stop) {
    auto record = read_record(folder, slug, platform)
                      .value_or(Record{std::string(slug), std::string(platform), {}});
    bool from_journal = false;
    if (auto journal = install::read_journal(folder);
        journal && journal->game.slug == slug && journal->game.platform == platform) {
        for (const auto& line : journal->lines)
            if (line.written && remember(record, line.path, line.sha256)) from_journal = true;
    }
    WrittenFiles written(folder, std::move(record), std::move(stop));
    written.m_changed = from_journal;
    return written;
}

void WrittenFiles::add(const FileEntry& entry) {
    if (!remember(m_record, entry.path, entry.sha256)) return;
    m_changed = true;
    m_placed_since.push_back({entry.path, entry.size, entry.sha256, std::nullopt});
}

void WrittenFiles::add_downloaded(const FileEntry& entry) {
    add(entry);
    // Spelled as `reserve` spelled it.
    auto partial = normal_path(download::partial_name(entry.path));
    if (!partial) return;
    if (auto it = m_record.files.find(*partial); it != m_record.files.end() && it->second.empty()) {
        m_record.files.erase(it);
        m_changed = true;
    }
}

Result<void> WrittenFiles::reserve(const std::vector<std::string>& places,
                                   const std::vector<std::string>& partials) {
    // Whether each folder looked at was missing: every name below a missing one is free without a
    // look of its own (a fresh install then looks once per folder, not once per name), and a
    // folder below a missing one is missing too. Folders go by their place below the install
    // folder ("" is the install folder itself), cut from the names' own text.
    std::unordered_map<std::string, bool> missing;
    const std::string top = m_folder.native() + '/';
    std::function<bool(std::string_view)> free_below = [&](std::string_view dir) {
        if (dir.empty()) return false;
        std::string key(dir);
        if (auto known = missing.find(key); known != missing.end()) return known->second;
        const auto slash = dir.rfind('/');
        bool gone = free_below(dir.substr(0, slash == dir.npos ? 0 : slash));
        struct stat st{};
        if (!gone) gone = ::lstat((top + key).c_str(), &st) != 0 && errno == ENOENT;
        missing.emplace(std::move(key), gone);
        return gone;
    };
    // A name that is free now, and not in the record yet.
    auto take = [&](const std::string& path) -> std::optional<std::string> {
        auto place = normal_path(path);
        if (!place) return std::nullopt;
        const auto at = m_record.files.lower_bound(*place);
        if (at != m_record.files.end() && at->first == *place) return std::nullopt;
        const auto slash = place->rfind('/');
        struct stat st{};
        if (!free_below(std::string_view(*place).substr(0, slash == place->npos ? 0 : slash)) &&
            (::lstat((top + *place).c_str(), &st) == 0 || errno != ENOENT))
            return std::nullopt;
        m_record.files.emplace_hint(at, *place, std::string());
        m_changed = true;
        return place;
    };
    for (const auto& path : places)
        if (auto place = take(path)) m_reserved.push_back(std::move(*place));
    for (const auto& path : partials) (void)take(path);
    return save();
}

void WrittenFiles::forget(std::string_view path) {
    auto place = normal_path(path);
    if (place && m_record.files.erase(*place) > 0) m_changed = true;
}

void WrittenFiles::add_link(std::string_view path, std::string_view target) {
    auto place = normal_path(path);
    if (!place) return;
    if (target.empty()) {
        m_changed = m_record.links.erase(*place) > 0 || m_changed;
        return;
    }
    auto& recorded = m_record.links[*place];
    if (recorded == target) return;
    recorded = std::string(target);
    m_changed = true;
}

void WrittenFiles::add_folder(std::string_view path) {
    auto place = normal_path(path);
    if (!place) return;
    auto& folders = m_record.folders;
    const auto at = std::lower_bound(folders.begin(), folders.end(), *place);
    if (at != folders.end() && *at == *place) return;
    folders.insert(at, std::move(*place));
    m_changed = true;
}

bool WrittenFiles::placed(std::string_view path) const {
    auto place = normal_path(path);
    if (!place) return false;
    if (auto file = m_record.files.find(*place); file != m_record.files.end())
        return !file->second.empty();
    return m_record.links.contains(*place) ||
           std::binary_search(m_record.folders.begin(), m_record.folders.end(), *place);
}

// Reserved names that no file filled leave the record: the places of this install whatever stands
// there now (it is not the launcher's), and every other name that holds nothing, a partial file of
// this install among them. A partial file that is there stays listed: it is the launcher's, for a
// later install to resume or a cancel to remove.
void WrittenFiles::drop_unfilled() {
    std::set<std::string_view> mine(m_reserved.begin(), m_reserved.end());
    std::erase_if(m_record.files, [&](const auto& file) {
        if (!file.second.empty()) return false;
        struct stat st{};
        const bool drop = mine.contains(file.first) ||
                          (::lstat((m_folder / file.first).c_str(), &st) != 0 && errno == ENOENT);
        m_changed = m_changed || drop;
        return drop;
    });
    m_reserved.clear();
}

void WrittenFiles::delete_stale(const std::vector<std::string>& stale,
                                const std::vector<FileEntry>& keep) {
    std::set<std::string> kept;
    for (const auto& entry : keep)
        if (auto place = normal_path(entry.path)) kept.insert(*place);
    auto forget = [&](auto it) {
        m_record.files.erase(it);
        m_changed = true;
    };
    for (const auto& path : stale) {
        auto place = normal_path(path);
        if (!place || kept.contains(*place)) continue;
        auto written = m_record.files.find(*place);
        if (written == m_record.files.end()) continue;
        auto target = target_path(m_folder, path);
        if (!target || !check_place(m_folder, *target)) continue;
        struct stat st{};
        if (::lstat(target->c_str(), &st) != 0) {
            if (errno == ENOENT) forget(written);
            continue;
        }
        // Something else stands there now, or the file has been changed since: not the
        // launcher's any more.
        if (!S_ISREG(st.st_mode)) {
            forget(written);
            continue;
        }
        auto digest = download::sha256_file(*target);
        if (!digest) continue;
        if (*digest != written->second) {
            forget(written);
            continue;
        }
        if (::unlink(target->c_str()) == 0) forget(written);
    }
}

Result<void> WrittenFiles::save() {
    if (!m_changed) return {};
    QMX_TRY(paths::write_file_atomic(
        m_folder / install::written_file_name,
        [&](const paths::ContentWriter& write) { return json::write_to(m_record, write); }));
    m_changed = false;
    return {};
}

// The record and the state file written whole; writing the state removes the journal, which they
// now cover. A crash between the two leaves a journal whose lines repeat what the record says.
Result<void> WrittenFiles::rewrite(const std::vector<FileEntry>& completed) {
    m_rewritten = false;  // until both are written, the next checkpoint tries again
    QMX_TRY(save());
    close_journal();
    m_journal_bytes = 0;
    QMX_TRY(m_data_sync());
    QMX_TRY(install::write_state(m_folder, completed));
    std::error_code ec;
    m_state_bytes = fs::file_size(m_folder / install::state_file_name, ec);
    if (ec) m_state_bytes = 0;
    m_rewritten = true;
    m_recorded = completed.size();
    m_placed_since.clear();
    return {};
}

// The journal lines of what came into place since the last checkpoint: the new end of `completed`,
// then the placed files that it does not hold yet (a sign batch still running, a bundle record
// before the next checkpoint).
std::string WrittenFiles::new_lines(const std::vector<FileEntry>& completed) {
    std::set<std::string_view> listed;
    std::string lines;
    for (std::size_t i = std::min(m_recorded, completed.size()); i < completed.size(); ++i) {
        const FileEntry& entry = completed[i];
        auto place = normal_path(entry.path);
        auto it = place ? m_record.files.find(*place) : m_record.files.end();
        const bool written = it != m_record.files.end() && it->second == entry.sha256;
        listed.insert(entry.path);
        lines += install::journal_line({entry.path, entry.size, entry.sha256, written});
    }
    for (const auto& entry : m_placed_since)
        if (!listed.contains(entry.path))
            lines += install::journal_line({entry.path, entry.size, entry.sha256, true});
    return lines;
}

// Appends whole lines with one write, after their files are in place, and asks for a data sync. A
// journal that this install has not started yet is created afresh with the game's line first.
Result<void> WrittenFiles::append(std::string lines) {
    const auto path = m_folder / install::journal_file_name;
    if (!m_journal.valid()) {
        auto file = paths::open_for_writing(AT_FDCWD, path, paths::WriteMode::truncate);
        QMX_TRY(file);
        m_journal = std::move(*file);
        m_sync = std::make_unique<JournalSync>(m_journal.get());
        m_journal_bytes = 0;
        lines.insert(0,
                     install::journal_line(install::JournalGame{m_record.slug, m_record.platform}));
    }
    auto written = paths::write_all(m_journal.get(), lines, path);
    if (!written) {
        // What the journal holds now is unknown: the next checkpoint writes everything whole.
        close_journal();
        m_rewritten = false;
        return written;
    }
    m_sync->request();
    m_journal_bytes += lines.size();
    return {};
}

void WrittenFiles::checkpoint(const std::vector<FileEntry>& completed) {
    if (m_stop.raised()) return;
    // The first checkpoint writes the state whole: the list the install started from may have
    // been corrected on disk (a changed or missing file), and the journal of an earlier install
    // belongs to that list, not to this one.
    if (m_sync && m_sync->failure()) {
        // A sync of the journal failed: what it holds on disk is unknown.
        close_journal();
        m_rewritten = false;
    }
    if (!m_rewritten) {
        (void)rewrite(completed);
        return;
    }
    std::string lines = new_lines(completed);
    if (lines.empty()) return;
    if (m_journal_bytes + lines.size() > std::max(journal_floor, m_state_bytes)) {
        (void)rewrite(completed);
        return;
    }
    if (!m_data_sync()) return;
    if (append(std::move(lines))) {
        m_recorded = completed.size();
        m_placed_since.clear();
    }
}

void WrittenFiles::keep() {
    drop_unfilled();
    (void)save();
    // A journal that this install did not start stays as it is: its lines may be ones that this
    // install's recheck found untrue, and writing them into the state would vouch for them anew.
    if (!m_rewritten) return;
    // This install's journal and the files placed since its last checkpoint go into the state
    // file, so that an install cut short leaves the same files behind as before there was one.
    auto text = install::read_whole_file(m_folder / install::state_file_name);
    if (!text) return;
    auto state = json::read<std::vector<FileEntry>>(*text);
    if (!state) return;
    // The journal's lines were written after a sync that covered their files; the files placed
    // since then need one more, which a stopped install does not wait for.
    std::vector<install::JournalLine> lines;
    if (auto journal = install::read_journal(m_folder)) lines = std::move(journal->lines);
    const bool stopped = m_stop.raised();
    if (!stopped)
        for (const auto& entry : m_placed_since)
            lines.push_back({entry.path, entry.size, entry.sha256, true});
    close_journal();
    if (!stopped && !m_data_sync()) return;
    if (install::write_state(m_folder, install::with_journal(std::move(*state), lines)) && !stopped)
        m_placed_since.clear();
}

Result<void> WrittenFiles::finish(const std::vector<FileEntry>& files) {
    drop_unfilled();
    return rewrite(files);
}

}  // namespace engine
