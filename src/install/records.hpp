#pragma once

// What the launcher knows about installed games lives in three JSON files: the install index in
// the application data folder, and in each install folder the install state file (the files the
// folder is known to hold) and the install marker (present only once an install is complete).
// Readers never fail: a missing or damaged file counts as absent. Writers replace the whole file
// atomically, so a crash mid-write leaves the previous file in place.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/result.hpp"
#include "engine/manifest.hpp"
#include "json/record.hpp"

namespace install {

inline constexpr std::string_view index_file_name = "installed.json";
inline constexpr std::string_view state_file_name = ".qmx-installed.json";
inline constexpr std::string_view marker_file_name = ".qmx-game.json";
// The install engine's own record of the files it placed in the folder (engine/written_files.hpp).
inline constexpr std::string_view written_file_name = ".qmx-written.json";
// What an install put in place since the state file was last written whole (install/journal.hpp).
inline constexpr std::string_view journal_file_name = ".qmx-journal";

// A zip archive being installed, from its download until its entries are in place: a name that no
// entry of the archive can take, so that an entry named like the archive never replaces it.
inline constexpr std::string_view archive_file_name = ".qmx-archive";

// The launcher's own files at the top of an install folder: never a game file, never listed as
// one, and never a target of a manifest, a stream or an archive.
inline constexpr std::array<std::string_view, 5> own_file_names = {
    state_file_name, marker_file_name, written_file_name, journal_file_name, archive_file_name};

// Removes the temporary files that a record write of the folder left when its process was killed
// between writing and renaming: only names that the atomic writer gives the records above, only at
// the top of the folder where the records live, and only when their writing process has ended.
// Failures are ignored: such a file costs only space.
void remove_abandoned_record_temps(const std::filesystem::path& folder);

// The whole content of one of the launcher's own files, or none when it cannot be opened or read.
// Only a regular file counts: the launcher writes its records itself, so a link, a pipe or a
// folder at the name is not one of them (and a pipe would block the reader).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The platform of a record or marker written before platforms existed.
inline std::string default_pc() {
    return "pc";
}

struct InstallRecord {
    std::string slug;
    std::string installPath;  // as the creating operation was given or built it; never normalised
    std::string version;
    std::string platform = default_pc();
    std::optional<std::string> launchExe;  // relative, "/" separators; left out when none

    static constexpr auto json_fields() {
        return std::tuple{json::required("slug", &InstallRecord::slug),
                          json::required("installPath", &InstallRecord::installPath),
                          json::required("version", &InstallRecord::version),
                          json::optional("platform", &InstallRecord::platform),
                          json::omit_when_none("launchExe", &InstallRecord::launchExe)};
    }

    bool operator==(const InstallRecord&) const = default;
};

struct GameMarker {
    std::string slug;
    std::string version;
    std::string platform = default_pc();
    std::vector<engine::FileEntry> files;

    static constexpr auto json_fields() {
        return std::tuple{json::required("slug", &GameMarker::slug),
                          json::required("version", &GameMarker::version),
                          json::optional("platform", &GameMarker::platform),
                          json::required("files", &GameMarker::files)};
    }
};

// The first record of the game (slug and platform compared exactly), or nothing.
std::optional<InstallRecord> find_record(const std::vector<InstallRecord>& records,
                                         std::string_view slug, std::string_view platform);

// The install index.
std::vector<InstallRecord> read_index(const std::filesystem::path& index_path);

// Index mutations. Each is one read, change and write of the whole index under a lock that threads
// and processes share (an advisory lock on "installed.json.lock" beside the index), so mutations
// never undo each other. A damaged index is kept aside as "installed.json.damaged" (or the first
// free "installed.json.damaged.N") before the change replaces it.
//
// Drops every record of the game and appends a fresh one (without a launcher file) at the end.
Result<void> upsert_index_p(const std::filesystem::path& index_path, std::string_view slug,
                            std::string_view install_path, std::string_view version,
                            std::string_view platform);
// Drops every record of the game; writes the index even when none matched.
Result<void> remove_index_p(const std::filesystem::path& index_path, std::string_view slug,
                            std::string_view platform);
// Sets or clears the launcher file of the game's first record; without a record writes nothing.
Result<void> set_launch_exe_p(const std::filesystem::path& index_path, std::string_view slug,
                              std::string_view platform,
                              const std::optional<std::string>& launch_exe);

// The install state file, falling back to the marker's files when it is missing, damaged or empty,
// with the lines of the install journal laid over it (install/journal.hpp).
std::vector<engine::FileEntry> read_state(const std::filesystem::path& folder);
// Writing the state whole removes the journal, whose lines it replaces.
Result<void> write_state(const std::filesystem::path& folder,
                         const std::vector<engine::FileEntry>& files);

// The install marker; a marker that does not parse counts as none.
std::optional<GameMarker> read_marker(const std::filesystem::path& folder);
Result<void> write_marker_p(const std::filesystem::path& folder, std::string_view slug,
                            std::string_view version, std::string_view platform,
                            const std::vector<engine::FileEntry>& files);

}  // namespace install
