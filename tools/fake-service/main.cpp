// qmx-fake-service: runs the fake studio service until killed, for the demo and benchmarks.
//
//   qmx-fake-service [--port N] [--games DIR] [--demo] [--token T] [--pair-polls N]
//
// Prints one JSON line {"root","host","ca","token"} on stdout once it is serving.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

#include "fake_service.hpp"

namespace {

int usage() {
    std::cerr << "usage: qmx-fake-service [--port N] [--games DIR] [--demo] [--token T] "
                 "[--pair-polls N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    fake::Options options;
    std::string games;
    bool demo = false;
    int pair_polls = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--demo") {
            demo = true;
        } else if (a == "--port" && has_value) {
            options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (a == "--games" && has_value) {
            games = argv[++i];
        } else if (a == "--token" && has_value) {
            options.token = argv[++i];
        } else if (a == "--pair-polls" && has_value) {
            pair_polls = std::atoi(argv[++i]);
        } else {
            return usage();
        }
    }

    // Block the stop signals before the service starts its threads, then wait for one here, so
    // that the service shuts down (and removes its temporary folder) in an orderly way.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        fake::FakeService service(options);
        service.set_pairing(pair_polls, options.token);
        if (demo) {
            if (auto r = service.load_demo(); !r) {
                std::cerr << "qmx-fake-service: " << r.error().message << "\n";
                return 1;
            }
        }
        if (!games.empty()) {
            if (auto r = service.load_games_dir(games); !r) {
                std::cerr << "qmx-fake-service: " << r.error().message << "\n";
                return 1;
            }
        }
        nlohmann::ordered_json line{{"root", service.root_url()},
                                    {"host", service.host()},
                                    {"ca", service.ca_file().string()},
                                    {"token", options.token}};
        std::cout << line.dump() << std::endl;
        int sig = 0;
        sigwait(&stop_signals, &sig);
    } catch (const std::exception& e) {
        std::cerr << "qmx-fake-service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
