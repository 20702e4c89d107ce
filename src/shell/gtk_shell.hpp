#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/run.hpp"
#include "platform/app_handle.hpp"
#include "platform/linux/secret_store.hpp"
#include "platform/task_runner.hpp"

namespace shell {

// Extra behaviour for the developer build only (scripts/demo.sh and the window tests); the
// launcher itself never sets it.
struct DevHooks {
    // Injected into the embedded front end once its document has loaded.
    std::string page_script;
    // Messages the page posts to the "qmxTest" channel.
    std::function<void(std::string_view message)> on_test_message;
    // Lets WebKit's WebDriver drive the window: the developer build's "--automation" flag sets
    // it; the launcher itself never does.
    bool automation = false;
};

class GtkShell;

// One web-view window: a GTK window holding the web view that shows the embedded front end.
class Window final : public run::ShellWindow {
  public:
    Window(GtkShell& shell, const run::WindowConfig& config);

    Result<void> unminimize() override;
    Result<void> show() override;
    Result<void> set_focus() override;

    const std::string& label() const { return m_label; }
    WebKitWebView* view() const { return m_view; }
    GtkWindow* gtk() const { return m_window; }
    // Whether the view shows the embedded front end (and not a page from elsewhere).
    bool shows_local_page() const;

  private:
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_invoke(WebKitUserContentManager*, JSCValue* message,
                              WebKitScriptMessageReply* reply, gpointer self);
    static void on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* message,
                                gpointer self);
    void install_scripts(WebKitUserContentManager* manager);

    GtkShell& m_shell;
    std::string m_label;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
};

// The page's pending promise: resolved or rejected once, always on the main thread.
class PendingReply {
  public:
    explicit PendingReply(WebKitScriptMessageReply* reply);
    ~PendingReply();
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    void answer(const commands::Answer& answer);

  private:
    WebKitScriptMessageReply* m_reply;
    bool m_answered = false;
};

// The window shell on GTK 3 and WebKitGTK: the application builder that start-up fills, the
// application handle that commands get, and the running shell that the setup step sees.
class GtkShell final : public run::ShellBuilder,
                       public platform::AppHandle,
                       public run::RunningShell {
  public:
    explicit GtkShell(platform::Settings settings, DevHooks hooks = {});

    // Application builder.
    void add_opener(run::OpenerSettings settings) override;
    void add_dialog() override { m_dialog = true; }
    void add_updater() override { m_updater = true; }
    void set_setup(run::SetupStep step) override { m_setup = std::move(step); }
    void manage(commands::AppState& state) override { m_state = &state; }
    void set_invoke_handler(run::InvokeHandler handler) override { m_invoke = std::move(handler); }
    Result<void> build_and_run(run::GeneratedContext context) override;

    // Application handle.
    const platform::Settings& settings() const override { return m_settings; }
    Result<std::filesystem::path> app_data_dir() const override;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void spawn(std::function<void()> task) override { m_tasks.spawn(std::move(task)); }
    bool wait_for_end(std::chrono::milliseconds period) override {
        return m_tasks.wait_for_end(period);
    }
    const StopFlag& root_stop() const override { return m_tasks.root_stop(); }
    Result<std::filesystem::path> executable_path() const override;
    Result<platform::UpdaterSettings> updater() const override;
    Result<void> restart() override;
    platform::CredentialStore& credentials() override { return m_credentials; }

    // Running shell.
    std::vector<run::ShellWindow*> webview_windows() override;

    // Ends the event loop.
    void quit();

    // Used by the windows.
    const run::GeneratedContext& context() const { return *m_context; }
    const DevHooks& hooks() const { return m_hooks; }
    bool opens_links_in_browser() const { return m_opener && m_opener->open_links_in_browser; }
    void invoke(Window& window, std::string_view message, std::shared_ptr<PendingReply> reply);
    void window_closed(Window& window);
    void page_changed(Window& window);

  private:
    using Respond = std::function<void(commands::Answer)>;
    void create_windows();
    void end_tasks();
    void allow_automation();
    void run_service(Window& window, std::string_view operation, const nlohmann::json& args,
                     Respond respond);
    void listen(Window& window, const nlohmann::json& args, const Respond& respond);
    void unlisten(const nlohmann::json& args, const Respond& respond);
    void open_url(Window& window, const nlohmann::json& args, const Respond& respond);
    void reveal_item_in_dir(const nlohmann::json& args, Respond respond);
    void open_dialog(Window& window, const nlohmann::json& args, Respond respond);
    void deliver(const std::string& event, const std::string& payload);

    platform::Settings m_settings;
    platform::SecretStore m_credentials;
    DevHooks m_hooks;
    std::filesystem::path m_executable;
    std::optional<run::OpenerSettings> m_opener;
    bool m_dialog = false;
    bool m_updater = false;
    run::SetupStep m_setup;
    commands::AppState* m_state = nullptr;
    run::InvokeHandler m_invoke;
    std::optional<run::GeneratedContext> m_context;
    std::vector<std::unique_ptr<Window>> m_windows;

    // Event listeners of the pages, by listener id. Touched on the main thread only.
    struct Listener {
        std::string event;
        std::int64_t handler;
        Window* window;
    };
    std::map<std::uint64_t, Listener> m_listeners;
    std::uint64_t m_next_listener = 1;

    // Last, so that it goes first: the tasks end before the windows and the context they use.
    platform::TaskRunner m_tasks;
};

}  // namespace shell
