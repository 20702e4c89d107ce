// qmx-fake-service: runs the fake studio service until killed, for the demo and benchmarks.
//
//   qmx-fake-service [--port N] [--games DIR] [--demo] [--token T] [--pair-polls N]
//                    [--fault TARGET=KIND:N[:TIMES]]...
//
// A fault applies to an endpoint ("/bundle") or to storage ("/storage" or one key), as
// `FakeService::add_fault` does: KIND "status" answers status N, "cut" closes the connection after
// N body bytes, "corrupt" flips the body byte at offset N, "stall" sends N body bytes and then
// nothing while the service runs (a service that stopped answering), "trickle" sends the body N
// bytes at a time, 10 ms apart (a slow link); TIMES (default: every time) bounds how many
// requests it applies to. Faults apply in the order given: the first that matches a request is
// its only one.
// Prints one JSON line {"root","host","ca","token"} on stdout once it is serving.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "fake_service.hpp"

namespace {

constexpr int trickle_pause_ms = 10;

int usage() {
    std::cerr << "usage: qmx-fake-service [--port N] [--games DIR] [--demo] [--token T] "
                 "[--pair-polls N] [--fault TARGET=KIND:N[:TIMES]]...\n";
    return 2;
}

// "TARGET=KIND:N[:TIMES]", or nothing when the text is not of that form.
std::optional<std::pair<std::string, fake::Fault>> parse_fault(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) return std::nullopt;
    std::vector<std::string> parts;
    std::stringstream rest(text.substr(equals + 1));
    for (std::string part; std::getline(rest, part, ':');) parts.push_back(part);
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::uint64_t n = 0;
        const auto* end = parts[i].data() + parts[i].size();
        if (std::from_chars(parts[i].data(), end, n).ptr != end || parts[i].empty())
            return std::nullopt;
        numbers.push_back(n);
    }
    const int times = numbers.size() > 1 ? static_cast<int>(numbers[1]) : -1;
    fake::Fault fault;
    if (parts[0] == "status")
        fault = fake::Fault::refuse(static_cast<int>(numbers[0]), times);
    else if (parts[0] == "cut")
        fault = fake::Fault::cut_after(numbers[0], times);
    else if (parts[0] == "corrupt")
        fault = fake::Fault::corrupt_at(numbers[0], times);
    else if (parts[0] == "stall")
        fault = fake::Fault::stall_after(numbers[0], times);
    else if (parts[0] == "trickle" && numbers[0] > 0)
        fault = fake::Fault::trickle(numbers[0], trickle_pause_ms, times);
    else
        return std::nullopt;
    return std::pair{text.substr(0, equals), fault};
}

}  // namespace

int main(int argc, char** argv) {
    fake::Options options;
    std::string games;
    bool demo = false;
    int pair_polls = 0;
    std::vector<std::pair<std::string, fake::Fault>> faults;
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
        } else if (a == "--fault" && has_value) {
            auto fault = parse_fault(argv[++i]);
            if (!fault) return usage();
            faults.push_back(std::move(*fault));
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
        for (const auto& [target, fault] : faults) service.add_fault(target, fault);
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
