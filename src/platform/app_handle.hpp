#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "common/stop_flag.hpp"
#include "platform/credential_store.hpp"
#include "platform/settings.hpp"

namespace platform {

// What the core needs from the application shell. The window shell implements it on GTK; the
// headless implementation serves tests and tools.
class AppHandle {
  public:
    virtual ~AppHandle() = default;

    virtual const Settings& settings() const = 0;

    // The path resolver's per-application data folder (the install index lives there).
    virtual Result<std::filesystem::path> app_data_dir() const = 0;

    // Sends a named event to every listener of the page. Callable from any thread; a failure to
    // deliver is the emitter's business and never reaches the caller.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    // Runs an asynchronous command's task off the event loop. Tasks are not limited in number; the
    // application waits for every one of them before its state goes. Throws std::system_error when
    // the task cannot be started (also once the application is ending).
    virtual void spawn(std::function<void()> task) = 0;

    // For a task that would run on for long without a stop of its own: waits up to `period`, less
    // once the application is ending and asks its tasks to end; answers whether it does.
    virtual bool wait_for_end(std::chrono::milliseconds period) = 0;

    // The flag raised once the application is ending (the window closed): every command's own stop
    // flag is linked to it, so that its long steps end within a second.
    virtual const StopFlag& root_stop() const = 0;

    // The running executable. The self-updater replaces the installation it belongs to, and a
    // ".portable" entry beside it marks a portable installation.
    virtual Result<std::filesystem::path> executable_path() const = 0;

    // The registered self-updater's settings; fails when no self-updater is registered.
    virtual Result<UpdaterSettings> updater() const = 0;

    // Ends this process and starts the (newly installed) application in its place. The window
    // shell does it for real and returns only when it cannot; the headless handle only records
    // the request.
    virtual Result<void> restart() = 0;

    // The system credential store, where the session token survives restarts.
    virtual CredentialStore& credentials() = 0;
};

}  // namespace platform
