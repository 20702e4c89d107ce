// The start-up sequence against a recording shell: registration order, the context thread, the
// setup step, and the exits of a failed start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lib/run.hpp"
#include "platform/linux/secret_store.hpp"

namespace {

using ::testing::ElementsAre;

// One log shared by the windows and the shell, so that the order between their calls can be
// checked. The fixture clears it before each test. The context functions below run on another
// thread and do not write to it.
std::vector<std::string> calls;

class RecordingWindow : public run::ShellWindow {
  public:
    explicit RecordingWindow(std::string name, bool broken = false)
        : m_name(std::move(name)), m_broken(broken) {}
    Result<void> unminimize() override { return record("unminimize"); }
    Result<void> show() override { return record("show"); }
    Result<void> set_focus() override { return record("focus"); }

  private:
    Result<void> record(const std::string& what) {
        // Logged before the failure is returned, so a refused request still shows that it was
        // tried.
        calls.push_back(m_name + ":" + what);
        if (m_broken) return fail("the window refuses " + what);
        return {};
    }
    std::string m_name;
    bool m_broken;
};

// Plays both roles, the builder that collects registrations and the shell that runs. This lets it
// pass itself to the setup step. What it is given is kept in public members, so a test can examine
// it after the run.
class RecordingShell : public run::ShellBuilder, public run::RunningShell {
  public:
    void add_opener(run::OpenerSettings settings) override {
        calls.push_back(settings.open_links_in_browser ? "opener(links)" : "opener");
    }
    void add_dialog() override { calls.push_back("dialog"); }
    void add_updater() override { calls.push_back("updater"); }
    void set_setup(run::SetupStep step) override {
        calls.push_back("setup");
        m_setup = std::move(step);
    }
    void manage(commands::AppState& state) override {
        calls.push_back("state");
        // Only the address is kept, and a test reads through it after run::run has returned. That
        // works only while the state outlives that call.
        m_state = &state;
    }
    void set_invoke_handler(run::InvokeHandler handler) override {
        calls.push_back("dispatcher");
        m_handler = std::move(handler);
    }
    // Logs the run before it calls the setup step, so the window requests come after "run" in the
    // log. The setup step's result is dropped here, and the return value is whatever the test put
    // into m_run_result, which is success by default.
    Result<void> build_and_run(run::GeneratedContext context) override {
        calls.push_back("run");
        m_context = std::move(context);
        if (m_setup) (void)m_setup(*this);
        return m_run_result;
    }
    std::vector<run::ShellWindow*> webview_windows() override { return m_windows; }

    run::SetupStep m_setup;
    commands::AppState* m_state = nullptr;
    run::InvokeHandler m_handler;
    std::optional<run::GeneratedContext> m_context;
    std::vector<run::ShellWindow*> m_windows;
    Result<void> m_run_result;
};

Result<run::GeneratedContext> good_context() {
    run::GeneratedContext context;
    context.config.version = "0.8.8";
    return context;
}

Result<run::GeneratedContext> failing_context() {
    return fail("the window label is not a pattern");
}

// Throws instead of returning a failure. The line break in the text is there for the death test,
// which expects it to be printed as a space.
Result<run::GeneratedContext> throwing_context() {
    throw std::runtime_error("broken\nicon");
}

// A global because the context function takes no arguments. It is written on the context thread
// and read by the test after build_on_context_thread has returned.
size_t stack_seen = 0;
Result<run::GeneratedContext> measuring_context() {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, which shows the stack it actually got. The
    // call initialises attr, so attr has to be destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack_seen);
    pthread_attr_destroy(&attr);
    return good_context();
}

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override { calls.clear(); }
};

// The exact order of the log is checked. The window requests stand last because the setup step is
// only registered at first and runs later, inside build_and_run. The version then shows that the
// context from the given function reached the shell.
TEST_F(StartupTest, RegistersTheServicesStateAndDispatcherInOrderThenRuns) {
    RecordingWindow window("main");
    RecordingShell shell;
    shell.m_windows = {&window};
    run::run(shell, good_context);
    EXPECT_THAT(calls,
                ElementsAre("opener(links)", "dialog", "updater", "setup", "state", "dispatcher",
                            "run", "main:unminimize", "main:show", "main:focus"));
    ASSERT_TRUE(shell.m_context);
    EXPECT_EQ(shell.m_context->config.version, "0.8.8");
}

TEST_F(StartupTest, TheManagedStateIsEmptyAndTheDispatcherReachesTheCommandTable) {
    RecordingShell shell;
    run::run(shell, good_context);
    ASSERT_NE(shell.m_state, nullptr);
    EXPECT_FALSE(shell.m_state->token());
    EXPECT_TRUE(shell.m_state->cancel_flags.keys().empty());
    EXPECT_TRUE(shell.m_state->running.keys().empty());

    // The handler answers a command of the table and declines a name outside it.
    struct NoApp : platform::AppHandle {
        // The smallest handle that satisfies the interface; what it cannot provide is answered
        // with a failure.
        platform::Settings s;
        const platform::Settings& settings() const override { return s; }
        Result<std::filesystem::path> app_data_dir() const override { return fail("none"); }
        void emit(std::string_view, const nlohmann::ordered_json&) override {}
        // Runs the task at once on the calling thread, so no spawned work is left when the handler
        // returns and the answer can be checked right after the call.
        void spawn(std::function<void()> task) override { task(); }
        bool wait_for_end(std::chrono::milliseconds) override { return false; }
        StopFlag root;
        const StopFlag& root_stop() const override { return root; }
        Result<std::filesystem::path> executable_path() const override { return fail("none"); }
        Result<platform::UpdaterSettings> updater() const override { return fail("none"); }
        Result<void> restart() override { return fail("none"); }
        platform::SecretStore store;
        platform::CredentialStore& credentials() override { return store; }
    } app;
    std::optional<commands::Answer> answer;
    EXPECT_TRUE(shell.m_handler(app, *shell.m_state, "os_platform", nlohmann::json::object(),
                                [&](commands::Answer a) { answer = std::move(a); }));
    // The first condition says that the callback was called, the second that it was given a
    // success and not an error. Both must hold before the value is read with the double
    // dereference.
    ASSERT_TRUE(answer.has_value() && *answer);
    EXPECT_EQ(**answer, "mac");
    EXPECT_FALSE(shell.m_handler(app, *shell.m_state, "no_such_command", nlohmann::json::object(),
                                 [](commands::Answer) {}));
}

TEST_F(StartupTest, TheContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
    // Reset so that a value left by an earlier run cannot satisfy the check if the function is
    // never called.
    stack_seen = 0;
    auto context = run::build_on_context_thread(measuring_context, run::context_stack_size);
    ASSERT_TRUE(context);
    EXPECT_EQ(run::context_stack_size, 8u * 1024 * 1024);
    // At least, not exactly, because the system may give a thread more stack than was asked for.
    EXPECT_GE(stack_seen, run::context_stack_size);
}

// An exception that left a thread's function would end the whole process, so it has to be caught
// there and turned into an error. The text keeps its line break at this level.
TEST_F(StartupTest, AnExceptionOnTheContextThreadIsAFailedBuild) {
    auto context = run::build_on_context_thread(throwing_context, run::context_stack_size);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().kind, run::ContextFailure::build_failed);
    EXPECT_EQ(context.error().message, "broken\nicon");
}

TEST_F(StartupTest, AContextThreadThatCannotStartIsReportedAsSuch) {
    // No stack can be smaller than PTHREAD_STACK_MIN, so the thread is never created.
    auto context = run::build_on_context_thread(good_context, 1);
    ASSERT_FALSE(context);
    // The kind is what separates this from a failed build, since the context function itself would
    // have succeeded.
    EXPECT_EQ(context.error().kind, run::ContextFailure::thread_not_started);
}

using StartupDeathTest = StartupTest;

// Each EXPECT_EXIT block runs in a child process, so the exit does not end the test program. The
// pattern is matched against standard error, and its ^ and $ make sure nothing is printed before
// or after the one line. If run() returned, the exit with status 0 would fail the check.
TEST_F(StartupDeathTest, AFailedContextEndsTheProcessWithOneLineAndStatus101BeforeAnyWindow) {
    EXPECT_EXIT(
        {
            RecordingShell shell;
            run::run(shell, failing_context);
            // Reached only if run() came back; a window would have been built by then.
            std::exit(0);
        },
        ::testing::ExitedWithCode(101),
        "^failed to create the generated application context: the window label is not a "
        "pattern\n$");
    // The message stays on one line even when the failure's text has several.
    EXPECT_EXIT(
        {
            RecordingShell shell;
            run::run(shell, throwing_context);
        },
        ::testing::ExitedWithCode(101),
        "^failed to create the generated application context: "
        "broken icon\n$");
}

// Here the context is good and the shell itself fails, so the message begins differently although
// the status is the same. The failure comes from m_run_result, set before the start.
TEST_F(StartupDeathTest, AShellThatCannotRunEndsTheProcessWithStatus101) {
    EXPECT_EXIT(
        {
            RecordingShell shell;
            shell.m_run_result = fail("cannot open the display");
            run::run(shell, good_context);
        },
        ::testing::ExitedWithCode(101),
        "^error while running the window shell: cannot open the "
        "display\n$");
}

TEST_F(StartupTest, TheSetupStepTriesEveryRequestAndIgnoresFailures) {
    RecordingWindow broken("first", /*broken=*/true);
    RecordingWindow second("second");
    RecordingShell shell;
    shell.m_windows = {&broken, &second};
    // setup is called directly with the shell in its running role, so no registrations appear in
    // the log. It must report success although each request to the first window was refused.
    EXPECT_TRUE(run::setup(shell));
    // Only the first window is brought forward, and every request is tried.
    EXPECT_THAT(calls, ElementsAre("first:unminimize", "first:show", "first:focus"));
}

// An empty window list must be checked before the first window is used; it counts as success and
// not as a failed setup.
TEST_F(StartupTest, TheSetupStepWithoutAWindowDoesNothing) {
    RecordingShell shell;
    EXPECT_TRUE(run::setup(shell));
    EXPECT_TRUE(calls.empty());
}

}  // namespace
