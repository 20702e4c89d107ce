#include "engine/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/download/sha256_stream.hpp"
#include "engine/download/verified.hpp"
#include "engine/place.hpp"
#include "paths/file_io.hpp"

namespace engine {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t copy_buffer_size = 256 * 1024;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

Error archive_failure(archive* a) {
    const char* text = archive_error_string(a);
    return Error{text ? text : "cannot read the zip archive"};
}

// The entry's name as "/"-separated text, without leading "./" segments.
std::string entry_name(archive_entry* entry) {
    const char* utf8 = archive_entry_pathname_utf8(entry);
    std::string name =
        utf8 ? utf8 : (archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
    for (auto& c : name)
        if (c == '\\') c = '/';
    while (name.starts_with("./")) name.erase(0, 2);
    return name;
}

// Removes a file or link standing where an entry goes, so that the new file never writes
// through an old link.
Result<void> clear_place(const fs::path& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return fail(fmt::format("{}: is a folder", target.string()));
    if (::unlink(target.c_str()) != 0) return std::unexpected(paths::os_error(errno, target));
    return {};
}

// A link target stays inside when it climbs no higher than the link's own folder depth and has
// no ".." after its first name (a ".." after a name could climb out through another link).
bool link_stays_inside(const std::string& relative_link, std::string target) {
    for (auto& c : target)
        if (c == '\\') c = '/';
    if (target.empty() || target.front() == '/') return false;
    std::size_t depth = 0;
    for (const auto& part : fs::path(relative_link).parent_path()) {
        if (!part.empty()) ++depth;
    }
    std::size_t ups = 0;
    bool named = false;
    for (const auto& part : fs::path(target)) {
        auto s = part.string();
        if (s.empty() || s == ".") continue;
        if (s == "..") {
            if (named) return false;
            ++ups;
            continue;
        }
        named = true;
    }
    return ups <= depth;
}

// Copies the current entry's data into a new file at `path`.
Result<FileEntry> copy_entry(archive* a, const fs::path& path, mode_t mode,
                             std::vector<char>& buffer) {
    QMX_TRY(clear_place(path));
    auto file = paths::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    QMX_TRY(file);
    download::Sha256Stream hash;
    std::uint64_t size = 0;
    for (;;) {
        la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(archive_failure(a));
        if (n == 0) break;
        std::string_view block(buffer.data(), static_cast<std::size_t>(n));
        QMX_TRY(paths::write_all(file->get(), block, path));
        hash.update(block);
        size += static_cast<std::uint64_t>(n);
    }
    QMX_TRY(file->close(path));
    return FileEntry{.path = {}, .size = size, .sha256 = hash.finish(), .deltas = std::nullopt};
}

// The entry's data goes to "<target>.part" and replaces what stands at the target (a file, or a
// link, which is replaced rather than written through) only once the reader has checked it whole:
// an interrupted or damaged entry never sits at its target path, and the file it would replace
// stays until then.
Result<FileEntry> write_file(archive* a, archive_entry* entry, const fs::path& target,
                             const std::string& relative, std::vector<char>& buffer) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail(fmt::format("{}: is a folder", target.string()));
    mode_t mode = archive_entry_perm(entry) & 0777;
    if (mode == 0) mode = 0666;
    const fs::path partial = download::partial_path(target);
    auto written = copy_entry(a, partial, mode, buffer);
    if (written && ::rename(partial.c_str(), target.c_str()) != 0)
        written = std::unexpected(paths::os_error(errno, target));
    if (!written) {
        std::error_code ec;
        fs::remove(partial, ec);
        return written;
    }
    written->path = relative;
    return written;
}

Result<void> write_link(archive_entry* entry, const fs::path& target, const std::string& relative) {
    const char* link = archive_entry_symlink_utf8(entry);
    if (!link) link = archive_entry_symlink(entry);
    std::string link_target = link ? link : "";
    if (!link_stays_inside(relative, link_target))
        return fail(fmt::format("unsafe link in archive: {} -> {}", relative, link_target));
    for (auto& c : link_target)
        if (c == '\\') c = '/';
    if (auto r = clear_place(target); !r) return r;
    if (::symlink(link_target.c_str(), target.c_str()) != 0)
        return std::unexpected(paths::os_error(errno, target));
    return {};
}

}  // namespace

Result<std::vector<FileEntry>> extract_zip(const fs::path& archive_path, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(paths::fs_error(ec, folder));
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a) return fail("cannot read the zip archive");
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), copy_buffer_size) != ARCHIVE_OK)
        return std::unexpected(archive_failure(a.get()));

    std::vector<FileEntry> files;
    std::unordered_map<std::string, std::size_t> index_of;
    std::vector<char> buffer(copy_buffer_size);
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return std::unexpected(archive_failure(a.get()));

        std::string name = entry_name(entry);
        if (name.empty() || name == "." || name == "/") continue;  // the folder itself
        // Besides paths that lead out, the launcher's own record files are no place for an entry.
        auto target = target_path(folder, name);
        if (!target) return fail(fmt::format("unsafe path in archive: {}", name));
        std::string relative = target->lexically_relative(folder).generic_string();
        auto type = archive_entry_filetype(entry);

        // With no link on the way, where an entry lands is exactly what its name says.
        if (type == AE_IFDIR) {
            QMX_TRY(make_dirs_below(folder, *target, relative));
            continue;
        }
        QMX_TRY(make_dirs_below(folder, target->parent_path(), relative));
        if (type == AE_IFLNK) {
            QMX_TRY(write_link(entry, *target, relative));
            continue;
        }
        if (type != AE_IFREG) continue;  // devices, pipes and sockets have no place in a game
        auto written = write_file(a.get(), entry, *target, relative, buffer);
        QMX_TRY(written);
        // A name given twice: the later content is what the folder holds.
        if (auto it = index_of.find(relative); it != index_of.end()) {
            files[it->second] = std::move(*written);
        } else {
            index_of.emplace(relative, files.size());
            files.push_back(std::move(*written));
        }
    }
    return files;
}

}  // namespace engine
