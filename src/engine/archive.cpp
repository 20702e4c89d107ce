/*
 * Turns an archive into files below a folder in two layers. `archive::unpack` opens the folder,
 * asks for a plan that shares the entries among several readers, tells the watcher which places
 * will be taken, and hands over to the shared or the in-order unpacking. `extract_zip` is the
 * game's layer above it: it makes the folder, sets the placement rules and words refusals through
 * `zip_refusal`.
 */
#include "engine/archive.hpp"

#include <fcntl.h>

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "engine/archive_in_order.hpp"
#include "engine/archive_shares.hpp"
#include "engine/download/verified.hpp"
#include "engine/place.hpp"
#include "install/records.hpp"
#include "paths/file_io.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace archive {

Result<std::vector<FileEntry>> unpack(const Source& source, const fs::path& folder,
                                      const Rules& rules, const Watch& watch) {
    // Fails when `folder` is missing or is no folder, before the archive is looked at.
    auto base = paths::open_file(folder, O_RDONLY | O_DIRECTORY);
    QMX_TRY(base);
    auto plan = plan_writers(source, rules);
    // Stands before the watcher is told, so a stop raised during the planning does not start a
    // record of places.
    if (rules.stop.raised()) return fail_cancelled();
    if (watch.planned && plan) QMX_TRY(watch.planned(plan->places));
    if (watch.planned && !plan) {
        // Only an archive without a plan needs this separate pass for its places; a plan brings
        // them along.
        auto places = file_places(source, rules);
        QMX_TRY(places);
        QMX_TRY(watch.planned(*places));
    }
    // The shared unpacking borrows the descriptor, which `base` keeps open until it returns; the
    // in-order one takes ownership.
    if (plan) return unpack_shared(source, folder, base->get(), rules, watch, *plan);
    return unpack_in_order(source, folder, std::move(*base), rules, watch);
}

}  // namespace archive

namespace {

// What `name` and `detail` hold depends on `why`. The switch answers for each enumerator, so the
// last return only serves a value outside the enum.
Error zip_refusal(const fs::path& folder, std::string_view game, archive::Refusal why,
                  std::string_view name, std::string_view detail) {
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
        case Refusal::unnamed:
            return Error{fmt::format("cannot read {} in the zip archive: {}", name, detail)};
        case Refusal::encrypted:
            // A default `ZipContext` has no game name, and the text then leaves it out.
            if (game.empty()) return Error{fmt::format("cannot unpack {}: {}", name, detail)};
            return Error{
                fmt::format("cannot unpack {} of the game \"{}\": {}", name, game, detail)};
        case Refusal::twice:
            return Error{fmt::format("archive names \"{}\" twice", name)};
    }
    return Error{"cannot read the zip archive"};
}

}  // namespace

Result<std::vector<FileEntry>> extract_zip(const fs::path& archive_path, const fs::path& folder,
                                           const archive::Watch& watch, const ZipContext& context) {
    std::error_code ec;
    // A folder that exists already is no error, so an install can unpack over an earlier one.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(paths::fs_error(ec, folder));
    // The callbacks refer to `folder` and `context` instead of copying them, which holds because
    // `rules` ends with this call. A file entry without permission bits gets 0666 before the
    // umask, so 0644 under umask 022, while 0755 is passed on as it is.
    archive::Rules rules{
        .place = [&folder](const archive::Entry& e) -> Result<std::optional<archive::Placement>> {
            // Answering nothing skips the entry. This comes before the name is checked, so a
            // skipped entry is not refused by the test below.
            if (e.kind == archive::Kind::hardlink || e.kind == archive::Kind::special)
                return std::nullopt;
            // Besides paths that lead out, the launcher's own files are no place for an entry, nor
            // is the partial file of a downloaded archive, which a later download would resume.
            if (!target_path(folder, e.name) ||
                normal_path(e.name) == download::partial_path(install::archive_file_name).string())
                return fail(fmt::format("unsafe path in archive: {}", e.name));
            // The normalised spelling is the place; `source` stays empty because hard links have
            // already been passed over.
            return archive::Placement{.path = *normal_path(e.name), .source = {}};
        },
        .file_mode = [](mode_t perm) -> mode_t { return perm == 0 ? 0666 : perm; },
        .folder_mode = [](mode_t) -> mode_t { return 0777; },
        .path_folder_mode = 0777,
        .sync = false,
        .hash = true,
        .describe =
            [&folder, &context](archive::Refusal why, std::string_view name,
                                std::string_view detail) {
                return zip_refusal(folder, context.game, why, name, detail);
            },
        // As a manifest names a path only once: a zip has no rule that a later entry wins.
        .one_entry_per_place = true,
        .stop = context.stop,
        .placed = context.placed,
    };
    return archive::unpack({.format = archive::Format::zip, .file = archive_path, .bytes = {}},
                           folder, rules, watch);
}

}  // namespace engine
