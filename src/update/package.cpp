/*
 * Turns an update package into the installed application folder. Both install functions wrap their
 * input as an archive source and hand it to install_source, which locks the installation, clears
 * leftovers, unpacks into a new folder beside it, checks the result and swaps the two folders. The
 * archive reader does the unpacking and calls back into the rules built here to learn where each
 * entry goes and how to word a refusal. The installed folder stays untouched until the swap, so
 * each earlier failure only has the staging folder to remove.
 */
#include "update/package.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/archive.hpp"
#include "paths/file_io.hpp"
#include "update/swap.hpp"

namespace update {
namespace fs = std::filesystem;
namespace {

// Words a refusal for the user. The archive reader calls it through the rules' `describe`, and
// package_rules calls it directly for a bad hard link. `detail` appears only in the unreadable,
// unnamed and encrypted cases.
Error refusal(engine::archive::Refusal why, std::string_view name, std::string_view detail) {
    using engine::archive::Refusal;
    switch (why) {
        case Refusal::unsafe_path:
            return Error{fmt::format("the update package holds an unsafe path: {}", name)};
        case Refusal::link_outside:
            return Error{
                fmt::format("the update package holds a link that leaves its folder: {}", name)};
        case Refusal::through_link:
            return Error{
                fmt::format("the update package places an entry through a link or file: {}", name)};
        case Refusal::replaces_folder:
            return Error{fmt::format("the update package replaces a folder with a file: {}", name)};
        case Refusal::missing_source:
            return Error{fmt::format("the update package links {} to a missing file", name)};
        case Refusal::unreadable:
            // libarchive has no message for some failures, a package cut short among them.
            return Error{
                fmt::format("the update package cannot be read: {}",
                            detail.empty() ? "the data is damaged or incomplete" : detail)};
        case Refusal::unnamed:
            return Error{fmt::format("the update package cannot be read: {}: {}", name, detail)};
        case Refusal::encrypted:
            return Error{fmt::format("the update package cannot unpack {}: {}", name, detail)};
        case Refusal::twice:
            return Error{fmt::format("the update package names {} twice", name)};
    }
    // Reached only by a value that no case names. With no default label in the switch, a compiler
    // can still warn about an enumerator added later.
    return Error{"the update package cannot be read"};
}

// Where the package's entries go: inside the one application folder at the top of the archive,
// whose own name is dropped. `top` is that folder's name once an entry has named it.
engine::archive::Rules package_rules(std::optional<std::string>& top) {
    using engine::archive::Kind;
    // Strips the first path component and holds every entry to the same one: "App/bin/run" gives
    // "bin/run", while "App" and "App/" give an empty string. The first call fixes `top`, and a
    // later "Other/x" fails. `top` is captured by reference, so the caller's variable must outlive
    // the rules.
    auto below_top = [&top](std::string_view name) -> Result<std::string> {
        const auto slash = name.find('/');
        const std::string_view first = name.substr(0, slash);
        if (!top) top = std::string(first);
        if (*top != first)
            return fail("the update package must hold exactly one application folder");
        return std::string(slash == std::string_view::npos ? std::string_view()
                                                           : name.substr(slash + 1));
    };
    return engine::archive::Rules{
        .place = [below_top](const engine::archive::Entry& e)
            -> Result<std::optional<engine::archive::Placement>> {
            auto path = below_top(e.name);
            QMX_TRY(path);
            // An empty path is the top folder itself. Staging already stands for it, so a folder
            // entry is accepted but placed nowhere. A file or link there, such as a lone "readme"
            // at the archive's root, has no application folder around it and is refused.
            if (path->empty()) {
                if (e.kind != Kind::folder)
                    return fail("the update package must hold exactly one application folder");
                return std::nullopt;
            }
            if (e.kind == Kind::special)
                return fail(fmt::format("the update package holds a special file: {}", *path));
            engine::archive::Placement placement{.path = std::move(*path), .source = {}};
            // A hard link names its target by the target's full name in the archive, so the target
            // loses the top folder just as the entry did. Otherwise the source would not match the
            // path at which that file was placed.
            if (e.kind == Kind::hardlink) {
                auto source = below_top(e.link);
                QMX_TRY(source);
                // The link names the top folder itself, which is no file to link to.
                if (source->empty())
                    return std::unexpected(
                        refusal(engine::archive::Refusal::unsafe_path, e.link, {}));
                placement.source = std::move(*source);
            }
            return placement;
        },
        // Set-id bits are never installed (the reader drops them); the owner can always use what
        // it unpacked.
        .file_mode = [](mode_t perm) -> mode_t { return perm | 0600; },
        .folder_mode = [](mode_t perm) -> mode_t { return perm | 0700; },
        .path_folder_mode = 0755,
        // The folder replaces the running launcher: what it holds must be on disk first.
        .sync = true,
        .hash = false,
        .describe = refusal,
    };
}

}  // namespace

namespace {

// The package as the archive reader takes it: its bytes in memory or the file holding them.
engine::archive::Source tar_gz(std::string_view bytes, const fs::path& file) {
    // Callers fill one of the two and leave the other empty.
    return {.format = engine::archive::Format::tar_gz, .file = file, .bytes = bytes};
}

Result<void> unpack_source(const engine::archive::Source& source, const fs::path& staging) {
    // mkdir fails on a name that exists, so unpacking starts in a new, empty folder. A later
    // failure leaves that folder in place for the caller to remove, as install_source does.
    if (::mkdir(staging.c_str(), 0755) != 0)
        return fail(fmt::format("cannot create the folder {}: {}", staging.string(),
                                paths::io_error_text(errno)));
    std::optional<std::string> top;
    const auto rules = package_rules(top);
    auto unpacked = engine::archive::unpack(source, staging, rules);
    QMX_TRY(unpacked);
    // Still unset when no entry reached the placement rule. An archive with nothing but the top
    // folder's own entry passes here and is stopped by the file checks in install_source.
    if (!top) return fail("the update package is empty");
    return {};
}

}  // namespace

Result<void> unpack_package(std::string_view bytes, const fs::path& staging) {
    return unpack_source(tar_gz(bytes, {}), staging);
}

// For "/opt/qmx" and "update" this may give "/opt/.qmx.update-0000beef". The zero padding matters:
// is_temporary_sibling accepts exactly eight digits, so a shorter name would never be cleaned up.
fs::path temporary_sibling(const fs::path& app_dir, std::string_view purpose) {
    return app_dir.parent_path() / fmt::format(".{}.{}-{:08x}", app_dir.filename().string(),
                                               purpose, std::random_device{}());
}

namespace {

// The counterpart of temporary_sibling; the two must change together. For an installation named
// "qmx", ".qmx.old-0012ab9f" matches, but ".qmx.old-12ab" and ".qmx.backup-0012ab9f" do not.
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
    // O_NOFOLLOW refuses a marker that is a link, and O_NONBLOCK keeps the open from hanging on a
    // FIFO. The type is then read from the open descriptor, so the file checked is the very file
    // that gets locked.
    paths::Fd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info{};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return fail(
            fmt::format("cannot update the launcher in {}: the folder is not an "
                        "installation of the launcher (it has no {} file); nothing was "
                        "changed",
                        app_dir.string(), installation_marker));
    // The lock lasts as long as the descriptor, so the caller must keep the result. The system
    // drops it when the process ends, and a crash leaves no stale lock behind.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return fail("another update of the launcher is in progress");
    return fd;
}

// Staging folders and set-aside installations of an update that a crash cut short. Only real
// folders with the names this code gives them are removed; a link of such a name is left alone.
void remove_leftovers(const fs::path& app_dir) {
    std::error_code ec;
    // A parent folder that cannot be opened gives an empty iteration, and the update goes on
    // without the cleanup.
    for (const auto& entry : fs::directory_iterator(app_dir.parent_path(), ec)) {
        std::error_code type_ec;
        if (!is_temporary_sibling(entry.path().filename().string(), app_dir) ||
            entry.symlink_status(type_ec).type() != fs::file_type::directory)
            continue;
        std::error_code ignored;
        // A folder that resists removal does not stop the update, because the new staging folder
        // gets a fresh random name.
        fs::remove_all(entry.path(), ignored);
    }
}

bool holds_regular_file(const fs::path& dir, std::string_view name) {
    // symlink_status does not follow links, so a link to a regular file counts as absent, as does
    // a missing name.
    std::error_code ec;
    return fs::symlink_status(dir / name, ec).type() == fs::file_type::regular;
}

}  // namespace

namespace {

Result<void> install_source(const engine::archive::Source& archive, const fs::path& app_dir,
                            std::string_view executable_name) {
    // The sibling names need both a parent and a last component. A bare "qmx", "/opt/qmx/" with
    // its trailing slash and "/" are all refused here.
    if (!app_dir.has_parent_path() || app_dir.filename().empty() || app_dir == app_dir.root_path())
        return fail(fmt::format("cannot update the launcher in {}", app_dir.string()));
    auto lock = lock_installation(app_dir);
    QMX_TRY(lock);
    // Must come after the lock: without it, this would delete the staging folder of an update
    // still running in another process.
    remove_leftovers(app_dir);

    const fs::path staging = temporary_sibling(app_dir, "update");
    const auto discard = [&staging] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };

    if (auto unpacked = unpack_source(archive, staging); !unpacked) {
        discard();
        return unpacked;
    }
    // Both content checks come before the swap, so an unsuitable package never displaces a working
    // installation.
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
    // Success even if the old files could not all be removed: what remains still bears a staging
    // name, and the next update's remove_leftovers tries again.
    return {};
}

}  // namespace

Result<void> install_package(std::string_view archive, const fs::path& app_dir,
                             std::string_view executable_name) {
    return install_source(tar_gz(archive, {}), app_dir, executable_name);
}

Result<void> install_package_file(const fs::path& package, const fs::path& app_dir,
                                  std::string_view executable_name) {
    return install_source(tar_gz({}, package), app_dir, executable_name);
}

}  // namespace update
