#include "update/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "paths/file_io.hpp"
#include "update/swap.hpp"

namespace update {
namespace fs = std::filesystem;
namespace {

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

Result<void> unsafe(std::string_view path) {
    return fail(fmt::format("the update package holds an unsafe path: {}", path));
}

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto piece = path.substr(0, slash);
        if (!piece.empty() && piece != ".") out.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Where the package's entries go: inside the one application folder at the top of the archive,
// whose own name is dropped.
class Placer {
  public:
    explicit Placer(fs::path staging) : m_staging(std::move(staging)) {}

    // The entry's path below the application folder; empty for the folder itself, none when the
    // entry names nothing ("./").
    Result<std::optional<std::vector<std::string>>> locate(const char* raw) {
        if (!raw) return fail("the update package holds an entry without a readable name");
        const std::string_view path(raw);
        if (path.starts_with('/')) return std::unexpected(unsafe(path).error());
        auto parts = components(path);
        for (const auto& part : parts)
            if (part == "..") return std::unexpected(unsafe(path).error());
        if (parts.empty()) return std::optional<std::vector<std::string>>{};
        if (!m_top) m_top = parts.front();
        if (*m_top != parts.front())
            return fail("the update package must hold exactly one application folder");
        parts.erase(parts.begin());
        return std::optional{std::move(parts)};
    }

    // Walks to the parent of `parts`, creating missing folders when asked; a parent that is a
    // link or a file is refused, so no entry is ever written through a link.
    Result<fs::path> parent_of(const std::vector<std::string>& parts, bool create) const {
        fs::path at = m_staging;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            at /= parts[i];
            std::error_code ec;
            const auto status = fs::symlink_status(at, ec);
            if (status.type() == fs::file_type::directory) continue;
            if (status.type() == fs::file_type::not_found && create) {
                if (::mkdir(at.c_str(), 0755) == 0) continue;
                return fail(fmt::format("cannot create the folder {}: {}", at.string(),
                                        std::strerror(errno)));
            }
            return fail(fmt::format("the update package places an entry through a link or file: {}",
                                    join(parts)));
        }
        return at;
    }

    static std::string join(const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
        return out;
    }

    const fs::path& staging() const { return m_staging; }
    bool found_top() const { return m_top.has_value(); }

  private:
    fs::path m_staging;
    std::optional<std::string> m_top;
};

// A link may climb with leading ".." no higher than the folder it sits in, then only descend.
// Since every folder on the way is a real folder (entries are never placed through links), such a
// target resolves inside the application folder however the links it passes through point.
bool link_target_stays_inside(std::string_view target, std::size_t depth) {
    if (target.empty() || target.starts_with('/')) return false;
    std::size_t climbs = 0;
    bool descended = false;
    for (const auto& part : components(target)) {
        if (part != "..") {
            descended = true;
        } else if (descended || ++climbs > depth) {
            return false;
        }
    }
    return true;
}

// libarchive has no message for some failures, a package cut short among them.
Result<void> unreadable(archive* a) {
    const char* text = archive_error_string(a);
    return fail(fmt::format("the update package cannot be read: {}",
                            text ? text : "the data is damaged or incomplete"));
}

// Removes an earlier entry of the same name (later entries win, as in tar); a folder is only ever
// kept, never replaced.
Result<void> make_room(const fs::path& path, bool for_folder, std::string_view name) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return {};
    if (status.type() == fs::file_type::directory) {
        if (for_folder) return {};
        return fail(fmt::format("the update package replaces a folder with a file: {}", name));
    }
    if (::unlink(path.c_str()) != 0)
        return fail(fmt::format("cannot replace {}: {}", path.string(), std::strerror(errno)));
    return {};
}

Result<void> write_file(archive* a, archive_entry* entry, const fs::path& path, mode_t mode) {
    const bool size_known = archive_entry_size_is_set(entry) != 0;
    const la_int64_t length = archive_entry_size(entry);
    paths::Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!out.valid())
        return fail(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return unreadable(a);
        if (::lseek(out.get(), offset, SEEK_SET) < 0)
            return fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
        QMX_TRY(paths::write_all(out.get(), {static_cast<const char*>(block), size}, path));
    }
    // A sparse entry may end in a hole: the file's length is the entry's size.
    if ((size_known && ::ftruncate(out.get(), length) != 0) || ::fchmod(out.get(), mode) != 0 ||
        ::fsync(out.get()) != 0)
        return fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
    return {};
}

Result<void> place_entry(archive* a, archive_entry* entry, Placer& placer) {
    auto located = placer.locate(archive_entry_pathname(entry));
    QMX_TRY(located);
    if (!*located) return {};
    const auto& parts = **located;
    const auto type = archive_entry_filetype(entry);
    const bool is_hardlink = archive_entry_hardlink(entry) != nullptr;
    // Set-id bits are never installed; the owner can always use what it unpacked.
    const mode_t perm = archive_entry_perm(entry) & 0777;

    if (parts.empty()) {
        if (type != AE_IFDIR || is_hardlink)
            return fail("the update package must hold exactly one application folder");
        return {};
    }
    auto parent = placer.parent_of(parts, true);
    QMX_TRY(parent);
    const fs::path path = *parent / parts.back();
    const std::string name = Placer::join(parts);

    if (is_hardlink) {
        auto source_parts = placer.locate(archive_entry_hardlink(entry));
        QMX_TRY(source_parts);
        if (!*source_parts || (*source_parts)->empty())
            return unsafe(archive_entry_hardlink(entry));
        auto source_parent = placer.parent_of(**source_parts, false);
        QMX_TRY(source_parent);
        const fs::path source = *source_parent / (*source_parts)->back();
        std::error_code ec;
        if (fs::symlink_status(source, ec).type() != fs::file_type::regular)
            return fail(fmt::format("the update package links {} to a missing file", name));
        if (auto room = make_room(path, false, name); !room) return room;
        if (::link(source.c_str(), path.c_str()) != 0)
            return fail(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
        return {};
    }
    switch (type) {
        case AE_IFDIR: {
            if (auto room = make_room(path, true, name); !room) return room;
            if (::mkdir(path.c_str(), perm | 0700) != 0 && errno != EEXIST)
                return fail(fmt::format("cannot create the folder {}: {}", path.string(),
                                        std::strerror(errno)));
            return {};
        }
        case AE_IFREG:
            if (auto room = make_room(path, false, name); !room) return room;
            return write_file(a, entry, path, perm | 0600);
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_target_stays_inside(target, parts.size() - 1))
                return fail(fmt::format(
                    "the update package holds a link that leaves its folder: {}", name));
            if (auto room = make_room(path, false, name); !room) return room;
            if (::symlink(target, path.c_str()) != 0)
                return fail(
                    fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
            return {};
        }
        default:
            return fail(fmt::format("the update package holds a special file: {}", name));
    }
}

}  // namespace

Result<void> unpack_package(std::string_view bytes, const fs::path& staging) {
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a) return fail("cannot read the update package: out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return unreadable(a.get());
    if (::mkdir(staging.c_str(), 0755) != 0)
        return fail(
            fmt::format("cannot create the folder {}: {}", staging.string(), std::strerror(errno)));
    Placer placer(staging);
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return unreadable(a.get());
        if (auto placed = place_entry(a.get(), entry, placer); !placed) return placed;
    }
    if (!placer.found_top()) return fail("the update package is empty");
    return {};
}

fs::path temporary_sibling(const fs::path& app_dir, std::string_view purpose) {
    return app_dir.parent_path() / fmt::format(".{}.{}-{:08x}", app_dir.filename().string(),
                                               purpose, std::random_device{}());
}

namespace {

bool is_temporary_sibling(std::string_view name, const fs::path& app_dir) {
    for (std::string_view purpose : {"update", "old"}) {
        const auto prefix = fmt::format(".{}.{}-", app_dir.filename().string(), purpose);
        if (!name.starts_with(prefix)) continue;
        const auto digits = name.substr(prefix.size());
        if (digits.size() == 8 && std::ranges::all_of(digits, [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            }))
            return true;
    }
    return false;
}

// Holds the installation's marker open and locked for the whole update. A folder without the
// marker is not the launcher's alone, so it is refused before anything is written or removed.
Result<paths::Fd> lock_installation(const fs::path& app_dir) {
    const fs::path marker = app_dir / installation_marker;
    paths::Fd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return fail(
            fmt::format("cannot update the launcher in {}: the folder is not an "
                        "installation of the launcher (it has no {} file); nothing was "
                        "changed",
                        app_dir.string(), installation_marker));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return fail("another update of the launcher is in progress");
    return fd;
}

// Staging folders and set-aside installations of an update that a crash cut short. Only real
// folders with the names this code gives them are removed; a link of such a name is left alone.
void remove_leftovers(const fs::path& app_dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(app_dir.parent_path(), ec)) {
        std::error_code type_ec;
        if (!is_temporary_sibling(entry.path().filename().string(), app_dir) ||
            entry.symlink_status(type_ec).type() != fs::file_type::directory)
            continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

bool holds_regular_file(const fs::path& dir, std::string_view name) {
    std::error_code ec;
    return fs::symlink_status(dir / name, ec).type() == fs::file_type::regular;
}

}  // namespace

Result<void> install_package(std::string_view archive, const fs::path& app_dir,
                             std::string_view executable_name) {
    if (!app_dir.has_parent_path() || app_dir.filename().empty() || app_dir == app_dir.root_path())
        return fail(fmt::format("cannot update the launcher in {}", app_dir.string()));
    auto lock = lock_installation(app_dir);
    QMX_TRY(lock);
    remove_leftovers(app_dir);

    const fs::path staging = temporary_sibling(app_dir, "update");
    const auto discard = [&staging] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };

    if (auto unpacked = unpack_package(archive, staging); !unpacked) {
        discard();
        return unpacked;
    }
    if (!holds_regular_file(staging, executable_name)) {
        discard();
        return fail(fmt::format("the update package does not contain the launcher's executable {}",
                                executable_name));
    }
    if (!holds_regular_file(staging, installation_marker)) {
        discard();
        return fail(fmt::format("the update package is not a launcher package: it has no {} file",
                                installation_marker));
    }
    if (auto swapped = swap_folders(staging, app_dir); !swapped) {
        discard();
        return swapped;
    }
    discard();  // now holds the previous installation
    return {};
}

}  // namespace update
