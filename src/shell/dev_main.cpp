// quillmoss-launcher-dev: the launcher for the demo and the window tests. It is the launcher in
// every respect but these environment variables, which the launcher itself never reads:
//
//   QMX_DEV_SERVER        the studio's web server (host[:port]) instead of the compiled-in one
//   QMX_DEV_CA_FILE       a PEM file of extra certificate authorities to trust (the fake service's)
//   QMX_DEV_DATA_DIR      the application data folder
//   QMX_DEV_PAGE_SCRIPT   a script file injected into the front end once it has loaded; it can post
//                         JSON messages to window.webkit.messageHandlers.qmxTest:
//                           {"print": V}            prints V as one JSON line on standard output
//                           {"emit": E, "payload": V}  emits event E from a task's thread
//                           {"quit": true}          ends the event loop
//   QMX_DEV_FAIL_CONTEXT  when set, building the generated context fails with this text
//   QMX_DEV_WINDOW_START  "hidden" or "minimized": the window is created so, and start-up must
//                         bring it to the front
//
// and this flag:
//
//   --automation          lets WebKit's WebDriver (WebKitWebDriver) drive the window

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "lib/run.hpp"
#include "qmx_config.hpp"
#include "shell/gtk_shell.hpp"
#include "update/check.hpp"

namespace {

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

Result<run::GeneratedContext> failing_context() {
    return fail(env("QMX_DEV_FAIL_CONTEXT"));
}

platform::Settings dev_settings;

// The launcher's own context, with the self-updater reading the same server as every other call.
Result<run::GeneratedContext> dev_context() {
    auto context = run::inner();
    if (!context) return context;
    context->config.updater.endpoints = {update::latest_address(dev_settings)};
    const std::string_view start = env("QMX_DEV_WINDOW_START") ? env("QMX_DEV_WINDOW_START") : "";
    for (auto& window : context->config.windows) {
        if (start == "hidden") window.visible = false;
        if (start == "minimized") window.minimized = true;
    }
    return context;
}

shell::GtkShell* the_shell = nullptr;

void test_message(std::string_view text) {
    // Ordered, so that an emitted payload keeps the key order the page gave it.
    auto message = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    if (message.contains("print")) {
        std::cout << message["print"].dump() << std::endl;
    } else if (message.contains("emit") && message["emit"].is_string()) {
        std::string event = message["emit"];
        nlohmann::ordered_json payload = message.contains("payload") ? message["payload"] : nullptr;
        // Events may come from any thread; a task's is not the main thread.
        the_shell->spawn([event, payload] { the_shell->emit(event, payload); });
    } else if (message.value("quit", false)) {
        the_shell->quit();
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::Settings& settings = dev_settings;
    settings.server = std::string(config::server);
    if (const char* server = env("QMX_DEV_SERVER")) settings.server = server;
    if (const char* ca = env("QMX_DEV_CA_FILE")) settings.ca_file = ca;
    if (const char* data = env("QMX_DEV_DATA_DIR")) settings.data_dir = data;

    shell::DevHooks hooks;
    if (const char* script = env("QMX_DEV_PAGE_SCRIPT")) {
        std::ifstream in(script, std::ios::binary);
        if (!in) {
            std::cerr << "cannot read " << script << '\n';
            return 2;
        }
        hooks.page_script.assign(std::istreambuf_iterator<char>(in), {});
        hooks.on_test_message = test_message;
    }

    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--automation") {
            std::cerr << "usage: quillmoss-launcher-dev [--automation]\n";
            return 2;
        }
        hooks.automation = true;
    }

    shell::GtkShell shell(settings, std::move(hooks));
    the_shell = &shell;
    run::run(shell, env("QMX_DEV_FAIL_CONTEXT") ? failing_context : dev_context);
    std::fflush(nullptr);
    std::_Exit(0);
}
