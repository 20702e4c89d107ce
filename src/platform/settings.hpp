#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace platform {

// Where the core finds the studio's service and keeps its data. The launcher fills it from the
// compiled-in configuration; tests, tools and the demo point the same code elsewhere with it.
struct Settings {
    // Host of the studio's web server, optionally with ":port" (scheme and service path are fixed).
    std::string server;
    // A PEM file of extra trusted certificate authorities; empty means the system trust store only.
    // Only tests and the demo set it.
    std::string ca_file;
    // The per-application data folder; empty means the platform's default for the identifier.
    std::filesystem::path data_dir;
    // How long a connection may deliver nothing (while connecting, waiting for an answer or in
    // the middle of a body) before the call or download fails. Tests shorten it.
    std::chrono::seconds idle_limit = std::chrono::seconds(60);
};

// What the self-updater is configured with: the address of the update document and the public key
// (base64 of a minisign public key file) that every update package must be signed with.
struct UpdaterSettings {
    std::string endpoint;
    std::string pubkey;
};

}  // namespace platform
