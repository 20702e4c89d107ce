#include "update/check.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "qmx_config.hpp"
#include "update/fetch.hpp"
#include "update/version.hpp"

namespace update {

std::string latest_address(const platform::Settings& settings) {
    return fmt::format("https://{}/wp-json/qmx-launcher/v1/launcher/latest", settings.server);
}

bool is_portable(const platform::AppHandle& app) {
    const auto executable = app.executable_path();
    if (!executable || !executable->has_parent_path()) return false;
    std::error_code ec;
    return std::filesystem::exists(executable->parent_path() / ".portable", ec);
}

UpdateInfo check_update(const platform::AppHandle& app) {
    const std::string current(config::version);
    UpdateInfo none;
    none.mode = is_portable(app) ? "portable" : "installer";

    const auto answer = fetch(latest_address(app.settings()), {}, app.settings());
    if (!answer || answer->status < 200 || answer->status > 299 || answer->status == 204)
        return none;
    const auto latest = json::read<LatestManifest>(answer->body);
    if (!latest || !version_is_newer(current, latest->version)) return none;

    UpdateInfo info = none;
    info.updateAvailable = true;
    info.version = latest->version;
    info.notes = latest->notes;
    // Offered in both modes: the front end decides what to do with it.
    if (const auto found = latest->portable.find(build_key()); found != latest->portable.end())
        info.downloadUrl = found->second;
    return info;
}

}  // namespace update
