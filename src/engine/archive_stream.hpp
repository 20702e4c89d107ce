#pragma once

// What the two ways of unpacking share: the reader, which checks each entry's name, placement and
// link and decompresses its data, and the writer, which makes every change in the folder. The
// reader hands the writer a stream of records, so that the two can run on different threads.

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "engine/archive.hpp"
#include "engine/download/sha256_stream.hpp"
#include "engine/manifest.hpp"
#include "paths/file_io.hpp"

namespace engine::archive {

constexpr std::size_t read_block_size = 256 * 1024;
// Readers that pass over most entries read smaller blocks: after each entry passed over, libarchive
// reads a whole block to find the next header in.
constexpr std::size_t header_block_size = 16 * 1024;

struct ArchiveFree {
    void operator()(::archive* a) const { archive_read_free(a); }
};

// libarchive gives an entry's name in the charset of the calling thread's locale, and a name it
// cannot convert to it comes out as none at all, so with a process locale such as "C" every
// non-ASCII name would be lost. Names must not depend on the locale the launcher was started in:
// while a reader is in use, its thread runs with a UTF-8 locale, which every name converts to.
class Utf8Names {
  public:
    Utf8Names();
    ~Utf8Names();
    Utf8Names(Utf8Names&& other) noexcept : m_previous(std::exchange(other.m_previous, nullptr)) {}
    Utf8Names& operator=(Utf8Names&&) = delete;

  private:
    locale_t m_previous = nullptr;  // the thread's locale before, restored at the end
};

// An open libarchive reader, used on the thread that opened it.
class OpenArchive {
  public:
    OpenArchive(Utf8Names names, std::unique_ptr<::archive, ArchiveFree> a)
        : m_names(std::move(names)), m_a(std::move(a)) {}
    ::archive* get() const { return m_a.get(); }

  private:
    Utf8Names m_names;  // first: the reader is freed before the locale is restored
    std::unique_ptr<::archive, ArchiveFree> m_a;
};

// What the reading thread hands the writing thread, in entry order. A record is a type byte, a
// 64-bit little-endian payload length, and the payload.
enum class Record : std::uint8_t {
    folder = 1,  // permission bits (4 bytes) and the path
    file,        // permission bits and the path: a file's data follows
    data,        // bytes of the file
    hole,        // an 8-byte count of zero bytes the file holds next (a sparse entry)
    end,         // the file's entry was read whole and checked
    symlink,     // the path, a NUL, the target
    hardlink,    // the path, a NUL, the source's path
};
constexpr std::size_t record_header_size = 9;

// ---------------------------------------------------------------------------------------------
// The writing side: every file system change of an unpacking, made relative to descriptors of
// folders that were opened without following links.

class Writer {
  public:
    Writer(std::filesystem::path folder, paths::Fd base, const Rules& rules, const Watch& watch)
        : m_folder(std::move(folder)), m_base(std::move(base)), m_rules(rules), m_watch(watch) {}

    // Takes the next bytes of the record stream.
    Result<void> consume(std::string_view bytes);
    // Removes the temporary file of an entry that was not finished.
    void abort();
    std::vector<FileEntry> take_files();

  private:
    Result<void> record(Record type, std::string_view payload);
    Result<void> make_folder(std::string_view path, mode_t perm);
    Result<void> begin_file(std::string_view path, mode_t perm);
    Result<void> write_data(std::string_view bytes);
    Result<void> skip_hole(std::uint64_t count);
    Result<void> end_file();
    Result<void> make_symlink(std::string_view path, std::string_view target);
    Result<void> make_hardlink(std::string_view path, std::string_view source);

    // The open folder `dir` (a path below the folder, "" for the folder itself), reached one
    // name at a time without following links; missing folders are made when `create`, otherwise
    // a missing one answers -1. `what` is the entry the walk is for, for messages.
    Result<int> enter(std::string_view dir, std::string_view what, bool create);
    // Makes room for a non-folder at `name` in `parent`: a folder there refuses the entry,
    // anything else (an earlier entry, a link) is removed, never followed.
    Result<void> clear(int parent, std::string_view name, std::string_view path);
    // `path` now holds something else than the file written from its data.
    void replaced(std::string_view path);
    // Where a folder must stand at `path` (`name` in the open folder `parent`) and a link stands
    // that the launcher placed there (`Rules::placed`), removes the link and makes the folder.
    // Answers whether it did.
    Result<bool> replace_own_link(int parent, const std::string& name, std::string_view path);
    // Where a link or a file must stand at `path` (`name` in `parent`) and a folder stands that
    // holds only what the launcher placed (`Rules::placed`), removes the folder with everything
    // in it. Answers whether it did; nothing is removed when anything there is not the
    // launcher's.
    Result<bool> remove_placed_folder(int parent, const std::string& name, std::string_view path);
    // The files and links below the open folder `dir` (at `path`), and its folders, each after
    // what it holds; false when anything there is not the launcher's.
    bool list_placed(int dir, const std::string& path, std::vector<std::string>& files,
                     std::vector<std::string>& folders);
    void taken(std::string_view path) { m_taken.emplace(path); }

    std::filesystem::path m_folder;
    paths::Fd m_base;
    const Rules& m_rules;
    const Watch& m_watch;

    // The record being read.
    std::string m_header;
    Record m_type = Record::data;
    std::uint64_t m_left = 0;
    bool m_in_record = false;
    std::string m_payload;

    // The last folder entered, kept open for the entries that follow it.
    std::string m_dir_path;
    paths::Fd m_dir;
    bool m_dir_valid = false;

    // The file being written.
    struct Open {
        std::string path;
        std::string name;
        std::string temp;
        paths::Fd fd;
        download::Sha256Stream hash;
        std::uint64_t size = 0;
        bool extend = false;     // ends in a hole: the length is set at the end
        bool over_link = false;  // a symbolic link stood at the path: the file replaces it
    };
    std::optional<Open> m_file;

    std::vector<FileEntry> m_files;
    std::unordered_map<std::string, std::size_t> m_index;
    std::unordered_set<std::string> m_taken;  // every path an entry placed
};

// ---------------------------------------------------------------------------------------------
// The reading side: entries, names and link targets checked, data decompressed.

// Where the entries read go: the record stream of `Writer::consume`.
using Sink = std::function<Result<void>(std::string_view)>;

// An entry that passed every check of its name and link, and where it goes.
struct Checked {
    Entry entry;
    Placement place;
};

// What a reader does with the entry at a position of the archive.
enum class Turn { take, skip, stop };

class Reader {
  public:
    Reader(::archive* a, const Rules& rules, Sink out)
        : m_a(a), m_rules(rules), m_out(std::move(out)) {}

    // Takes every entry, or those `turn` (given the entry's position in the archive) picks.
    Result<void> run(const std::function<Turn(std::size_t)>& turn = {});

    // The position of the entry being read (where `run` stopped).
    std::size_t position() const { return m_position; }

    // Reads the next entry's header, without its data; nothing when the archive has no more
    // entries.
    Result<std::optional<archive_entry*>> next();

    // The entry and its place, once its name, its placement and its link target passed (and, with
    // `Rules::one_entry_per_place`, no earlier entry checked by this reader took the place);
    // nothing when the entry is passed over.
    Result<std::optional<Checked>> check(archive_entry* entry);

  private:
    Result<void> take(archive_entry* entry);
    static bool safe(const std::string& path);
    // The entry, or nothing when its name names the folder itself.
    Result<std::optional<Entry>> describe(archive_entry* entry);
    // The entry's data, then its end once libarchive has read it whole (and checked its CRC
    // where the format has one). Holes of a sparse entry go over as counts. `name` is the
    // entry's, for a refusal.
    Result<void> copy_data(archive_entry* entry, std::string_view name);
    Result<void> send(Record type, std::string_view payload);
    std::unexpected<Error> refuse(Refusal why, std::string_view name, std::string_view detail = {});
    std::unexpected<Error> unreadable();
    // libarchive's text for the last call, which may have been a warning; empty when it has none.
    std::string warning() const;

    ::archive* m_a;
    const Rules& m_rules;
    Sink m_out;
    std::size_t m_position = 0;
    std::size_t m_headers = 0;                 // headers read so far
    std::unordered_set<std::string> m_places;  // taken by a file or a link
};

// A libarchive reader of `source`, reading files in blocks of `block_size`. A zip entry's name is
// UTF-8 when its entry says so, and CP437 otherwise, as the zip format has it.
Result<OpenArchive> open_archive(const Source& source, const Rules& rules,
                                 std::size_t block_size = read_block_size);

}  // namespace engine::archive
