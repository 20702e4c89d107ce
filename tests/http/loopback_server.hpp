#pragma once

// A bare loopback server for the transport tests: plain HTTP or HTTPS with a self-signed
// certificate made for the run, handlers set per test, and every request it saw.

// The build passes the library's own feature macros (TLS among them) through pkg-config.
#include <httplib.h>

#include "../support/temp_dir.hpp"
#include "../support/wait_until.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"

namespace testing_http {

// A certificate for "localhost" and 127.0.0.1 that doubles as its own CA file.
struct Certificate {
    TempFolder dir{"http-test"};
    std::filesystem::path cert = dir / "cert.pem";
    std::filesystem::path key = dir / "key.pem";

    Certificate() {
        std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
            "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
            key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) std::abort();
    }

    static const Certificate& shared() {
        static const Certificate made;
        return made;
    }
};

struct Seen {
    std::string method;
    std::string path;          // with the query as received
    httplib::Headers headers;  // the body is not read yet when requests are recorded
    int remote_port = 0;       // tells the connection the request came on

    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

class LoopbackServer {
  public:
    enum class Scheme { http, https };

    explicit LoopbackServer(Scheme scheme = Scheme::https) : m_scheme(scheme) {
        if (scheme == Scheme::https) {
            const auto& c = Certificate::shared();
            m_server = std::make_unique<httplib::SSLServer>(c.cert.c_str(), c.key.c_str());
        } else {
            m_server = std::make_unique<httplib::Server>();
        }
        m_server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            Seen seen{req.method, req.target, {}, req.remote_port};
            for (const auto& [k, v] : req.headers)
                if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" &&
                    k != "LOCAL_PORT")
                    seen.headers.emplace(k, v);
            std::lock_guard lock(m_mutex);
            m_seen.push_back(std::move(seen));
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // A connection serves any number of requests, so that reuse shows in `connections()`.
        m_server->set_keep_alive_max_count(1000);
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        if (!wait_until([this] { return m_server->is_running(); }, std::chrono::seconds(30)))
            ADD_FAILURE() << "the loopback server never started listening";
    }

    ~LoopbackServer() {
        http::close_idle_connections();
        m_server->stop();
        m_thread.join();
    }

    httplib::Server& on() { return *m_server; }
    int port() const { return m_port; }
    // "https://localhost:<port>" (or http), or with another spelling of the host.
    std::string origin(const std::string& host = "localhost") const {
        return (m_scheme == Scheme::https ? "https://" : "http://") + host + ":" +
               std::to_string(m_port);
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

    // How many connections the requests so far came on.
    std::size_t connections() const {
        std::lock_guard lock(m_mutex);
        std::set<int> ports;
        for (const auto& s : m_seen) ports.insert(s.remote_port);
        return ports.size();
    }

  private:
    Scheme m_scheme;
    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

}  // namespace testing_http
