/*
 * Answers for an application shell without a window: each answer is a value that settings or tests
 * have supplied, or else a default from the environment, /proc or the compiled-in configuration.
 * Events go straight to the sink, on the thread that emits them.
 */
#include "platform/linux/headless_app.hpp"

#include <cstdlib>

#include "qmx_config.hpp"
#include "update/check.hpp"

namespace platform {

// A relative XDG_DATA_HOME is passed over, as the XDG specification asks: with HOME=/home/a and
// identifier "app" the answer is then /home/a/.local/share/app. The folder is not created here.
Result<std::filesystem::path> xdg_data_dir(std::string_view identifier) {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / identifier;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local" / "share" / identifier;
    return fail("unknown path: the data folder has no home (HOME is not set)");
}

HeadlessApp::HeadlessApp(Settings settings, EventSink sink)
    : m_settings(std::move(settings)),
      m_sink(std::move(sink)),
      m_update_key(config::update_pubkey) {}

Result<std::filesystem::path> HeadlessApp::app_data_dir() const {
    if (!m_settings.data_dir.empty()) return m_settings.data_dir;
    return xdg_data_dir(config::identifier);
}

Result<std::filesystem::path> HeadlessApp::executable_path() const {
    if (!m_executable.empty()) return m_executable;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the running executable: " + ec.message());
    return self;
}

Result<UpdaterSettings> HeadlessApp::updater() const {
    // The same document the update check reads, on the server these settings name.
    return UpdaterSettings{update::latest_address(m_settings), m_update_key};
}

Result<void> HeadlessApp::restart() {
    if (!m_restart_failure.empty()) return fail(m_restart_failure);
    m_restart_requested = true;
    return {};
}

void HeadlessApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    // Held while the sink runs, so calls reach it one at a time; a sink must not emit in turn, as
    // the mutex is not recursive.
    std::lock_guard lock(m_sink_mutex);
    if (m_sink) m_sink(event, payload);
}

}  // namespace platform
