/*
 * Drives start-up: registers services and callbacks on the builder, has the context built on a
 * separate thread while the caller waits, then hands it to the shell's loop. Failures travel as
 * values up to run, which alone turns them into a process exit through fatal. The setup and
 * dispatch callbacks are registered before the loop starts, since build_and_run does not return
 * until it ends.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace run {
namespace {

constexpr int startup_failure_status = 101;

// Leaves through std::exit, which destroys static objects but does not unwind the stack, so locals
// of the callers are not destroyed.
[[noreturn]] void fatal(const std::string& message) {
    std::fputs((message + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::exit(startup_failure_status);
}

// Carries the builder function to the thread and its result back. The outcome stays empty until
// build_context stores a value or a failure.
struct ContextJob {
    ContextBuilder inner;
    std::optional<Result<GeneratedContext>> outcome;
};

void* build_context(void* raw) {
    auto* job = static_cast<ContextJob*>(raw);
    // An exception leaving a thread's start function would terminate the process, so each one is
    // turned into a failed outcome here.
    try {
        job->outcome = job->inner();
    } catch (const std::exception& ex) {
        job->outcome = fail(ex.what());
    } catch (...) {
        job->outcome = fail("unknown failure");
    }
    return nullptr;
}

bool dispatch_command(platform::AppHandle& app, commands::AppState& state, std::string_view name,
                      const nlohmann::json& args, commands::Responder respond) {
    return commands::dispatch(commands::Context{app, state}, name, args, std::move(respond));
}

}  // namespace

Result<void> setup(RunningShell& shell) {
    auto windows = shell.webview_windows();
    // Having no window to raise counts as success, and front() on an empty list would be
    // undefined.
    if (windows.empty()) return {};
    ShellWindow* window = windows.front();
    // Each request is independent: a window that cannot be un-minimised may still be shown.
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    return {};
}

std::expected<GeneratedContext, ContextError> build_on_context_thread(ContextBuilder inner,
                                                                      size_t stack_size) {
    // Lives on this stack frame while the new thread writes to it through a pointer, so the
    // function must not return before the join.
    ContextJob job{inner, std::nullopt};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return std::unexpected(ContextError{ContextFailure::thread_not_started, ""});
    pthread_t thread;
    // These calls return their error number instead of setting errno. A refused stack size skips
    // the creation and is reported as thread_not_started too.
    int started = pthread_attr_setstacksize(&attr, stack_size);
    if (started == 0) started = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (started != 0) return std::unexpected(ContextError{ContextFailure::thread_not_started, ""});
    pthread_join(thread, nullptr);
    // Read only after the join, so no lock is needed. The first test asks whether anything was
    // stored, the second whether the build succeeded.
    if (!job.outcome || !*job.outcome) {
        std::string why = job.outcome ? job.outcome->error().message : "no context";
        return std::unexpected(ContextError{ContextFailure::build_failed, std::move(why)});
    }
    return std::move(**job.outcome);
}

void run(ShellBuilder& builder, ContextBuilder inner) {
    builder.add_opener(OpenerSettings{.open_links_in_browser = true});
    builder.add_dialog();
    builder.add_updater();
    builder.set_setup(setup);
    // One state for the whole process, kept until the process ends; the shell waits for the tasks
    // that use it before its run returns.
    static commands::AppState state;
    builder.manage(state);
    builder.set_invoke_handler(dispatch_command);

    auto context = build_on_context_thread(inner, context_stack_size);
    if (!context) {
        if (context.error().kind == ContextFailure::thread_not_started)
            fatal("unable to create thread with 8MiB stack");
        // One line, whatever the failure's text holds.
        std::string why = context.error().message;
        // A message such as "a\nb" is printed as "a b".
        std::ranges::replace(why, '\n', ' ');
        fatal("failed to create the generated application context: " + why);
    }
    if (auto ran = builder.build_and_run(std::move(*context)); !ran)
        fatal("error while running the window shell: " + ran.error().message);
}

}  // namespace run
