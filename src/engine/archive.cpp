#include "engine/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/download/sha256_stream.hpp"
#include "engine/download/verified.hpp"
#include "engine/handoff.hpp"
#include "engine/place.hpp"
#include "install/records.hpp"
#include "paths/file_io.hpp"
#include "paths/safe_join.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace archive {
namespace {

constexpr std::size_t read_block_size = 256 * 1024;
// Readers that pass over most entries read smaller blocks: after each entry passed over, libarchive
// reads a whole block to find the next header in.
constexpr std::size_t header_block_size = 16 * 1024;
constexpr std::size_t share_block_size = 64 * 1024;
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

struct ArchiveFree {
    void operator()(::archive* a) const { archive_read_free(a); }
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

std::string encode_number(std::uint64_t value, std::size_t bytes) {
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

std::uint64_t decode_number(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// The parent folder's path of a "/"-separated path ("" at the top) and the last name.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// ---------------------------------------------------------------------------------------------
// The writing side: every file system change of an unpacking, made relative to descriptors of
// folders that were opened without following links.

class Writer {
  public:
    Writer(fs::path folder, paths::Fd base, const Rules& rules, const Watch& watch)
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
    void taken(std::string_view path) { m_taken.emplace(path); }

    fs::path m_folder;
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
        bool extend = false;  // ends in a hole: the length is set at the end
    };
    std::optional<Open> m_file;

    std::vector<FileEntry> m_files;
    std::unordered_map<std::string, std::size_t> m_index;
    std::unordered_set<std::string> m_taken;  // every path an entry placed
};

Result<void> Writer::consume(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!m_in_record) {
            const std::size_t take = std::min(record_header_size - m_header.size(), bytes.size());
            m_header.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (m_header.size() < record_header_size) break;
            m_type = static_cast<Record>(m_header[0]);
            m_left = decode_number(std::string_view(m_header).substr(1));
            m_header.clear();
            m_payload.clear();
            m_in_record = true;
        }
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, bytes.size()));
        if (m_type == Record::data) {
            QMX_TRY(write_data(bytes.substr(0, take)));
        } else {
            m_payload.append(bytes.substr(0, take));
        }
        bytes.remove_prefix(take);
        m_left -= take;
        if (m_left == 0) {
            m_in_record = false;
            if (m_type != Record::data) QMX_TRY(record(m_type, m_payload));
        }
    }
    return {};
}

Result<void> Writer::record(Record type, std::string_view payload) {
    auto perm = [&] { return static_cast<mode_t>(decode_number(payload.substr(0, 4))); };
    auto pair = [&]() -> std::pair<std::string_view, std::string_view> {
        const auto nul = payload.find('\0');
        return {payload.substr(0, nul), payload.substr(nul + 1)};
    };
    switch (type) {
        case Record::folder:
            return make_folder(payload.substr(4), perm());
        case Record::file:
            return begin_file(payload.substr(4), perm());
        case Record::hole:
            return skip_hole(decode_number(payload));
        case Record::end:
            return end_file();
        case Record::symlink:
            return make_symlink(pair().first, pair().second);
        case Record::hardlink:
            return make_hardlink(pair().first, pair().second);
        case Record::data:
            break;
    }
    return {};
}

Result<int> Writer::enter(std::string_view dir, std::string_view what, bool create) {
    if (m_dir_valid && m_dir_path == dir) return m_dir.get();
    m_dir_valid = false;
    paths::Fd at(::fcntl(m_base.get(), F_DUPFD_CLOEXEC, 0));
    if (!at.valid()) return std::unexpected(paths::os_error(errno, m_folder));
    std::string walked;
    for (std::string_view rest = dir; !rest.empty();) {
        const auto slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        walked += (walked.empty() ? "" : "/") + name;
        int fd = ::openat(at.get(), name.c_str(), folder_flags | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (!create) return -1;
            if (::mkdirat(at.get(), name.c_str(), m_rules.path_folder_mode) != 0 && errno != EEXIST)
                return std::unexpected(paths::os_error(errno, m_folder / walked));
            // Whatever stands there now is judged like anything found there.
            fd = ::openat(at.get(), name.c_str(), folder_flags | O_CLOEXEC);
        }
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            struct stat st{};
            const bool link = ::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(st.st_mode);
            return std::unexpected(m_rules.describe(
                Refusal::through_link, what,
                fmt::format("{} is {}", walked, link ? "a symbolic link" : "not a folder")));
        }
        if (fd < 0) return std::unexpected(paths::os_error(errno, m_folder / walked));
        at = paths::Fd(fd);
    }
    m_dir = std::move(at);
    m_dir_path = dir;
    m_dir_valid = true;
    return m_dir.get();
}

Result<void> Writer::clear(int parent, std::string_view name, std::string_view path) {
    const std::string leaf(name);
    struct stat st{};
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(paths::os_error(errno, m_folder / path));
    }
    if (S_ISDIR(st.st_mode))
        return std::unexpected(m_rules.describe(Refusal::replaces_folder, path, {}));
    if (::unlinkat(parent, leaf.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(paths::os_error(errno, m_folder / path));
    return {};
}

void Writer::replaced(std::string_view path) {
    if (auto it = m_index.find(std::string(path)); it != m_index.end()) {
        m_files[it->second].path.clear();
        m_index.erase(it);
    }
}

Result<void> Writer::make_folder(std::string_view path, mode_t perm) {
    const auto [dir, name] = split_last(path);
    auto parent = enter(dir, path, true);
    QMX_TRY(parent);
    const std::string leaf(name);
    if (::mkdirat(*parent, leaf.c_str(), m_rules.folder_mode(perm)) != 0 && errno != EEXIST)
        return std::unexpected(paths::os_error(errno, m_folder / path));
    // A folder stays as it is; a link or a file where the folder goes is never replaced.
    struct stat st{};
    if (::fstatat(*parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(paths::os_error(errno, m_folder / path));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(m_rules.describe(
            Refusal::through_link, path,
            fmt::format("{} is {}", path,
                        S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder")));
    taken(path);
    return {};
}

Result<void> Writer::begin_file(std::string_view path, mode_t perm) {
    const auto [dir, name] = split_last(path);
    auto parent = enter(dir, path, true);
    QMX_TRY(parent);
    struct stat st{};
    const std::string leaf(name);
    if (::fstatat(*parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return std::unexpected(m_rules.describe(Refusal::replaces_folder, path, {}));
    // "<name>.part", unless an earlier entry of this archive placed a file of that name: that one
    // must stay, so the partial file takes a numbered name instead.
    std::string temp = leaf + ".part";
    for (unsigned n = 1; m_taken.contains(std::string(path) + temp.substr(leaf.size())); ++n)
        temp = fmt::format("{}.{}.part", leaf, n);
    const std::string temp_path = std::string(path) + temp.substr(leaf.size());
    QMX_TRY(clear(*parent, temp, temp_path));
    paths::Fd fd(::openat(*parent, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          m_rules.file_mode(perm)));
    if (!fd.valid()) return std::unexpected(paths::os_error(errno, m_folder / temp_path));
    m_file = Open{.path = std::string(path),
                  .name = leaf,
                  .temp = temp,
                  .fd = std::move(fd),
                  .hash = {},
                  .size = 0,
                  .extend = false};
    return {};
}

Result<void> Writer::write_data(std::string_view bytes) {
    if (!m_file) return fail("the archive reader sent data outside a file");
    QMX_TRY(paths::write_all(m_file->fd.get(), bytes, m_folder / m_file->path));
    if (m_rules.hash) m_file->hash.update(bytes);
    m_file->size += bytes.size();
    m_file->extend = false;
    return {};
}

Result<void> Writer::skip_hole(std::uint64_t count) {
    if (!m_file) return fail("the archive reader sent data outside a file");
    if (::lseek(m_file->fd.get(), static_cast<off_t>(count), SEEK_CUR) < 0)
        return std::unexpected(paths::os_error(errno, m_folder / m_file->path));
    if (m_rules.hash) {
        static const std::array<char, 64 * 1024> zeros{};
        for (std::uint64_t left = count; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
            m_file->hash.update({zeros.data(), n});
            left -= n;
        }
    }
    m_file->size += count;
    m_file->extend = true;
    return {};
}

Result<void> Writer::end_file() {
    if (!m_file) return fail("the archive reader ended no file");
    Open& file = *m_file;
    const fs::path where = m_folder / file.path;
    const int fd = file.fd.get();
    if (file.extend && ::ftruncate(fd, static_cast<off_t>(file.size)) != 0)
        return std::unexpected(paths::os_error(errno, where));
    if (m_rules.sync && ::fsync(fd) != 0) return std::unexpected(paths::os_error(errno, where));
    QMX_TRY(file.fd.close(where));
    // The parent folder is still the one entered for this file: nothing else ran in between.
    if (::renameat(m_dir.get(), file.temp.c_str(), m_dir.get(), file.name.c_str()) != 0)
        return std::unexpected(paths::os_error(errno, where));
    FileEntry placed{.path = file.path, .size = file.size, .sha256 = {}, .deltas = std::nullopt};
    if (m_rules.hash) placed.sha256 = file.hash.finish();
    if (m_watch.placed) m_watch.placed(placed);
    // A name given twice: the later content is what the folder holds.
    if (auto it = m_index.find(file.path); it != m_index.end()) {
        m_files[it->second] = std::move(placed);
    } else {
        m_index.emplace(file.path, m_files.size());
        m_files.push_back(std::move(placed));
    }
    taken(file.path);
    m_file.reset();
    return {};
}

Result<void> Writer::make_symlink(std::string_view path, std::string_view target) {
    const auto [dir, name] = split_last(path);
    auto parent = enter(dir, path, true);
    QMX_TRY(parent);
    QMX_TRY(clear(*parent, name, path));
    if (::symlinkat(std::string(target).c_str(), *parent, std::string(name).c_str()) != 0)
        return std::unexpected(paths::os_error(errno, m_folder / path));
    replaced(path);
    taken(path);
    return {};
}

Result<void> Writer::make_hardlink(std::string_view path, std::string_view source) {
    const auto [source_dir, source_name] = split_last(source);
    auto entered = enter(source_dir, source, false);
    QMX_TRY(entered);
    paths::Fd from(*entered < 0 ? -1 : ::fcntl(*entered, F_DUPFD_CLOEXEC, 0));
    struct stat st{};
    const std::string source_leaf(source_name);
    if (!from.valid() ||
        ::fstatat(from.get(), source_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return std::unexpected(m_rules.describe(Refusal::missing_source, path, source));
    const auto [dir, name] = split_last(path);
    auto parent = enter(dir, path, true);
    QMX_TRY(parent);
    QMX_TRY(clear(*parent, name, path));
    if (::linkat(from.get(), source_leaf.c_str(), *parent, std::string(name).c_str(), 0) != 0)
        return std::unexpected(paths::os_error(errno, m_folder / path));
    replaced(path);
    taken(path);
    return {};
}

void Writer::abort() {
    if (!m_file) return;
    m_file->fd.reset();
    if (m_dir_valid) ::unlinkat(m_dir.get(), m_file->temp.c_str(), 0);
    m_file.reset();
}

std::vector<FileEntry> Writer::take_files() {
    std::vector<FileEntry> out;
    out.reserve(m_files.size());
    for (auto& f : m_files)
        if (!f.path.empty()) out.push_back(std::move(f));
    return out;
}

// ---------------------------------------------------------------------------------------------
// The reading side: entries, names and link targets checked, data decompressed.

// The text libarchive gives for a name, preferring its UTF-8 form.
std::optional<std::string> text_of(const char* utf8, const char* raw) {
    if (utf8) return std::string(utf8);
    if (raw) return std::string(raw);
    return std::nullopt;
}

// "/"-separated, without the leading "./" that archivers put before relative names.
std::string normal_name(std::string name) {
    for (auto& c : name)
        if (c == '\\') c = '/';
    std::size_t start = 0;
    while (name.compare(start, 2, "./") == 0) {
        start += 2;
        while (start < name.size() && name[start] == '/') ++start;
    }
    return name.substr(start);
}

// A link target stays inside when it climbs no higher than the link's own folder depth and has
// no ".." after its first name (a ".." after a name could climb out through another link).
bool link_stays_inside(std::string_view link_path, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::size_t depth = 0;
    for (char c : link_path) depth += c == '/';
    std::size_t ups = 0;
    bool named = false;
    while (!target.empty()) {
        const auto slash = target.find('/');
        const auto part = target.substr(0, slash);
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            named = true;
        } else if (named || ++ups > depth) {
            return false;
        }
    }
    return true;
}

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
    Result<void> run(const std::function<Turn(std::size_t)>& turn = {}) {
        for (m_position = 0;; ++m_position) {
            const Turn t = turn ? turn(m_position) : Turn::take;
            if (t == Turn::stop) return {};
            archive_entry* entry = nullptr;
            const int rc = archive_read_next_header(m_a, &entry);
            if (rc == ARCHIVE_EOF) return {};
            if (rc < ARCHIVE_WARN) return unreadable();
            if (t == Turn::take) QMX_TRY(take(entry));
        }
    }

    // The position of the entry being read (where `run` stopped).
    std::size_t position() const { return m_position; }

    // Reads the next entry's header and checks it, without its data; nothing when the archive
    // has no more entries.
    Result<std::optional<archive_entry*>> next() {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(m_a, &entry);
        if (rc == ARCHIVE_EOF) return std::optional<archive_entry*>{};
        if (rc < ARCHIVE_WARN) return unreadable();
        return std::optional{entry};
    }

    // The entry and its place, once its name, its placement and its link target passed; nothing
    // when the entry is passed over.
    Result<std::optional<Checked>> check(archive_entry* entry) {
        auto described = describe(entry);
        QMX_TRY(described);
        if (!*described) return std::optional<Checked>{};
        const Entry& e = **described;
        auto placed = m_rules.place(e);
        QMX_TRY(placed);
        if (!*placed) return std::optional<Checked>{};
        const Placement& p = **placed;
        // The rule only narrows where entries go: its answer is held to the same rules.
        if (!safe(p.path)) return refuse(Refusal::unsafe_path, e.name);
        if (e.kind == Kind::symlink && !link_stays_inside(p.path, e.link))
            return refuse(Refusal::link_outside, p.path, e.link);
        if (e.kind == Kind::hardlink && !safe(p.source))
            return refuse(Refusal::unsafe_path, e.link);
        return std::optional{
            Checked{.entry = std::move(**described), .place = std::move(**placed)}};
    }

  private:
    Result<void> take(archive_entry* entry) {
        auto checked = check(entry);
        QMX_TRY(checked);
        if (!*checked) return {};
        const Entry& e = (*checked)->entry;
        const Placement& p = (*checked)->place;
        switch (e.kind) {
            case Kind::folder:
                return send(Record::folder, encode_number(e.perm, 4) + p.path);
            case Kind::symlink:
                return send(Record::symlink, p.path + '\0' + e.link);
            case Kind::hardlink:
                return send(Record::hardlink, p.path + '\0' + p.source);
            case Kind::file:
                QMX_TRY(send(Record::file, encode_number(e.perm, 4) + p.path));
                return copy_data(entry);
            case Kind::special:
                return {};
        }
        return {};
    }

    static bool safe(const std::string& path) {
        auto normal = normal_path(path);
        return normal && *normal == path;
    }

    // The entry, or nothing when its name names the folder itself.
    Result<std::optional<Entry>> describe(archive_entry* entry) {
        auto name = text_of(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
        if (!name) return std::unexpected(m_rules.describe(Refusal::unsafe_path, "", {}));
        Entry e;
        e.name = normal_name(std::move(*name));
        if (e.name.empty() || e.name == ".") return std::optional<Entry>{};
        auto normal = normal_path(e.name);
        if (!normal) return std::unexpected(m_rules.describe(Refusal::unsafe_path, e.name, {}));
        e.name = std::move(*normal);
        e.perm = archive_entry_perm(entry) & 0777;
        if (auto source =
                text_of(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry))) {
            e.kind = Kind::hardlink;
            auto source_path = normal_path(normal_name(*source));
            if (!source_path)
                return std::unexpected(m_rules.describe(Refusal::unsafe_path, *source, {}));
            e.link = std::move(*source_path);
            return std::optional{std::move(e)};
        }
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                e.kind = Kind::folder;
                break;
            case AE_IFREG:
                e.kind = Kind::file;
                break;
            case AE_IFLNK:
                e.kind = Kind::symlink;
                e.link = text_of(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry))
                             .value_or("");
                for (auto& c : e.link)
                    if (c == '\\') c = '/';
                break;
            default:
                e.kind = Kind::special;
        }
        return std::optional{std::move(e)};
    }

    // The entry's data, then its end once libarchive has read it whole (and checked its CRC
    // where the format has one). Holes of a sparse entry go over as counts.
    Result<void> copy_data(archive_entry* entry) {
        std::uint64_t at = 0;
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int rc = archive_read_data_block(m_a, &block, &size, &offset);
            if (rc == ARCHIVE_EOF) break;
            if (rc != ARCHIVE_OK) return unreadable();
            if (offset < 0 || static_cast<std::uint64_t>(offset) < at) return unreadable();
            if (static_cast<std::uint64_t>(offset) > at) {
                QMX_TRY(
                    send(Record::hole, encode_number(static_cast<std::uint64_t>(offset) - at, 8)));
                at = static_cast<std::uint64_t>(offset);
            }
            if (size == 0) continue;
            QMX_TRY(send(Record::data, {static_cast<const char*>(block), size}));
            at += size;
        }
        // A sparse entry may end in a hole: the file's length is the entry's size.
        if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > at)
            QMX_TRY(
                send(Record::hole,
                     encode_number(static_cast<std::uint64_t>(archive_entry_size(entry)) - at, 8)));
        return send(Record::end, {});
    }

    Result<void> send(Record type, std::string_view payload) {
        const std::string header = static_cast<char>(type) + encode_number(payload.size(), 8);
        QMX_TRY(m_out(header));
        return m_out(payload);
    }

    std::unexpected<Error> refuse(Refusal why, std::string_view name,
                                  std::string_view detail = {}) {
        return std::unexpected(m_rules.describe(why, name, detail));
    }

    std::unexpected<Error> unreadable() {
        const char* text = archive_error_string(m_a);
        return refuse(Refusal::unreadable, {}, text ? text : "");
    }

    ::archive* m_a;
    const Rules& m_rules;
    Sink m_out;
    std::size_t m_position = 0;
};

Result<std::unique_ptr<::archive, ArchiveFree>> open_archive(
    const Source& source, const Rules& rules, std::size_t block_size = read_block_size) {
    std::unique_ptr<::archive, ArchiveFree> a(archive_read_new());
    if (!a) return std::unexpected(rules.describe(Refusal::unreadable, {}, "out of memory"));
    int rc = ARCHIVE_OK;
    if (source.format == Format::zip) {
        archive_read_support_format_zip(a.get());
    } else {
        archive_read_support_filter_gzip(a.get());
        archive_read_support_format_tar(a.get());
    }
    if (!source.file.empty()) {
        rc = archive_read_open_filename(a.get(), source.file.c_str(), block_size);
    } else {
        rc = archive_read_open_memory(a.get(), source.bytes.data(), source.bytes.size());
    }
    if (rc != ARCHIVE_OK) {
        const char* text = archive_error_string(a.get());
        return std::unexpected(rules.describe(Refusal::unreadable, {}, text ? text : ""));
    }
    return a;
}

// ---------------------------------------------------------------------------------------------
// Several writers at once. A zip's entries are compressed one by one and its central directory
// lists them, so readers of their own can each take a share of the entries. That gives the same
// folder as one reader in archive order only when no entry depends on another: every entry a
// folder or a file, no name given twice, no file where another entry needs a folder, and no name
// ending in ".part" (so that no entry's partial file can be another entry, or the partial file of
// an entry written at the same time). An archive with anything else (links, repeated names, a
// refused entry, an unreadable header) is unpacked by one reader, which also words its failure
// exactly.

constexpr std::size_t max_writers = 8;

struct Planned {
    std::size_t position = 0;  // in the archive
    bool file = false;
    std::uint64_t size = 0;
};

struct Plan {
    std::vector<Planned> entries;     // in archive order
    std::size_t last = 0;             // the position of the last entry
    std::vector<std::string> places;  // of the files, in archive order
};

std::optional<Plan> plan_writers(const Source& source, const Rules& rules) {
    if (source.format != Format::zip || source.file.empty()) return std::nullopt;
    auto a = open_archive(source, rules, header_block_size);
    if (!a) return std::nullopt;
    Reader reader(a->get(), rules, nullptr);
    Plan plan;
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> folders;
    for (std::size_t position = 0;; ++position) {
        auto entry = reader.next();
        if (!entry) return std::nullopt;
        if (!*entry) break;
        auto checked = reader.check(**entry);
        if (!checked) return std::nullopt;
        if (!*checked) continue;
        const Checked& c = **checked;
        const bool file = c.entry.kind == Kind::file;
        if (!file && c.entry.kind != Kind::folder) return std::nullopt;
        if (file && !files.insert(c.place.path).second) return std::nullopt;
        if (file) plan.places.push_back(c.place.path);
        if (!file) folders.insert(c.place.path);
        for (auto slash = c.place.path.find('/'); slash != std::string::npos;
             slash = c.place.path.find('/', slash + 1))
            folders.insert(c.place.path.substr(0, slash));
        plan.entries.push_back({.position = position,
                                .file = file,
                                .size = file && archive_entry_size_is_set(**entry) != 0
                                            ? static_cast<std::uint64_t>(std::max<la_int64_t>(
                                                  0, archive_entry_size(**entry)))
                                            : 0});
        plan.last = position;
    }
    for (const auto& f : files)
        if (folders.contains(f) || f.ends_with(".part")) return std::nullopt;
    for (const auto& f : folders)
        if (f.ends_with(".part")) return std::nullopt;
    return plan;
}

// The places of the file entries, in archive order, up to the first header that cannot be read or
// the first refused entry: the unpacking stops there too.
std::vector<std::string> file_places(const Source& source, const Rules& rules) {
    std::vector<std::string> places;
    auto a = open_archive(source, rules, header_block_size);
    if (!a) return places;
    Reader reader(a->get(), rules, nullptr);
    for (;;) {
        auto entry = reader.next();
        if (!entry || !*entry) break;
        auto checked = reader.check(**entry);
        if (!checked) break;
        if (*checked && (*checked)->entry.kind == Kind::file)
            places.push_back(std::move((*checked)->place.path));
    }
    return places;
}

// The writer each entry goes to: largest files first, each to the writer with the least bytes so
// far, so that all finish about together.
std::vector<std::size_t> share_out(const Plan& plan, std::size_t writers) {
    std::vector<std::size_t> order(plan.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return plan.entries[x].size > plan.entries[y].size;
    });
    // A folder or an empty file still costs a few calls: count it as a small file.
    constexpr std::uint64_t entry_cost = 16 * 1024;
    std::vector<std::uint64_t> load(writers, 0);
    std::vector<std::size_t> owner(plan.last + 1, writers);  // `writers`: no writer's entry
    for (std::size_t i : order) {
        const auto least =
            static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        load[least] += plan.entries[i].size + entry_cost;
        owner[plan.entries[i].position] = least;
    }
    return owner;
}

// What one writer did: the files it placed by position, or the position where it failed.
struct Share {
    std::vector<std::pair<std::size_t, FileEntry>> files;
    std::optional<std::pair<std::size_t, Error>> failure;
};

Share write_share(const Source& source, const fs::path& folder, int base, const Rules& rules,
                  const Watch& watch, const Plan& plan, const std::vector<std::size_t>& owner,
                  std::size_t me, std::atomic<std::size_t>& failed_at) {
    Share share;
    auto fail_at = [&](std::size_t position, Error error) {
        share.failure.emplace(position, std::move(error));
        std::size_t seen = failed_at.load();
        while (position < seen && !failed_at.compare_exchange_weak(seen, position)) {
        }
    };
    paths::Fd own(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) {
        fail_at(0, paths::os_error(errno, folder));
        return share;
    }
    auto a = open_archive(source, rules, share_block_size);
    if (!a) {
        fail_at(0, a.error());
        return share;
    }
    Writer writer(folder, std::move(own), rules, watch);
    std::vector<std::size_t> file_positions;
    std::size_t last_mine = 0;
    for (std::size_t p = 0; p < owner.size(); ++p)
        if (owner[p] == me) last_mine = p;
    Reader reader(a->get(), rules,
                  [&writer](std::string_view bytes) { return writer.consume(bytes); });
    // Entries after an entry that failed are left alone; entries before it are still placed, as
    // one reader in archive order would have placed them.
    auto read = reader.run([&](std::size_t position) {
        if (position > last_mine || position > failed_at.load()) return Turn::stop;
        if (owner[position] != me) return Turn::skip;
        return Turn::take;
    });
    if (!read) {
        writer.abort();
        fail_at(reader.position(), read.error());
        return share;
    }
    // Stopped before its last entry: another writer failed, and the unpacking fails with it.
    if (reader.position() <= last_mine) return share;
    for (const auto& e : plan.entries)
        if (e.file && owner[e.position] == me) file_positions.push_back(e.position);
    auto files = writer.take_files();
    if (files.size() != file_positions.size()) {
        fail_at(last_mine, fail("the archive changed while it was unpacked").error());
        return share;
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        share.files.emplace_back(file_positions[i], std::move(files[i]));
    return share;
}

Result<std::vector<FileEntry>> unpack_shared(const Source& source, const fs::path& folder, int base,
                                             const Rules& rules, const Watch& watch,
                                             const Plan& plan) {
    const std::size_t writers = std::clamp<std::size_t>(
        std::min<std::size_t>(std::thread::hardware_concurrency(), max_writers), 1,
        std::max<std::size_t>(plan.entries.size(), 1));
    const auto owner = share_out(plan, writers);
    std::atomic<std::size_t> failed_at{std::numeric_limits<std::size_t>::max()};
    std::vector<Share> shares(writers);
    {
        std::vector<std::jthread> threads;
        for (std::size_t w = 1; w < writers; ++w)
            threads.emplace_back([&, w] {
                shares[w] =
                    write_share(source, folder, base, rules, watch, plan, owner, w, failed_at);
            });
        shares[0] = write_share(source, folder, base, rules, watch, plan, owner, 0, failed_at);
    }
    // The failure of the earliest entry is the one one reader would have met first.
    const std::pair<std::size_t, Error>* first = nullptr;
    for (const auto& share : shares)
        if (share.failure && (!first || share.failure->first < first->first))
            first = &*share.failure;
    if (first) return std::unexpected(first->second);
    std::vector<std::pair<std::size_t, FileEntry>> placed;
    for (auto& share : shares)
        for (auto& f : share.files) placed.push_back(std::move(f));
    std::sort(placed.begin(), placed.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<FileEntry> out;
    out.reserve(placed.size());
    for (auto& f : placed) out.push_back(std::move(f.second));
    return out;
}

}  // namespace

Result<std::vector<FileEntry>> unpack(const Source& source, const fs::path& folder,
                                      const Rules& rules, const Watch& watch) {
    auto base = paths::open_file(folder, O_RDONLY | O_DIRECTORY);
    QMX_TRY(base);
    auto plan = plan_writers(source, rules);
    if (watch.planned) QMX_TRY(watch.planned(plan ? plan->places : file_places(source, rules)));
    if (plan) return unpack_shared(source, folder, base->get(), rules, watch, *plan);
    auto a = open_archive(source, rules);
    QMX_TRY(a);
    // One reader in archive order: reading and decompressing here, every file system change on
    // one other thread, in entry order (measured faster than both on one thread).
    Writer writer(folder, std::move(*base), rules, watch);
    Result<void> read;
    Result<void> written;
    {
        Handoff handoff([&writer](std::string_view bytes) { return writer.consume(bytes); });
        read = Reader(a->get(), rules, [&handoff](std::string_view bytes) {
                   return handoff.push(bytes);
               }).run();
        // What was read before a failure is still placed, exactly as if one thread did both.
        written = handoff.finish();
    }
    if (!written || !read) writer.abort();
    // An earlier entry's failure on the writing side comes first.
    QMX_TRY(written);
    QMX_TRY(read);
    return writer.take_files();
}

}  // namespace archive

namespace {

Error zip_refusal(const fs::path& folder, archive::Refusal why, std::string_view name,
                  std::string_view detail) {
    using archive::Refusal;
    switch (why) {
        case Refusal::unsafe_path:
            return Error{fmt::format("unsafe path in archive: {}", name)};
        case Refusal::link_outside:
            return Error{fmt::format("unsafe link in archive: {} -> {}", name, detail)};
        case Refusal::through_link:
            return Error{fmt::format("cannot write {}: {}", name, detail)};
        case Refusal::replaces_folder:
            return Error{fmt::format("{}: is a folder", (folder / name).string())};
        case Refusal::missing_source:
            return Error{fmt::format("cannot write {}: {} is not a file", name, detail)};
        case Refusal::unreadable:
            return Error{detail.empty() ? "cannot read the zip archive" : std::string(detail)};
    }
    return Error{"cannot read the zip archive"};
}

}  // namespace

Result<std::vector<FileEntry>> extract_zip(const fs::path& archive_path, const fs::path& folder,
                                           const archive::Watch& watch) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(paths::fs_error(ec, folder));
    archive::Rules rules{
        .place = [&folder](const archive::Entry& e) -> Result<std::optional<archive::Placement>> {
            if (e.kind == archive::Kind::hardlink || e.kind == archive::Kind::special)
                return std::nullopt;
            // Besides paths that lead out, the launcher's own files are no place for an entry, nor
            // is the partial file of a downloaded archive, which a later download would resume.
            if (!target_path(folder, e.name) ||
                normal_path(e.name) == download::partial_path(install::archive_file_name).string())
                return fail(fmt::format("unsafe path in archive: {}", e.name));
            return archive::Placement{.path = *normal_path(e.name), .source = {}};
        },
        .file_mode = [](mode_t perm) -> mode_t { return perm == 0 ? 0666 : perm; },
        .folder_mode = [](mode_t) -> mode_t { return 0777; },
        .path_folder_mode = 0777,
        .sync = false,
        .hash = true,
        .describe = [&folder](
                        archive::Refusal why, std::string_view name,
                        std::string_view detail) { return zip_refusal(folder, why, name, detail); },
    };
    return archive::unpack({.format = archive::Format::zip, .file = archive_path, .bytes = {}},
                           folder, rules, watch);
}

}  // namespace engine
