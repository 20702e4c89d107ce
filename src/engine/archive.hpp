#pragma once

// Unpacking archives into a folder: a game's zip archive into its install folder, and the
// launcher's update package into its staging folder. libarchive reads the entries; this code
// places them itself, so that no entry name, link or existing link in the folder can lead a write
// outside the folder. One reader serves both; each caller gives only its placement rule.
//
// The rules every unpacking keeps:
// - A name reaches the folder only through `paths::safe_join` (backslashes are separators; no
//   "..", no absolute name); a link target may climb no higher than the link's own folder and has
//   no ".." after a name.
// - Nothing is created, written or removed through a symbolic link: every folder on the way is
//   opened without following links, and a link or a file standing where a folder must be refuses
//   the entry, unless it is a link that the launcher placed itself (`Rules::placed`), which is
//   removed and the folder made. A folder is replaced only when the launcher placed everything in
//   it (an earlier version's folder where this version has a link).
// - A stop is heard within a second, between entries and between blocks of an entry's data.
// - A file's bytes go to "<target>.part" and are renamed over the target only once the whole
//   entry was read and checked by the reader, so an interrupted or damaged entry never sits at
//   its target and the file it would replace stays until then.
// - Set-id bits are never installed.
//
// A zip file whose entries are only folders and files, each name given once and none ending in
// ".part", is unpacked by up to eight readers at once, each over its own share of the entries
// (largest first), since no entry there depends on another. Any other archive has one reader:
// reading and decompressing run on the calling thread; creating folders, writing, hashing and
// placing run on one other thread, in entry order, fed through a bounded queue of large buffers.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/stop_flag.hpp"
#include "engine/manifest.hpp"

namespace engine {

namespace archive {

enum class Format { zip, tar_gz };

// The archive's bytes: a file on disk, or bytes in memory (which must outlive the call).
struct Source {
    Format format = Format::zip;
    std::filesystem::path file;
    std::string_view bytes;
};

enum class Kind { folder, file, symlink, hardlink, special };

// One entry as the reader saw it.
struct Entry {
    std::string name;  // "/"-separated, without leading "./"; safe by `paths::safe_join`
    Kind kind = Kind::file;
    mode_t perm = 0;   // permission bits without set-id bits
    std::string link;  // a hard link's source name (normalised like `name`); a symlink's target
};

// Where an entry goes: a path below the folder, and for a hard link the path of its source.
struct Placement {
    std::string path;
    std::string source;
};

// A problem the reader or the writer found; the caller's rule words it.
enum class Refusal {
    unsafe_path,      // name: the entry's name as in the archive
    link_outside,     // name: the placed path; detail: the link's target
    through_link,     // name: the placed path; detail: "<folder> is a symbolic link" or
                      // "<folder> is not a folder"
    replaces_folder,  // name: the placed path
    missing_source,   // name: the placed path of a hard link whose source is no file
    unreadable,       // detail: libarchive's text, empty when it has none
    unnamed,          // name: what could not be read ("the name of entry 3", counted from 1);
                      // detail: libarchive's text
    encrypted,        // name: the entry's name; detail: libarchive's text
    twice,            // name: the placed path that a second entry takes again
};

struct Rules {
    // Where an entry goes; nothing skips it; a failure refuses the archive.
    std::function<Result<std::optional<Placement>>(const Entry&)> place;
    // Permission bits (before the umask) of a file written from an entry's bits.
    std::function<mode_t(mode_t)> file_mode;
    // Permission bits (before the umask) of a folder made for a folder entry, and of a folder
    // made on the way to an entry.
    std::function<mode_t(mode_t)> folder_mode;
    mode_t path_folder_mode = 0777;
    // Flush each file to disk before it is renamed into place.
    bool sync = false;
    // Compute each file's SHA-256 while it is written (otherwise the answer's digests are empty).
    bool hash = true;
    std::function<Error(Refusal, std::string_view name, std::string_view detail)> describe;
    // Two entries other than folders that take one place refuse the archive; otherwise the later
    // one takes it, as tar has it.
    bool one_entry_per_place = false;
    // Raised: the unpacking stops within a second, failing "cancelled"; what it placed stays,
    // and an entry it was writing never reaches its target.
    StopFlag stop = {};
    // Whether the launcher placed what stands at this placed path itself (a file, a link or a
    // folder of an earlier version of the same archive). A folder of this archive then replaces
    // such a link, and a link or a file of this archive replaces such a folder when everything in
    // it is the launcher's too. Without it, either refuses the entry.
    std::function<bool(std::string_view path)> placed = {};
};

// What an unpacking writes, told as it goes, so that the caller can keep a record of the files it
// wrote even when the unpacking fails.
struct Watch {
    // Every place that a file entry will take, in archive order, before anything is written. An
    // archive whose headers cannot all be read tells the places before the first unreadable one;
    // a refused entry refuses the unpacking before anything is told or written. A failure refuses
    // the unpacking before it begins.
    std::function<Result<void>(const std::vector<std::string>& places)> planned;
    // A file that took its place, with its size and digest. With several readers it is called
    // from their threads at once.
    std::function<void(const FileEntry& file)> placed;
    // A symbolic link made at its placed path, with its target; with an empty target, a link
    // that stood at the path and was removed for an entry of the archive. And a folder that
    // the unpacking made, for an entry naming it or on the way to an entry. With several readers,
    // called from their threads at once.
    std::function<void(std::string_view path, std::string_view target)> linked = {};
    std::function<void(std::string_view path)> folder = {};
};

// Unpacks every entry into `folder`, which must exist. Answers the regular files written from
// entry data, in archive order (a name written twice keeps its first position and its last
// content; a name later taken by a link or a folder is dropped), with the sizes and digests
// computed while they were written. Fails on the first refused entry or unreadable data, with its
// text, or "cancelled" once `rules.stop` is raised; what was placed before it stays (with several
// readers, whole entries after it may have been placed too, each checked like any other).
Result<std::vector<FileEntry>> unpack(const Source& source, const std::filesystem::path& folder,
                                      const Rules& rules, const Watch& watch = {});

}  // namespace archive

// What an install tells the unpacking of its archive, besides what it watches.
struct ZipContext {
    std::string game;  // the game's name (its slug), named when an entry cannot be unpacked
    StopFlag stop;
    // Whether the launcher placed what stands at a placed path (see `Rules::placed`).
    std::function<bool(std::string_view path)> placed;
};

// Extracts every entry of the zip archive (stored, deflate, bzip2, xz or zstd) into `folder`.
// Answers the regular files written, in archive order, with their sizes and digests computed
// while they were written. Fails on the first entry whose name or link target would leave the
// folder or names one of the launcher's own files (its records, a downloaded archive and that
// archive's partial file), and on a place that two entries take (a name given twice, or in two
// spellings that the reader takes for one); entries extracted before it stay.
// A name is read the same whatever the process's locale: UTF-8 when its entry says so, or when its
// bytes are UTF-8 (as zip tools on Unix-like systems write them without saying so), and CP437
// otherwise, the zip format's rule for names made on Windows; it is written and answered as the
// same UTF-8.
// Hard links, devices, pipes and sockets have no place in a game and are passed over. `watch` is
// told the places of the files before any is written, each file once it is in place, and the
// links and folders the archive puts there.
Result<std::vector<FileEntry>> extract_zip(const std::filesystem::path& archive,
                                           const std::filesystem::path& folder,
                                           const archive::Watch& watch = {},
                                           const ZipContext& context = {});

}  // namespace engine
