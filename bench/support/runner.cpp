/*
 * Runs a command two process levels down and brings its figures back. run_child puts the report
 * and output paths in the environment and starts the program again with --runner; that copy's main
 * has to test is_runner first and hand over to runner_main, which runs the command and writes four
 * figures to the report. run_child reads them back, so the fprintf and fscanf formats must keep
 * the same order. spawn_and_wait serves both levels, but run_child keeps only the inner timings.
 */
#include "runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string_view>

extern char** environ;

namespace bench {

RunResult spawn_and_wait(const std::vector<std::string>& argv, const char* output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The pointers borrow the strings of argv, which outlive the call; the null at the end is the
    // terminator that posix_spawn needs.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    RunResult result;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return result;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A command that exits with 3 gives 3; one ended by a signal has no exit code and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.peak_rss_kib = usage.ru_maxrss;
    result.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                         usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    return result;
}

RunResult run_child(const std::vector<std::string>& argv, const std::filesystem::path& scratch) {
    const auto report = scratch / "runner-report";
    const auto output = scratch / "runner-output";
    ::setenv("QMX_BENCH_REPORT", report.c_str(), 1);
    ::setenv("QMX_BENCH_OUTPUT", output.c_str(), 1);
    std::vector<std::string> runner = {"/proc/self/exe", "--runner"};
    runner.insert(runner.end(), argv.begin(), argv.end());
    RunResult result;
    auto outer = spawn_and_wait(runner);
    if (FILE* f = std::fopen(report.c_str(), "r")) {
        if (std::fscanf(f, "%d %lf %ld %lf", &result.status, &result.seconds, &result.peak_rss_kib,
                        &result.cpu_seconds) != 4)
            result.status = -1;
        std::fclose(f);
    }
    // A runner that failed itself overrides whatever the report says. With no report, status is
    // still -1 from its default.
    if (outer.status != 0) result.status = -1;
    if (result.status != 0) {
        // The command's answer is the last line of its output.
        std::ifstream out(output);
        std::string line, last;
        while (std::getline(out, line)) last = line;
        std::cerr << "  failed (" << result.status << "): " << argv.back().substr(0, 300)
                  << "\n    last output: " << last << "\n";
    }
    std::error_code ec;
    std::filesystem::remove(report, ec);
    std::filesystem::remove(output, ec);
    return result;
}

bool is_runner(int argc, char** argv) {
    // Asking for more than two arguments leaves runner_main at least one word to run, so args[0]
    // exists in spawn_and_wait.
    return argc > 2 && std::string_view(argv[1]) == "--runner";
}

int runner_main(int argc, char** argv) {
    std::vector<std::string> args(argv + 2, argv + argc);
    const char* output = std::getenv("QMX_BENCH_OUTPUT");
    auto result = spawn_and_wait(args, output ? output : "/dev/null");
    FILE* f = std::fopen(std::getenv("QMX_BENCH_REPORT"), "w");
    if (!f) return 1;
    std::fprintf(f, "%d %f %ld %f\n", result.status, result.seconds, result.peak_rss_kib,
                 result.cpu_seconds);
    std::fclose(f);
    return 0;
}

}  // namespace bench
