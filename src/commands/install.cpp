#include "engine/install.hpp"
#include "commands/handlers.hpp"
#include "commands/index_path.hpp"
#include "commands/progress_event.hpp"
#include "install/records.hpp"

namespace commands {

Answer install_game(Context& ctx, const Args& args) {
    auto token = ctx.state.token();
    QMX_TRY(token);
    const std::string& slug = args.text("slug");
    const std::string& platform = args.text("platform");
    const std::string& install_dir = args.text("installDir");

    const std::string key = game_key(slug, platform);
    StopFlag stop = ctx.state.cancel_flags.add(key);

    platform::AppHandle& app = ctx.app;
    engine::InstallCall call{
        .settings = app.settings(),
        .token = std::move(*token),
        .slug = slug,
        .platform = platform,
        .folder = std::filesystem::path(install_dir),
        .stop = stop,
        .progress =
            [&app, slug, platform](std::string_view label, std::uint64_t done,
                                   std::uint64_t total) {
                app.emit("install-progress", json::to_json(ProgressEvent{
                                                 slug, platform, done, total, std::string(label)}));
            },
    };
    auto version = engine::install_game(call);
    // Only this install's own flag goes: a newer install of the same game keeps its entry.
    ctx.state.cancel_flags.remove_if_same(key, stop);
    QMX_TRY(version);

    auto index = index_path(app);
    QMX_TRY(index);
    QMX_TRY(install::upsert_index_p(*index, slug, install_dir, *version, platform));
    return Json(nullptr);
}

}  // namespace commands
