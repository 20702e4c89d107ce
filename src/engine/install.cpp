#include "engine/install.hpp"

#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>

#include "api/client.hpp"
#include "engine/archive.hpp"
#include "engine/download/sha256.hpp"
#include "engine/download/verified.hpp"
#include "engine/file_io.hpp"
#include "engine/place.hpp"
#include "install/files.hpp"
#include "install/records.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

std::uint64_t total_size(const std::vector<FileEntry>& files) {
    std::uint64_t sum = 0;
    for (const auto& f : files) sum += f.size;
    return sum;
}

// The record of placed files goes first: a file that the state and the marker list as the game's
// is then always one the launcher knows whether it wrote.
Result<std::string> finish_install(const InstallCall& call, const Manifest& manifest,
                                   const std::vector<FileEntry>& files, WrittenFiles& written) {
    if (auto r = written.save(); !r) return std::unexpected(r.error());
    if (auto r = install::write_state(call.folder, files); !r) return std::unexpected(r.error());
    if (auto r =
            install::write_marker_p(call.folder, call.slug, manifest.version, call.platform, files);
        !r)
        return std::unexpected(r.error());
    return manifest.version;
}

// A checkpoint: what is in place so far. A failed write only costs work on the next attempt.
void checkpoint(const InstallCall& call, const std::vector<FileEntry>& completed,
                WrittenFiles& written) {
    (void)written.save();
    (void)install::write_state(call.folder, completed);
}

// Signs and downloads the single file of a "file" or "archive" manifest, with progress. A file
// that the download placed goes into `written` when one is given.
Result<fs::path> download_single(const InstallCall& call, const FileEntry& entry,
                                 download::DownloadClient& client,
                                 const std::string& unsafe_message, WrittenFiles* written) {
    call.report(label_downloading, 0, entry.size);
    auto signed_urls = api::sign(call.settings, call.token, call.slug, call.platform, {entry.path},
                                 call.stop.get());
    if (!signed_urls) return std::unexpected(signed_urls.error());
    auto url = signed_urls->urls.find(entry.path);
    if (url == signed_urls->urls.end()) return fail("no url");
    auto target = target_path(call.folder, entry.path);
    if (!target) return fail(unsafe_message);
    download::VerifiedDownload download(
        url->second, *target, entry.sha256, call.stop,
        [&](std::uint64_t n) { call.report(label_downloading, n, entry.size); }, call.folder);
    download::Job job = download.job();
    if (auto r = client.run_one(job, call.stop); !r) return std::unexpected(r.error());
    if (written && download.placed()) written->add(entry.path, entry.sha256);
    return *target;
}

std::optional<fs::file_time_type> modified(const fs::path& path) {
    std::error_code ec;
    auto time = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return time;
}

// The patch pass: rebuilds the files whose local version a patch starts from. Answers the
// entries that still need a download, in order.
Result<std::vector<FileEntry>> patch_pass(const InstallCall& call, download::DownloadClient& client,
                                          const manifest::SyncPlan& plan,
                                          const std::vector<FileEntry>& local,
                                          std::vector<FileEntry>& completed, std::uint64_t& done,
                                          std::uint64_t total, WrittenFiles& written) {
    const auto local_hashes = manifest::hash_by_path(local);
    std::vector<FileEntry> queue;
    for (const auto& entry : plan.to_fetch) {
        const DeltaEntry* delta = nullptr;
        if (auto local_hash = local_hashes.find(entry.path);
            local_hash != local_hashes.end() && entry.deltas) {
            for (const auto& d : *entry.deltas) {
                if (d.fromSha256 == local_hash->second) {
                    delta = &d;
                    break;
                }
            }
        }
        if (!delta) {
            queue.push_back(entry);
            continue;
        }
        auto patched = apply_delta(call, client, entry, *delta);
        if (!patched) {
            if (patched.error().message.find("cancelled") != std::string::npos)
                return std::unexpected(patched.error());
            queue.push_back(entry);
            continue;
        }
        written.add(entry.path, entry.sha256);
        done += entry.size;
        call.report("", done, total);
        completed.push_back(entry);
        checkpoint(call, completed, written);
    }
    return queue;
}

// One sign batch: every target and address checked first, then up to 24 downloads at once.
Result<void> download_batch(const InstallCall& call, download::DownloadClient& client,
                            std::span<const FileEntry> batch, std::uint64_t& done,
                            std::uint64_t total, WrittenFiles& written) {
    std::vector<std::string> batch_paths;
    for (const auto& entry : batch) batch_paths.push_back(entry.path);
    auto signed_urls = api::sign(call.settings, call.token, call.slug, call.platform, batch_paths,
                                 call.stop.get());
    if (!signed_urls) return std::unexpected(signed_urls.error());

    std::vector<std::unique_ptr<download::VerifiedDownload>> downloads;
    for (const auto& entry : batch) {
        auto target = target_path(call.folder, entry.path);
        if (!target) return fail(fmt::format("unsafe path {}", entry.path));
        auto url = signed_urls->urls.find(entry.path);
        if (url == signed_urls->urls.end()) return fail(fmt::format("no url for {}", entry.path));
        downloads.push_back(std::make_unique<download::VerifiedDownload>(
            url->second, *target, entry.sha256, call.stop, download::ByteProgress{}, call.folder));
    }
    std::vector<download::Job> jobs;
    for (auto& d : downloads) jobs.push_back(d->job());
    return client.run(jobs, download::max_parallel_transfers, call.stop, [&](std::size_t i) {
        if (downloads[i]->placed()) written.add(batch[i].path, batch[i].sha256);
        done += batch[i].size;
        call.report("", done, total);
    });
}

Result<std::string> sync_with_record(const InstallCall& call, const Manifest& manifest,
                                     download::DownloadClient& client, WrittenFiles& written) {
    std::vector<FileEntry> local = install::read_state(call.folder);
    if (local.empty()) {
        auto scanned = install::scan_folder_files(call.folder);
        if (scanned && !scanned->empty()) {
            call.report(label_checking, 0, 0);
            if (auto hashed = install::hash_files(call.folder, *scanned, [](std::size_t) {}))
                local = std::move(*hashed);
        }
    } else {
        local = recheck_local(call.folder, std::move(local));
    }

    const auto plan = manifest::diff(manifest, local);
    if (local.empty()) {
        auto bundled = sync_download_bundle(call, client, manifest, plan, written);
        if (bundled) return manifest.version;
        if (bundled.error().message.find("cancelled") != std::string::npos)
            return std::unexpected(bundled.error());
    }

    const std::uint64_t total = total_size(manifest.files);
    std::uint64_t done = total - total_size(plan.to_fetch);
    call.report("", done, total);

    std::vector<FileEntry> completed =
        manifest::entries_outside(manifest.files, manifest::path_set(plan.to_fetch));
    auto queue = patch_pass(call, client, plan, local, completed, done, total, written);
    if (!queue) return std::unexpected(queue.error());

    for (std::size_t start = 0; start < queue->size(); start += sign_batch_size) {
        std::span<const FileEntry> batch(queue->data() + start,
                                         std::min(sign_batch_size, queue->size() - start));
        if (stop_raised(call.stop)) return fail("cancelled");
        if (auto r = download_batch(call, client, batch, done, total, written); !r)
            return std::unexpected(r.error());
        completed.insert(completed.end(), batch.begin(), batch.end());
        checkpoint(call, completed, written);
    }

    written.delete_stale(plan.to_delete, manifest.files);
    return finish_install(call, manifest, manifest.files, written);
}

}  // namespace

Result<std::string> install_game(const InstallCall& call) {
    std::error_code ec;
    fs::create_directories(call.folder, ec);
    if (ec) return std::unexpected(fs_error(ec, call.folder));
    auto client = download::DownloadClient::create(call.settings);
    if (!client) return std::unexpected(client.error());
    auto manifest =
        api::manifest(call.settings, call.token, call.slug, call.platform, call.stop.get());
    if (!manifest) return std::unexpected(manifest.error());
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
    if (!target) return std::unexpected(target.error());
    call.report("", entry.size, entry.size);
    return finish_install(call, manifest, {entry}, written);
}

Result<std::string> install_archive(const InstallCall& call, const Manifest& manifest,
                                    download::DownloadClient& client) {
    if (manifest.files.empty()) return fail("archive manifest has no file");
    const FileEntry& entry = manifest.files.front();
    // The archive itself only passes through the folder: it is not one of the game's files.
    auto archive = download_single(call, entry, client,
                                   fmt::format("unsafe archive path {}", entry.path), nullptr);
    if (!archive) return std::unexpected(archive.error());
    call.report(label_extracting, entry.size, entry.size);

    auto written = WrittenFiles::read(call.folder, call.slug, call.platform);
    auto extracted = extract_zip(*archive, call.folder);
    if (!extracted) return std::unexpected(extracted.error());
    std::error_code ec;
    fs::remove(*archive, ec);
    if (call.platform == "mac") install::restore_mac_exec_bits(call.folder);

    // The files the archive put there, with the digests computed while they were written, so that
    // verification and later installs can tell intact files from damaged ones.
    for (const auto& f : *extracted) written.add(f.path, f.sha256);
    return finish_install(call, manifest, *extracted, written);
}

std::vector<FileEntry> recheck_local(const fs::path& folder, std::vector<FileEntry> local) {
    auto written = modified(folder / install::state_file_name);
    if (!written) written = modified(folder / install::marker_file_name);
    for (auto& entry : local) {
        if (entry.sha256.empty()) continue;  // fetched or compared on disk anyway
        fs::path file = folder / entry.path;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            entry.sha256.clear();
            continue;
        }
        // A size or a time says only that the file may have changed, never that it has: the
        // digest decides. File times come from a coarse clock: a change in the same tick as the
        // list's write has the same time, so equal counts as changed.
        auto changed = modified(file);
        const bool resized = static_cast<std::uint64_t>(st.st_size) != entry.size;
        if (resized || !written || !changed || *changed >= *written) {
            auto digest = download::sha256_file(file);
            entry.sha256 = digest ? *digest : std::string();
        }
    }
    return local;
}

Result<std::string> sync_files(const InstallCall& call, const Manifest& manifest,
                               download::DownloadClient& client) {
    auto written = WrittenFiles::read(call.folder, call.slug, call.platform);
    auto result = sync_with_record(call, manifest, client, written);
    // Files placed before a failure or a cancellation are still the launcher's.
    (void)written.save();
    return result;
}

}  // namespace engine
