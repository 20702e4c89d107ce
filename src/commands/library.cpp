#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "api/client.hpp"
#include "commands/adopt.hpp"
#include "commands/game_watcher.hpp"
#include "commands/handlers.hpp"
#include "commands/index_path.hpp"
#include "commands/progress_event.hpp"
#include "commands/receipt.hpp"
#include "common/unicode.hpp"
#include "install/files.hpp"
#include "install/folder_lock.hpp"
#include "install/game_process.hpp"
#include "install/launch_targets.hpp"
#include "install/records.hpp"
#include "renpy/probe.hpp"

namespace commands {
namespace {

namespace fs = std::filesystem;

// The record of the game named by the arguments, or "game is not installed".
Result<install::InstallRecord> installed_record(const fs::path& index, const Args& args) {
    auto record =
        install::find_record(install::read_index(index), args.text("slug"), args.text("platform"));
    if (!record) return fail("game is not installed");
    return *record;
}

std::vector<install::LaunchTarget> targets_of(const install::InstallRecord& record) {
    const fs::path folder = record.installPath;
    return install::launch_targets_for(record.platform, folder,
                                       file_paths(install::read_state(folder)));
}

// Following links, as every existence check of the library does.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool has_metadata(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// The subfolders of a folder (links followed) in listing order; nothing when it cannot be listed.
std::vector<fs::path> subfolders(const fs::path& folder) {
    std::vector<fs::path> out;
    install::list_names_skipping_errors(folder, [&](std::string_view name) {
        if (is_folder(folder / name)) out.push_back(folder / name);
    });
    return out;
}

Answer rejected(const Error& error) {
    return std::unexpected(error);
}

// A folder whose marker names another game holds that game's install now, whatever the index says
// of this one: nothing there is this game's to check, launch, repair or delete.
Result<void> refuse_other_game(const fs::path& folder, std::string_view slug,
                               std::string_view platform, const install::GameMarker& marker,
                               std::string_view consequence = {}) {
    if (marker.slug == slug && marker.platform == platform) return {};
    return fail(fmt::format("{} holds the install of {} ({}), not of {}{}", folder.string(),
                            marker.slug, marker.platform, slug, consequence));
}

Result<void> refuse_other_game(const install::InstallRecord& record) {
    auto marker = install::read_marker(record.installPath);
    if (!marker) return {};
    return refuse_other_game(record.installPath, record.slug, record.platform, *marker);
}

// The places of the game's files as the studio lists them, asked for at uninstall.
using StudioFiles = std::function<Result<std::set<std::string>>()>;

// Uninstalls by receipt. The files that the launcher's own record says it wrote (the record of
// written files and the journal's written lines) go, with the partial files of each. A file that
// a locate or a scan only found (listed by the install state file or the marker alone) may be the
// member's, a save or a note, and goes only when the studio's list of the game's files names it;
// when there are such files and the list cannot be had, nothing is deleted. The records go last,
// so that a deletion that failed can be tried again from them, and folders left empty go with
// them. Nothing is deleted inside a folder that holds another install's marker, and nothing at all
// when the folder's own marker names another game.
Result<void> remove_by_receipt(const fs::path& folder, std::string_view slug,
                               std::string_view platform, const StudioFiles& studio_files,
                               const StopFlag& stop) {
    paths::Fd root = receipt::open_folder(folder);
    if (!root) {
        // A file or a link where the folder was is nothing the launcher made.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return fail(paths::io_error_text(errno));
    }
    auto ours = [&](const std::string& s, const std::string& p) {
        return s == slug && p == platform;
    };
    const auto records = receipt::read_records(root.get());
    if (records.marker)
        QMX_TRY(
            refuse_other_game(folder, slug, platform, *records.marker, "; nothing was deleted"));
    std::set<std::string> written;
    if (records.written && ours(records.written->slug, records.written->platform))
        for (const auto& [place, digest] : records.written->files)
            receipt::add_place(written, place);
    std::set<std::string> found;
    if (records.journal && ours(records.journal->game.slug, records.journal->game.platform))
        for (const auto& line : records.journal->lines)
            receipt::add_place(line.written ? written : found, line.path);
    if (records.state)
        for (const auto& entry : *records.state) receipt::add_place(found, entry.path);
    if (records.marker)
        for (const auto& entry : records.marker->files) receipt::add_place(found, entry.path);
    std::erase_if(found, [&](const std::string& place) { return written.contains(place); });

    std::set<std::string> files = written;
    if (!found.empty()) {
        auto named = studio_files();
        if (!named) {
            if (named.error().is_cancelled()) return std::unexpected(named.error());
            return fail(fmt::format(
                "Could not get the studio's file list of {} ({}): uninstalling a located game "
                "needs the studio's file list to tell the game's files from yours; nothing was "
                "deleted",
                slug, named.error().message));
        }
        for (const auto& place : found)
            if (named->contains(place)) files.insert(place);
    }
    std::set<std::string> with_partials = files;
    receipt::add_partials(with_partials, files);
    QMX_TRY(receipt::remove_files(root.get(), folder, with_partials, stop));
    if (records.written && ours(records.written->slug, records.written->platform))
        QMX_TRY(receipt::remove_links_and_folders(root.get(), *records.written));
    QMX_TRY(receipt::remove_files(root.get(), folder, receipt::record_files(root.get()), stop));
    root.reset();
    return receipt::remove_if_empty(folder);
}

}  // namespace

Result<void> adopt_scanned(const fs::path& index, const fs::path& folder,
                           const install::GameMarker& marker, const StopFlag& stop) {
    // A folder that an install writes is that install's to record once it ends.
    auto lock = install::lock_folder(folder);
    if (!lock) return {};
    auto files = marker.files;
    if (files.empty()) {
        auto scanned = install::scan_folder_files(folder, stop);
        // A scan cut short would leave a list that misses files: the folder is adopted by the
        // next scan instead.
        if (!scanned && scanned.error().is_cancelled()) return std::unexpected(scanned.error());
        files = std::move(scanned).value_or(std::vector<engine::FileEntry>{});
    }
    auto upserted = install::upsert_index_p(
        index, marker.slug, unicode::lossy_utf8(folder.string()), marker.version, marker.platform);
    if (!upserted) return upserted;
    (void)install::write_state(folder, files);  // the record is what counts; the list can be redone
    return {};
}

Answer cancel_install(Context& ctx, const Args& args) {
    ctx.state.cancel_flags.raise(game_key(args.text("slug"), args.text("platform")));
    return Json(nullptr);
}

Answer stop_game(Context& ctx, const Args& args) {
    ctx.state.running.raise(game_key(args.text("slug"), args.text("platform")));
    return Json(nullptr);
}

Answer running_games(Context& ctx, const Args&) {
    return Json(ctx.state.running.keys());
}

Answer installed_records(Context& ctx, const Args&) {
    auto index = index_path(ctx.app);
    if (!index) return rejected(index.error());
    return json::to_json(install::read_index(*index));
}

Answer scan_installs(Context& ctx, const Args& args) {
    auto index = index_path(ctx.app);
    if (!index) return rejected(index.error());
    for (const auto& folder : subfolders(args.text("root"))) {
        if (ctx.stop.raised()) return fail_cancelled();
        if (auto marker = install::read_marker(folder)) {
            if (auto adopted = adopt_scanned(*index, folder, *marker, ctx.stop); !adopted)
                return rejected(adopted.error());
        }
        for (const auto& inner : subfolders(folder)) {
            if (ctx.stop.raised()) return fail_cancelled();
            auto marker = install::read_marker(inner);
            if (!marker) continue;
            if (auto adopted = adopt_scanned(*index, inner, *marker, ctx.stop); !adopted)
                return rejected(adopted.error());
        }
    }
    return json::to_json(install::read_index(*index));
}

Answer locate_existing(Context& ctx, const Args& args) {
    const std::string& slug = args.text("slug");
    const std::string& platform = args.text("platform");
    const fs::path folder = args.text("folder");
    if (!is_folder(folder)) return fail("That folder does not exist.");
    // The files of an install that writes there are not there yet; its partial files are not the
    // game's.
    auto lock = install::lock_folder(folder);
    if (!lock) return rejected(lock.error());

    auto scanned = install::scan_folder_files(folder, ctx.stop);
    if (!scanned) return rejected(scanned.error());
    if (install::launch_targets_for(platform, folder, file_paths(*scanned)).empty())
        return fail("No game executable found in that folder.");

    const std::uint64_t total = scanned->size();
    auto hashed = install::hash_files(
        folder, *scanned,
        [&](std::size_t done) {
            ProgressEvent event{slug, platform, done, total, "Hashing"};
            ctx.app.emit(install_progress_event, json::to_json(event));
        },
        ctx.stop);
    if (!hashed) return rejected(hashed.error());
    const std::string version = renpy::config_version(folder).value_or("");

    if (auto written = install::write_state(folder, *hashed); !written)
        return rejected(written.error());
    if (auto written = install::write_marker_p(folder, slug, version, platform, *hashed); !written)
        return rejected(written.error());
    auto index = index_path(ctx.app);
    if (!index) return rejected(index.error());
    if (auto upserted =
            install::upsert_index_p(*index, slug, args.text("folder"), version, platform);
        !upserted)
        return rejected(upserted.error());

    Json answer = Json::object();
    answer["version"] = version;
    answer["files"] = static_cast<std::uint32_t>(total);
    return answer;
}

Answer verify_game(Context& ctx, const Args& args) {
    auto index = index_path(ctx.app);
    if (!index) return rejected(index.error());
    auto record = installed_record(*index, args);
    if (!record) return rejected(record.error());
    auto marker = install::read_marker(record->installPath);
    if (!marker) return fail("no install marker found");
    if (auto own = refuse_other_game(record->installPath, record->slug, record->platform, *marker);
        !own)
        return rejected(own.error());
    auto report = install::verify_files(record->installPath, marker->files, ctx.stop);
    if (!report) return rejected(report.error());
    // An archive's links are in the record of what the install placed.
    install::verify_links(
        record->installPath,
        engine::WrittenFiles::read(record->installPath, marker->slug, marker->platform).links(),
        *report);
    return json::to_json(*report);
}

Answer launch_game(Context& ctx, const Args& args) {
    auto index = index_path(ctx.app);
    if (!index) return rejected(index.error());
    auto record = installed_record(*index, args);
    if (!record) return rejected(record.error());
    if (auto own = refuse_other_game(*record); !own) return rejected(own.error());
    auto launcher = install::resolve_launch_exe(targets_of(*record), record->launchExe);
    if (!launcher) return fail("no launcher exe found");

    auto child = install::spawn_game(record->installPath, *launcher);
    if (!child) return rejected(child.error());
    const std::string& slug = args.text("slug");
    const std::string& platform = args.text("platform");
    StopFlag flag = ctx.state.running.add(game_key(slug, platform));
    if (auto watched = watch_game(ctx.app, ctx.state, *child, flag, slug, platform); !watched) {
        // Nobody could ever stop or reap the game: end it now rather than leave it untracked.
        ctx.state.running.remove_if_same(game_key(slug, platform), flag);
        while (!child->has_ended()) {
            child->kill();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return rejected(watched.error());
    }
    return Json(nullptr);
}

Answer launch_targets(Context& ctx, const Args& args) {
    auto index = index_path(ctx.app);
    if (!index) return rejected(index.error());
    auto record = installed_record(*index, args);
    if (!record) return Json::array();
    if (auto own = refuse_other_game(*record); !own) return rejected(own.error());
    return json::to_json(targets_of(*record));
}

Answer set_launch_exe(Context& ctx, const Args& args) {
    auto index = index_path(ctx.app);
    if (!index) return rejected(index.error());
    const auto& exe = args.optional_text("exe");
    if (exe) {
        auto record = installed_record(*index, args);
        if (!record) return rejected(record.error());
        if (auto own = refuse_other_game(*record); !own) return rejected(own.error());
        auto targets = targets_of(*record);
        if (std::ranges::find(targets, *exe, &install::LaunchTarget::exe) == targets.end())
            return fail("not a valid launcher exe for this game");
    }
    auto stored = install::set_launch_exe_p(*index, args.text("slug"), args.text("platform"), exe);
    if (!stored) return rejected(stored.error());
    return Json(nullptr);
}

Answer uninstall_game(Context& ctx, const Args& args) {
    auto index = index_path(ctx.app);
    if (!index) return rejected(index.error());
    const std::string& slug = args.text("slug");
    const std::string& platform = args.text("platform");
    if (auto record = install::find_record(install::read_index(*index), slug, platform);
        record && has_metadata(record->installPath)) {
        // Nothing is deleted under an install that writes there.
        auto lock = install::lock_folder(record->installPath);
        if (!lock) return rejected(lock.error());
        const StopFlag& stop = ctx.stop;
        const StudioFiles studio_files = [&]() -> Result<std::set<std::string>> {
            auto token = ctx.state.token();
            QMX_TRY(token);
            auto manifest = api::manifest(ctx.app.settings(), *token, slug, platform, stop);
            QMX_TRY(manifest);
            std::set<std::string> places;
            for (const auto& entry : manifest->files) receipt::add_place(places, entry.path);
            return places;
        };
        if (auto removed =
                remove_by_receipt(record->installPath, slug, platform, studio_files, stop);
            !removed)
            return rejected(removed.error());
    }
    if (auto removed = install::remove_index_p(*index, slug, platform); !removed)
        return rejected(removed.error());
    return Json(nullptr);
}

// The items are checked by the bridge and not used: no Android packages exist on this build.
Answer installed_apks(Context&, const Args&) {
    return Json::array();
}

Answer launch_apk(Context&, const Args&) {
    return fail("launch_apk is Android-only");
}

}  // namespace commands
