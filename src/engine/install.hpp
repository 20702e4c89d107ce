#pragma once

// Installing, updating, resuming and repairing one game from its manifest: a single file, a zip
// archive, or a folder brought in line with the manifest file by file (bundle stream for a fresh
// install, zstd patches where offered, verified downloads for the rest).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/stop_flag.hpp"
#include "engine/download/client.hpp"
#include "engine/manifest.hpp"
#include "engine/written_files.hpp"
#include "platform/settings.hpp"

namespace engine {

// (label, done, total): one "install-progress" event. Done and total count bytes of target files
// as the manifest gives their sizes.
using InstallProgress =
    std::function<void(std::string_view label, std::uint64_t done, std::uint64_t total)>;

inline constexpr std::string_view label_checking = "Checking existing files\u2026";
inline constexpr std::string_view label_downloading = "Downloading\u2026";
inline constexpr std::string_view label_extracting = "Extracting\u2026";

inline constexpr std::size_t sign_batch_size = 48;

// The inputs of one install, shared by its steps.
struct InstallCall {
    platform::Settings settings;  // the service's address and trust
    std::string token;
    std::string slug;
    std::string platform;
    std::filesystem::path folder;
    StopFlag stop;
    InstallProgress progress;
    // Told the manifest before anything is written: the paths it names are the ones whose partial
    // files this install may leave behind.
    std::function<void(const Manifest&)> planned = {};

    void report(std::string_view label, std::uint64_t done, std::uint64_t total) const {
        if (progress) progress(label, done, total);
    }
};

// Fetches the manifest and runs the step its distribution names. Answers the installed version.
Result<std::string> install_game(const InstallCall& call);

Result<std::string> install_file(const InstallCall& call, const Manifest& manifest,
                                 download::DownloadClient& client);
Result<std::string> install_archive(const InstallCall& call, const Manifest& manifest,
                                    download::DownloadClient& client);
Result<std::string> sync_files(const InstallCall& call, const Manifest& manifest,
                               download::DownloadClient& client);

// A fresh install's single request for every wanted file. Every file it places goes into
// `written`. Success means every file of the plan is in place; the install's finish (stale files,
// records and marker) is the caller's, as after a per-file synchronisation.
Result<void> sync_download_bundle(const InstallCall& call, download::DownloadClient& client,
                                  const Manifest& manifest, const manifest::SyncPlan& plan,
                                  WrittenFiles& written);

// The target a patch rebuilds, when it can be patched at all: a safe path, reached through no
// link, to an existing file of at most 4 GiB. "cancelled" when the stop flag is raised.
Result<std::filesystem::path> delta_target(const InstallCall& call, const FileEntry& entry);
// Rebuilds the file at `target` from the version it holds and the fetched patch, into
// "<target>.delta.part", which replaces the target only when its digest is the entry's.
Result<void> apply_fetched_delta(const InstallCall& call, const FileEntry& entry,
                                 const std::filesystem::path& target,
                                 std::span<const std::byte> patch);

// The local list of a per-file synchronisation, checked against the disk: an entry whose file is
// missing loses its digest (so it is fetched again), and one whose file has another size or was
// changed after the list that vouches for it was written (the install journal for the paths it
// names, else the state file or the marker) is hashed anew, on all cores, so that only a digest
// that differs fetches it. This is what lets an install over a folder that verification found
// damaged repair it. Fails with "cancelled" once `stop` is raised.
Result<std::vector<FileEntry>> recheck_local(const std::filesystem::path& folder,
                                             std::vector<FileEntry> local, const StopFlag& stop);

}  // namespace engine
