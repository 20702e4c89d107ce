#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "platform/app_handle.hpp"
#include "platform/linux/secret_store.hpp"
#include "platform/task_runner.hpp"

namespace platform {

// The per-application data folder under the XDG data home, named after the identifier.
Result<std::filesystem::path> xdg_data_dir(std::string_view identifier);

// An application handle without a window, for tests and tools: events go to a callback, async
// tasks run on threads of their own. It waits for its tasks as it goes, a launched game's watcher
// among them: its owner learns how the game ended, and the state the tasks use must outlive it.
class HeadlessApp : public AppHandle {
  public:
    using EventSink = std::function<void(std::string_view, const nlohmann::ordered_json&)>;

    explicit HeadlessApp(Settings settings, EventSink sink = {});

    const Settings& settings() const override { return m_settings; }
    Result<std::filesystem::path> app_data_dir() const override;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void spawn(std::function<void()> task) override { m_tasks.spawn(std::move(task)); }
    bool wait_for_end(std::chrono::milliseconds period) override {
        return m_tasks.wait_for_end(period);
    }
    const StopFlag& root_stop() const override { return m_tasks.root_stop(); }
    Result<std::filesystem::path> executable_path() const override;
    Result<UpdaterSettings> updater() const override;
    Result<void> restart() override;
    CredentialStore& credentials() override { return m_credentials; }

    // Tests point the self-updater at an installation of their own, at a signing key of their own
    // (the compiled-in one otherwise), and can make the restart fail with a text.
    void set_executable_path(std::filesystem::path path) { m_executable = std::move(path); }
    void set_update_key(std::string pubkey) { m_update_key = std::move(pubkey); }
    void fail_restart_with(std::string why) { m_restart_failure = std::move(why); }
    bool restart_requested() const { return m_restart_requested; }

  private:
    Settings m_settings;
    EventSink m_sink;
    std::mutex m_sink_mutex;
    std::filesystem::path m_executable;
    std::string m_update_key;
    std::string m_restart_failure;
    std::atomic<bool> m_restart_requested{false};
    SecretStore m_credentials;
    // Last, so that it goes first: its tasks end before anything else of the handle goes.
    TaskRunner m_tasks;
};

}  // namespace platform
