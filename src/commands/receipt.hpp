#pragma once

// Deleting by receipt. An install folder belongs to the user, who may keep other files in it
// before, during and after an install; a discard or an uninstall removes only what the launcher's
// own records say it put there. The records are read at the top of the folder and every deletion
// is made relative to open folders without following links, so nothing goes through a link or
// outside the folder.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/stop_flag.hpp"
#include "engine/manifest.hpp"
#include "engine/written_files.hpp"
#include "install/journal.hpp"
#include "install/records.hpp"
#include "paths/file_io.hpp"

namespace commands::receipt {

// The launcher's records in the folder. Each one that is missing, damaged, or not a regular file
// reads as absent.
struct Records {
    std::optional<engine::WrittenFiles::Record> written;
    std::optional<install::Journal> journal;
    std::optional<std::vector<engine::FileEntry>> state;
    std::optional<install::GameMarker> marker;
};

// The folder as the caller named it, opened as a folder; below it nothing is followed.
paths::Fd open_folder(const std::filesystem::path& folder);

Records read_records(int root);

// Adds the place of a record's path (one spelling per place) to `out`; an unsafe path adds none.
void add_place(std::set<std::string>& out, std::string_view path);

// Adds the partial files that the launcher writes beside the file at each place: a download's and
// a patch's.
void add_partials(std::set<std::string>& out, const std::set<std::string>& places);

// The place whose partial file `name` is (one that `add_partials` adds), if it is one.
std::optional<std::string> partial_of(std::string_view name);

// The launcher's record files at the top of the folder, and the temporary files of their writes
// whose writer has ended (one that runs may yet rename its file into place). Other files of the
// launcher's names, its archive among them, are the launcher's only when its records list them.
std::set<std::string> record_files(int root);

// Deletes each of `files` (relative paths) that is a regular file below the open folder `root`
// (`folder`, as the texts name it), reached through no link and through no folder that holds
// another install's marker, then each folder on the way to one of them once it is empty, deepest
// first. A missing file is no failure. A deletion that fails for any other reason goes on past the
// failure and answers the first, with its path and the reason; a raised `stop` ends it with
// "cancelled" before the next file.
Result<void> remove_files(int root, const std::filesystem::path& folder,
                          const std::set<std::string>& files, const StopFlag& stop);

// Deletes the symbolic links that an archive's install placed (each one that is still a link,
// whatever it points at now, never followed), then the folders it made and the folders on the
// way to both, deepest first, each once it is empty. A missing
// one is no failure; the deletion goes on past a failure and answers the first.
Result<void> remove_links_and_folders(int root, const engine::WrittenFiles::Record& written);

// Removes the folder itself when it has ended empty.
Result<void> remove_if_empty(const std::filesystem::path& folder);

}  // namespace commands::receipt
