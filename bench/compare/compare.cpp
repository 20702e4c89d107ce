// qmx-bench-compare: the launcher side by side with standard tools doing the same work on the same
// bytes, served by the in-process fake service over HTTPS on loopback.
//
//   qmx-bench-compare [--quick] [--rounds N] [--sizes MiB,MiB,...] [--files N]
//                     [--small N,N,...] [--patches N] [--work DIR] [--before BUILD-DIR]
//                     [--only SCENARIO,...]
//
// For each game size (default 256 and 1024 MiB; --quick: 64 MiB) a game of --files incompressible
// files (default 2,000; --quick: 200) is served, and for each count of --small (default 2,000 and
// 20,000; --quick: 2,000) a game of that many 1 KiB files. Scenarios, each launcher run going
// through `qmx-invoke` in a child process:
//   bundle    fresh install (bundle stream) | curl | qmx-bench-extract; curl | tar -x of a tar,
//             and durable; durable curl | tar -x + sha256sum -c
//   per-file  fresh install with the bundle refused | curl --parallel-max 24, and durable;
//             durable curl --parallel-max 24 + sha256sum -c; aria2c -j24 with checksums
//   verify    verify_game | 8 openssl processes; sha256sum
//   zip       archive install | curl + bsdtar -xf, and durable
//   patches   update of --patches changed files (default 200) by zstd patches | curl + zstd
//             --patch-from, one file at a time
//   small     per-file and bundle install of the small game | curl --parallel-max 24, and durable
//   manifest  install whose manifest is 60 MB of two files and a junk array, and one whose
//             manifest lists 500,000 entries: the launcher alone, for its peak memory
// A durable contender is the tool followed by `sync -f` of the output folder's file system, timed
// with it: the launcher's result is durable when it reports it done, the plain tool's is not.
// The "+ sha256sum -c" contenders are the least an install must do: fetch the bytes, check every
// file's digest (one sha256sum run over a list of them) and make the result durable; their CPU
// seconds are the bar for the launcher's.
// Rounds (default 3) interleave the contenders of a scenario, in a rotating order. The table shows
// the median wall time, the median CPU seconds (user + system of the contender's processes: the
// launcher's qmx-invoke, or the shell and every tool it ran; the in-process service is counted for
// none), the ratio of each of this build's launcher runs in the row to the contender in wall time
// and in CPU seconds (a before run: this build's run of the same kind to it), for the small-files
// rows the CPU milliseconds per file, and the peak resident memory of the largest process of each
// contender. The output's heading names the cores the benchmark may run on (those of this
// process, which its children and the in-process service inherit: run it under `taskset -c 0,1`
// for two cores) and the machine's load average at its start and end. Every launcher result is
// checked against its manifest. With --before, the qmx-invoke of another build folder (an earlier
// launcher) runs each launcher scenario too, interleaved with the rest, against this build's fake
// service. --only runs the named scenarios alone (bundle, per-file, verify, zip, patches, small,
// manifest), to look at one of them closely.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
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
const std::string build_dir = QMX_BUILD_DIR;
// --before DIR: a build folder of an earlier launcher, run beside this one in every launcher
// scenario (its qmx-invoke against this build's fake service).
std::string before_dir;
// --only: the scenarios to run; empty runs them all.
std::vector<std::string> only;

bool wanted(std::string_view scenario) {
    return only.empty() || std::find(only.begin(), only.end(), scenario) != only.end();
}

// Incompressible content, fast to make.
std::vector<fake::FileData> random_files(std::size_t count, std::uint64_t size,
                                         std::string_view prefix, std::uint64_t seed) {
    std::vector<fake::FileData> files(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + i + 1;
        std::string bytes(size, '\0');
        for (std::size_t at = 0; at < size; at += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(bytes.data() + at, &x, std::min<std::size_t>(8, size - at));
        }
        // Two levels of folders, as games have.
        files[i] = {fmt::format("{}{:02}/{:03}/file{}.bin", prefix, i % 16, i % 97, i),
                    std::move(bytes)};
    }
    return files;
}

// The archive of `files` the standard tools are given; a benchmark cannot go on without it.
std::string archive_of(const std::vector<fake::FileData>& files, fake::ArchiveFormat format) {
    auto bytes = fake::make_archive(files, format);
    if (!bytes) throw std::runtime_error(bytes.error().message);
    return std::move(*bytes);
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

void remove_folder(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Contender {
    Contender(std::string name_, std::function<void()> prepare_,
              std::function<std::vector<std::string>()> argv_, std::function<bool()> check_)
        : name(std::move(name_)),
          prepare(std::move(prepare_)),
          argv(std::move(argv_)),
          check(std::move(check_)) {}

    std::string name;
    std::function<void()> prepare;  // untimed, before each round
    std::function<std::vector<std::string>()> argv;
    std::function<bool()> check;  // untimed, after each round
    std::vector<double> seconds;
    std::vector<double> cpu_seconds;  // user + system of the contender's processes
    long peak_kib = 0;
    int failures = 0;
    // A launcher run (this build's or, with `before`, the --before build's): tools are compared
    // with each launcher run of this build in the row, and a before run with this build's run of
    // the same kind.
    bool launcher = false;
    bool before = false;
    std::string kind;  // the launcher run's kind, such as "per file" or "bundle"
};

struct Row {
    std::string scenario;
    std::string work;
    std::vector<Contender> contenders;  // the launcher runs first, then the tools
    std::uint64_t files = 0;            // for files per second
    bool cpu_per_file = false;          // show the CPU milliseconds per file
};

// Adds the launcher contender made by `make(build folder, name suffix)`, and the same work by the
// --before build right after it. `kind` tells launcher runs of one row apart in its ratios.
template <class Make>
void add_launcher(Row& row, Make&& make, const std::string& kind = std::string()) {
    Contender now = make(build_dir, std::string());
    now.launcher = true;
    now.kind = kind;
    row.contenders.push_back(std::move(now));
    if (!before_dir.empty()) {
        Contender then = make(before_dir, std::string(" before"));
        then.launcher = true;
        then.before = true;
        then.kind = kind;
        row.contenders.push_back(std::move(then));
    }
}

// The cores this process may run on, as "0-1,4", and how many they are. Its children and the
// in-process service's threads inherit them, so `taskset -c 0,1` pins the whole benchmark.
std::pair<std::string, int> allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return {"unknown", 0};
    std::string out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!out.empty()) out += ',';
        out += last == cpu ? fmt::format("{}", cpu) : fmt::format("{}-{}", cpu, last);
        cpu = last;
    }
    return {out, CPU_COUNT(&set)};
}

// The machine's load average over 1, 5 and 15 minutes, from /proc/loadavg.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

struct Bench {
    int rounds = 3;
    fs::path work;
    std::vector<Row> rows;
    std::string load_at_start = load_average();

    void run(Row row) {
        const std::size_t n = row.contenders.size();
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t k = 0; k < n; ++k) {
                Contender& c = row.contenders[(k + static_cast<std::size_t>(r)) % n];
                if (c.prepare) c.prepare();
                ::sync();
                auto result = bench::run_child(c.argv(), work);
                bool ok = result.status == 0 && (!c.check || c.check());
                if (!ok) {
                    ++c.failures;
                    std::cerr << "  " << c.name << ": FAILED\n";
                    continue;
                }
                c.seconds.push_back(result.seconds);
                c.cpu_seconds.push_back(result.cpu_seconds);
                c.peak_kib = std::max(c.peak_kib, result.peak_rss_kib);
                std::cerr << fmt::format("  {:<44} {:8.3f} s {:8.3f} CPU s {:7.1f} MiB\n", c.name,
                                         result.seconds, result.cpu_seconds,
                                         result.peak_rss_kib / 1024.0);
            }
        }
        rows.push_back(std::move(row));
    }

    // A ratio cell of `c`, of the medians of `figure` (wall or CPU seconds): for a tool, each of
    // this build's launcher runs of the row divided by the tool (named by kind when the row has
    // more than one); for a before run, this build's run of the same kind divided by it; nothing
    // for this build's runs.
    static std::string ratio_of(const Row& row, const Contender& c,
                                std::vector<double> Contender::* figure) {
        const double m = median(c.*figure);
        if (m == 0 || (c.launcher && !c.before)) return "—";
        std::vector<const Contender*> launchers;
        for (const auto& l : row.contenders)
            if (l.launcher && !l.before && (!c.before || l.kind == c.kind)) launchers.push_back(&l);
        std::string out;
        for (const Contender* l : launchers) {
            const double t = median((*l).*figure);
            if (t == 0) continue;
            if (!out.empty()) out += ", ";
            if (launchers.size() > 1 && !l->kind.empty()) out += l->kind + " ";
            out += fmt::format("{:.2f}×", t / m);
        }
        return out.empty() ? "—" : out;
    }

    void print() const {
        const auto [cores, count] = allowed_cores();
        std::cout << fmt::format(
            "\nCores: {} ({} of the machine's {}; every contender and the in-process service "
            "share these cores)\nLoad average (1, 5, 15 min): {} at the start, {} at the end\n",
            cores, count, ::sysconf(_SC_NPROCESSORS_ONLN), load_at_start, load_average());
        std::cout << "\n| scenario | work | contender | median s | median CPU s | ratio "
                     "launcher/contender | CPU ratio launcher/contender | CPU ms/file | files/s | "
                     "peak MiB | failed |\n"
                     "|---|---|---|---|---|---|---|---|---|---|---|\n";
        for (const auto& row : rows) {
            for (const auto& c : row.contenders) {
                const double m = median(c.seconds);
                const double cpu = median(c.cpu_seconds);
                std::string rate = row.files && m > 0 ? fmt::format("{:.0f}", row.files / m) : "—";
                std::string per_file = row.cpu_per_file && row.files && !c.cpu_seconds.empty()
                                           ? fmt::format("{:.3f}", cpu * 1000 / row.files)
                                           : "—";
                std::string name = c.name;
                for (std::size_t at = 0; (at = name.find('|', at)) != std::string::npos; at += 2)
                    name.replace(at, 1, "\\|");
                std::cout << fmt::format(
                    "| {} | {} | {} | {:.3f} | {:.3f} | {} | {} | {} | {} | {:.1f} | {} |\n",
                    row.scenario, row.work, name, m, cpu, ratio_of(row, c, &Contender::seconds),
                    ratio_of(row, c, &Contender::cpu_seconds), per_file, rate, c.peak_kib / 1024.0,
                    c.failures);
            }
        }
        std::cout << std::flush;
    }
};

// One game served by a fresh fake service, with everything the contenders need.
class Stage {
  public:
    explicit Stage(const Bench& bench) {
        m_dir = bench.work / "stage";
        remove_folder(m_dir);
        fs::create_directories(m_dir);
        m_data = m_dir / "launcher-data";
    }
    ~Stage() { remove_folder(m_dir); }

    fake::FakeService service;

    std::vector<std::string> invoke(const std::string& command, const nlohmann::json& args,
                                    const std::string& from = build_dir) const {
        return {from + "/qmx-invoke",
                "--server",
                service.host(),
                "--ca",
                service.ca_file().string(),
                "--data-dir",
                m_data.string(),
                "--token",
                service.token(),
                command,
                args.dump()};
    }
    std::vector<std::string> install(const std::string& slug, const fs::path& folder,
                                     const std::string& from = build_dir) const {
        return invoke("install_game",
                      {{"slug", slug}, {"platform", "pc"}, {"installDir", folder.string()}}, from);
    }
    static std::vector<std::string> shell(const std::string& script) {
        return {"/bin/bash", "-c", "set -eo pipefail; " + script};
    }
    std::string curl() const {
        return "curl -sSf --no-progress-meter --cacert " + shell_quote(service.ca_file().string());
    }
    // The launcher's result matches the manifest: a marker, and every file with its digest.
    static bool installed_intact(const fs::path& folder) {
        auto marker = install::read_marker(folder);
        if (!marker) return false;
        auto report = install::verify_files(folder, marker->files, StopFlag{});
        return report && report->missing == 0 && report->mismatched == 0;
    }
    static bool holds_files(const fs::path& folder, std::size_t expected) {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file()) ++n;
        return n >= expected;
    }

    void add_install(Row& row, const std::string& name, const std::string& slug,
                     const fs::path& folder, bool refuse_bundle, const std::string& kind = {}) {
        add_launcher(
            row,
            [&](const std::string& from, const std::string& suffix) {
                return launcher_install(name + suffix, slug, folder, refuse_bundle, from);
            },
            kind);
    }
    Contender launcher_install(std::string name, std::string slug, fs::path folder,
                               bool refuse_bundle, const std::string& from) {
        return Contender(
            std::move(name),
            [this, folder, refuse_bundle] {
                remove_folder(folder);
                service.clear_faults();
                if (refuse_bundle) service.add_fault("/bundle", fake::Fault::refuse(503));
            },
            [this, slug, folder, from] { return install(slug, folder, from); },
            [folder] { return installed_intact(folder); });
    }
    Contender tool(std::string name, fs::path folder, std::string script, std::size_t files) {
        return Contender(
            std::move(name),
            [this, folder] {
                remove_folder(folder);
                fs::create_directories(folder);
                service.clear_faults();
            },
            [script] { return shell(script); },
            [folder, files] { return holds_files(folder, files); });
    }
    // The same tool made durable as the launcher's result is: its script, then a flush of the
    // folder's file system (`sync -f`), timed with it.
    Contender durable_tool(const std::string& name, const fs::path& folder,
                           const std::string& script, std::size_t files) {
        return tool(name + ", then sync -f", folder,
                    "{ " + script + "; } && sync -f " + shell_quote(folder.string()), files);
    }

    // curl's config file fetching every file of the game into `folder`.
    fs::path curl_config(const std::string& slug, const std::vector<fake::FileData>& files,
                         const fs::path& folder, const std::string& name) {
        std::string text;
        for (const auto& f : files) {
            text += "url = \"" + service.signed_url(service.file_key(slug, "pc", f.path)) + "\"\n";
            text += "output = \"" + (folder / f.path).string() + "\"\n";
        }
        fs::path config = m_dir / name;
        write_text(config, text);
        return config;
    }

    const fs::path& dir() const { return m_dir; }
    const fs::path& data() const { return m_data; }

  private:
    fs::path m_dir;
    fs::path m_data;
};

std::string paths_body(const std::string& slug, const std::vector<fake::FileData>& files) {
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& f : files) paths.push_back(f.path);
    return nlohmann::json{{"game", slug}, {"platform", "pc"}, {"paths", paths}}.dump();
}

void run_size(Bench& bench, std::uint64_t mib, std::size_t count, std::size_t patches) {
    const std::string work = fmt::format("{} MiB, {} files", mib, count);
    Stage stage(bench);
    auto& service = stage.service;
    const fs::path dir = stage.dir();
    std::cerr << "preparing " << work << "\n";

    auto files = random_files(count, mib * MiB / count, "data/", mib);
    fake::GameSpec game{"bench", "pc", "1.0", "files", "Bench", files};
    if (auto r = service.add_game(game); !r) throw std::runtime_error(r.error().message);
    game.files.clear();
    if (wanted("bundle"))
        service.put_object("bench.tar", archive_of(files, fake::ArchiveFormat::tar));
    write_text(dir / "bundle.json", paths_body("bench", files));
    // The digests of the game's files, and the list `sha256sum -c` checks the downloaded folder
    // with (the tools of the bundle and the per-file rows write to the same folder).
    const fs::path out = dir / "out";
    std::vector<std::string> digests;
    const fs::path sums = dir / "sha256sums.txt";
    if (wanted("bundle") || wanted("per-file")) {
        std::string text;
        for (const auto& f : files) {
            digests.push_back(fake::sha256_hex(f.bytes));
            text += digests.back() + "  " + (out / f.path).string() + "\n";
        }
        write_text(sums, text);
    }
    const std::string check_sums = "sha256sum -c --quiet --strict " + shell_quote(sums.string());

    // bundle
    if (wanted("bundle")) {
        const std::string bundle = fmt::format(
            "{} -X POST -H 'Authorization: Bearer {}' -H 'Content-Type: application/json' "
            "--data-binary @{} {}/bundle",
            stage.curl(), service.token(), shell_quote((dir / "bundle.json").string()),
            service.api_base());
        Row row{"fresh install, bundle stream", work, {}, count};
        stage.add_install(row, "launcher (bundle)", "bench", out, false);
        row.contenders.push_back(stage.tool("curl | qmx-bench-extract", out,
                                            bundle + " | " +
                                                shell_quote(build_dir + "/qmx-bench-extract") +
                                                " " + shell_quote(out.string()),
                                            count));
        const std::string tar =
            fmt::format("{} {} | tar -x -C {}", stage.curl(),
                        shell_quote(service.signed_url("bench.tar")), shell_quote(out.string()));
        row.contenders.push_back(stage.tool("curl | tar -x", out, tar, count));
        row.contenders.push_back(stage.durable_tool("curl | tar -x", out, tar, count));
        row.contenders.push_back(stage.durable_tool("curl | tar -x + sha256sum -c", out,
                                                    tar + " && " + check_sums, count));
        bench.run(std::move(row));
    }
    service.put_object("bench.tar", "");

    // per-file
    if (wanted("per-file")) {
        const fs::path config = stage.curl_config("bench", files, out, "curl.conf");
        std::string aria;
        for (std::size_t i = 0; i < files.size(); ++i) {
            aria += service.signed_url(service.file_key("bench", "pc", files[i].path)) + "\n";
            aria += "  out=" + (out / files[i].path).string() + "\n";
            aria += "  checksum=sha-256=" + digests[i] + "\n";
        }
        write_text(dir / "aria2.txt", aria);
        Row row{"fresh install, per file", work, {}, count};
        stage.add_install(row, "launcher (per file)", "bench", out, true);
        const std::string curl = fmt::format("{} --parallel --parallel-max 24 --create-dirs -K {}",
                                             stage.curl(), shell_quote(config.string()));
        row.contenders.push_back(stage.tool("curl --parallel-max 24", out, curl, count));
        row.contenders.push_back(stage.durable_tool("curl --parallel-max 24", out, curl, count));
        row.contenders.push_back(stage.durable_tool("curl --parallel-max 24 + sha256sum -c", out,
                                                    "{ " + curl + "; } && " + check_sums, count));
        row.contenders.push_back(
            stage.tool("aria2c -j24 with checksums", out,
                       fmt::format("aria2c -q -j24 -x1 --ca-certificate={} --file-allocation=none "
                                   "--auto-file-renaming=false --allow-overwrite=true -d / -i {}",
                                   shell_quote(service.ca_file().string()),
                                   shell_quote((dir / "aria2.txt").string())),
                       count));
        bench.run(std::move(row));
    }

    // The installed base for verification and patches, with its record in the install index.
    const fs::path base = dir / "base";
    if ((wanted("verify") || (wanted("patches") && patches > 0)) &&
        (bench::run_child(stage.install("bench", base), bench.work).status != 0 ||
         !Stage::installed_intact(base)))
        throw std::runtime_error("cannot install the base folder");

    // verify
    if (wanted("verify")) {
        std::string list = (dir / "files.txt").string();
        std::string text;
        for (const auto& f : files) text += (base / f.path).string() + '\n';
        write_text(list, text);
        Row row{"verify_game", work, {}, count};
        add_launcher(row, [&](const std::string& from, const std::string& suffix) {
            return Contender{"launcher verify_game" + suffix, nullptr,
                             [&stage, from] {
                                 return stage.invoke("verify_game",
                                                     {{"slug", "bench"}, {"platform", "pc"}}, from);
                             },
                             nullptr};
        });
        row.contenders.push_back(Contender(
            "8 × openssl dgst", nullptr,
            [list, count] {
                return Stage::shell(
                    fmt::format("xargs -a {} -P 8 -n {} openssl dgst -sha256 > /dev/null",
                                shell_quote(list), 1 + count / 8));
            },
            nullptr));
        row.contenders.push_back(Contender(
            "sha256sum", nullptr,
            [list] {
                return Stage::shell(
                    fmt::format("xargs -a {} sha256sum > /dev/null", shell_quote(list)));
            },
            nullptr));
        bench.run(std::move(row));
    }

    // zip
    if (wanted("zip")) {
        fake::GameSpec zipped{
            "bench-zip", "pc",
            "1.0",       "archive",
            "Bench zip", {{"game.zip", archive_of(files, fake::ArchiveFormat::zip_stored)}}};
        if (auto r = service.add_game(zipped); !r) throw std::runtime_error(r.error().message);
        const std::string url = service.signed_url(service.file_key("bench-zip", "pc", "game.zip"));
        zipped.files.clear();
        Row row{"zip archive install", work, {}, count};
        stage.add_install(row, "launcher (archive)", "bench-zip", out, false);
        const std::string bsdtar = fmt::format(
            "{} -o {}/game.zip {} && bsdtar -xf {}/game.zip -C {} && rm {}/game.zip", stage.curl(),
            shell_quote(out.string()), shell_quote(url), shell_quote(out.string()),
            shell_quote(out.string()), shell_quote(out.string()));
        row.contenders.push_back(stage.tool("curl + bsdtar -xf", out, bsdtar, count));
        row.contenders.push_back(stage.durable_tool("curl + bsdtar -xf", out, bsdtar, count));
        bench.run(std::move(row));
    }

    // patches: a new version in which `patches` files, spread over the game, changed.
    if (patches > 0 && wanted("patches")) {
        const std::size_t step = std::max<std::size_t>(1, count / patches);
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < count && changed.size() < patches; i += step)
            changed.push_back(i);
        std::vector<fake::FileData> old_files;
        for (auto i : changed) old_files.push_back(files[i]);
        auto new_files = fake::mutate_files(old_files, 7);
        for (std::size_t k = 0; k < changed.size(); ++k) files[changed[k]] = new_files[k];
        game.version = "2.0";
        game.files = files;
        files.clear();
        files.shrink_to_fit();
        if (auto r = service.add_game(game); !r) throw std::runtime_error(r.error().message);
        game.files.clear();
        game.files.shrink_to_fit();

        std::string script;
        for (std::size_t k = 0; k < old_files.size(); ++k) {
            const std::string key =
                fmt::format("bench/pc/patches/{}-{}.zst", fake::sha256_hex(old_files[k].bytes),
                            fake::sha256_hex(new_files[k].bytes));
            const std::string old_path = (out / old_files[k].path).string();
            script += fmt::format(
                "{} -o {}.zst {}\nzstd -q -d -f --long=31 --patch-from={} {}.zst -o {}.new\n",
                stage.curl(), shell_quote(old_path), shell_quote(service.signed_url(key)),
                shell_quote(old_path), shell_quote(old_path), shell_quote(old_path));
        }
        write_text(dir / "patches.sh", script);
        Row row{fmt::format("update, {} zstd patches", changed.size()), work, {}, changed.size()};
        add_launcher(row, [&](const std::string& from, const std::string& suffix) {
            return Contender{"launcher (patches)" + suffix,
                             [out, base] {
                                 remove_folder(out);
                                 fs::copy(base, out, fs::copy_options::recursive);
                                 // Copies are newer than the state file; give them the times of the
                                 // originals so that the update trusts the recorded digests, as in
                                 // the base folder.
                                 for (auto& e : fs::recursive_directory_iterator(base))
                                     if (e.is_regular_file())
                                         fs::last_write_time(out / fs::relative(e.path(), base),
                                                             fs::last_write_time(e.path()));
                             },
                             [&stage, out, from] { return stage.install("bench", out, from); },
                             [out] { return Stage::installed_intact(out); }};
        });
        row.contenders.push_back(Contender(
            "curl + zstd --patch-from, one by one",
            [out, base, old_files] {
                remove_folder(out);
                for (const auto& f : old_files) {
                    fs::create_directories((out / f.path).parent_path());
                    fs::copy_file(base / f.path, out / f.path);
                }
            },
            [dir] { return Stage::shell("bash " + shell_quote((dir / "patches.sh").string())); },
            nullptr));
        bench.run(std::move(row));
    }
}

void run_small(Bench& bench, std::size_t count) {
    const std::string work = fmt::format("{} × 1 KiB", count);
    Stage stage(bench);
    std::cerr << "preparing " << work << "\n";
    auto files = random_files(count, 1024, "small/", count);
    fake::GameSpec game{"small", "pc", "1.0", "files", "Small", files};
    if (auto r = stage.service.add_game(game); !r) throw std::runtime_error(r.error().message);
    const fs::path out = stage.dir() / "out";
    const fs::path config = stage.curl_config("small", files, out, "curl.conf");
    Row row{"many small files", work, {}, count};
    row.cpu_per_file = true;
    stage.add_install(row, "launcher (per file)", "small", out, true, "per file");
    stage.add_install(row, "launcher (bundle)", "small", out, false, "bundle");
    const std::string curl = fmt::format("{} --parallel --parallel-max 24 --create-dirs -K {}",
                                         stage.curl(), shell_quote(config.string()));
    row.contenders.push_back(stage.tool("curl --parallel-max 24", out, curl, count));
    row.contenders.push_back(stage.durable_tool("curl --parallel-max 24", out, curl, count));
    bench.run(std::move(row));
}

// Reading a large manifest: what the install holds is the peak memory column. One manifest of a
// game of two small files carrying a 60 MB array under a key the launcher does not read; one of a
// single-file game listing 500,000 entries, of which a "file" install fetches the first, so that
// the manifest's reading and checks are the work.
void run_manifest(Bench& bench) {
    Stage stage(bench);
    auto& service = stage.service;
    const fs::path out = stage.dir() / "out";
    std::cerr << "preparing large manifests\n";
    auto manifest_of = [&](const fake::GameSpec& game) {
        if (auto r = service.add_game(game); !r) throw std::runtime_error(r.error().message);
        auto text = service.manifest_text(game.slug, game.platform);
        if (!text) throw std::runtime_error("no manifest for " + game.slug);
        return std::move(*text);
    };

    // Served by `set_raw`, which answers the endpoint whatever the game asked.
    std::string junk =
        manifest_of({"junk", "pc", "1.0", "files", "Junk", random_files(2, 1024, "data/", 1)});
    constexpr std::size_t junk_bytes = 60'000'000;
    std::string array = "\"junk\":[0";
    array.reserve(junk_bytes);
    while (array.size() + 3 < junk_bytes) array += ",0";
    array += "],";
    junk.insert(1, array);
    array = {};

    std::string many =
        manifest_of({"many", "pc", "1.0", "file", "Many", random_files(1, 1024, "data/", 2)});
    constexpr std::size_t entries = 500'000;
    std::string more;
    for (std::size_t i = 1; i < entries; ++i)
        more +=
            fmt::format(R"(,{{"path":"more/{:02}/{:03}/file{}.bin","size":1,"sha256":"{:064x}"}})",
                        i % 16, i % 97, i, i);
    const auto files_end = many.find(']', many.find("\"files\":["));
    if (files_end == std::string::npos) throw std::runtime_error("no file list in the manifest");
    many.insert(files_end, more);
    more = {};

    struct Case {
        std::string work;
        std::string slug;
        std::string text;
    };
    for (auto& c :
         std::vector<Case>{{fmt::format("{:.0f} MB, 2 files and a junk array", junk.size() / 1e6),
                            "junk", std::move(junk)},
                           {fmt::format("{:.0f} MB, {} entries", many.size() / 1e6, entries),
                            "many", std::move(many)}}) {
        service.set_raw("/manifest", 200, std::move(c.text));
        Row row{"large manifest, install", c.work, {}, 0};
        stage.add_install(row, "launcher", c.slug, out, false);
        bench.run(std::move(row));
    }
    service.clear_raw("/manifest");
}

std::vector<std::uint64_t> numbers(const std::string& text) {
    std::vector<std::uint64_t> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        if (comma > at) out.push_back(std::stoull(text.substr(at, comma - at)));
        at = comma + 1;
    }
    return out;
}

int usage() {
    std::cerr << "usage: qmx-bench-compare [--quick] [--rounds N] [--sizes MiB,...] [--files N] "
                 "[--small N,...] [--patches N] [--work DIR] [--before BUILD-DIR] [--only "
                 "SCENARIO,...]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::is_runner(argc, argv)) return bench::runner_main(argc, argv);
    Bench bench;
    std::vector<std::uint64_t> sizes = {256, 1024};
    std::vector<std::uint64_t> small = {2000, 20000};
    std::size_t count = 2000;
    std::size_t patches = 200;
    bench.work = fs::temp_directory_path() / fmt::format("qmx-bench-compare-{}", ::getpid());
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument("missing value");
            return argv[++i];
        };
        try {
            if (a == "--quick") {
                sizes = {64};
                small = {2000};
                count = 200;
                patches = 50;
            } else if (a == "--rounds") {
                bench.rounds = std::stoi(value());
            } else if (a == "--sizes") {
                sizes = numbers(value());
            } else if (a == "--files") {
                count = std::stoull(value());
            } else if (a == "--small") {
                small = numbers(value());
            } else if (a == "--patches") {
                patches = std::stoull(value());
            } else if (a == "--before") {
                before_dir = value();
            } else if (a == "--only") {
                const std::string list = value();
                for (std::size_t at = 0; at <= list.size();) {
                    auto comma = std::min(list.find(',', at), list.size());
                    if (comma > at) only.push_back(list.substr(at, comma - at));
                    at = comma + 1;
                }
                static const std::vector<std::string> known = {
                    "bundle", "per-file", "verify", "zip", "patches", "small", "manifest"};
                for (const auto& name : only)
                    if (std::find(known.begin(), known.end(), name) == known.end()) return usage();
            } else if (a == "--work") {
                bench.work = fs::path(value()) / fmt::format("qmx-bench-compare-{}", ::getpid());
            } else {
                return usage();
            }
        } catch (const std::exception&) {
            return usage();
        }
    }
    fs::create_directories(bench.work);
    try {
        // The sized games are made only for the scenarios that use them.
        if (wanted("bundle") || wanted("per-file") || wanted("verify") || wanted("zip") ||
            wanted("patches"))
            for (auto mib : sizes) run_size(bench, mib, count, std::min(patches, count));
        if (wanted("small"))
            for (auto n : small) run_small(bench, n);
        if (wanted("manifest")) run_manifest(bench);
    } catch (const std::exception& e) {
        std::cerr << "qmx-bench-compare: " << e.what() << "\n";
        bench.print();
        remove_folder(bench.work);
        return 1;
    }
    bench.print();
    remove_folder(bench.work);
    return 0;
}
