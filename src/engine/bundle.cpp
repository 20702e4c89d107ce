#include <sys/stat.h>

#include <atomic>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "api/client.hpp"
#include "engine/bundle_frames.hpp"
#include "engine/checkpoint_thread.hpp"
#include "engine/download/http_text.hpp"
#include "engine/download/progress.hpp"
#include "engine/download/sha256_stream.hpp"
#include "engine/download/verified.hpp"
#include "engine/handoff.hpp"
#include "engine/install.hpp"
#include "engine/place.hpp"
#include "install/files.hpp"
#include "install/records.hpp"
#include "paths/file_io.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

// The state of one bundle step: what was asked for, what has arrived, and the file being written.
// A record's data goes to "<target>.part" and becomes the target only once its digest is the
// manifest's, so a kill, a cancellation, a full disk or a damaged stream never leaves wrong bytes
// at a target path; a partial file left behind is where a later download resumes. The files placed
// go to the record and its checkpoints on a thread of their own, so that the stream never waits
// for the disk to catch up.
class BundleReceiver {
  public:
    BundleReceiver(const InstallCall& call, const Manifest& manifest,
                   const manifest::SyncPlan& plan, WrittenFiles& written)
        : m_call(call),
          m_wanted_entries(wanted_by_path(plan.to_fetch)),
          m_completed(manifest::entries_outside(manifest.files, manifest::path_set(plan.to_fetch))),
          m_total(manifest::total_size(manifest.files)),
          m_done(m_total - manifest::total_size(plan.to_fetch)),
          m_checkpoints(written, m_completed) {}

    bundle::FrameSink sink() {
        return bundle::FrameSink{
            .begin = [this](const std::string& path,
                            std::uint64_t size) { return begin(path, size); },
            .data = [this](std::string_view data) { return data_block(data); },
            .end = [this] { return end(); },
        };
    }

    std::uint64_t done() const { return m_done; }
    std::uint64_t total() const { return m_total; }
    // Whether the stream brought the requested file at `path` into place.
    bool received(const std::string& path) const {
        auto it = m_wanted_entries.find(path);
        return it != m_wanted_entries.end() && it->second.received;
    }

  private:
    // A requested file: its manifest entry (in the manifest, which outlives the receiver) and
    // whether it is in place. Entries are not copied: a game of many small files would hold them
    // twice.
    struct Wanted {
        const FileEntry* entry = nullptr;
        bool received = false;
        bool begun = false;  // its record has started
    };

    // Where two entries share a path, the later one wins.
    static std::unordered_map<std::string_view, Wanted> wanted_by_path(
        const std::vector<const FileEntry*>& files) {
        std::unordered_map<std::string_view, Wanted> out;
        out.reserve(files.size());
        for (const auto* f : files) out.insert_or_assign(f->path, Wanted{f});
        return out;
    }

    Result<void> begin(const std::string& path, std::uint64_t size) {
        auto target = target_path(m_call.folder, path);
        if (!target) return fail(fmt::format("unsafe path {}", path));
        m_path = path;
        m_target = *target;
        m_size = size;
        m_hash = download::Sha256Stream();
        // The stream brings what was asked and nothing else: a record that was not asked for
        // (a requested file under another spelling, "a//b" for "a/b", included) or one for a
        // file that already came ends the stream at once, whatever its length says. The files
        // still missing are then downloaded one by one.
        auto wanted = m_wanted_entries.find(path);
        if (wanted == m_wanted_entries.end())
            return fail(fmt::format("the bundle stream sent {}, which was not asked for", path));
        m_wanted = &wanted->second;
        if (m_wanted->begun) return fail(fmt::format("the bundle stream sent {} twice", path));
        m_wanted->begun = true;
        // The record says how long it is before any of its data: a file longer than its manifest
        // entry is refused before a byte of it is written.
        if (size > m_wanted->entry->size) return std::unexpected(larger_than_manifest(path));
        auto made = prepare_place(m_call.folder, m_target);
        QMX_TRY(made);
        m_partial = download::partial_path(m_target);
        auto file = paths::open_for_writing(AT_FDCWD, m_partial, paths::WriteMode::truncate);
        if (!file) {
            remove_made_dirs(*made);
            return std::unexpected(file.error());
        }
        m_file = std::move(*file);
        return {};
    }

    // Only requested records get here, each at most its manifest size long: the count never
    // passes the total.
    Result<void> data_block(std::string_view data) {
        QMX_TRY(paths::write_all(m_file.get(), data, m_partial));
        m_hash.update(data);
        m_done += data.size();
        if (m_pace.due(m_done)) m_call.report("", m_done, m_total);
        return {};
    }

    Result<void> end() {
        QMX_TRY(place());
        m_pace.reported(m_done);
        m_call.report("", m_done, m_total);
        m_checkpoints.request();
        return {};
    }

    // The requested record is complete: into place with the manifest's digest, or away.
    Result<void> place() {
        QMX_TRY(m_file.close(m_partial));
        std::string digest = m_hash.finish();
        const FileEntry& entry = *m_wanted->entry;
        std::error_code ec;
        if (digest != entry.sha256) {
            fs::remove(m_partial, ec);
            return fail(fmt::format("sha256 mismatch for {}", m_path));
        }
        fs::rename(m_partial, m_target, ec);
        if (ec) return std::unexpected(paths::fs_error(ec, m_target));
        m_checkpoints.placed(entry);
        m_wanted->received = true;
        return {};
    }

    const InstallCall& m_call;
    std::unordered_map<std::string_view, Wanted> m_wanted_entries;
    std::vector<FileEntry> m_completed;  // the checkpoint thread's
    std::uint64_t m_total;
    std::uint64_t m_done;
    CheckpointThread m_checkpoints;  // after the list it keeps

    paths::Fd m_file;
    std::string m_path;
    Wanted* m_wanted = nullptr;  // the record being read
    fs::path m_target;
    fs::path m_partial;
    std::uint64_t m_size = 0;
    download::Sha256Stream m_hash;
    download::ProgressPace m_pace;
};

// The requested paths that the stream did not deliver, or success when none is missing.
Result<void> check_all_arrived(const manifest::SyncPlan& plan, const BundleReceiver& receiver) {
    std::size_t missing = 0;
    const std::string* first = nullptr;
    for (const auto* entry : plan.to_fetch) {
        if (receiver.received(entry->path)) continue;
        if (!first) first = &entry->path;
        ++missing;
    }
    if (missing == 0) return {};
    return fail(
        fmt::format("bundle stream ended without {} requested file(s), first {}", missing, *first));
}

}  // namespace

Result<void> sync_download_bundle(const InstallCall& call, download::DownloadClient& client,
                                  const Manifest& manifest, const manifest::SyncPlan& plan,
                                  WrittenFiles& written) {
    BundleReceiver receiver(call, manifest, plan, written);
    call.report("", receiver.done(), receiver.total());

    bundle::FrameReader reader(receiver.sink());
    // The stream is received on this thread and written and hashed on the handoff's: the two
    // halves of the work overlap. Bytes after the closing frame are ignored, as before.
    std::atomic<bool> ended = false;
    Handoff writer([&](std::string_view block) -> Result<void> {
        if (reader.finished()) return {};
        if (call.stop.raised()) return fail_cancelled();
        auto fed = reader.feed(block);
        if (reader.finished()) ended = true;
        return fed;
    });
    download::Job job{
        .start = [&]() -> Result<std::optional<download::Request>> {
            return download::Request{
                .url = api::api_base(call.settings) + "/bundle",
                .json_body =
                    api::path_request_body(call.slug, file_paths(plan.to_fetch), call.platform),
                .bearer = call.token,
            };
        },
        .head = [](const download::Head& head) -> Result<download::Flow> {
            QMX_TRY(download::check_status(head));
            return download::Flow::more;
        },
        .data = [&](std::string_view block) -> Result<download::Flow> {
            if (call.stop.raised()) return fail_cancelled();
            QMX_TRY(writer.push(block));
            return ended ? download::Flow::finished : download::Flow::more;
        },
        .complete = [] { return Result<void>{}; },
    };
    QMX_TRY(client.run_one(job, call.stop));
    QMX_TRY(writer.finish());
    QMX_TRY(reader.close());
    // Recording files that are not in the folder would keep later installs from fetching them.
    return check_all_arrived(plan, receiver);
}

}  // namespace engine
