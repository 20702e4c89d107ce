#pragma once

// Running a contender of a benchmark as a child process and measuring it: wall time, exit status,
// peak resident memory and CPU time.
//
// The benchmark programs hold whole games in memory, and a child spawned straight from such a
// process would be charged that memory until it execs. So each run goes through a small runner
// process, a fresh copy of the benchmark program started as `PROGRAM --runner ARGV...`, which
// spawns ARGV, waits for it and writes its figures to a report file.

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct RunResult {
    int status = -1;  // the exit status; -1 when it could not run or did not exit
    double seconds = 0;
    long peak_rss_kib = 0;   // for a shell pipeline: the largest of the processes it waited for
    double cpu_seconds = 0;  // user and system time
};

// Spawns `argv` (argv[0] a path) with its standard output in `output` and waits for it.
RunResult spawn_and_wait(const std::vector<std::string>& argv, const char* output = "/dev/null");

// Runs `argv` through a runner process. The report and the command's output are kept in
// `scratch` while it runs; on failure the command and the last line of its output are printed.
RunResult run_child(const std::vector<std::string>& argv, const std::filesystem::path& scratch);

// True when this process was started as a runner; `runner_main` is then its whole work.
bool is_runner(int argc, char** argv);
int runner_main(int argc, char** argv);

}  // namespace bench
