// Discarding an unfinished install. The folder was chosen by the user and may have held their own
// files before the install began, so only what the launcher itself wrote there goes: the files the
// install engine recorded as placed, the partial files of its downloads and patches, the temporary
// files of its record writes, and its record files and journal. Every level is opened relative to
// the one above it without following links, so nothing is deleted through a link or outside the
// folder.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "commands/handlers.hpp"
#include "commands/receipt.hpp"
#include "install/folder_lock.hpp"
#include "install/records.hpp"
#include "paths/remove_tree.hpp"

namespace commands {
namespace {

namespace fs = std::filesystem;

// Everything the launcher wrote in the folder, as relative paths: the files its records say it
// placed, the partial files of every path it was writing there (its records name them, or the
// manifest of an install of this session), and its record files. A file of the same shape that
// nothing names, say a "*.part" of the user's own, is not the launcher's.
std::set<std::string> launcher_files(int root, const std::set<std::string>& planned) {
    const auto records = receipt::read_records(root);
    std::set<std::string> placed;
    if (records.written)
        for (const auto& [place, digest] : records.written->files)
            receipt::add_place(placed, place);
    std::set<std::string> writing = planned;
    if (records.journal)
        for (const auto& line : records.journal->lines) {
            if (line.written) receipt::add_place(placed, line.path);
            receipt::add_place(writing, line.path);
        }
    if (records.state)
        for (const auto& entry : *records.state) receipt::add_place(writing, entry.path);
    writing.insert(placed.begin(), placed.end());

    std::set<std::string> out = placed;
    receipt::add_partials(out, writing);
    out.merge(receipt::record_files(root));
    return out;
}

// The manifest paths of this session's installs into the folder, in one spelling each.
std::set<std::string> planned_places(const std::set<std::string>& paths) {
    std::set<std::string> out;
    for (const auto& path : paths) receipt::add_place(out, path);
    return out;
}

// The folders that this session's install found missing and created above the install folder go
// too, deepest first, each only once it is empty; the first that still holds anything ends it.
void remove_created_folders(const std::vector<fs::path>& created, const fs::path& folder) {
    const fs::path own = folder.lexically_normal();
    std::vector<fs::path> above;
    for (const auto& level : created)
        if (level.lexically_normal() != own) above.push_back(level);
    paths::remove_empty_folders(above);
}

}  // namespace

Answer discard_partial(Context& ctx, const Args& args) {
    const fs::path folder = args.text("installDir");
    std::error_code ec;
    if (!fs::exists(folder, ec) || ec) return Json(nullptr);

    paths::Fd root = receipt::open_folder(folder);
    if (!root) return errno == ENOENT ? Answer(Json(nullptr)) : fail(paths::io_error_text(errno));
    // Nothing is discarded under an install that writes there, which may yet complete it.
    QMX_TRY(install::lock_folder(root.get(), folder));
    if (install::read_marker(folder))
        return Json(nullptr);  // a complete install is never discarded
    const auto session = ctx.state.install_folders.take(folder);

    // An archive's links and folders, as the record of placed files lists them before it goes.
    const auto written = receipt::read_records(root.get()).written;
    auto removed = receipt::remove_files(
        root.get(), launcher_files(root.get(), planned_places(session.planned)));
    if (written && removed) removed = receipt::remove_links_and_folders(root.get(), *written);
    root.reset();
    auto emptied = receipt::remove_if_empty(folder);
    if (!removed) return std::unexpected(removed.error());
    if (!emptied) return std::unexpected(emptied.error());
    if (!fs::exists(fs::symlink_status(folder, ec)))
        remove_created_folders(session.created, folder);
    return Json(nullptr);
}

}  // namespace commands
