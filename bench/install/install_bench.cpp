// qmx-bench-install: times a fresh install of a generated game and reports the peak memory of the
// installing process.
//
//   qmx-bench-install [--mib N] [--mode bundle|per-file|both]
//
// The game (default 1024 MiB: four files of an eighth each, the other half in 2 MiB files) is
// served by the in-process fake service over HTTPS on loopback. Each install runs as
// `qmx-invoke install_game` in a child process into a fresh folder; the child's wall-clock time
// and peak resident set size are printed, and the result is verified against the manifest.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "install/files.hpp"
#include "install/records.hpp"
#include "runner.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1024 * 1024;

std::vector<std::uint64_t> game_sizes(std::uint64_t total_mib) {
    std::vector<std::uint64_t> sizes;
    const std::uint64_t total = total_mib * MiB;
    for (int i = 0; i < 4; ++i) sizes.push_back(total / 8);
    for (std::uint64_t left = total / 2; left > 0;) {
        std::uint64_t size = std::min<std::uint64_t>(2 * MiB, left);
        sizes.push_back(size);
        left -= size;
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::is_runner(argc, argv)) return bench::runner_main(argc, argv);
    std::uint64_t mib = 1024;
    std::string mode = "both";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view a = argv[i];
        if (a == "--mib")
            mib = std::stoull(argv[i + 1]);
        else if (a == "--mode")
            mode = argv[i + 1];
    }

    fake::FakeService service;
    fake::GameSpec game;
    game.slug = "bench";
    game.version = "1.0";
    game.files = fake::generate_files(game_sizes(mib));
    std::uint64_t bytes = 0;
    for (const auto& f : game.files) bytes += f.bytes.size();
    if (auto added = service.add_game(game); !added) {
        std::cerr << added.error().message << "\n";
        return 1;
    }
    game.files.clear();
    game.files.shrink_to_fit();

    fs::path work = fs::temp_directory_path() / fmt::format("qmx-bench-install-{}", ::getpid());
    fs::create_directories(work);
    std::vector<std::string> modes;
    if (mode == "both" || mode == "bundle") modes.push_back("bundle");
    if (mode == "both" || mode == "per-file") modes.push_back("per-file");

    int exit_code = 0;
    for (const auto& m : modes) {
        service.clear_faults();
        if (m == "per-file") service.add_fault("/bundle", fake::Fault::refuse(503));
        fs::path folder = work / m;
        nlohmann::json args = {
            {"slug", "bench"}, {"platform", "pc"}, {"installDir", folder.string()}};
        auto result = bench::run_child(
            {std::string(QMX_BUILD_DIR) + "/qmx-invoke", "--server", service.host(), "--ca",
             service.ca_file().string(), "--data-dir", (work / "data").string(), "--token",
             service.token(), "install_game", args.dump()},
            work);
        auto marker = install::read_marker(folder);
        auto report = marker ? install::verify_files(folder, marker->files, StopFlag{})
                                   .value_or(install::VerifyReport{})
                             : install::VerifyReport{};
        bool ok = result.status == 0 && marker && report.missing == 0 && report.mismatched == 0;
        std::cout
            << fmt::format(
                   "{:<9} {} files, {:.0f} MiB: {:.2f} s ({:.0f} MiB/s), CPU {:.2f} s, peak RSS "
                   "{:.1f} MiB, {}\n",
                   m, marker ? marker->files.size() : 0, bytes / double(MiB), result.seconds,
                   bytes / double(MiB) / result.seconds, result.cpu_seconds,
                   result.peak_rss_kib / 1024.0, ok ? "verified" : "FAILED")
            << std::flush;
        if (!ok) exit_code = 1;
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return exit_code;
}
