#include "shell/gtk_shell.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/linux/headless_app.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/main_thread.hpp"

namespace shell {
namespace {

std::filesystem::path running_executable() {
    // Read once at start: after a self-update has replaced the file, /proc/self/exe names the old,
    // deleted one, while the path still leads to the new installation.
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : path;
}

}  // namespace

GtkShell::GtkShell(platform::Settings settings, DevHooks hooks)
    : m_settings(std::move(settings)),
      m_hooks(std::move(hooks)),
      m_executable(running_executable()) {}

void GtkShell::add_opener(run::OpenerSettings settings) {
    m_opener = settings;
}

Result<void> GtkShell::build_and_run(run::GeneratedContext context) {
    if (!m_state || !m_invoke) return fail("the shell has no managed state or command handler");
    m_context = std::move(context);
    main_thread::adopt();
    std::string identifier = m_context->config.identifier;
    g_set_prgname(identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    g_set_application_name(m_context->config.product_name.c_str());
    shell::register_asset_scheme(webkit_web_context_get_default(), m_context->assets);
    if (m_hooks.automation) allow_automation();
    // The windows are created once the loop runs, and the setup step follows them.
    g_idle_add(
        [](gpointer self) -> gboolean {
            auto* shell = static_cast<GtkShell*>(self);
            if (shell->m_windows.empty()) shell->create_windows();
            if (shell->m_setup) (void)shell->m_setup(*shell);
            return G_SOURCE_REMOVE;
        },
        this);
    gtk_main();
    end_tasks();
    return {};
}

void GtkShell::end_tasks() {
    // Asking raises the root flag that every command's flag is linked to: installs in progress stop
    // at their next check and leave their files ready for a later resumption, requests, hashes and
    // scans end with "cancelled"; running games stay as they are, their watchers stop watching.
    m_tasks.ask_to_end();
    m_tasks.finish();
    // What the tasks handed to the main thread meanwhile (their answers, the pages' pending
    // replies) is done and released here, while the windows are still there.
    main_thread::run_queued();
}

void GtkShell::allow_automation() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_automation_allowed(context, TRUE);
    // A WebDriver session drives the launcher's own window rather than a new one; the session may
    // start before the event loop has created it.
    static constexpr auto on_create =
        +[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
        auto* shell = static_cast<GtkShell*>(self);
        if (shell->m_windows.empty()) shell->create_windows();
        for (const auto& window : shell->m_windows)
            if (window->view()) return window->view();
        return nullptr;
    };
    auto on_started = +[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create), self);
    };
    g_signal_connect(context, "automation-started", G_CALLBACK(on_started), this);
}

void GtkShell::create_windows() {
    for (const auto& config : m_context->config.windows)
        m_windows.push_back(std::make_unique<Window>(*this, config));
}

std::vector<run::ShellWindow*> GtkShell::webview_windows() {
    std::vector<run::ShellWindow*> open;
    for (const auto& window : m_windows)
        if (window->gtk()) open.push_back(window.get());
    return open;
}

void GtkShell::window_closed(Window& window) {
    page_changed(window);
    // The application ends with its last window, as the shell's default is.
    if (webview_windows().empty()) quit();
}

void GtkShell::quit() {
    if (gtk_main_level() > 0) gtk_main_quit();
}

Result<std::filesystem::path> GtkShell::app_data_dir() const {
    if (!m_settings.data_dir.empty()) return m_settings.data_dir;
    return platform::xdg_data_dir(m_context ? m_context->config.identifier : "");
}

Result<std::filesystem::path> GtkShell::executable_path() const {
    if (m_executable.empty()) return fail("cannot find the running executable");
    return m_executable;
}

Result<platform::UpdaterSettings> GtkShell::updater() const {
    // The endpoint and key come from the generated context, as registered at start-up.
    if (!m_updater || !m_context || m_context->config.updater.endpoints.empty())
        return fail("the self-updater is not registered");
    const auto& settings = m_context->config.updater;
    return platform::UpdaterSettings{settings.endpoints.front(), settings.pubkey};
}

Result<void> GtkShell::restart() {
    // An update that finished after the window closed must not bring the launcher back.
    if (m_tasks.wait_for_end({})) return fail("the application is ending");
    if (m_executable.empty()) return fail("the running executable is unknown");
    std::string path = m_executable.string();
    char* argv[] = {path.data(), nullptr};
    std::fflush(nullptr);
    execv(path.c_str(), argv);
    return fail(fmt::format("cannot start {}: {}", path, std::strerror(errno)));
}

}  // namespace shell
