#include "platform/linux/headless_app.hpp"

#include <cstdlib>
#include <thread>

#include "qmx_config.hpp"
#include "update/check.hpp"

namespace platform {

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

HeadlessApp::~HeadlessApp() {
    wait_idle();
}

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
    std::lock_guard lock(m_sink_mutex);
    if (m_sink) m_sink(event, payload);
}

void HeadlessApp::spawn(std::function<void()> task) {
    std::lock_guard lock(m_tasks_mutex);
    ++m_tasks;
    try {
        m_threads.emplace_back([this, task = std::move(task)] {
            task();
            std::lock_guard done(m_tasks_mutex);
            if (--m_tasks == 0) m_tasks_done.notify_all();
        });
    } catch (...) {
        --m_tasks;  // no thread, no task: nobody may wait for it
        throw;
    }
}

// The threads are joined, not only waited for: a thread that has finished its task still frees its
// own state as it ends (the TLS library's per-thread state among it), and a process that left
// before that would end with the state half freed.
void HeadlessApp::wait_idle() {
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::unique_lock lock(m_tasks_mutex);
            m_tasks_done.wait(lock, [this] { return m_tasks == 0; });
            threads.swap(m_threads);
        }
        if (threads.empty()) return;
        for (auto& t : threads) t.join();
    }
}

}  // namespace platform
