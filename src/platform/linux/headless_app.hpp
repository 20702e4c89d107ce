#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/linux/secret_store.hpp"

namespace platform {

// The per-application data folder under the XDG data home, named after the identifier.
Result<std::filesystem::path> xdg_data_dir(std::string_view identifier);

// An application handle without a window, for tests and tools: events go to a callback, async
// tasks run on threads of their own.
class HeadlessApp : public AppHandle {
  public:
    using EventSink = std::function<void(std::string_view, const nlohmann::ordered_json&)>;

    explicit HeadlessApp(Settings settings, EventSink sink = {});
    ~HeadlessApp() override;

    const Settings& settings() const override { return m_settings; }
    Result<std::filesystem::path> app_data_dir() const override;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void spawn(std::function<void()> task) override;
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

    // Blocks until every spawned task has finished and its thread has ended.
    void wait_idle();

  private:
    Settings m_settings;
    EventSink m_sink;
    std::mutex m_sink_mutex;
    std::mutex m_tasks_mutex;
    std::condition_variable m_tasks_done;
    int m_tasks = 0;
    std::vector<std::thread> m_threads;  // joined by `wait_idle`
    std::filesystem::path m_executable;
    std::string m_update_key;
    std::string m_restart_failure;
    std::atomic<bool> m_restart_requested{false};
    SecretStore m_credentials;
};

}  // namespace platform
