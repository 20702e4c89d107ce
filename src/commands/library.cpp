#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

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

// Uninstalls by receipt: the files of the game that the folder's records list (the install state
// file, the marker, the record of written files and the journal), the partial files of each, then
// the records themselves, and folders left empty. What the game or the user made there stays, and
// so does the folder when it holds anything. The records go last, so that a deletion that failed
// can be tried again from them. Records of another game, one installed into the same folder
// since, list nothing of this one.
Result<void> remove_by_receipt(const fs::path& folder, std::string_view slug,
                               std::string_view platform) {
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
    if (records.marker && !ours(records.marker->slug, records.marker->platform)) return {};
    std::set<std::string> files;
    if (records.state)
        for (const auto& entry : *records.state) receipt::add_place(files, entry.path);
    if (records.marker)
        for (const auto& entry : records.marker->files) receipt::add_place(files, entry.path);
    if (records.written && ours(records.written->slug, records.written->platform))
        for (const auto& [place, digest] : records.written->files) receipt::add_place(files, place);
    if (records.journal && ours(records.journal->game.slug, records.journal->game.platform))
        for (const auto& line : records.journal->lines) receipt::add_place(files, line.path);
    std::set<std::string> with_partials = files;
    receipt::add_partials(with_partials, files);
    QMX_TRY(receipt::remove_files(root.get(), with_partials));
    QMX_TRY(receipt::remove_files(root.get(), receipt::record_files(root.get())));
    root.reset();
    return receipt::remove_if_empty(folder);
}

}  // namespace

Result<void> adopt_scanned(const fs::path& index, const fs::path& folder,
                           const install::GameMarker& marker, const StopFlag& stop) {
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
    auto report = install::verify_files(record->installPath, marker->files, ctx.stop);
    if (!report) return rejected(report.error());
    return json::to_json(*report);
}

Answer launch_game(Context& ctx, const Args& args) {
    auto index = index_path(ctx.app);
    if (!index) return rejected(index.error());
    auto record = installed_record(*index, args);
    if (!record) return rejected(record.error());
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
    return json::to_json(targets_of(*record));
}

Answer set_launch_exe(Context& ctx, const Args& args) {
    auto index = index_path(ctx.app);
    if (!index) return rejected(index.error());
    const auto& exe = args.optional_text("exe");
    if (exe) {
        auto record = installed_record(*index, args);
        if (!record) return rejected(record.error());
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
        if (auto removed = remove_by_receipt(record->installPath, slug, platform); !removed)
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
