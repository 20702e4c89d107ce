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
#include "paths/atomic_file.hpp"
#include "paths/remove_tree.hpp"

namespace commands {
namespace {

namespace fs = std::filesystem;

// Everything the launcher wrote in the folder but its record files, as relative paths: the files
// its records say it placed or reserved, and the partial files of every path it was writing there
// (its records name them, or the manifest of an install of this session). A file of the same shape
// that nothing names, say a "*.part" of the user's own, is not the launcher's.
std::set<std::string> launcher_files(const receipt::Records& records,
                                     const std::set<std::string>& planned) {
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
    return out;
}

// The partial files of an update of a complete install: those its record reserved beside a place
// of the game. Every other file stays at what it held, the old verified content or the new.
std::set<std::string> update_partials(const receipt::Records& records,
                                      const std::set<std::string>& planned) {
    std::set<std::string> game = planned;
    if (records.written)
        for (const auto& [place, digest] : records.written->files) game.insert(place);
    if (records.state)
        for (const auto& entry : *records.state) receipt::add_place(game, entry.path);
    if (records.marker)
        for (const auto& entry : records.marker->files) receipt::add_place(game, entry.path);
    std::set<std::string> out;
    if (!records.written) return out;
    for (const auto& [name, digest] : records.written->files) {
        auto place = receipt::partial_of(name);
        if (digest.empty() && place && game.contains(*place)) out.insert(name);
    }
    return out;
}

// Takes the partial files that a cancel removed out of the record, so that a file of the member's
// given one of their names later is not taken for the launcher's.
Result<void> forget_removed(const fs::path& folder, receipt::Records records,
                            const std::set<std::string>& removed) {
    if (!records.written) return {};
    for (const auto& name : removed) records.written->files.erase(name);
    return paths::write_file_atomic(folder / install::written_file_name,
                                    json::write(*records.written));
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
    const StopFlag& stop = ctx.stop;
    const auto session = ctx.state.install_folders.take(folder);
    const auto records = receipt::read_records(root.get());
    const auto planned = planned_places(session.planned);
    if (install::read_marker(folder)) {
        // A complete install is never discarded: only the partial files of its update go.
        const auto partials = update_partials(records, planned);
        if (partials.empty()) return Json(nullptr);
        QMX_TRY(receipt::remove_files(root.get(), folder, partials, stop));
        QMX_TRY(forget_removed(folder, records, partials));
        return Json(nullptr);
    }

    // The records go last, once everything they name is gone: a discard that fails or is killed
    // part-way can then be run again. An archive's links, and the folders it made, go once the
    // files inside them have.
    QMX_TRY(receipt::remove_files(root.get(), folder, launcher_files(records, planned), stop));
    if (records.written) QMX_TRY(receipt::remove_links_and_folders(root.get(), *records.written));
    auto removed =
        receipt::remove_files(root.get(), folder, receipt::record_files(root.get()), stop);
    root.reset();
    auto emptied = receipt::remove_if_empty(folder);
    if (!removed) return std::unexpected(removed.error());
    if (!emptied) return std::unexpected(emptied.error());
    if (!fs::exists(fs::symlink_status(folder, ec)))
        remove_created_folders(session.created, folder);
    return Json(nullptr);
}

}  // namespace commands
