#pragma once

// File-level work shared by the local library and the install engine: listing a folder, hashing a
// file list, verifying an install, and restoring execute bits inside macOS application bundles.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/result.hpp"
#include "common/stop_flag.hpp"
#include "engine/manifest.hpp"
#include "json/record.hpp"

namespace install {

struct VerifyReport {
    std::uint32_t missing = 0;     // entries whose file does not exist
    std::uint32_t mismatched = 0;  // entries whose file cannot be read or whose digest differs

    static constexpr auto json_fields() {
        return std::tuple{json::required("missing", &VerifyReport::missing),
                          json::required("mismatched", &VerifyReport::mismatched)};
    }
};

// Every regular file below the folder (links followed), in the order the system lists them, with
// its size and an empty digest. The launcher's own files at the top level (the install state file,
// the install marker, the record of written files and the install journal) are left out, and so are
// the temporary files of their whole-file writes beside them. A scan only reads: it deletes
// nothing, whatever a file's name. A folder that cannot be listed fails the whole scan; a link that
// leads back to a folder already being walked is not walked again, and a folder below the top that
// holds an install marker (a readable one), another install's, is not walked at all. Fails with
// "cancelled" soon after `stop` is raised.
Result<std::vector<engine::FileEntry>> scan_folder_files(const std::filesystem::path& root,
                                                         const StopFlag& stop);

// Calls `visit` with the name of every entry of the folder but "." and "..", in the order the
// system lists them. A folder that cannot be listed gives nothing. A read of the listing that fails
// is passed over and the listing goes on, so one unreadable entry does not hide the ones after it;
// a listing that fails again and again ends there.
void list_names_skipping_errors(const std::filesystem::path& folder,
                                const std::function<void(std::string_view name)>& visit);

// Called after each file with the number of files hashed so far.
using HashProgress = std::function<void(std::size_t done)>;

// The list with every digest replaced by the digest of the file on disk (the folder joined with
// the entry's path). The first file that cannot be read fails the whole operation. Hashing a game
// of many gigabytes takes a while: once `stop` is raised, it ends within a block of each file being
// read and fails with "cancelled".
Result<std::vector<engine::FileEntry>> hash_files(const std::filesystem::path& folder,
                                                  std::vector<engine::FileEntry> files,
                                                  const HashProgress& progress,
                                                  const StopFlag& stop);

// The digest of each entry's file, in list order, or the empty text for a file that cannot be read;
// on all cores, the largest files first, like `hash_files`, but one unreadable file stops nothing.
// The entries are the install's records: each path reaches its file through `paths::safe_join`, as
// the install placed it, and one that cannot be joined has no digest. Fails with "cancelled" once
// `stop` is raised, as `hash_files` does.
Result<std::vector<std::string>> digests_or_empty(const std::filesystem::path& folder,
                                                  const std::vector<engine::FileEntry>& files,
                                                  const StopFlag& stop);

// Counts the entries whose file is missing and those whose content does not have the listed
// digest (an empty listed digest never matches). Sizes are not compared. Each path reaches its
// file through `paths::safe_join`, as the install placed it ("data\x.bin" is "data/x.bin"); one
// that cannot be joined counts as missing. Fails with "cancelled" once `stop` is raised, as
// `hash_files` does.
Result<VerifyReport> verify_files(const std::filesystem::path& folder,
                                  const std::vector<engine::FileEntry>& files,
                                  const StopFlag& stop);

// Adds to `report` the symbolic links (place → target) that an install placed and that are gone
// (missing) or stand there no more as placed: another target, or something else than a link
// (mismatched). Nothing on the way to a link is followed.
void verify_links(const std::filesystem::path& folder,
                  const std::map<std::string, std::string>& links, VerifyReport& report);

// Archives often lose permission bits: every regular file directly inside a "Contents/MacOS"
// folder anywhere below the folder becomes executable for everyone. Failures are ignored.
void restore_mac_exec_bits(const std::filesystem::path& folder);

// The "path" of each entry, in order.
std::vector<std::string> file_paths(const std::vector<engine::FileEntry>& files);
std::vector<std::string> file_paths(const std::vector<const engine::FileEntry*>& files);

}  // namespace install

using install::file_paths;
