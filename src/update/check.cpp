#include "update/check.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "api/client.hpp"
#include "http/client.hpp"
#include "qmx_config.hpp"
#include "update/version.hpp"

namespace update {

std::string latest_address(const platform::Settings& settings) {
    return api::api_base(settings) + "/launcher/latest";
}

bool is_portable(const platform::AppHandle& app) {
    const auto executable = app.executable_path();
    if (!executable || !executable->has_parent_path()) return false;
    std::error_code ec;
    return std::filesystem::exists(executable->parent_path() / ".portable", ec);
}

Result<UpdateInfo> check_update(const platform::AppHandle& app, const StopFlag& stop) {
    const std::string current(config::version);
    UpdateInfo none;
    none.mode = is_portable(app) ? "portable" : "installer";

    // A fresh client with the service defaults and no Authorization. The client itself fails on
    // 400 to 599 with the status in its text; 204 is the service's "no update".
    const auto answer = http::send(http::Request{.method = "GET",
                                                 .url = latest_address(app.settings()),
                                                 .bearer = std::nullopt,
                                                 .json_body = std::nullopt,
                                                 .stop = stop},
                                   app.settings());
    QMX_TRY(answer);
    if (answer->status == 204) return none;
    if (answer->status < 200 || answer->status > 299)
        return fail(fmt::format("the update service answered with status {}", answer->status));
    const auto latest = json::read<LatestManifest>(answer->body);
    if (!latest)
        return fail("the launcher's update document cannot be read: " + latest.error().message);
    if (!version_is_newer(current, latest->version)) return none;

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
