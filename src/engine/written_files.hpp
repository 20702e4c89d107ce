#pragma once

// The files that the install engine itself placed in an install folder, each with the digest it
// had when placed, and the install's checkpoints of what is in place.
//
// The record of placed files lives in ".qmx-written.json" beside the install state file, and only
// the engine writes it: a locate or a folder scan never does, so a file that they listed (the
// player's saves, a game file the user copied in, whatever else the folder held) is never taken
// for one the launcher wrote. Deleting stale files goes by this record alone.
//
// Checkpoints: a checkpoint lists a file only once its data is durable. Before it writes, it makes
// the data of every file placed so far durable with one sync of the file system that holds the
// folder, which covers all the files placed since the last one however many there are (a sync
// per file would cost a disk flush per file). The first checkpoint of an install writes the install
// state file and the record whole; later ones append what came into place since to the install
// journal (install/journal.hpp) with one data sync, so that their cost does not grow with the files
// already done. The data sync runs on a thread of its own, so that the downloads go on while the
// disk catches up; a later checkpoint that finds it failed writes everything whole. When the
// journal would grow past the state file (and past a small floor), the checkpoint writes both
// files whole again instead and removes the journal; the finish does the same.
//
// A stop cuts all of this short: a sync of the whole file system waits behind whatever else the
// disk has to write, which can take far longer than a stop may. Once the install's stop flag is
// raised no checkpoint waits for a sync any more (one under way is left to end on its own) and
// nothing new is listed; the files placed since the last checkpoint stay in the record, so the
// next install may overwrite them and a cancel may delete them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/result.hpp"
#include "common/stop_flag.hpp"
#include "engine/manifest.hpp"
#include "json/record.hpp"
#include "paths/file_io.hpp"

namespace engine {

class WrittenFiles {
  public:
    // The record of this game (slug and platform) in the folder, with the files that the journal
    // of an earlier install of the same game says it placed. A missing or damaged record, or one
    // that another game's install left, reads as empty, and the next save replaces it. `stop` is
    // the install's.
    static WrittenFiles read(const std::filesystem::path& folder, std::string_view slug,
                             std::string_view platform, StopFlag stop = {});

    WrittenFiles(WrittenFiles&&) noexcept;
    WrittenFiles& operator=(WrittenFiles&&) noexcept;
    // Waits for a data sync of the journal in progress.
    ~WrittenFiles();

    // A file that the launcher placed at `entry.path` (a manifest path) with `entry.sha256`.
    void add(const FileEntry& entry);
    // The same for a download that renamed its partial file ("<path>.part") to the file: that
    // name, reserved and never filled, holds nothing now and leaves the record here, without the
    // look at the disk that the end of the install gives every other unfilled name.
    void add_downloaded(const FileEntry& entry);

    // Places where files are about to be written, and the partial files that are written beside
    // them first, recorded on disk before any of them is, so that a cancel finds them however the
    // install ends, even after a kill, and in another process; each has an empty digest until
    // `add` gives one. A name that holds something the record does not list is left out: it may be
    // the member's, and a place goes into the record only once `add` says the launcher replaced
    // it. Places that this install reserved and did not fill leave the record when it ends; a
    // partial file stays in it while it is there, since a later install may resume it or a cancel
    // must remove it.
    Result<void> reserve(const std::vector<std::string>& places,
                         const std::vector<std::string>& partials = {});

    // A file that the launcher placed and has removed again.
    void forget(std::string_view path);

    // A symbolic link that an archive's install placed at `path` with `target`; with an empty
    // target, the link placed there is gone (a file or a folder of the archive took its place).
    void add_link(std::string_view path, std::string_view target);
    // A folder that an archive's install made (for an entry naming it, or on the way to one).
    void add_folder(std::string_view path);
    // Whether the record lists `path` as a file, a link or a folder that the launcher placed.
    bool placed(std::string_view path) const;
    const std::map<std::string, std::string>& links() const { return m_record.links; }

    // Deletes each path of `stale` that the launcher placed and that still holds what it placed,
    // unless a path of `keep` names the same place in another spelling. Nothing is deleted through
    // a symbolic link or outside the folder, and a failure to delete is ignored.
    void delete_stale(const std::vector<std::string>& stale, const std::vector<FileEntry>& keep);

    // A checkpoint: `completed` is what is known to be in place so far; between two checkpoints
    // it only grows at its end. A failed write only costs work on the next attempt.
    void checkpoint(const std::vector<FileEntry>& completed);

    // The list that checkpoints are given starts anew (the per-file steps after a bundle stream
    // that failed): the next checkpoint writes the state whole again.
    void new_checkpoint_list() { m_rewritten = false; }

    // After a failure or a cancellation: the files placed so far stay known as the launcher's, and
    // the journal of this install is written into the state file, with the files placed since the
    // last checkpoint unless the install was stopped.
    void keep();

    // The end of an install: the record written whole, then the install state file with `files`,
    // then the journal removed.
    Result<void> finish(const std::vector<FileEntry>& files);

    // What makes the data of the files placed so far durable, run before anything lists them;
    // tests put their own in its place to see when it runs. A failure lists nothing.
    using DataSync = std::function<Result<void>()>;
    void set_data_sync(DataSync sync) { m_data_sync = std::move(sync); }

    // The record's form on disk; places are kept in one spelling (see `normal_path`).
    struct Record {
        std::string slug;
        std::string platform;
        // place → digest when placed; empty for a place reserved and not yet known to be filled
        std::map<std::string, std::string> files;
        // An archive's symbolic links (place → target) and the folders its install made (sorted
        // places); absent from the records of earlier versions.
        std::map<std::string, std::string> links = {};
        std::vector<std::string> folders = {};

        static constexpr auto json_fields() {
            return std::tuple{json::required("slug", &Record::slug),
                              json::required("platform", &Record::platform),
                              json::required("files", &Record::files),
                              json::optional("links", &Record::links),
                              json::optional("folders", &Record::folders)};
        }
    };

  private:
    class JournalSync;

    WrittenFiles(std::filesystem::path folder, Record record, StopFlag stop);

    Result<void> save();
    void drop_unfilled();
    Result<void> rewrite(const std::vector<FileEntry>& completed);
    Result<void> append(std::string lines);
    void close_journal();
    std::string new_lines(const std::vector<FileEntry>& completed);

    std::filesystem::path m_folder;
    Record m_record;
    StopFlag m_stop;
    DataSync m_data_sync;
    bool m_changed = false;
    std::vector<std::string> m_reserved;    // places that this install reserved
    std::vector<FileEntry> m_placed_since;  // added since the last checkpoint
    std::size_t m_recorded = 0;             // entries of `completed` in the state or the journal
    bool m_rewritten = false;               // this install wrote the state file whole
    paths::Fd m_journal;
    std::unique_ptr<JournalSync> m_sync;  // the data syncs of `m_journal`
    std::uint64_t m_journal_bytes = 0;
    std::uint64_t m_state_bytes = 0;
};

}  // namespace engine
