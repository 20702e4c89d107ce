/*
 * Turns a zip or tar archive into files on disk through a stream of small records. Reader walks
 * the libarchive headers, checks each entry's name, place and link target, and sends records made
 * of a type byte, an eight-byte length and a payload. Writer puts the records together again from
 * pieces of any size and carries them out relative to an open base folder, opening one path
 * component at a time. A file is a run of file, data, hole and end records, so the Writer has at
 * most one file open, and the end record renames it into place.
 */
#include "engine/archive_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "engine/place.hpp"

namespace engine::archive {

namespace fs = std::filesystem;

namespace {

// Least significant byte first: the mode 0644 is 0x1A4 and becomes A4 01 00 00 in four bytes.
// Higher bytes that do not fit are dropped, and more than eight bytes would shift past the width
// of the value.
std::string encode_number(std::uint64_t value, std::size_t bytes) {
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

// Reads from the last byte down, the reverse of encode_number: A4 01 00 00 gives 0, 0, 1 and then
// 0x1A4. The cast to unsigned char keeps bytes from 0x80 up from being extended with sign bits.
std::uint64_t decode_number(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// The parent folder's path of a "/"-separated path ("" at the top) and the last name.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
    // "a/b/c" gives "a/b" and "c"; "c" alone gives "" and "c". Both views point into the given
    // path, which must outlive them.
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The writing side.

Result<void> Writer::consume(std::string_view bytes) {
    // A piece may end anywhere, even inside a header, so m_header, m_left and m_payload carry the
    // unfinished record over to the next call. If four of the nine header bytes have come, the
    // next piece first supplies the other five.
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
        // Runs in the same pass that completed the header. An end record has length 0 and is
        // therefore carried out at once; waiting for another pass would leave it undone when the
        // piece ends with the header.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, bytes.size()));
        if (m_type == Record::data) {
            // File content goes to disk as it arrives and is not collected in memory. The other
            // payloads mean something only when whole, so they wait in m_payload.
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

// The layouts must match what Reader::take and Reader::copy_data send. Folder and file carry four
// mode bytes and then the path, so "a" with mode 0755 is ED 01 00 00 61; a hole carries its length
// in eight bytes.
Result<void> Writer::record(Record type, std::string_view payload) {
    auto perm = [&] { return static_cast<mode_t>(decode_number(payload.substr(0, 4))); };
    // The link's own path comes before the NUL, its target or source after it. Both are views into
    // the payload and last only as long as it does.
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

// Opens each folder relative to the one before it, so a link on the way shows up as an error and
// is not followed. The descriptor returned belongs to m_dir and must not be kept across an enter
// for another folder. The answer -1 means that a folder is missing and `create` is false.
Result<int> Writer::enter(std::string_view dir, std::string_view what, bool create) {
    if (m_dir_valid && m_dir_path == dir) return m_dir.get();
    // Invalid until the walk succeeds, so that a failure halfway cannot leave the cache claiming a
    // folder that was not reached.
    m_dir_valid = false;
    // A duplicate, because the walk lets go of each descriptor as it moves down and m_base must
    // stay open. For an empty `dir` the loop does not run and the duplicate itself becomes the
    // current folder.
    paths::Fd at(::fcntl(m_base.get(), F_DUPFD_CLOEXEC, 0));
    if (!at.valid()) return std::unexpected(paths::os_error(errno, m_folder));
    std::string walked;
    for (std::string_view rest = dir; !rest.empty();) {
        const auto slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        walked += (walked.empty() ? "" : "/") + name;
        paths::Fd next = paths::open_folder_at(at.get(), name.c_str());
        if (!next && (errno == ELOOP || errno == ENOTDIR)) {
            // The calls in replace_own_link may change errno, while the checks further down still
            // need the reason why the open failed.
            const int why = errno;
            auto replaced = replace_own_link(at.get(), name, walked);
            QMX_TRY(replaced);
            if (*replaced)
                next = paths::open_folder_at(at.get(), name.c_str());
            else
                errno = why;
        }
        if (!next && errno == ENOENT) {
            // make_hardlink asks this way for the folder of its source: creating it would leave an
            // empty folder behind for a source that does not exist.
            if (!create) return -1;
            if (::mkdirat(at.get(), name.c_str(), m_rules.path_folder_mode) == 0) {
                if (m_watch.folder) m_watch.folder(walked);
            } else if (errno != EEXIST) {
                return std::unexpected(paths::os_error(errno, m_folder / walked));
            }
            // Whatever stands there now is judged like anything found there.
            next = paths::open_folder_at(at.get(), name.c_str());
        }
        if (!next && (errno == ELOOP || errno == ENOTDIR)) {
            // This look only chooses the words of the refusal. If it fails too, the place is
            // described as not a folder.
            struct stat st{};
            const bool link = ::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(st.st_mode);
            return std::unexpected(m_rules.describe(
                Refusal::through_link, what,
                fmt::format("{} is {}", walked, link ? "a symbolic link" : "not a folder")));
        }
        if (!next) return std::unexpected(paths::os_error(errno, m_folder / walked));
        at = std::move(next);
    }
    m_dir = std::move(at);
    m_dir_path = dir;
    m_dir_valid = true;
    return m_dir.get();
}

// Makes the name free for a new entry. Nothing there is fine, a file or link is unlinked without
// being followed, and a folder goes only when remove_placed_folder agrees to everything in it.
Result<void> Writer::clear(int parent, std::string_view name, std::string_view path) {
    const std::string leaf(name);
    struct stat st{};
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(paths::os_error(errno, m_folder / path));
    }
    if (S_ISDIR(st.st_mode)) {
        auto removed = remove_placed_folder(parent, leaf, path);
        QMX_TRY(removed);
        if (!*removed) return std::unexpected(m_rules.describe(Refusal::replaces_folder, path, {}));
        return {};
    }
    // ENOENT counts as success: the name vanished after the look above, which is the state wanted
    // here.
    if (::unlinkat(parent, leaf.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(paths::os_error(errno, m_folder / path));
    return {};
}

// Swaps a link for an empty folder and answers true only if m_rules.placed claims that link. With
// no such callback, with anything but a link there, or if the look fails, it answers false and
// changes nothing.
Result<bool> Writer::replace_own_link(int parent, const std::string& name, std::string_view path) {
    struct stat st{};
    if (!m_rules.placed || ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode) || !m_rules.placed(path))
        return false;
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(paths::os_error(errno, m_folder / path));
    // The empty target reports the link as gone. This is told before the folder is made, so the
    // watcher knows of the removal even if mkdirat then fails.
    if (m_watch.linked) m_watch.linked(path, {});
    if (::mkdirat(parent, name.c_str(), m_rules.path_folder_mode) != 0 && errno != EEXIST)
        return std::unexpected(paths::os_error(errno, m_folder / path));
    if (m_watch.folder) m_watch.folder(path);
    return true;
}

// Gathers what lies below `dir` and changes nothing. It answers false at the first file or link
// that was not placed, at anything of another type, and at anything that cannot be read, so true
// covers the whole tree. Folders are not asked about themselves, only what they hold.
bool Writer::list_placed(int dir, const std::string& path, std::vector<std::string>& files,
                         std::vector<std::string>& folders) {
    auto names = paths::FolderReader::names_of(dir);
    if (!names) return false;
    for (const auto& name : *names) {
        const std::string child = path + "/" + name;
        struct stat st{};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            paths::Fd below = paths::open_folder_at(dir, name.c_str());
            if (!below || !list_placed(below.get(), child, files, folders)) return false;
            // Added after its contents, so deeper folders come first: a/b/c stands before a/b. The
            // removal follows this order, because a folder can be removed only when it is empty.
            folders.push_back(child);
        } else if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && m_rules.placed(child)) {
            files.push_back(child);
        } else {
            return false;
        }
    }
    return true;
}

// False means that nothing was touched. An error means that a removal failed midway, and what went
// before it stays gone. An empty folder has nothing in it to object to and is removed as well.
Result<bool> Writer::remove_placed_folder(int parent, const std::string& name,
                                          std::string_view path) {
    if (!m_rules.placed) return false;
    paths::Fd dir = paths::open_folder_at(parent, name.c_str());
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // Everything is checked before anything goes.
    if (!dir || !list_placed(dir.get(), std::string(path), files, folders)) return false;
    // Last in the list, after every folder inside it.
    folders.emplace_back(path);
    auto remove = [&](const std::string& place, int flags) -> Result<void> {
        const fs::path relative(place);
        // The collected places are relative to the base and not to `dir`, so each removal opens
        // its parent folder from the base.
        paths::Fd at = paths::open_below(m_base.get(), relative.parent_path());
        if (!at || ::unlinkat(at.get(), relative.filename().c_str(), flags) != 0)
            return std::unexpected(paths::os_error(errno, m_folder / place));
        return {};
    };
    for (const auto& file : files) {
        QMX_TRY(remove(file, 0));
        // A link there leaves the record; a file's place stays listed, as after any update.
        if (m_watch.linked) m_watch.linked(file, {});
    }
    for (const auto& folder : folders) QMX_TRY(remove(folder, AT_REMOVEDIR));
    return true;
}

// Takes a file out of the result when a link has come in its place. Its slot is only blanked,
// since erasing it would shift the positions that m_index holds for later files; take_files passes
// over blank paths.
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
    // EEXIST is not yet a success, because a file or a link may hold the name. The fstatat further
    // down decides.
    bool made = ::mkdirat(*parent, leaf.c_str(), m_rules.folder_mode(perm)) == 0;
    if (!made && errno != EEXIST) return std::unexpected(paths::os_error(errno, m_folder / path));
    if (!made) {
        // A link that the launcher placed there itself gives way to the folder.
        auto replaced = replace_own_link(*parent, leaf, path);
        QMX_TRY(replaced);
        if (*replaced) made = true;
    }
    if (made && m_watch.folder) m_watch.folder(path);
    // A folder stays as it is; any other link or a file where the folder goes is never replaced.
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

// The content goes to a partial file beside the final name, and end_file renames it over that
// name. Until then, whatever file stood there stays whole, and a failure costs only the partial
// file.
Result<void> Writer::begin_file(std::string_view path, mode_t perm) {
    const auto [dir, name] = split_last(path);
    auto parent = enter(dir, path, true);
    QMX_TRY(parent);
    struct stat st{};
    const std::string leaf(name);
    // A link is seen as itself here, not as what it points to. The rename will replace it, so
    // over_link remembers it for end_file to report; a folder is refused at once, as a file cannot
    // be renamed over it.
    const bool found = ::fstatat(*parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && S_ISDIR(st.st_mode))
        return std::unexpected(m_rules.describe(Refusal::replaces_folder, path, {}));
    // "<name>.part", unless an earlier entry of this archive placed a file of that name: that one
    // must stay, so the partial file takes a numbered name instead.
    std::string temp = leaf + ".part";
    // If an earlier entry placed "a/x.part", the file "a/x" is written as "a/x.1.part", then
    // "a/x.2.part" and so on until a name is free. Cutting the leaf off `temp` leaves just the
    // suffix to add to the full path.
    for (unsigned n = 1; m_taken.contains(std::string(path) + temp.substr(leaf.size())); ++n)
        temp = fmt::format("{}.{}.part", leaf, n);
    const std::string temp_path = std::string(path) + temp.substr(leaf.size());
    // A partial file left under this name would make the O_EXCL open below fail.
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
                  .extend = false,
                  .over_link = found && S_ISLNK(st.st_mode)};
    return {};
}

Result<void> Writer::write_data(std::string_view bytes) {
    if (!m_file) return fail("the archive reader sent data outside a file");
    QMX_TRY(paths::write_all(m_file->fd.get(), bytes, m_folder / m_file->path));
    if (m_rules.hash) m_file->hash.update(bytes);
    m_file->size += bytes.size();
    // A write after a hole extends the file across it, so no ftruncate is needed unless another
    // hole follows.
    m_file->extend = false;
    return {};
}

// Moves the file position on without writing; the gap reads back as zeros. The hash has to cover
// those bytes as well, so it is fed zeros in blocks of 64 KiB: a hole of 150000 bytes takes 65536,
// 65536 and 18928.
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
    // A seek alone does not lengthen a file. If this hole is the last piece, the file stays short
    // until end_file sets its length.
    m_file->extend = true;
    return {};
}

// The order matters: set the length and sync while the descriptor is open, close it, and only then
// rename, so the final name does not show content that a later step could still fail on. After an
// error m_file stays set, which lets abort remove the partial file.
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
    if (file.over_link && m_watch.linked) m_watch.linked(file.path, {});
    if (m_watch.placed) m_watch.placed(placed);
    // A name given twice: the later content is what the folder holds.
    if (auto it = m_index.find(file.path); it != m_index.end()) {
        m_files[it->second] = std::move(placed);
    } else {
        // The size before the push is the slot that this file is about to fill.
        m_index.emplace(file.path, m_files.size());
        m_files.push_back(std::move(placed));
    }
    taken(file.path);
    // `file` refers into m_file, so the reset has to come after its last use.
    m_file.reset();
    return {};
}

Result<void> Writer::make_symlink(std::string_view path, std::string_view target) {
    const auto [dir, name] = split_last(path);
    auto parent = enter(dir, path, true);
    QMX_TRY(parent);
    // symlinkat does not replace an existing name, so the place has to be free first.
    QMX_TRY(clear(*parent, name, path));
    if (::symlinkat(std::string(target).c_str(), *parent, std::string(name).c_str()) != 0)
        return std::unexpected(paths::os_error(errno, m_folder / path));
    if (m_watch.linked) m_watch.linked(path, target);
    // A file that an earlier entry placed here no longer exists and must leave the result.
    replaced(path);
    taken(path);
    return {};
}

// Links to a file already in the folder, whether an earlier entry placed it or it was there
// before. The source is looked at before the link's own place is touched, so a missing source
// removes nothing.
Result<void> Writer::make_hardlink(std::string_view path, std::string_view source) {
    const auto [source_dir, source_name] = split_last(source);
    auto entered = enter(source_dir, source, false);
    QMX_TRY(entered);
    // The duplicate is needed because the second enter may replace m_dir and close the descriptor
    // that the first one returned. A missing source folder gives -1, which ends in the same
    // refusal as a missing file.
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
    // No new file is listed for the hard link; an earlier file at this path only drops out of the
    // result.
    replaced(path);
    taken(path);
    return {};
}

// Removes the partial file, if one is open, and leaves everything already renamed into place. With
// no file open it does nothing, so it can follow any failure.
void Writer::abort() {
    if (!m_file) return;
    m_file->fd.reset();
    if (m_dir_valid) ::unlinkat(m_dir.get(), m_file->temp.c_str(), 0);
    m_file.reset();
}

// Files come in the order in which their names first appeared: for a, b and a again, the result is
// a with its later content, then b. The entries are moved out, so this is for one call after the
// last record.
std::vector<FileEntry> Writer::take_files() {
    std::vector<FileEntry> out;
    out.reserve(m_files.size());
    for (auto& f : m_files)
        if (!f.path.empty()) out.push_back(std::move(f));
    return out;
}

// ---------------------------------------------------------------------------------------------
// The reading side: entries, names and link targets checked, data decompressed.

namespace {

// The text libarchive gives for a name, preferring its UTF-8 form.
std::optional<std::string> text_of(const char* utf8, const char* raw) {
    // libarchive gives null for the UTF-8 form of a name that it cannot convert. The raw bytes are
    // then used as they are, and nothing is returned only when both forms are null.
    if (utf8) return std::string(utf8);
    if (raw) return std::string(raw);
    return std::nullopt;
}

// The characters of CP437 from 0x80 on (below, it is ASCII).
constexpr std::array<char16_t, 128> cp437_high = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// A zip entry's name or link target as libarchive gives it on a thread with a UTF-8 locale: an
// entry that says its name is UTF-8 gives it converted (and checked); any other gives its bytes
// as they are. Those are CP437 by the zip format's rule, as Windows writes them; but zip tools
// on other systems write the system's UTF-8 bytes without saying so, and CP437 text is never
// valid UTF-8 in practice (it would take a box-drawing character before each accented one), so
// bytes that are valid UTF-8 are taken as UTF-8.
std::optional<std::string> zip_text(const char* bytes) {
    if (!bytes) return std::nullopt;
    const std::string_view raw(bytes);
    if (unicode::is_valid_utf8(raw)) return std::string(raw);
    std::string text;
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        // ASCII bytes pass unchanged, and the others look up their character by their distance
        // from 0x80: byte 0x82 takes index 2, U+00E9, which append_utf8 writes as UTF-8.
        if (byte < 0x80)
            text += c;
        else
            unicode::append_utf8(cp437_high[byte - 0x80], text);
    }
    return text;
}

// "/"-separated, without the leading "./" that archivers put before relative names.
std::string normal_name(std::string name) {
    // ".\a\b" becomes "./a/b" and then "a/b". The separators are changed first so that a leading
    // ".\" is recognised too.
    for (auto& c : name)
        if (c == '\\') c = '/';
    std::size_t start = 0;
    while (name.compare(start, 2, "./") == 0) {
        // The slashes after "./" must go as well: ".//a" would otherwise become "/a", an absolute
        // path. `start` stops at the size of the name at the latest, so compare stays in range.
        start += 2;
        while (start < name.size() && name[start] == '/') ++start;
    }
    return name.substr(start);
}

// A link target stays inside when it climbs no higher than the link's own folder depth and has
// no ".." after its first name (a ".." after a name could climb out through another link).
bool link_stays_inside(std::string_view link_path, std::string_view target) {
    // For the link "a/b/l" the depth is 2. The target "../../x" climbs twice and passes,
    // "../../../x" climbs a third time and is refused, and "c/../x" is refused because its ".."
    // follows a name.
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

}  // namespace

// `turn` is asked before the header is read, and without one every entry is taken. Afterwards
// m_position tells how far the reading got: the entry that failed, the entry it stopped before, or
// one past the last entry at the end of the archive. write_share depends on this.
Result<void> Reader::run(const std::function<Turn(std::size_t)>& turn) {
    for (m_position = 0;; ++m_position) {
        const Turn t = turn ? turn(m_position) : Turn::take;
        if (t == Turn::stop) return {};
        auto entry = next();
        QMX_TRY(entry);
        if (!*entry) return {};
        // A skipped entry has its header read but is not checked; refusals come only from entries
        // that are taken.
        if (t == Turn::take) QMX_TRY(take(**entry));
    }
}

Result<std::optional<archive_entry*>> Reader::next() {
    // Passing over entries takes little time each, but an archive may hold a great many.
    if (m_rules.stop.raised()) return fail_cancelled();
    // The entry belongs to the archive handle and is good only until the next header is read.
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(m_a, &entry);
    if (rc == ARCHIVE_EOF) return std::optional<archive_entry*>{};
    // libarchive's codes become more negative as they get worse. A warning, such as a name that
    // could not be converted, still comes with a usable entry, and describe decides whether the
    // name will do.
    if (rc < ARCHIVE_WARN) return unreadable();
    ++m_headers;
    return std::optional{entry};
}

// An error refuses the archive, an empty optional means that the entry is passed over, and a value
// gives the entry with its place. Under one_entry_per_place each call remembers the place, so
// checking one entry twice would refuse it the second time.
Result<std::optional<Checked>> Reader::check(archive_entry* entry) {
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
    // Depth is counted from the place and not from the name in the archive. If "pack/a/l" is
    // placed at "a/l", its target may climb one folder and no longer two.
    if (e.kind == Kind::symlink && !link_stays_inside(p.path, e.link))
        return refuse(Refusal::link_outside, p.path, e.link);
    if (e.kind == Kind::hardlink && !safe(p.source)) return refuse(Refusal::unsafe_path, e.link);
    // Two entries for one place would leave it to whichever came last; with names that the reader
    // normalises (a UTF-8 name in its composed and decomposed spellings) nobody could tell which.
    if (m_rules.one_entry_per_place && e.kind != Kind::folder && !m_places.insert(p.path).second)
        return refuse(Refusal::twice, p.path);
    return std::optional{Checked{.entry = std::move(**described), .place = std::move(**placed)}};
}

Result<void> Reader::take(archive_entry* entry) {
    auto checked = check(entry);
    QMX_TRY(checked);
    if (!*checked) return {};
    const Entry& e = (*checked)->entry;
    const Placement& p = (*checked)->place;
    switch (e.kind) {
        case Kind::folder:
            return send(Record::folder, encode_number(e.perm, 4) + p.path);
        case Kind::symlink:
            // Added as a char, '\0' puts a real NUL into the string; as a string literal it would
            // add nothing, and Writer::record could not split the pair.
            return send(Record::symlink, p.path + '\0' + e.link);
        case Kind::hardlink:
            return send(Record::hardlink, p.path + '\0' + p.source);
        case Kind::file:
            QMX_TRY(send(Record::file, encode_number(e.perm, 4) + p.path));
            return copy_data(entry, e.name);
        case Kind::special:
            return {};
    }
    return {};
}

// Passing normal_path is not enough, it must also return the path unchanged. The Writer uses the
// path exactly as given, so one that would first need altering is refused.
bool Reader::safe(const std::string& path) {
    auto normal = normal_path(path);
    return normal && *normal == path;
}

Result<std::optional<Entry>> Reader::describe(archive_entry* entry) {
    // A name libarchive could not convert is none at all; its warning says why.
    const bool zip = (archive_format(m_a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP;
    auto text = [zip](const char* utf8, const char* raw) {
        return zip ? zip_text(raw) : text_of(utf8, raw);
    };
    auto name = text(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
    if (!name)
        return refuse(Refusal::unnamed, fmt::format("the name of entry {}", m_headers), warning());
    Entry e;
    e.name = normal_name(std::move(*name));
    // An entry for the archive's own root, such as "./", ends up empty and is passed over without
    // a refusal.
    if (e.name.empty() || e.name == ".") return std::optional<Entry>{};
    auto normal = normal_path(e.name);
    if (!normal) return std::unexpected(m_rules.describe(Refusal::unsafe_path, e.name, {}));
    e.name = std::move(*normal);
    // Keeps only the read, write and execute bits: 04755 loses its set-user bit and becomes 0755.
    e.perm = archive_entry_perm(entry) & 0777;
    // Tested before the file type, because a hard link entry may also report the type of a regular
    // file and would then be unpacked as one.
    if (auto source = text(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry))) {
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
            if (auto link = text(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry)))
                e.link = std::move(*link);
            else
                return refuse(Refusal::unnamed, fmt::format("the target of the link {}", e.name),
                              warning());
            // Only the separators change. Any ".." stays in the target for link_stays_inside to
            // judge in check, once the link's place is known.
            for (auto& c : e.link)
                if (c == '\\') c = '/';
            break;
        default:
            e.kind = Kind::special;
    }
    return std::optional{std::move(e)};
}

// `at` is the length sent so far, and a block that starts beyond it leaves a gap to send as a
// hole. After a block of 4096 bytes at 0, one at 1048576 first sends a hole of 1044480.
Result<void> Reader::copy_data(archive_entry* entry, std::string_view name) {
    std::uint64_t at = 0;
    for (;;) {
        // A block is at most a few hundred kilobytes of output: a stop is heard within a second.
        if (m_rules.stop.raised()) return fail_cancelled();
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(m_a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        // Encryption is asked about before the general failure, so that the refusal names the real
        // cause.
        if (rc != ARCHIVE_OK && archive_entry_is_encrypted(entry) != 0)
            return refuse(Refusal::encrypted, name, warning());
        // Stricter than for headers: here even a warning ends the unpacking, since the content
        // could be wrong.
        if (rc != ARCHIVE_OK) return unreadable();
        // Offsets may only move forward, because the record stream has no way to go back and
        // overwrite.
        if (offset < 0 || static_cast<std::uint64_t>(offset) < at) return unreadable();
        if (static_cast<std::uint64_t>(offset) > at) {
            QMX_TRY(send(Record::hole, encode_number(static_cast<std::uint64_t>(offset) - at, 8)));
            at = static_cast<std::uint64_t>(offset);
        }
        // An empty block may still have moved `at` forward through its offset, so this check comes
        // after the hole.
        if (size == 0) continue;
        QMX_TRY(send(Record::data, {static_cast<const char*>(block), size}));
        at += size;
    }
    // A sparse entry may end in a hole: the file's length is the entry's size.
    if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > at)
        QMX_TRY(send(Record::hole,
                     encode_number(static_cast<std::uint64_t>(archive_entry_size(entry)) - at, 8)));
    // Sent for an empty file too: without it the Writer would not rename the partial file into
    // place.
    return send(Record::end, {});
}

// Header and payload go out in two calls, which consume accepts as it does any other split. A
// payload of five bytes is announced by the type byte, 05 and seven zero bytes. A Reader made
// without an output, as in file_places, must keep to next and check.
Result<void> Reader::send(Record type, std::string_view payload) {
    const std::string header = static_cast<char>(type) + encode_number(payload.size(), 8);
    QMX_TRY(m_out(header));
    return m_out(payload);
}

std::unexpected<Error> Reader::refuse(Refusal why, std::string_view name, std::string_view detail) {
    return std::unexpected(m_rules.describe(why, name, detail));
}

// libarchive gives null when it has no error text, and a std::string cannot be made from null.
std::string Reader::warning() const {
    const char* text = archive_error_string(m_a);
    return text ? text : "";
}

std::unexpected<Error> Reader::unreadable() {
    return refuse(Refusal::unreadable, {}, warning());
}

namespace {

// Made on the first call and kept for the life of the process, so a Utf8Names can use it without
// owning it. It is null when the system has neither locale.
locale_t utf8_locale() {
    static const locale_t utf8 = [] {
        locale_t made = ::newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
        return made ? made : ::newlocale(LC_ALL_MASK, "en_US.UTF-8", nullptr);
    }();
    return utf8;
}

}  // namespace

Utf8Names::Utf8Names() {
    // Without any UTF-8 locale on the system, names convert as the process's locale allows.
    if (const locale_t utf8 = utf8_locale()) m_previous = ::uselocale(utf8);
}

// uselocale changes the calling thread only, so this has to run on the thread that ran the
// constructor. With m_previous null nothing was changed, and nothing is put back.
Utf8Names::~Utf8Names() {
    if (m_previous) ::uselocale(m_previous);
}

Result<OpenArchive> open_archive(const Source& source, const Rules& rules, std::size_t block_size) {
    // Moved into the result so that the locale lasts as long as the archive: names are converted
    // while headers are read, after this function has returned. If opening fails, the destructor
    // puts the thread's old locale back.
    Utf8Names names;
    std::unique_ptr<::archive, ArchiveFree> a(archive_read_new());
    if (!a) return std::unexpected(rules.describe(Refusal::unreadable, {}, "out of memory"));
    int rc = ARCHIVE_OK;
    if (source.format == Format::zip) {
        // Only the format that the source names is enabled, so data of another kind fails and is
        // not guessed at. The tar branch reads plain tar as well as gzip.
        archive_read_support_format_zip(a.get());
    } else {
        archive_read_support_filter_gzip(a.get());
        archive_read_support_format_tar(a.get());
    }
    if (!source.file.empty()) {
        rc = archive_read_open_filename(a.get(), source.file.c_str(), block_size);
    } else {
        // libarchive reads from this buffer without copying it, so the bytes must stay in place
        // for as long as the returned archive is used. block_size matters only for files.
        rc = archive_read_open_memory(a.get(), source.bytes.data(), source.bytes.size());
    }
    if (rc != ARCHIVE_OK) {
        const char* text = archive_error_string(a.get());
        return std::unexpected(rules.describe(Refusal::unreadable, {}, text ? text : ""));
    }
    return OpenArchive(std::move(names), std::move(a));
}

}  // namespace engine::archive
