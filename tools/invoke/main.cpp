// qmx-invoke: runs one command through the real dispatcher and prints what the page would see.
//
//   qmx-invoke [--server URL] [--ca FILE] [--data-dir DIR] [--token TOKEN] COMMAND [JSON-ARGS]
//
// Every event is printed as it happens as {"event":NAME,"payload":VALUE}; the last line is
// {"ok":VALUE} or {"err":TEXT}. The exit status is 0 for ok and 1 otherwise.

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "platform/linux/headless_app.hpp"
#include "qmx_config.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::mutex out_mutex;

void print_line(const Json& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) << '\n'
              << std::flush;
}

int usage() {
    std::cerr << "usage: qmx-invoke [--server URL] [--ca FILE] [--data-dir DIR] [--token TOKEN] "
                 "COMMAND [JSON-ARGS]\n";
    return 2;
}

// "https://host:port/..." or "host:port": the service root is given by its host (and port).
std::string server_host(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    if (auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
    return std::string(url);
}

}  // namespace

int main(int argc, char** argv) {
    platform::Settings settings;
    settings.server = std::string(config::server);
    std::optional<std::string> token;
    std::optional<std::string> command;
    std::string args_text = "{}";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--server" || arg == "--ca" || arg == "--data-dir" || arg == "--token") {
            const char* v = value();
            if (!v) return usage();
            if (arg == "--server") settings.server = server_host(v);
            if (arg == "--ca") settings.ca_file = v;
            if (arg == "--data-dir") settings.data_dir = v;
            if (arg == "--token") token = v;
        } else if (!command) {
            command = std::string(arg);
        } else {
            args_text = std::string(arg);
        }
    }
    if (!command) return usage();

    nlohmann::json args;
    try {
        args = nlohmann::json::parse(args_text);
    } catch (const nlohmann::json::exception& ex) {
        print_line(Json{{"err", std::string("JSON-ARGS is not JSON: ") + ex.what()}});
        return 1;
    }

    // Declared before the app, so that they outlive it: the app waits for its tasks as it goes
    // (a launched game's watcher among them, which reports the game's end after the answer), and
    // those tasks use the state.
    commands::AppState state;
    if (token) state.set_token(*token);
    std::mutex done_mutex;
    std::condition_variable done_cv;
    std::optional<commands::Answer> answer;

    platform::HeadlessApp app(settings, [](std::string_view event, const Json& payload) {
        print_line(Json{{"event", event}, {"payload", payload}});
    });
    bool handled = commands::dispatch({app, state}, *command, args, [&](commands::Answer a) {
        std::lock_guard lock(done_mutex);
        answer = std::move(a);
        done_cv.notify_all();
    });
    if (!handled) {
        print_line(Json{{"err", commands::not_found_text(*command)}});
        return 1;
    }
    {
        std::unique_lock lock(done_mutex);
        done_cv.wait(lock, [&] { return answer.has_value(); });
    }
    if (*answer) {
        print_line(Json{{"ok", **answer}});
        return 0;
    }
    print_line(Json{{"err", answer->error().message}});
    return 1;
}
