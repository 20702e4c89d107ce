#include "engine/install.hpp"

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "api/client.hpp"
#include "engine/archive.hpp"
#include "engine/download/http_text.hpp"
#include "engine/download/verified.hpp"
#include "engine/place.hpp"
#include "engine/sign_ahead.hpp"
#include "install/files.hpp"
#include "install/folder_lock.hpp"
#include "install/journal.hpp"
#include "install/records.hpp"
#include "paths/file_io.hpp"
#include "paths/safe_join.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

std::uint64_t total_size(const std::vector<FileEntry>& files) {
    std::uint64_t sum = 0;
    for (const auto& f : files) sum += f.size;
    return sum;
}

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

// Fetched patches held in memory at once, beyond the first of a group (which may be larger).
constexpr std::uint64_t patch_fetch_budget = 16ULL * 1024 * 1024;

// One patch to apply: the entry of the plan it rebuilds, the patch, and the target it rebuilds.
struct PendingPatch {
    std::size_t index = 0;
    const DeltaEntry* delta = nullptr;
    fs::path target;
    std::string body;
    bool fetched = false;  // the whole patch arrived
    bool settled = false;  // fetched, refused, or without an address: its turn may come
};

// Fetches the patches of one group, up to 24 at once, and hands each to `apply` in group order as
// soon as it and every patch before it have settled, so that earlier patches are applied while
// later ones are still arriving. A patch that cannot be fetched is handed over unfetched (its file
// is downloaded whole later); only "cancelled" fails the call.
Result<void> fetch_patches(const InstallCall& call, download::DownloadClient& client,
                           const api::SignResp* signed_urls, std::span<PendingPatch> group,
                           const std::function<void(PendingPatch&)>& apply) {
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
        if (!signed_urls || url == signed_urls->urls.end()) {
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
            .data = [&p](std::string_view block) -> Result<download::Flow> {
                p.body.append(block);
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
// in plan order as they arrive, with a checkpoint after each. A patch that cannot be signed,
// fetched or applied, or whose result has another digest, leaves its file to the download pass.
// Answers the entries that still need a download, in plan order (entries of `plan`, not copies:
// a game of many small files would hold its manifest once more).
Result<std::vector<const FileEntry*>> patch_pass(
    const InstallCall& call, download::DownloadClient& client, const manifest::SyncPlan& plan,
    const std::vector<FileEntry>& local, std::vector<FileEntry>& completed, std::uint64_t& done,
    std::uint64_t total, WrittenFiles& written) {
    const auto local_hashes = manifest::hash_by_path(local);
    std::vector<PendingPatch> patches;
    for (std::size_t i = 0; i < plan.to_fetch.size(); ++i) {
        const FileEntry& entry = plan.to_fetch[i];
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
    auto apply = [&](PendingPatch& p) {
        if (!p.fetched || call.stop.raised()) return;
        const FileEntry& entry = plan.to_fetch[p.index];
        auto applied = apply_fetched_delta(call, entry, p.target,
                                           std::as_bytes(std::span(p.body.data(), p.body.size())));
        p.body = std::string();
        if (!applied) return;
        patched[p.index] = true;
        written.add(entry);
        done += entry.size;
        call.report("", done, total);
        completed.push_back(entry);
        written.checkpoint(completed);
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
                                      apply));
                g = end;
            }
        }
    }

    std::vector<const FileEntry*> queue;
    for (std::size_t i = 0; i < plan.to_fetch.size(); ++i)
        if (!patched[i]) queue.push_back(&plan.to_fetch[i]);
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
// whole (every target safe, every address there) before any download of it starts. A download
// exists only from its batch's check to its own end, so what the pass holds does not grow with the
// length of the queue. A batch that fails its checks or its sign request only stops the threads
// from taking more: the batches before it are finished and checkpointed first, as when batches ran
// one after the other, and its failure is reported then. The first failure of a download ends the
// pass at once: the other threads abandon their transfers.
Result<void> download_pass(const InstallCall& call, download::DownloadClient& client,
                           const std::vector<const FileEntry*>& queue,
                           std::vector<FileEntry>& completed, std::uint64_t& done,
                           std::uint64_t total, WrittenFiles& written) {
    if (queue.empty()) return {};
    if (call.stop.raised()) return fail_cancelled();
    SignAhead signer(call, file_paths(queue));
    struct Pending {
        std::unique_ptr<download::VerifiedDownload> download;
        download::Job job;
    };
    // Everything below is shared by the threads and used under `mutex`, except each download,
    // which only the thread that took it uses.
    std::mutex mutex;
    std::unordered_map<std::size_t, Pending> pending;  // checked downloads not yet done
    std::size_t prepared = 0;                          // batches whose downloads exist
    std::size_t next = 0;                              // the next file to start

    auto prepare = [&](std::size_t k) -> Result<void> {
        auto signed_urls = signer.take(k);
        QMX_TRY(signed_urls);
        const std::size_t first = k * sign_batch_size;
        const std::size_t last = std::min(first + sign_batch_size, queue.size());
        std::vector<Pending> batch;
        batch.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) {
            const FileEntry& entry = *queue[i];
            auto target = target_path(call.folder, entry.path);
            if (!target) return fail(fmt::format("unsafe path {}", entry.path));
            auto url = signed_urls->urls.find(entry.path);
            if (url == signed_urls->urls.end())
                return fail(fmt::format("no url for {}", entry.path));
            auto& p = batch.emplace_back();
            p.download = std::make_unique<download::VerifiedDownload>(
                url->second, std::move(*target), entry.sha256, entry.size, call.stop,
                download::ByteProgress{}, call.folder);
            p.job = p.download->job();
        }
        for (std::size_t i = first; i < last; ++i) pending.emplace(i, std::move(batch[i - first]));
        signer.accepted(k);
        return {};
    };
    // The next file of the queue for a thread; none when every file has been taken, or when the
    // batch of the next file was refused: every file before it has been taken by then, and those
    // still run to their end.
    std::optional<Error> refused;  // a batch failed its checks: no thread goes past it
    auto take_next = [&]() -> Result<std::optional<std::size_t>> {
        std::lock_guard lock(mutex);
        if (refused || next == queue.size()) return std::nullopt;
        const std::size_t i = next;
        while (prepared <= i / sign_batch_size) {
            if (auto r = prepare(prepared); !r) {
                refused = r.error();
                return std::nullopt;
            }
            ++prepared;
        }
        ++next;
        return i;
    };

    // A checkpoint after each sign batch, once every file of it and of the batches before it is
    // in place: the state then lists the same files, in the same order, as when batches ran one
    // after the other.
    std::vector<std::size_t> left_in_batch(signer.batches());
    for (std::size_t k = 0; k < left_in_batch.size(); ++k)
        left_in_batch[k] = std::min(sign_batch_size, queue.size() - k * sign_batch_size);
    std::size_t closed = 0;  // batches already in `completed`
    auto finished = [&](std::size_t i) {
        std::lock_guard lock(mutex);
        auto it = pending.find(i);
        if (it->second.download->placed()) written.add(*queue[i]);
        pending.erase(it);
        done += queue[i]->size;
        call.report("", done, total);
        --left_in_batch[i / sign_batch_size];
        while (closed < left_in_batch.size() && left_in_batch[closed] == 0) {
            const std::size_t first = closed * sign_batch_size;
            const std::size_t last = std::min(first + sign_batch_size, queue.size());
            for (std::size_t j = first; j < last; ++j) completed.push_back(*queue[j]);
            written.checkpoint(completed);
            ++closed;
        }
    };

    // One thread's share: the files it took, by the order in which it took them.
    // Raised by the first thread whose downloads fail, so that the others stop too; it also reads
    // raised once the install's own flag is.
    StopFlag halt = call.stop.linked();
    std::optional<Error> first_failure;  // the failure that ended the pass, under `mutex`
    auto drive = [&](download::DownloadClient& own) -> Result<void> {
        std::vector<std::size_t> taken;
        auto result = own.run(
            queue.size(),
            [&](std::size_t) -> Result<download::Job*> {
                auto i = take_next();
                QMX_TRY(i);
                if (!*i) return nullptr;
                taken.push_back(**i);
                std::lock_guard lock(mutex);
                return &pending.at(**i).job;
            },
            download::max_parallel_transfers / download_threads, halt,
            [&](std::size_t n) { finished(taken[n]); });
        if (!result) {
            // Two threads can fail at the same moment, each on a file of its own; the failure
            // reported is the one that came first, whichever thread met it.
            if (!result.error().is_cancelled()) {
                std::lock_guard lock(mutex);
                if (!first_failure) first_failure = result.error();
            }
            halt.raise();
        }
        return result;
    };

    std::vector<download::DownloadClient> clients;
    for (std::size_t t = 1; t < download_threads; ++t) {
        auto other = download::DownloadClient::create(call.settings);
        QMX_TRY(other);
        clients.push_back(std::move(*other));
    }
    std::vector<Result<void>> results(download_threads);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 1; t < download_threads; ++t)
            threads.emplace_back([&, t] { results[t] = drive(clients[t - 1]); });
        results[0] = drive(client);
    }
    // The failure that ended the pass comes first; the others only followed it. A refused batch
    // comes after the downloads before it, which would have failed before it was checked.
    if (first_failure) return std::unexpected(*first_failure);
    for (auto& r : results)
        if (!r) return r;
    if (refused) return std::unexpected(*refused);
    return {};
}

// The list the folder is taken to hold: its install state (with the journal), checked against the
// disk; or, when it lists nothing, every file found in the folder, hashed.
std::vector<FileEntry> local_listing(const InstallCall& call) {
    std::vector<FileEntry> local = install::read_state(call.folder);
    if (!local.empty()) return recheck_local(call.folder, std::move(local));
    auto scanned = install::scan_folder_files(call.folder);
    if (!scanned || scanned->empty()) return {};
    call.report(label_checking, 0, 0);
    auto hashed = install::hash_files(call.folder, std::move(*scanned), [](std::size_t) {});
    if (!hashed) return {};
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
    const std::uint64_t total = total_size(manifest.files);
    std::uint64_t done = total - total_size(plan.to_fetch);
    call.report("", done, total);
    std::vector<FileEntry> completed =
        manifest::entries_outside(manifest.files, manifest::path_set(plan.to_fetch));
    auto queue = patch_pass(call, client, plan, local, completed, done, total, written);
    QMX_TRY(queue);
    return download_pass(call, client, *queue, completed, done, total, written);
}

// The steps of a per-file synchronisation: local listing, bundle attempt (fresh installs), patch
// pass and download batches, finish.
Result<std::string> sync_with_record(const InstallCall& call, const Manifest& manifest,
                                     download::DownloadClient& client, WrittenFiles& written) {
    const std::vector<FileEntry> local = local_listing(call);
    const auto plan = manifest::diff(manifest, local);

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
    QMX_TRY(written.add_now(kept));
    auto archive =
        download_single(call, entry, client, fmt::format("unsafe archive path {}", entry.path),
                        nullptr, call.folder / kept.path);
    QMX_TRY(archive);
    call.report(label_extracting, entry.size, entry.size);

    // The files the archive puts there, with the digests computed while they were written, so that
    // verification and later installs can tell intact files from damaged ones.
    std::mutex placed_mutex;
    archive::Watch watch{
        .planned = [&](const std::vector<std::string>& places) { return written.reserve(places); },
        .placed =
            [&](const FileEntry& file) {
                std::lock_guard lock(placed_mutex);
                written.add(file);
            },
    };
    auto extracted = extract_zip(*archive, call.folder, watch);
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
    QMX_TRY(manifest::check_names(*manifest));
    if (call.planned) call.planned(*manifest);
    if (manifest->distribution == "file") return install_file(call, *manifest, *client);
    if (manifest->distribution == "archive") return install_archive(call, *manifest, *client);
    return sync_files(call, *manifest, *client);
}

Result<std::string> install_file(const InstallCall& call, const Manifest& manifest,
                                 download::DownloadClient& client) {
    if (manifest.files.empty()) return fail("file manifest has no entry");
    const FileEntry& entry = manifest.files.front();
    auto written = WrittenFiles::read(call.folder, call.slug, call.platform);
    auto target = download_single(call, entry, client, "unsafe path", &written);
    QMX_TRY(target);
    call.report("", entry.size, entry.size);
    return finish_install(call, manifest, {entry}, written);
}

Result<std::string> install_archive(const InstallCall& call, const Manifest& manifest,
                                    download::DownloadClient& client) {
    if (manifest.files.empty()) return fail("archive manifest has no file");
    auto written = WrittenFiles::read(call.folder, call.slug, call.platform);
    auto result = install_from_archive(call, manifest, client, written);
    // The archive and the files placed before a failure or a cancellation are still the
    // launcher's.
    if (!result) written.keep();
    return result;
}

std::vector<FileEntry> recheck_local(const fs::path& folder, std::vector<FileEntry> local) {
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
    auto digests = install::digests_or_empty(folder, subset);
    for (std::size_t k = 0; k < to_hash.size(); ++k)
        local[to_hash[k]].sha256 = std::move(digests[k]);
    return local;
}

Result<std::string> sync_files(const InstallCall& call, const Manifest& manifest,
                               download::DownloadClient& client) {
    auto written = WrittenFiles::read(call.folder, call.slug, call.platform);
    auto result = sync_with_record(call, manifest, client, written);
    // Files placed before a failure or a cancellation are still the launcher's.
    if (!result) written.keep();
    return result;
}

}  // namespace engine
