#include <fmt/format.h>

#include "commands/handlers.hpp"
#include "commands/index_path.hpp"
#include "commands/progress_event.hpp"
#include "engine/install.hpp"
#include "install/files.hpp"
#include "install/records.hpp"

namespace commands {
namespace {

namespace fs = std::filesystem;

// Creates the install folder with every missing level above it, and answers the levels that were
// missing, deepest first: those the launcher made, which a discard may remove again once empty.
// A failure is left to the install, which creates the folder itself and reports it.
std::vector<fs::path> create_folder(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path level = folder.lexically_normal(); !level.empty(); level = level.parent_path()) {
        if (level.filename().empty()) {  // a trailing separator
            if (level == level.parent_path()) break;
            continue;
        }
        std::error_code ec;
        if (fs::exists(fs::symlink_status(level, ec))) break;
        missing.push_back(level);
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return {};
    return missing;
}

// A folder whose marker names another game that the index still lists holds that game's install:
// an install of this one there would take its records and overwrite its files.
Result<void> refuse_other_install(Context& ctx, const fs::path& folder, std::string_view slug,
                                  std::string_view platform) {
    auto marker = install::read_marker(folder);
    if (!marker || (marker->slug == slug && marker->platform == platform)) return {};
    auto index = index_path(ctx.app);
    QMX_TRY(index);
    if (!install::find_record(install::read_index(*index), marker->slug, marker->platform))
        return {};
    return fail(
        fmt::format("{} holds the install of {} ({}); uninstall it or choose another folder",
                    folder.string(), marker->slug, marker->platform));
}

// Installs the game while holding its key's claim, which it releases with the outcome however
// the install ends: those who joined it are told, and the key is free for the next install.
class ClaimedInstall {
  public:
    ClaimedInstall(InstallFlags& flags, std::string key, StopFlag flag)
        : m_flags(flags), m_key(std::move(key)), m_flag(std::move(flag)) {}
    ~ClaimedInstall() { m_flags.release(m_key, m_flag, fail("the install ended unexpectedly")); }
    ClaimedInstall(const ClaimedInstall&) = delete;
    ClaimedInstall& operator=(const ClaimedInstall&) = delete;

    Answer end(Answer answer) {
        m_flags.release(m_key, m_flag,
                        answer ? Result<void>{} : Result<void>(std::unexpected(answer.error())));
        return answer;
    }

  private:
    InstallFlags& m_flags;
    std::string m_key;
    StopFlag m_flag;
};

Answer run_install(Context& ctx, const Args& args, std::string token) {
    const std::string& slug = args.text("slug");
    const std::string& platform = args.text("platform");
    const std::string& install_dir = args.text("installDir");
    QMX_TRY(refuse_other_install(ctx, install_dir, slug, platform));

    const fs::path folder = install_dir;
    ctx.state.install_folders.created(folder, create_folder(folder));
    // Record temporaries that a killed install left beside the records this install rewrites.
    install::remove_abandoned_record_temps(folder);

    platform::AppHandle& app = ctx.app;
    InstallFolders& folders = ctx.state.install_folders;
    engine::InstallCall call{
        .settings = app.settings(),
        .token = std::move(token),
        .slug = slug,
        .platform = platform,
        .folder = std::filesystem::path(install_dir),
        .stop = ctx.stop,
        .progress =
            [&app, slug, platform](std::string_view label, std::uint64_t done,
                                   std::uint64_t total) {
                app.emit("install-progress", json::to_json(ProgressEvent{
                                                 slug, platform, done, total, std::string(label)}));
            },
        .planned =
            [&folders, folder](const engine::Manifest& manifest) {
                folders.planned(folder, file_paths(manifest.files));
            },
    };
    auto version = engine::install_game(call);
    QMX_TRY(version);
    // A complete install is never discarded: what was kept for that goes.
    (void)folders.take(folder);

    auto index = index_path(app);
    QMX_TRY(index);
    QMX_TRY(install::upsert_index_p(*index, slug, install_dir, *version, platform));
    return Json(nullptr);
}

}  // namespace

Answer install_game(Context& ctx, const Args& args) {
    auto token = ctx.state.token();
    QMX_TRY(token);
    const std::string key = game_key(args.text("slug"), args.text("platform"));
    const std::string& install_dir = args.text("installDir");

    // The install stops on the command's own flag, made before the body started and linked to the
    // application's: `cancel_install` raises it through the key's claim, the window's close through
    // the link.
    auto claim = ctx.state.cancel_flags.claim(key, install_dir, ctx.stop);
    if (!claim.ours) {
        // The game is being installed already (a page that was reloaded resumes it): this call
        // waits for that install and answers as it does. It touches neither that install's flag
        // nor its folder, so a cancel still reaches the install that writes.
        if (claim.folder != InstallFolders::key_of(install_dir))
            return fail(
                fmt::format("this game is already being installed into {}; cancel that "
                            "install first",
                            claim.folder));
        QMX_TRY(claim.outcome->wait());
        return Json(nullptr);
    }
    ClaimedInstall claimed(ctx.state.cancel_flags, key, ctx.stop);
    return claimed.end(run_install(ctx, args, std::move(*token)));
}

}  // namespace commands
