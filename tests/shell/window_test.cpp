// The launcher's real window under Xvfb: its geometry, its page and the page's bridge, judged from
// outside with X11 tools and a screenshot, and the exit of a start-up whose context cannot be
// built.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "../support/command_output.hpp"
#include "../support/temp_dir.hpp"
#include "../support/wait_until.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

const std::string dev_launcher = QMX_BUILD_DIR "/quillmoss-launcher-dev";
const std::string launcher = QMX_BUILD_DIR "/quillmoss-launcher";
const std::string probe = QMX_SOURCE_DIR "/tests/shell/bridge_probe.js";
const std::string navigation_probe = QMX_SOURCE_DIR "/tests/shell/navigation_probe.js";
constexpr const char* title = "Quillmoss Launcher";

// A launcher process with its standard output and error read through pipes.
class Launcher {
  public:
    Launcher(const std::string& program, const std::map<std::string, std::string>& env,
             const std::vector<std::string>& args = {}) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
        fcntl(m_out, F_SETFL, O_NONBLOCK);
        fcntl(m_err, F_SETFL, O_NONBLOCK);
    }
    ~Launcher() {
        stop();
        if (m_out >= 0) close(m_out);
        if (m_err >= 0) close(m_err);
    }

    // The next line of standard output, waiting at most `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto nl = m_stdout.find('\n'); nl != std::string::npos) {
                std::string text = m_stdout.substr(0, nl);
                m_stdout.erase(0, nl + 1);
                return text;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !pump(left)) return std::nullopt;
        }
    }

    // Waits for the process to end; its exit status, or nothing when it did not end in time.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pump(50ms);
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                while (pump(10ms)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return std::nullopt;
    }

    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        if (!wait_exit(5s)) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

    const std::string& err() const { return m_stderr; }
    const std::string& out() const { return m_stdout; }

  private:
    // Reads whatever is available; false when nothing came before the time ran out.
    bool pump(std::chrono::milliseconds limit) {
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(limit.count())) <= 0) return false;
        bool got = false;
        char buffer[4096];
        for (auto [fd, into] : {std::pair{m_out, &m_stdout}, std::pair{m_err, &m_stderr}}) {
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                into->append(buffer, static_cast<size_t>(n));
                got = true;
            }
        }
        return got;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_stdout, m_stderr;
};

// Folders of its own for everything the web view and the launcher write, and a stand-in for the
// system browser that only notes the addresses it is asked to open (in "opened.txt").
std::map<std::string, std::string> private_env(const fs::path& home) {
    fs::create_directories(home / "data" / "applications");
    fs::create_directories(home / "config");
    fs::path recorder = home / "record-url";
    write(recorder, "#!/bin/sh\necho \"$1\" >> '" + (home / "opened.txt").string() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    write(home / "data" / "applications" / "qmx-test-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + recorder.string() +
              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    write(home / "config" / "mimeapps.list",
          "[Default Applications]\nx-scheme-handler/http=qmx-test-browser.desktop\n"
          "x-scheme-handler/https=qmx-test-browser.desktop\n");
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"QMX_DEV_DATA_DIR", (home / "app").string()}};
}

std::string find_window() {
    std::string id;
    if (!wait_until(
            [&] {
                id = command_output(std::string("xdotool search --name '^") + title +
                                    "$' 2>/dev/null");
                return !id.empty();
            },
            30s))
        return "";
    return id.substr(0, id.find('\n'));
}

struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
};

Geometry geometry(const std::string& window) {
    std::string info = command_output("xwininfo -id " + window);
    Geometry g;
    std::smatch m;
    auto number = [&](const char* label) {
        std::regex pattern(std::string(label) + R"(:\s+(-?\d+))");
        return std::regex_search(info, m, pattern) ? std::stoi(m[1]) : -1;
    };
    g.x = number("Absolute upper-left X");
    g.y = number("Absolute upper-left Y");
    g.width = number("Width");
    g.height = number("Height");
    return g;
}

class LauncherWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder = new TempFolder("window");
        s_home = s_folder->path();
        auto env = private_env(s_home);
        // The probe learns the folder its picker starts in from a line put before it.
        fs::create_directories(s_home / "pick");
        write(s_home / "probe.js",
              "window.__qmxProbeFolder = " + Json((s_home / "pick").string()).dump() + ";\n" +
                  slurp(probe));
        env["QMX_DEV_PAGE_SCRIPT"] = (s_home / "probe.js").string();
        s_launcher = new Launcher(dev_launcher, env);
        while (auto line = s_launcher->line(60s)) {
            auto message = Json::parse(*line, nullptr, false);
            if (message.is_object() && message.contains("results")) {
                s_results = message["results"];
                break;
            }
        }
        s_window = find_window();
    }
    static void TearDownTestSuite() {
        delete s_launcher;
        s_launcher = nullptr;
        delete s_folder;
        s_folder = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_results.is_object())
            << "the page never reported; launcher said: " << s_launcher->err();
        ASSERT_FALSE(s_results.contains("failure")) << s_results["failure"];
    }

    static inline Launcher* s_launcher = nullptr;
    static inline Json s_results;
    static inline std::string s_window;
    static inline TempFolder* s_folder = nullptr;
    static inline fs::path s_home;
};

TEST_F(LauncherWindow, ThePageInvokesCommandsAndGetsTheirAnswers) {
    EXPECT_EQ(s_results["command"], Json({{"ok", "mac"}}));
    EXPECT_EQ(s_results["runningGames"], Json({{"ok", Json::array()}}));
    EXPECT_EQ(s_results["asyncCommand"], Json({{"err", "not logged in"}}));
    EXPECT_EQ(s_results["unknown"], Json({{"err", "Command no_such_command not found"}}));
    ASSERT_TRUE(s_results["wrongType"].contains("err"));
    EXPECT_THAT(s_results["wrongType"]["err"].get<std::string>(), HasSubstr("slug"));
    EXPECT_EQ(s_results["version"], Json({{"ok", "0.8.8"}}));
    EXPECT_EQ(s_results["globals"], Json({"core", "event", "dialog", "opener", "updater"}));
}

TEST_F(LauncherWindow, ServicesOutsideTheGrantAndAddressesOutsideTheScopeAreRefused) {
    for (const char* call : {"save", "message", "updater", "fileUrl", "localPath"}) {
        ASSERT_TRUE(s_results[call].contains("err")) << call << ": " << s_results[call];
        EXPECT_FALSE(s_results[call]["err"].get<std::string>().empty()) << call;
    }
    EXPECT_THAT(s_results["save"]["err"].get<std::string>(), HasSubstr("plugin:dialog|save"));
    EXPECT_THAT(s_results["fileUrl"]["err"].get<std::string>(), HasSubstr("file:///etc/passwd"));
}

TEST_F(LauncherWindow, EventsFromAnotherThreadReachEveryListenerUntilItUnlistens) {
    const Json& first = s_results["firstListener"];
    const Json& second = s_results["secondListener"];
    ASSERT_EQ(first.size(), 1u) << first;
    ASSERT_EQ(second.size(), 2u) << second;
    EXPECT_EQ(first[0]["event"], "install-progress");
    EXPECT_EQ(first[0]["payload"]["done"], 1048576);
    EXPECT_EQ(second[1]["payload"]["done"], 4194304);
    // The payload keeps its key order and its text (the label ends in U+2026).
    EXPECT_EQ(s_results["payloadText"],
              "{\"slug\":\"moss-tale\",\"platform\":\"pc\",\"done\":1048576,\"total\":4194304,"
              "\"label\":\"Downloading\u2026\"}");
}

TEST_F(LauncherWindow, OpensCentredAtItsSizeWithItsTitleAndIcon) {
    ASSERT_FALSE(s_window.empty()) << "no window titled " << title;
    Geometry g = geometry(s_window);
    EXPECT_EQ(g.width, 1380);
    EXPECT_EQ(g.height, 880);
    // The virtual screen is 1920 x 1080.
    EXPECT_EQ(g.x, (1920 - 1380) / 2);
    EXPECT_EQ(g.y, (1080 - 880) / 2);
    std::string hints = command_output("xprop -id " + s_window + " WM_NORMAL_HINTS _NET_WM_ICON");
    EXPECT_THAT(hints, HasSubstr("minimum size: 1080 by 720"));
    EXPECT_THAT(hints, ::testing::Not(HasSubstr("maximum size")));
    EXPECT_THAT(hints, HasSubstr("Icon (32 x 32)"));
}

TEST_F(LauncherWindow, WithoutAStoredSignInTheScreenshotShowsTheSignInScreen) {
    ASSERT_FALSE(s_window.empty());
    EXPECT_EQ(s_results["signinTitle"], "Quillmoss Launcher");
    EXPECT_EQ(s_results["pictureSize"], Json({388, 250}));
    // The default install root is made from the home folder the shell reports.
    EXPECT_EQ(s_results["homeDir"], Json({{"ok", s_home.string()}}));
    Geometry g = geometry(s_window);
    fs::path shot = s_home / "screen.png";
    struct Counts {
        size_t pixels = 0, page = 0, moon = 0, text = 0, accent = 0;
    };
    auto look = [&]() {
        command_output("import -window root '" + shot.string() + "'");
        std::string rgb =
            command_output("convert '" + shot.string() + "' -crop " + std::to_string(g.width) +
                           "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
                           std::to_string(g.y) + " +repage -depth 8 rgb:-");
        auto near = [](const unsigned char* p, int r, int gr, int b) {
            return std::abs(p[0] - r) < 12 && std::abs(p[1] - gr) < 12 && std::abs(p[2] - b) < 12;
        };
        Counts c;
        c.pixels = rgb.size() / 3;
        for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
            auto* p = reinterpret_cast<const unsigned char*>(rgb.data() + i);
            c.page += near(p, 0x14, 0x12, 0x1d);
            c.moon += near(p, 0xf2, 0xc1, 0x4e);
            c.text += near(p, 0xd6, 0xd1, 0xea);
            c.accent += near(p, 0x7a, 0x68, 0xf5);
        }
        return c;
    };
    // The web view paints a moment after the page has laid itself out, and the screen may still
    // hold the loader's frame then: its picture is drawn at 88 px (a moon of a few hundred
    // pixels) and it has no button. Wait for the sign-in screen itself: its picture at 180 px and
    // its button in the accent colour.
    Counts c;
    EXPECT_TRUE(wait_until(
        [&] {
            c = look();
            return c.moon > 700 && c.accent > 500;
        },
        20s))
        << "the sign-in screen was never painted (moon " << c.moon << ", accent " << c.accent
        << " pixels)";
    if (const char* keep = std::getenv("QMX_KEEP_SCREENSHOT"))
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    ASSERT_EQ(c.pixels, static_cast<size_t>(g.width) * g.height);
    // Mostly the page's background; the picture at 180 px wide with its gold moon (a disc of
    // radius 40 in the picture, about 19 on the screen); the heading in the text colour; the
    // sign-in button in the accent gradient.
    EXPECT_GT(c.page, c.pixels / 2);
    EXPECT_GT(c.moon, 700u);
    EXPECT_LT(c.moon, 1400u);
    EXPECT_GT(c.text, 600u);
    EXPECT_GT(c.accent, 500u);
}

TEST_F(LauncherWindow, CannotBeMadeSmallerThanItsMinimum) {
    ASSERT_FALSE(s_window.empty());
    command_output("xdotool windowsize " + s_window + " 600 400");
    Geometry g;
    auto resized = [&](auto done) {
        EXPECT_TRUE(wait_until(
            [&] {
                g = geometry(s_window);
                return done();
            },
            5s))
            << "the window kept " << g.width << "x" << g.height;
    };
    // The window manager's size first, then GTK's minimum once it has clamped it.
    resized([&] { return g.width == 1080 && g.height == 720; });
    EXPECT_EQ(g.width, 1080);
    EXPECT_EQ(g.height, 720);
    command_output("xdotool windowsize " + s_window + " 1500 1000");
    resized([&] { return g.width == 1500; });
    EXPECT_EQ(g.width, 1500);
    EXPECT_EQ(g.height, 1000);
}

TEST_F(LauncherWindow, LinksWithTargetBlankOrCtrlOpenInTheSystemBrowser) {
    ASSERT_FALSE(s_window.empty());
    // The page's own call to the opener went to the system's handler.
    EXPECT_EQ(s_results["openHttps"], Json({{"ok", nullptr}}));
    Geometry g = geometry(s_window);
    auto click = [&](const char* name, const std::string& keys) {
        const Json& at = s_results["links"][name];
        std::string move = "xdotool mousemove " + std::to_string(g.x + at[0].get<int>()) + " " +
                           std::to_string(g.y + at[1].get<int>());
        command_output(move + (keys.empty() ? "" : " keydown " + keys) + " click 1" +
                       (keys.empty() ? "" : " keyup " + keys));
    };
    // The link whose click the page handles goes first: the window takes the clicks in order, so
    // once the two later ones have opened, an address wrongly opened for the first would have
    // been handed to the browser before them.
    click("handled", "");
    click("blank", "");
    click("ctrl", "ctrl");
    fs::path opened = s_home / "opened.txt";
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string lines = slurp(opened);
            return lines.find("/ctrl") != std::string::npos &&
                   lines.find("/blank") != std::string::npos;
        },
        10s))
        << slurp(opened);
    const std::string lines = slurp(opened);
    // The stand-in browser runs once per address, so the lines may come in any order.
    std::vector<std::string> urls;
    std::istringstream split(lines);
    for (std::string url; std::getline(split, url);) urls.push_back(url);
    EXPECT_THAT(urls, ::testing::UnorderedElementsAre("https://quillmoss.example/opened",
                                                      "https://quillmoss.example/blank",
                                                      "https://quillmoss.example/ctrl"));
}

TEST_F(LauncherWindow, TheFolderPickerAnswersTheChosenFolderOrNull) {
    ASSERT_FALSE(s_window.empty());
    Geometry g = geometry(s_window);
    const Json& at = s_results["links"]["picker"];
    auto choose = [&](const char* key) -> Json {
        command_output("xdotool mousemove " + std::to_string(g.x + at[0].get<int>()) + " " +
                       std::to_string(g.y + at[1].get<int>()) + " click 1");
        // The dialog takes keys once it is on the screen: found by its title, it may not be yet.
        const bool shown = wait_until(
            [] {
                return !command_output(
                            "xdotool search --onlyvisible --name '^Pick a test folder$' "
                            "2>/dev/null")
                            .empty();
            },
            10s);
        if (!shown) return "no dialog";
        command_output(std::string("xdotool key ") + key);
        auto line = s_launcher->line(10s);
        auto message = Json::parse(line.value_or("{}"), nullptr, false);
        return message.is_object() && message.contains("dialog") ? message["dialog"]
                                                                 : Json(line.value_or(""));
    };
    EXPECT_EQ(choose("Escape"), Json({{"ok", nullptr}}));
    EXPECT_EQ(choose("Return"), Json({{"ok", (s_home / "pick").string()}}));
}

// A start-up that cannot go on ends with status 101, leaving no window and saying why on standard
// error: the whole of it for a context that cannot be built, among whatever GTK says for a display
// that cannot be opened.
TEST(LauncherStart, AStartThatCannotGoOnEndsWithStatus101AndSaysWhy) {
    struct Case {
        const char* name;
        const std::string& program;
        std::map<std::string, std::string> env;
        std::string says;
        bool says_only_that;
    };
    const Case cases[] = {
        {"a context that cannot be built",
         dev_launcher,
         {{"QMX_DEV_FAIL_CONTEXT", "the icon could not be read"}},
         "failed to create the generated application context: the icon could not be read\n",
         true},
        {"a display that cannot be opened",
         launcher,
         {{"DISPLAY", ":99999"}, {"WAYLAND_DISPLAY", ""}},
         "error while running the window shell: cannot open the display\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder home("start");
        auto env = private_env(home.path());
        for (const auto& [name, value] : c.env) env[name] = value;
        Launcher process(c.program, env);
        auto status = process.wait_exit(30s);
        ASSERT_TRUE(status) << "the launcher did not end";
        EXPECT_EQ(*status, 101);
        if (c.says_only_that)
            EXPECT_EQ(process.err(), c.says);
        else
            EXPECT_THAT(process.err(), HasSubstr(c.says));
        EXPECT_EQ(process.out(), "");
        EXPECT_EQ(
            command_output(std::string("xdotool search --name '^") + title + "$' 2>/dev/null"), "");
    }
}

TEST(LauncherStart, TheShippedLauncherIgnoresTheDeveloperVariables) {
    TempFolder home("ship");
    auto env = private_env(home.path());
    env["QMX_DEV_FAIL_CONTEXT"] = "must not be read";
    Launcher process(launcher, env);
    EXPECT_FALSE(find_window().empty()) << process.err();
    EXPECT_FALSE(process.wait_exit(100ms));
    process.stop();
}

// Reads the launcher's report lines for `limit`: every page it showed that was not its own, and
// whether its own page was still there, answering commands, when the time ran out.
struct PageReport {
    std::vector<std::string> left;
    Json last_alive;
};

PageReport watch_page(Launcher& process, std::chrono::milliseconds limit) {
    PageReport report;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto line = process.line(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now()));
        if (!line) break;
        auto message = Json::parse(*line, nullptr, false);
        if (!message.is_object()) continue;
        if (message.contains("left")) report.left.push_back(message["left"].get<std::string>());
        if (message.contains("alive")) report.last_alive = message;
    }
    return report;
}

TEST(LauncherPage, NoLinkOrScriptTakesTheWindowAwayFromItsOwnPage) {
    TempFolder home("away");
    auto env = private_env(home.path());
    // Somewhere to be sent: a web page on loopback that counts its visitors.
    httplib::Server away;
    std::atomic<int> visits{0};
    away.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
        ++visits;
        res.set_content("<!doctype html><title>away</title><p>away</p>", "text/html");
    });
    const int port = away.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { away.listen_after_bind(); });
    write(home / "probe.js", "window.__qmxAway = " +
                                 Json("http://127.0.0.1:" + std::to_string(port) + "/away").dump() +
                                 ";\n" + slurp(navigation_probe));
    env["QMX_DEV_PAGE_SCRIPT"] = (home / "probe.js").string();
    env["QMX_DEV_SERVER"] = "127.0.0.1:1";

    Launcher process(dev_launcher, env);
    Json ready;
    while (auto line = process.line(60s)) {
        auto message = Json::parse(*line, nullptr, false);
        if (message.is_object() && message.contains("ready")) {
            ready = message;
            break;
        }
    }
    ASSERT_TRUE(ready.is_object()) << "the page never reported; launcher said: " << process.err();
    const std::string own_page = ready["ready"];
    const std::string window = find_window();
    ASSERT_FALSE(window.empty());
    const Geometry g = geometry(window);
    auto at = [&](const Json& point) {
        return std::to_string(g.x + point[0].get<int>()) + " " +
               std::to_string(g.y + point[1].get<int>());
    };

    // A plain link (no new window, no Ctrl) and a page script sending the window elsewhere.
    command_output("xdotool mousemove " + at(ready["link"]) + " click 1");
    PageReport linked = watch_page(process, 3s);
    EXPECT_THAT(linked.left, ::testing::IsEmpty()) << "after the link";
    command_output("xdotool mousemove " + at(ready["button"]) + " click 1");
    PageReport scripted = watch_page(process, 3s);
    EXPECT_THAT(scripted.left, ::testing::IsEmpty()) << "after the script";

    EXPECT_EQ(visits.load(), 0);
    // The launcher's page is still the one shown, and its commands still answer.
    EXPECT_EQ(scripted.last_alive, Json({{"alive", own_page}, {"command", {{"ok", "mac"}}}}));
    // The self-updater asks the server the launcher was pointed at (nothing listens there).
    EXPECT_THAT(ready.value("update", Json()).dump(),
                HasSubstr("https://127.0.0.1:1/wp-json/qmx-launcher/v1/launcher/latest"));
    away.stop();
    serving.join();
}

// Minimising takes a window manager, so these tests run on an X server of their own (a CTest entry
// of their own) with one started here.
class UnderAWindowManager : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const char* openbox = std::getenv("QMX_OPENBOX");
        s_manager = new Launcher(openbox ? openbox : "/usr/bin/openbox", {}, {"--sm-disable"});
        EXPECT_TRUE(wait_until(manager_running, 20s)) << "the window manager never came up";
    }
    static void TearDownTestSuite() {
        delete s_manager;
        s_manager = nullptr;
    }
    static bool manager_running() {
        return command_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                   .find("window id") != std::string::npos;
    }
    // The window the manager reports active, as a decimal id like xdotool's.
    static std::string active_window() {
        std::smatch m;
        const std::string root = command_output("xprop -root _NET_ACTIVE_WINDOW");
        if (!std::regex_search(root, m, std::regex(R"(window id # (0x[0-9a-fA-F]+))"))) return "";
        return std::to_string(std::stoul(m[1], nullptr, 16));
    }

    static inline Launcher* s_manager = nullptr;
};

TEST_F(UnderAWindowManager, AWindowCreatedHiddenOrMinimisedEndsVisibleAndFocused) {
    ASSERT_TRUE(manager_running()) << s_manager->err();
    for (const char* start : {"hidden", "minimized"}) {
        SCOPED_TRACE(start);
        TempFolder home("start");
        auto env = private_env(home.path());
        env["QMX_DEV_WINDOW_START"] = start;
        Launcher process(dev_launcher, env);
        const std::string window = find_window();
        ASSERT_FALSE(window.empty()) << process.err();
        std::string state, map;
        EXPECT_TRUE(wait_until(
            [&] {
                state = command_output("xprop -id " + window + " WM_STATE _NET_WM_STATE");
                map = command_output("xwininfo -id " + window);
                return state.find("window state: Normal") != std::string::npos &&
                       map.find("IsViewable") != std::string::npos && active_window() == window;
            },
            30s))
            << "the window never became visible, normal and active";
        EXPECT_THAT(map, HasSubstr("Map State: IsViewable"));
        EXPECT_THAT(state, HasSubstr("window state: Normal"));
        EXPECT_THAT(state, ::testing::Not(HasSubstr("_NET_WM_STATE_HIDDEN")));
        EXPECT_EQ(active_window(), window);
        process.stop();
    }
}

}  // namespace
