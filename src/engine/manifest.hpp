#pragma once

// What a game build consists of, and what an install folder is known to hold: the same `FileEntry`
// describes both, so comparing them is a matter of paths and digests.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"

namespace engine {

struct DeltaEntry {
    std::string fromSha256;  // digest of the older version the patch applies to
    std::string patchUrl;    // a storage key, turned into an address by the sign operation
    std::uint64_t patchSize = 0;

    static constexpr auto json_fields() {
        return std::tuple{json::required("fromSha256", &DeltaEntry::fromSha256),
                          json::required("patchUrl", &DeltaEntry::patchUrl),
                          json::required("patchSize", &DeltaEntry::patchSize)};
    }
};

struct FileEntry {
    // Relative, stored as the manifest spells it; "\" between names is a separator too, and every
    // step finds the file through `paths::safe_join`.
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;  // lowercase hex; empty when the file was listed without hashing
    std::optional<std::vector<DeltaEntry>> deltas;

    static constexpr auto json_fields() {
        return std::tuple{json::required("path", &FileEntry::path),
                          json::required("size", &FileEntry::size),
                          json::required("sha256", &FileEntry::sha256),
                          json::omit_when_none("deltas", &FileEntry::deltas)};
    }
};

struct Manifest {
    std::string game;
    std::string version;
    std::string platform;
    std::string distribution;  // "file", "archive", anything else: per-file synchronisation
    std::vector<FileEntry> files;

    static constexpr auto json_fields() {
        return std::tuple{json::required("game", &Manifest::game),
                          json::required("version", &Manifest::version),
                          json::required("platform", &Manifest::platform),
                          json::required("distribution", &Manifest::distribution),
                          json::required("files", &Manifest::files)};
    }
};

namespace manifest {

struct SyncPlan {
    // The manifest entries the folder lacks, in manifest order: entries of the manifest, not
    // copies (a game of many small files would hold its list twice), so the plan must not outlive
    // the manifest it was made from.
    std::vector<const FileEntry*> to_fetch;
    std::vector<std::string> to_delete;  // local paths the manifest no longer names
};

// Refuses a manifest whose names cannot all stand in one folder at once:
// - one file named more than once: two entries whose paths reach the same place once joined onto
//   the folder ("data/x.bin", "data//x.bin", "data\x.bin"), or one path listed twice. Only one
//   content could stand there while both entries are recorded, so the install could never verify;
// - a place where another entry's partial file goes ("data/x.bin.part", "data/x.bin.delta.part"
//   beside "data/x.bin"): the two would write one file;
// - a place that is a folder of another entry ("data" beside "data/y.bin");
// - one of the launcher's own files at the top of the folder, a partial file of one, or a
//   temporary file of its records.
// Unsafe paths are skipped here: `check` refuses them first.
Result<void> check_names(const Manifest& manifest);

// The whole manifest checked before anything is asked of the service or written: every path safe
// ("unsafe path <path>", "unsafe archive path <path>" for an archive), `check_names`, and sizes
// whose sum fits the byte counters.
Result<void> check(const Manifest& manifest);

// Compares by recorded digests alone; never reads the disk.
SyncPlan diff(const Manifest& manifest, const std::vector<FileEntry>& local);
// The plan points into the manifest: a temporary one would leave it pointing nowhere.
SyncPlan diff(Manifest&& manifest, const std::vector<FileEntry>& local) = delete;

// Lookups over a file list. Where two entries share a path, the later one wins.
std::unordered_map<std::string, std::string> hash_by_path(const std::vector<FileEntry>& files);
std::unordered_set<std::string> path_set(const std::vector<FileEntry>& files);
std::unordered_set<std::string> path_set(const std::vector<const FileEntry*>& files);
// The sum of the entries' sizes (of a manifest that passed `check`, which it cannot overflow).
std::uint64_t total_size(const std::vector<FileEntry>& files);
std::uint64_t total_size(const std::vector<const FileEntry*>& files);
// The entries, in order and duplicates included, whose path is not in `paths`: the start of a list
// of the files in place, which grows to the whole of `files` as the rest come. It has room for all
// of them from the start, so that growing it never holds a list and a half of a game of many small
// files while it copies.
std::vector<FileEntry> entries_outside(const std::vector<FileEntry>& files,
                                       const std::unordered_set<std::string>& paths);

}  // namespace manifest
}  // namespace engine
