#include "engine/install.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "api/client.hpp"
#include "common/requested_work.hpp"
#include "engine/archive.hpp"
#include "engine/checkpoint_thread.hpp"
#include "engine/download/http_text.hpp"
#include "engine/download/progress.hpp"
#include "engine/download/verified.hpp"
#include "engine/place.hpp"
#include "engine/sign_ahead.hpp"
#include "http/client.hpp"
#include "install/files.hpp"
#include "install/folder_lock.hpp"
#include "install/journal.hpp"
#include "install/records.hpp"
#include "paths/file_io.hpp"
#include "paths/safe_join.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

// The finish of every install, whatever brought the files: the record of placed files goes first
// (a file that the state and the marker list as the game's is then always one the launcher knows
// whether it wrote), then the install state file, which replaces the journal, and the marker last:
// its presence says the install is complete.
Result<std::string> finish_install(const InstallCall& call, const Manifest& manifest,
                                   const std::vector<FileEntry>& files, WrittenFiles& written) {
    QMX_TRY(written.finish(files));
    QMX_TRY(
        install::write_marker_p(call.folder, call.slug, manifest.version, call.platform, files));
    return manifest.version;
}

// The partial files that an install may write beside each of `entries` before their bytes are
// checked: a download's, and a patch's for an entry that a patch may rebuild.
std::vector<std::string> partial_names(const std::vector<const FileEntry*>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto* entry : entries) {
        out.push_back(download::partial_name(entry->path));
        if (entry->deltas && !entry->deltas->empty()) out.push_back(entry->path + ".delta.part");
    }
    return out;
}

// Every name that bringing `entries` into place may write, recorded before the first byte: a
// cancel in another process, after a kill, then finds each of them.
Result<void> reserve_entries(WrittenFiles& written, const std::vector<const FileEntry*>& entries) {
    return written.reserve(file_paths(entries), partial_names(entries));
}

// Signs and downloads the single file of a "file" or "archive" manifest, with progress. A file
// that the download placed goes into `written` when one is given. With a `place`, the file goes
// there instead of to the entry's path (which must still be safe).
Result<fs::path> download_single(const InstallCall& call, const FileEntry& entry,
                                 download::DownloadClient& client,
                                 const std::string& unsafe_message, WrittenFiles* written,
                                 const fs::path& place = {}) {
    call.report(label_downloading, 0, entry.size);
    auto signed_urls =
        api::sign(call.settings, call.token, call.slug, call.platform, {entry.path}, call.stop);
    QMX_TRY(signed_urls);
    auto url = signed_urls->urls.find(entry.path);
    if (url == signed_urls->urls.end()) return fail("no url");
    if (!http::is_https(url->second)) return fail(http::plain_http_error(url->second));
    auto target = target_path(call.folder, entry.path);
    if (!target) return fail(unsafe_message);
    if (!place.empty()) target = place;
    download::VerifiedDownload download(
        url->second, *target, entry.sha256, entry.size, call.stop,
        [&](std::uint64_t n) { call.report(label_downloading, n, entry.size); }, call.folder);
    download.write_aside();
    download::Job job = download.job();
    QMX_TRY(client.run_one(job, call.stop));
    if (written && download.placed()) written->add(entry);
    return *target;
}

std::optional<fs::file_time_type> modified(const fs::path& path) {
    std::error_code ec;
    auto time = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return time;
}

// The count a per-file synchronisation reports: the manifest sizes of the files in place, plus a
// share of each file whose bytes are arriving (its bytes so far, or for a patch the part of its
// file that the patch bytes so far stand for), so that the count moves while bytes move. What is
// reported never goes back (a share drops when a transfer starts over or a patch is given up) and
// never passes the total (a share is at most its file's size). Not for several threads at once.
class ProgressMeter {
  public:
    ProgressMeter(const InstallCall& call, std::uint64_t done, std::uint64_t total)
        : m_call(call), m_done(done), m_total(total) {
        report();
    }

    // A file's share went from `before` to `now`; reported at the pace of `ProgressPace`.
    void moved(std::uint64_t before, std::uint64_t now) {
        m_moving = m_moving - before + now;
        if (m_pace.due(value())) report();
    }
    // A file is in place: its share (`share`) gives way to its whole size. Reported at the same
    // pace as bytes, and always once every file is in place: a report for each of thousands of
    // small files would flood the page with events, and the callers that report while holding a
    // lock shared by several download threads would make the others wait for each of them.
    void placed(std::uint64_t size, std::uint64_t share) {
        m_moving -= share;
        m_done += size;
        if (m_done >= m_total || m_pace.due(value())) report();
    }
    // A file's share is dropped (its transfer was given up); nothing is reported.
    void dropped(std::uint64_t share) { m_moving -= share; }

  private:
    std::uint64_t value() const { return std::min(m_done + m_moving, m_total); }
    void report() {
        m_shown = std::max(m_shown, value());
        m_pace.reported(m_shown);
        m_call.report("", m_shown, m_total);
    }

    const InstallCall& m_call;
    std::uint64_t m_done;
    std::uint64_t m_moving = 0;
    const std::uint64_t m_total;
    std::uint64_t m_shown = 0;
    download::ProgressPace m_pace;
};

// The share of a file that `count` bytes of its transfer stand for: the bytes themselves for the
// file, the same part of the file for a patch of `of` bytes. At most the file's size.
std::uint64_t share_of(std::uint64_t count, std::uint64_t of, std::uint64_t size) {
    if (count >= of) return size;
    const auto part = static_cast<long double>(count) / static_cast<long double>(of);
    return std::min(size, static_cast<std::uint64_t>(part * static_cast<long double>(size)));
}

// Fetched patches held in memory at once, beyond the first of a group (which may be larger).
constexpr std::uint64_t patch_fetch_budget = 16ULL * 1024 * 1024;

// One patch to apply: the entry of the plan it rebuilds, the patch, and the target it rebuilds.
struct PendingPatch {
    std::size_t index = 0;
    const DeltaEntry* delta = nullptr;
    fs::path target;
    std::string body;
    std::uint64_t share = 0;  // the part of its file shown as arrived while it comes
    bool fetched = false;     // the whole patch arrived
    bool settled = false;     // fetched, refused, or without an address: its turn may come
};

// Fetches the patches of one group, up to 24 at once, and hands each to `apply` in group order as
// soon as it and every patch before it have settled, so that earlier patches are applied while
// later ones are still arriving. A patch that cannot be fetched is handed over unfetched (its file
// is downloaded whole later); only "cancelled" fails the call.
Result<void> fetch_patches(const InstallCall& call, download::DownloadClient& client,
                           const api::SignResp* signed_urls, std::span<PendingPatch> group,
                           const std::function<void(PendingPatch&)>& apply,
                           const std::function<void(PendingPatch&)>& moved) {
    std::size_t next = 0;
    auto apply_settled = [&] {
        while (next < group.size() && group[next].settled) apply(group[next++]);
    };
    std::vector<download::Job> jobs;
    std::vector<std::size_t> job_patch;
    for (std::size_t j = 0; j < group.size(); ++j) {
        PendingPatch& p = group[j];
        auto url = signed_urls ? signed_urls->urls.find(p.delta->patchUrl)
                               : decltype(signed_urls->urls.end()){};
        // A patch without an address, or with a plain http one, is left to the download of its
        // whole file.
        if (!signed_urls || url == signed_urls->urls.end() || !http::is_https(url->second)) {
            p.settled = true;
            continue;
        }
        job_patch.push_back(j);
        jobs.push_back(download::Job{
            .start = [&p, address = url->second]() -> Result<std::optional<download::Request>> {
                p.body.clear();
                return download::Request{.url = address};
            },
            .head = [](const download::Head& head) -> Result<download::Flow> {
                // A refused patch is this patch's failure only: the others go on.
                if (!download::check_status(head)) return download::Flow::finished;
                return download::Flow::more;
            },
            .data = [&p, &moved](std::string_view block) -> Result<download::Flow> {
                p.body.append(block);
                moved(p);
                return download::Flow::more;
            },
            .complete = [&p]() -> Result<void> {
                p.fetched = true;
                return {};
            },
        });
    }
    apply_settled();
    auto fetched =
        client.run(jobs, download::max_parallel_transfers, call.stop, [&](std::size_t i) {
            group[job_patch[i]].settled = true;
            apply_settled();
        });
    if (!fetched && fetched.error().is_cancelled()) return fetched;
    // After a broken connection the rest are downloaded whole; those that arrived are applied.
    for (auto& p : group) p.settled = true;
    apply_settled();
    if (call.stop.raised()) return fail_cancelled();
    return {};
}

// The patch pass: rebuilds the files whose local version a patch starts from. The patch keys are
// signed in batches of 48 (the next batch while the one before is fetched and applied), each
// batch's patches are fetched in groups that fit the memory budget, up to 24 at once, and applied
// in plan order as they arrive; a checkpoint is asked for after each. A patch that cannot be
// signed, fetched or applied, or whose result has another digest, leaves its file to the download
// pass. Answers the entries that still need a download, in plan order (entries of `plan`, not
// copies: a game of many small files would hold its manifest once more).
Result<std::vector<const FileEntry*>> patch_pass(const InstallCall& call,
                                                 download::DownloadClient& client,
                                                 const manifest::SyncPlan& plan,
                                                 const std::vector<FileEntry>& local,
                                                 std::vector<FileEntry>& completed,
                                                 ProgressMeter& meter, WrittenFiles& written) {
    const auto local_hashes = manifest::hash_by_path(local);
    std::vector<PendingPatch> patches;
    for (std::size_t i = 0; i < plan.to_fetch.size(); ++i) {
        const FileEntry& entry = *plan.to_fetch[i];
        auto local_hash = local_hashes.find(entry.path);
        if (local_hash == local_hashes.end() || !entry.deltas) continue;
        for (const auto& d : *entry.deltas) {
            if (d.fromSha256 != local_hash->second) continue;
            auto target = delta_target(call, entry);
            if (target) {
                patches.push_back({i, &d, std::move(*target), {}, false, false});
            } else if (target.error().is_cancelled()) {
                return std::unexpected(target.error());
            }
            break;
        }
    }

    std::vector<bool> patched(plan.to_fetch.size(), false);
    // Patches are fetched and applied on this thread: their checkpoints are written on another.
    CheckpointThread checkpoints(written, completed);
    auto moved = [&](PendingPatch& p) {
        const std::uint64_t before = p.share;
        p.share = share_of(p.body.size(), p.delta->patchSize, plan.to_fetch[p.index]->size);
        meter.moved(before, p.share);
    };
    auto apply = [&](PendingPatch& p) {
        const std::uint64_t share = std::exchange(p.share, 0);
        if (!p.fetched || call.stop.raised()) {
            meter.dropped(share);
            return;
        }
        const FileEntry& entry = *plan.to_fetch[p.index];
        auto applied = apply_fetched_delta(call, entry, p.target,
                                           std::as_bytes(std::span(p.body.data(), p.body.size())));
        p.body = std::string();
        if (!applied) {
            meter.dropped(share);
            return;
        }
        patched[p.index] = true;
        meter.placed(entry.size, share);
        checkpoints.placed(entry);
        checkpoints.request();
    };
    if (!patches.empty()) {
        std::vector<std::string> keys;
        for (const auto& p : patches) keys.push_back(p.delta->patchUrl);
        SignAhead signer(call, std::move(keys));
        for (std::size_t k = 0; k < signer.batches(); ++k) {
            auto signed_urls = signer.take(k);
            signer.accepted(k);
            if (!signed_urls && signed_urls.error().is_cancelled())
                return std::unexpected(signed_urls.error());
            const std::size_t last = std::min((k + 1) * sign_batch_size, patches.size());
            for (std::size_t g = k * sign_batch_size; g < last;) {
                std::size_t end = g;
                for (std::uint64_t bytes = 0; end < last; ++end) {
                    bytes += patches[end].delta->patchSize;
                    if (end > g && bytes > patch_fetch_budget) break;
                }
                std::span<PendingPatch> group(patches.data() + g, end - g);
                QMX_TRY(fetch_patches(call, client, signed_urls ? &*signed_urls : nullptr, group,
                                      apply, moved));
                g = end;
            }
        }
    }

    checkpoints.finish();
    std::vector<const FileEntry*> queue;
    for (std::size_t i = 0; i < plan.to_fetch.size(); ++i)
        if (!patched[i]) queue.push_back(plan.to_fetch[i]);
    return queue;
}

// Download threads of a pass, each with its own client and an equal share of the 24 transfers.
// One thread's libcurl, TLS and file work is the limit for many small files (20,000 files of 1 KiB
// came in about a fifth faster on four threads than on three); the service sees the same requests
// either way.
constexpr std::size_t download_threads = 4;

// The download pass: every file of the queue, up to 24 at once all along, on `download_threads`
// threads that take the files in queue order. The addresses come in sign batches of 48, in queue
// order; the next batch is signed while the downloads of the one before run. Each batch is checked
// whole (every target safe, every address there and https) before any download of it starts. A
// download exists only from its batch's check to its own end, so what the pass holds does not grow
// with the length of the queue. A batch that fails its checks or its sign request only stops the
// threads from taking more: the batches before it are finished and checkpointed first, as when
// batches ran one after the other, and its failure is reported then. The first failure of a
// download ends the pass at once: the other threads abandon their transfers.
//
// The threads share one mutex, and nobody holds it while waiting for the service or the disk: the
// thread that prepares a batch (its sign answer and checks) does so outside it while the others
// finish their files, and the checkpoints are written by a thread of their own.
class DownloadPass {
  public:
    DownloadPass(const InstallCall& call, const std::vector<const FileEntry*>& queue,
                 std::vector<FileEntry>& completed, ProgressMeter& meter, WrittenFiles& written)
        : m_call(call),
          m_queue(queue),
          m_signer(call, file_paths(queue)),
          m_left_in_batch(m_signer.batches()),
          m_meter(meter),
          m_written(written),
          m_completed(completed) {
        for (std::size_t k = 0; k < m_left_in_batch.size(); ++k)
            m_left_in_batch[k] = batch_end(k) - k * sign_batch_size;
    }

    Result<void> run(download::DownloadClient& client);

  private:
    struct Pending {
        std::unique_ptr<download::VerifiedDownload> download;
        download::Job job;
        // Its bytes so far, as the meter has them: only the thread that took the download changes
        // it (under `m_mutex`, with the meter), so that thread reads it without the mutex.
        std::unique_ptr<std::uint64_t> share = std::make_unique<std::uint64_t>(0);
    };

    std::size_t batch_end(std::size_t k) const {
        return std::min((k + 1) * sign_batch_size, m_queue.size());
    }
    // What a thread gets when it asks for its next file: the file's download; none, when there
    // are no more; or "later", when getting it would mean waiting while its own transfers wait
    // too.
    struct Next {
        download::Job* job = nullptr;
        bool later = false;
    };

    Result<std::vector<Pending>> prepare(std::size_t k);
    Next take_next(std::vector<std::size_t>& taken, std::size_t in_flight);
    void finished(std::size_t i);
    void moved(std::size_t i, std::uint64_t& share, std::uint64_t count);
    void checkpoint();
    Result<void> drive(download::DownloadClient& own);

    const InstallCall& m_call;
    const std::vector<const FileEntry*>& m_queue;
    SignAhead m_signer;  // taken only by the thread that prepares a batch, one batch at a time
    Places m_places{m_call.folder};  // the install folder, held open for every download

    // Everything from here to the checkpoint's own fields is shared by the threads and used under
    // `m_mutex`, except each download, which only the thread that took it uses. Progress is
    // reported under it too, so that the reports come one at a time and never go back.
    std::mutex m_mutex;
    std::condition_variable m_batch_ready;               // a batch was prepared or refused
    std::unordered_map<std::size_t, Pending> m_pending;  // checked downloads not yet done
    std::size_t m_prepared = 0;                          // batches whose downloads exist
    bool m_preparing = false;        // a thread prepares batch `m_prepared`: the others wait for it
    std::size_t m_next = 0;          // the next file to start
    std::optional<Error> m_refused;  // a batch failed its checks: no thread goes past it
    std::optional<Error> m_first_failure;      // the failure that ended the pass
    std::vector<std::size_t> m_left_in_batch;  // files of each batch not yet done
    std::size_t m_closed = 0;                  // batches whose files are all done
    std::uint64_t m_bytes_since = 0;    // bytes done since the last checkpoint that was due at once
    std::vector<std::size_t> m_placed;  // files placed, not yet in `m_written`
    ProgressMeter& m_meter;

    // Used only by the checkpoint thread while it runs, and by the pass's own thread after it.
    WrittenFiles& m_written;
    std::vector<FileEntry>& m_completed;
    std::size_t m_listed = 0;  // batches in `m_completed`

    // The checkpoint thread, while the download threads run: they only ask it for a checkpoint,
    // so one checkpoint is written at a time and none of them waits for the disk.
    std::optional<RequestedWork> m_checkpoints;

    // Raised by the first thread whose downloads fail, so that the others stop too; it also reads
    // raised once the install's own flag is.
    StopFlag m_halt = m_call.stop.linked();
};

// The downloads of batch `k`, once its sign answer has come and every file of it has passed its
// checks.
Result<std::vector<DownloadPass::Pending>> DownloadPass::prepare(std::size_t k) {
    auto signed_urls = m_signer.take(k);
    QMX_TRY(signed_urls);
    std::vector<Pending> batch;
    batch.reserve(batch_end(k) - k * sign_batch_size);
    for (std::size_t i = k * sign_batch_size; i < batch_end(k); ++i) {
        const FileEntry& entry = *m_queue[i];
        auto target = target_path(m_call.folder, entry.path);
        if (!target) return fail(fmt::format("unsafe path {}", entry.path));
        auto url = signed_urls->urls.find(entry.path);
        if (url == signed_urls->urls.end()) return fail(fmt::format("no url for {}", entry.path));
        if (!http::is_https(url->second)) return fail(http::plain_http_error(url->second));
        auto& p = batch.emplace_back();
        p.download = std::make_unique<download::VerifiedDownload>(
            url->second, std::move(*target), entry.sha256, entry.size, m_call.stop,
            [this, i, share = p.share.get()](std::uint64_t count) { moved(i, *share, count); },
            m_call.folder);
        p.download->prepare_through(m_places);
        p.job = p.download->job();
    }
    m_signer.accepted(k);
    return batch;
}

// The next file of the queue for a thread, added to `taken`; none when every file has been taken,
// or when the batch of the next file was refused: every file before it has been taken by then, and
// those still run to their end. The first thread that needs a batch prepares it; the others wait
// for it rather than ask for it again. A thread drives its own transfers only between its asks, so
// one with `in_flight` transfers never waits here: when the batch is not ready at once (its sign
// answer has not come, or another thread prepares it) it is told to come back later, once its
// transfers have ended.
DownloadPass::Next DownloadPass::take_next(std::vector<std::size_t>& taken, std::size_t in_flight) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_refused || m_next == m_queue.size()) return {};
        if (m_prepared > m_next / sign_batch_size) break;
        if (in_flight > 0 && (m_preparing || !m_signer.ready(m_prepared))) return {.later = true};
        if (m_preparing) {
            m_batch_ready.wait(lock);
            continue;
        }
        m_preparing = true;
        const std::size_t k = m_prepared;
        lock.unlock();
        auto batch = prepare(k);
        lock.lock();
        m_preparing = false;
        if (batch) {
            for (std::size_t j = 0; j < batch->size(); ++j)
                m_pending.emplace(k * sign_batch_size + j, std::move((*batch)[j]));
            ++m_prepared;
        } else {
            m_refused = batch.error();
        }
        m_batch_ready.notify_all();
    }
    const std::size_t i = m_next++;
    taken.push_back(i);
    return {.job = &m_pending.at(i).job};
}

// A checkpoint is asked for once every file of a sign batch and of the batches before it is in
// place: the state then lists the same files, in the same order, as when batches ran one after the
// other.
void DownloadPass::finished(std::size_t i) {
    bool closed = false;
    bool due = false;  // so much came since the last checkpoint that the next is due at once
    // The download is freed after the mutex is let go: the other threads need not wait for it.
    decltype(m_pending)::node_type done;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_pending.find(i);
        if (it->second.download->placed()) m_placed.push_back(i);
        m_meter.placed(m_queue[i]->size, *it->second.share);
        done = m_pending.extract(it);
        --m_left_in_batch[i / sign_batch_size];
        for (; m_closed < m_left_in_batch.size() && m_left_in_batch[m_closed] == 0; ++m_closed)
            closed = true;
        m_bytes_since += m_queue[i]->size;
        due = closed && m_bytes_since >= checkpoint_bytes;
        if (due) m_bytes_since = 0;
    }
    if (due)
        m_checkpoints->request_now();
    else if (closed)
        m_checkpoints->request();
}

// A download's bytes so far moved the count, reported at the meter's pace. A report that moves
// nothing (the start of a transfer) does not take the mutex, nor does the one of a whole file: its
// file is placed next, and `finished` counts the file whole.
void DownloadPass::moved(std::size_t i, std::uint64_t& share, std::uint64_t count) {
    const std::uint64_t now = std::min(count, m_queue[i]->size);
    if (now == share || now == m_queue[i]->size) return;
    std::lock_guard lock(m_mutex);
    m_meter.moved(std::exchange(share, now), now);
}

// Hands the files placed so far to the record and lists the batches closed so far, on the
// checkpoint thread: one checkpoint at a time, at most one per `checkpoint_gap`, each listing more
// than the one before. Every file it lists was in place before it started, and the checkpoint
// makes them durable before it writes.
void DownloadPass::checkpoint() {
    std::vector<std::size_t> placed;
    std::size_t closed = 0;
    {
        std::lock_guard lock(m_mutex);
        placed.swap(m_placed);
        closed = m_closed;
    }
    for (std::size_t i : placed) m_written.add_downloaded(*m_queue[i]);
    if (closed == m_listed) return;
    for (std::size_t j = m_listed * sign_batch_size; j < batch_end(closed - 1); ++j)
        m_completed.push_back(*m_queue[j]);
    m_listed = closed;
    m_written.checkpoint(m_completed);
}

// One thread's share: runs of the files it took, by the order in which it took them. A run ends
// when the thread is told to come back later: its transfers finish first.
Result<void> DownloadPass::drive(download::DownloadClient& own) {
    for (;;) {
        std::vector<std::size_t> taken;
        std::size_t ended = 0;
        bool later = false;
        auto result = own.run(
            m_queue.size(),
            [&](std::size_t) -> Result<download::Job*> {
                const Next next = take_next(taken, taken.size() - ended);
                later = next.later;
                return next.job;
            },
            download::max_parallel_transfers / download_threads, m_halt,
            [&](std::size_t n) {
                ++ended;
                finished(taken[n]);
            });
        if (!result) {
            // Two threads can fail at the same moment, each on a file of its own; the failure
            // reported is the one that came first, whichever thread met it.
            if (!result.error().is_cancelled()) {
                std::lock_guard lock(m_mutex);
                if (!m_first_failure) m_first_failure = result.error();
            }
            m_halt.raise();
            return result;
        }
        if (!later) return result;
    }
}

Result<void> DownloadPass::run(download::DownloadClient& client) {
    std::vector<download::DownloadClient> clients;
    for (std::size_t t = 1; t < download_threads; ++t) {
        auto other = download::DownloadClient::create(m_call.settings);
        QMX_TRY(other);
        clients.push_back(std::move(*other));
    }
    std::vector<Result<void>> results(download_threads);
    m_checkpoints.emplace([this] { checkpoint(); }, checkpoint_gap);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 1; t < download_threads; ++t)
            threads.emplace_back([&, t] { results[t] = drive(clients[t - 1]); });
        results[0] = drive(client);
    }
    // The last checkpoint asked for is written; the files placed after it go to the record.
    m_checkpoints.reset();
    checkpoint();
    // The failure that ended the pass comes first; the others only followed it. A refused batch
    // comes after the downloads before it, which would have failed before it was checked.
    if (m_first_failure) return std::unexpected(*m_first_failure);
    for (auto& r : results)
        if (!r) return r;
    if (m_refused) return std::unexpected(*m_refused);
    return {};
}

Result<void> download_pass(const InstallCall& call, download::DownloadClient& client,
                           const std::vector<const FileEntry*>& queue,
                           std::vector<FileEntry>& completed, ProgressMeter& meter,
                           WrittenFiles& written) {
    if (queue.empty()) return {};
    if (call.stop.raised()) return fail_cancelled();
    return DownloadPass(call, queue, completed, meter, written).run(client);
}

// The list the folder is taken to hold: its install state (with the journal), checked against the
// disk; or, when it lists nothing, every file found in the folder, hashed. Only a cancellation
// fails: a folder that cannot be read lists nothing.
Result<std::vector<FileEntry>> local_listing(const InstallCall& call) {
    std::vector<FileEntry> local = install::read_state(call.folder);
    if (!local.empty()) return recheck_local(call.folder, std::move(local), call.stop);
    auto scanned = install::scan_folder_files(call.folder, call.stop);
    if (!scanned && scanned.error().is_cancelled()) return std::unexpected(scanned.error());
    if (!scanned || scanned->empty()) return std::vector<FileEntry>{};
    call.report(label_checking, 0, 0);
    auto hashed =
        install::hash_files(call.folder, std::move(*scanned), [](std::size_t) {}, call.stop);
    if (!hashed && hashed.error().is_cancelled()) return std::unexpected(hashed.error());
    if (!hashed) return std::vector<FileEntry>{};
    return std::move(*hashed);
}

// A fresh install tries the bundle stream first. Answers whether it brought every file; only a
// cancellation fails: any other failure leaves the files to the per-file steps.
Result<bool> bundle_attempt(const InstallCall& call, download::DownloadClient& client,
                            const Manifest& manifest, const manifest::SyncPlan& plan,
                            WrittenFiles& written) {
    auto bundled = sync_download_bundle(call, client, manifest, plan, written);
    if (bundled) return true;
    if (bundled.error().is_cancelled()) return std::unexpected(bundled.error());
    written.new_checkpoint_list();
    return false;
}

// Brings every file of the plan into place one by one: the patch pass, then the download batches,
// with checkpoints of what is in place.
Result<void> fetch_per_file(const InstallCall& call, download::DownloadClient& client,
                            const Manifest& manifest, const manifest::SyncPlan& plan,
                            const std::vector<FileEntry>& local, WrittenFiles& written) {
    const std::uint64_t total = manifest::total_size(manifest.files);
    ProgressMeter meter(call, total - manifest::total_size(plan.to_fetch), total);
    std::vector<FileEntry> completed =
        manifest::entries_outside(manifest.files, manifest::path_set(plan.to_fetch));
    auto queue = patch_pass(call, client, plan, local, completed, meter, written);
    QMX_TRY(queue);
    return download_pass(call, client, *queue, completed, meter, written);
}

// The steps of a per-file synchronisation: local listing, bundle attempt (fresh installs), patch
// pass and download batches, finish.
Result<std::string> sync_with_record(const InstallCall& call, const Manifest& manifest,
                                     download::DownloadClient& client, WrittenFiles& written) {
    auto listed = local_listing(call);
    QMX_TRY(listed);
    const std::vector<FileEntry> local = std::move(*listed);
    const auto plan = manifest::diff(manifest, local);
    QMX_TRY(reserve_entries(written, plan.to_fetch));

    bool in_place = false;
    if (local.empty()) {
        auto bundled = bundle_attempt(call, client, manifest, plan, written);
        QMX_TRY(bundled);
        in_place = *bundled;
    }
    if (!in_place) QMX_TRY(fetch_per_file(call, client, manifest, plan, local, written));

    written.delete_stale(plan.to_delete, manifest.files);
    return finish_install(call, manifest, manifest.files, written);
}

// The steps of an archive install. The archive is kept under the launcher's own name, which no
// entry can take, so that an entry named like the archive never replaces it while it is read. The
// archive and every file unpacked from it are in the record of placed files before they are
// written, so that a cancel removes them however the install ends.
Result<std::string> install_from_archive(const InstallCall& call, const Manifest& manifest,
                                         download::DownloadClient& client, WrittenFiles& written) {
    const FileEntry& entry = manifest.files.front();
    const FileEntry kept{.path = std::string(install::archive_file_name),
                         .size = entry.size,
                         .sha256 = entry.sha256,
                         .deltas = std::nullopt};
    written.add(kept);
    QMX_TRY(written.reserve({}, {download::partial_path(kept.path).string()}));
    auto archive =
        download_single(call, entry, client, fmt::format("unsafe archive path {}", entry.path),
                        nullptr, call.folder / kept.path);
    QMX_TRY(archive);
    call.report(label_extracting, entry.size, entry.size);

    // The files the archive puts there, with the digests computed while they were written, so that
    // verification and later installs can tell intact files from damaged ones; its links and
    // folders too, so that verification checks the links and an uninstall finds both.
    std::mutex placed_mutex;
    archive::Watch watch{
        .planned =
            [&](const std::vector<std::string>& places) {
                std::vector<std::string> partials;
                for (const auto& place : places)
                    partials.push_back(download::partial_path(place).string());
                return written.reserve(places, partials);
            },
        .placed =
            [&](const FileEntry& file) {
                std::lock_guard lock(placed_mutex);
                written.add(file);
            },
        .linked =
            [&](std::string_view path, std::string_view target) {
                std::lock_guard lock(placed_mutex);
                written.add_link(path, target);
            },
        .folder =
            [&](std::string_view path) {
                std::lock_guard lock(placed_mutex);
                written.add_folder(path);
            },
    };
    const ZipContext context{
        .game = call.slug,
        .stop = call.stop,
        .placed =
            [&](std::string_view path) {
                std::lock_guard lock(placed_mutex);
                return written.placed(path);
            },
    };
    auto extracted = extract_zip(*archive, call.folder, watch, context);
    QMX_TRY(extracted);
    // The archive itself only passes through the folder: it is not one of the game's files.
    std::error_code ec;
    if (fs::remove(*archive, ec)) written.forget(kept.path);
    if (call.platform == "mac") install::restore_mac_exec_bits(call.folder);
    return finish_install(call, manifest, *extracted, written);
}

}  // namespace

Result<std::string> install_game(const InstallCall& call) {
    std::error_code ec;
    fs::create_directories(call.folder, ec);
    if (ec) return std::unexpected(paths::fs_error(ec, call.folder));
    // Two installs writing one folder at once would take each other's partial files for their
    // own: the second is refused before it asks the service for anything.
    auto lock = install::lock_folder(call.folder);
    QMX_TRY(lock);
    auto client = download::DownloadClient::create(call.settings);
    QMX_TRY(client);
    auto manifest = api::manifest(call.settings, call.token, call.slug, call.platform, call.stop);
    QMX_TRY(manifest);
    // Checked whole before the first sign request or written byte: a refusal at the last entry
    // must not come after the files before it were written.
    QMX_TRY(manifest::check(*manifest));
    if (call.planned) call.planned(*manifest);
    if (manifest->distribution == "file") return install_file(call, *manifest, *client);
    if (manifest->distribution == "archive") return install_archive(call, *manifest, *client);
    return sync_files(call, *manifest, *client);
}

Result<std::string> install_file(const InstallCall& call, const Manifest& manifest,
                                 download::DownloadClient& client) {
    if (manifest.files.empty()) return fail("file manifest has no entry");
    const FileEntry& entry = manifest.files.front();
    auto written = WrittenFiles::read(call.folder, call.slug, call.platform, call.stop);
    QMX_TRY(reserve_entries(written, {&entry}));
    auto target = download_single(call, entry, client, "unsafe path", &written);
    if (!target) written.keep();
    QMX_TRY(target);
    call.report("", entry.size, entry.size);
    return finish_install(call, manifest, {entry}, written);
}

Result<std::string> install_archive(const InstallCall& call, const Manifest& manifest,
                                    download::DownloadClient& client) {
    if (manifest.files.empty()) return fail("archive manifest has no file");
    auto written = WrittenFiles::read(call.folder, call.slug, call.platform, call.stop);
    auto result = install_from_archive(call, manifest, client, written);
    // The archive and the files placed before a failure or a cancellation are still the
    // launcher's.
    if (!result) written.keep();
    return result;
}

Result<std::vector<FileEntry>> recheck_local(const fs::path& folder, std::vector<FileEntry> local,
                                             const StopFlag& stop) {
    auto listed = modified(folder / install::state_file_name);
    if (!listed) listed = modified(folder / install::marker_file_name);
    // A journal line vouches for its file as it was when the line was written; the journal's time
    // is that of its last line.
    std::unordered_set<std::string> journaled;
    std::optional<fs::file_time_type> journal_time;
    if (auto journal = install::read_journal(folder)) {
        journal_time = modified(folder / install::journal_file_name);
        for (const auto& line : journal->lines) journaled.insert(line.path);
    }

    std::vector<std::size_t> to_hash;
    for (std::size_t i = 0; i < local.size(); ++i) {
        FileEntry& entry = local[i];
        if (entry.sha256.empty()) continue;  // fetched or compared on disk anyway
        const auto file = paths::safe_join(folder, entry.path);
        struct stat st{};
        if (!file || ::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            entry.sha256.clear();
            continue;
        }
        // A size or a time says only that the file may have changed, never that it has: the
        // digest decides. File times come from a coarse clock: a change in the same tick as the
        // list's write has the same time, so equal counts as changed.
        const auto& vouched = journaled.contains(entry.path) ? journal_time : listed;
        auto changed = modified(*file);
        const bool resized = static_cast<std::uint64_t>(st.st_size) != entry.size;
        if (resized || !vouched || !changed || *changed >= *vouched) to_hash.push_back(i);
    }
    if (to_hash.empty()) return local;

    std::vector<FileEntry> subset;
    subset.reserve(to_hash.size());
    for (std::size_t i : to_hash) subset.push_back(local[i]);
    auto digests = install::digests_or_empty(folder, subset, stop);
    QMX_TRY(digests);
    for (std::size_t k = 0; k < to_hash.size(); ++k)
        local[to_hash[k]].sha256 = std::move((*digests)[k]);
    return local;
}

Result<std::string> sync_files(const InstallCall& call, const Manifest& manifest,
                               download::DownloadClient& client) {
    auto written = WrittenFiles::read(call.folder, call.slug, call.platform, call.stop);
    auto result = sync_with_record(call, manifest, client, written);
    // Files placed before a failure or a cancellation are still the launcher's.
    if (!result) written.keep();
    return result;
}

}  // namespace engine
