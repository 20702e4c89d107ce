// qmx-web-bridge: the launcher's own page in an ordinary browser, for the end-to-end tests.
//
//   qmx-web-bridge --data-dir DIR --home DIR --install-dir DIR
//
// Starts the fake studio service in process and an HTTP server on 127.0.0.1 at a free port, then
// prints one JSON line {"url", "secret", "service"} and serves until SIGINT or SIGTERM. Every
// request must carry the secret, in the header "X-QMX-Secret" or the cookie "qmx_secret":
//
//   GET  /__qmx/init.js            the script a browser injects before the page's own
//   POST /__qmx/invoke             {"page", "call", "cmd", "args"}: one invocation of a page
//   GET  /__qmx/poll?page=P        answers and events waiting for the page (a long poll)
//   POST /__test/fake              {"call", ...}: the fake service's test interface
//   GET  /__test/shell             what the page asked of the shell (opened, revealed, dialogs)
//                                  and whether the launcher asked to restart
//   POST /__test/dialog            {"answer": path or null}: the folder dialog's answer
//   POST /__test/opener            {"fails": text or null}: opening addresses fails with the text
//   POST /__test/restart           a fresh launcher process behind the same page address
//   GET  anything else             the embedded front end, as the window serves it
//
// The launcher's data folder is DIR of --data-dir; the credential store is the session's Secret
// Service (run it inside tests/auth/with-keyring.sh). The self-updater believes the launcher is
// installed as --install-dir/quillmoss-launcher, and the page is told --home is the home folder.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include "bridge.hpp"
#include "fake_control.hpp"
#include "fake_service.hpp"

namespace {

using Json = nlohmann::ordered_json;

int usage() {
    std::cerr << "usage: qmx-web-bridge --data-dir DIR --home DIR --install-dir DIR\n";
    return 2;
}

std::string random_secret() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

bool same_secret(std::string_view given, const std::string& secret) {
    return given.size() == secret.size() &&
           CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// The value of one cookie in a Cookie header, or "".
std::string cookie(const std::string& header, std::string_view name) {
    std::string_view rest = header;
    while (!rest.empty()) {
        auto end = rest.find(';');
        std::string_view item = rest.substr(0, end);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        if (item.starts_with(name) && item.size() > name.size() && item[name.size()] == '=')
            return std::string(item.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return {};
}

void send_json(httplib::Response& res, const Json& value, int status = 200) {
    res.status = status;
    res.set_content(value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace),
                    "application/json");
}

nlohmann::json body_json(const httplib::Request& req) {
    return nlohmann::json::parse(req.body, nullptr, false);
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path data_dir, home, install_dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view arg = argv[i];
        if (arg == "--data-dir")
            data_dir = argv[i + 1];
        else if (arg == "--home")
            home = argv[i + 1];
        else if (arg == "--install-dir")
            install_dir = argv[i + 1];
        else
            return usage();
    }
    if (argc % 2 == 0 || data_dir.empty() || home.empty() || install_dir.empty()) return usage();

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto context = run::inner();
    if (!context) {
        std::cerr << "qmx-web-bridge: " << context.error().message << "\n";
        return 1;
    }
    const run::AssetTable assets = context->assets;

    std::error_code ec;
    std::filesystem::create_directories(install_dir, ec);
    const auto executable = install_dir / "quillmoss-launcher";
    if (!std::filesystem::exists(executable)) std::ofstream(executable) << "#!/bin/sh\n";

    std::unique_ptr<fake::FakeService> service;
    try {
        service = std::make_unique<fake::FakeService>();
    } catch (const std::exception& e) {
        std::cerr << "qmx-web-bridge: " << e.what() << "\n";
        return 1;
    }
    platform::Settings settings;
    settings.server = service->host();
    settings.ca_file = service->ca_file().string();
    settings.data_dir = data_dir;
    web_bridge::Bridge bridge(std::move(*context), settings, executable, home);

    const std::string secret = random_secret();
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (same_secret(req.get_header_value("X-QMX-Secret"), secret) ||
            same_secret(cookie(req.get_header_value("Cookie"), "qmx_secret"), secret))
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "qmx-web-bridge: cannot listen on 127.0.0.1\n";
        return 1;
    }
    const std::string origin = fmt::format("http://127.0.0.1:{}", port);

    server.Get("/__qmx/init.js", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(bridge.init_script(origin, secret), "text/javascript");
    });
    server.Post("/__qmx/invoke", [&](const httplib::Request& req, httplib::Response& res) {
        auto message = body_json(req);
        if (!message.is_object() || !message.contains("page") || !message["page"].is_string() ||
            !message.contains("call") || !message["call"].is_number_integer())
            return send_json(res, Json{{"err", "an invocation needs a page and a call"}}, 400);
        bridge.invoke(message["page"].get<std::string>(), message["call"].get<std::int64_t>(),
                      message);
        res.status = 204;
    });
    server.Get("/__qmx/poll", [&](const httplib::Request& req, httplib::Response& res) {
        std::string page = req.get_param_value("page");
        if (page.empty()) return send_json(res, Json{{"err", "which page?"}}, 400);
        send_json(res, bridge.poll(page, std::chrono::seconds(20)));
    });
    server.Post("/__test/fake", [&](const httplib::Request& req, httplib::Response& res) {
        auto answer = web_bridge::fake_call(*service, body_json(req));
        if (!answer) return send_json(res, Json{{"err", answer.error().message}}, 400);
        send_json(res, Json{{"ok", *answer}});
    });
    server.Get("/__test/shell", [&](const httplib::Request&, httplib::Response& res) {
        send_json(res, bridge.shell_log());
    });
    server.Post("/__test/dialog", [&](const httplib::Request& req, httplib::Response& res) {
        auto message = body_json(req);
        if (!message.is_object() || !message.contains("answer"))
            return send_json(res, Json{{"err", "the dialog needs an answer"}}, 400);
        bridge.answer_dialog(Json::parse(message["answer"].dump()));
        send_json(res, Json{{"ok", nullptr}});
    });
    server.Post("/__test/opener", [&](const httplib::Request& req, httplib::Response& res) {
        auto message = body_json(req);
        if (!message.is_object() || !message.contains("fails") ||
            !(message["fails"].is_null() || message["fails"].is_string()))
            return send_json(res, Json{{"err", "the opener needs a failure text or null"}}, 400);
        bridge.set_opener_failure(message["fails"].is_null()
                                      ? std::nullopt
                                      : std::optional(message["fails"].get<std::string>()));
        send_json(res, Json{{"ok", nullptr}});
    });
    server.Post("/__test/restart", [&](const httplib::Request&, httplib::Response& res) {
        bridge.restart();
        send_json(res, Json{{"ok", nullptr}});
    });
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        auto served = run::serve(assets, req.path);
        if (!served) {
            res.status = 404;
            return;
        }
        res.set_content(std::move(served->bytes), std::string(served->content_type));
    });

    std::thread listener([&] { server.listen_after_bind(); });
    std::cout
        << Json{{"url", origin + "/"}, {"secret", secret}, {"service", service->root_url()}}.dump()
        << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
    listener.join();
    // The fake service removes its temporary folder; launched games and the tasks of earlier
    // launcher processes are not waited for.
    service->release_stalls();
    service.reset();
    std::fflush(nullptr);
    std::_Exit(0);
}
