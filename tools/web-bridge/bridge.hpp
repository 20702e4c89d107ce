#pragma once

// The native side of the launcher's window, reached over loopback HTTP instead of a web view's
// message channel: the same dispatcher, the same shell services behind the same grant, and the
// same answer and event shapes, so that the unchanged page runs in an ordinary browser.
//
// Each loaded page names itself with a random id. Its invocations are accepted at once and their
// answers, like the events of its listeners, wait in the page's queue until the page's long poll
// collects them, in the order they happened (the window marshals both to its main thread in the
// same way).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "lib/context.hpp"
#include "platform/linux/headless_app.hpp"

namespace web_bridge {

using Json = nlohmann::ordered_json;

class Bridge {
  public:
    // `executable` is where the self-updater believes the launcher is installed; `home` is the
    // folder the page is told is the user's home.
    Bridge(run::GeneratedContext context, platform::Settings settings,
           std::filesystem::path executable, std::filesystem::path home);
    // Waits for the tasks of every launcher process before anything they use goes.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // One invocation of a page: a command of the table or a shell service ("plugin:..."). The
    // answer goes to the page's queue as {"answer": call, "ok": value} or {"answer": call,
    // "err": text}.
    void invoke(const std::string& page, std::int64_t call, const nlohmann::json& message);

    // What waits for the page, oldest first, waiting up to `wait` for something to arrive.
    Json poll(const std::string& page, std::chrono::milliseconds wait);

    // The script a browser injects before the page's own: the loopback form of the window's
    // bridge object, then the shell's global interface scripts.
    std::string init_script(const std::string& origin, const std::string& secret) const;

    // What the page asked of the shell that a test checks: whether the launcher asked to be
    // restarted (after a self-update), opened addresses, revealed paths and folder dialogs (their
    // options, and whether one waits for an answer).
    Json shell_log();
    // Answers the folder dialog that waits, or the next one to open (a path, or null for Cancel).
    void answer_dialog(Json answer);
    // From now on opening an address fails with `text`, as on a system without a browser; opens
    // again with nothing.
    void set_opener_failure(std::optional<std::string> text);

    // A new launcher process, as far as the page can tell: fresh in-memory state and no
    // listeners; the data folder and the credential store stay. What the old state still runs is
    // cut off from the pages.
    void restart();

  private:
    using Respond = commands::Responder;

    struct Page {
        std::deque<Json> messages;
        std::chrono::steady_clock::time_point seen = std::chrono::steady_clock::now();
    };
    struct Listener {
        std::string event;
        std::int64_t handler = 0;
        std::string page;
    };
    // One launcher process: its handle and its in-memory state. The state is declared first so
    // that it outlives the handle, which waits for the tasks that use it as it goes.
    struct Process {
        std::unique_ptr<commands::AppState> state;
        std::unique_ptr<platform::HeadlessApp> app;
    };

    void start_process();
    void push(const std::string& page, Json message);
    void emit(std::uint64_t generation, std::string_view event, const Json& payload);
    void forget_idle_pages();
    void run_service(const std::string& page, const std::string& operation,
                     const nlohmann::json& args, const Respond& respond);
    void open_dialog(const nlohmann::json& args, Respond respond);

    run::GeneratedContext m_context;
    std::string m_label;
    platform::Settings m_settings;
    std::filesystem::path m_executable;
    std::filesystem::path m_home;

    // The window runs sync commands and shell services one at a time on its main thread; this
    // lock stands in for that thread.
    std::mutex m_loop;
    std::vector<Process> m_processes;  // the last one is the running launcher
    std::uint64_t m_generation = 0;

    mutable std::mutex m_mutex;  // everything below
    std::condition_variable m_arrived;
    std::map<std::string, Page> m_pages;
    std::map<std::uint64_t, Listener> m_listeners;
    std::uint64_t m_next_listener = 1;
    std::uint64_t m_live_generation = 0;
    Json m_opened = Json::array();
    Json m_revealed = Json::array();
    Json m_dialogs = Json::array();
    std::optional<Respond> m_waiting_dialog;
    std::deque<Json> m_dialog_answers;
    std::optional<std::string> m_opener_failure;
};

}  // namespace web_bridge
