#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/app_state.hpp"
#include "commands/dispatch.hpp"
#include "common/result.hpp"
#include "lib/context.hpp"
#include "platform/app_handle.hpp"

namespace run {

// A web-view window as the setup step sees it. Each request can fail; the caller decides whether
// that matters.
class ShellWindow {
  public:
    virtual ~ShellWindow() = default;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> set_focus() = 0;
};

// The running window shell as the setup step sees it.
class RunningShell {
  public:
    virtual ~RunningShell() = default;
    // The open web-view windows, in the order they were created.
    virtual std::vector<ShellWindow*> webview_windows() = 0;
};

using SetupStep = std::function<Result<void>(RunningShell&)>;

// Brings the first web-view window to the front: un-minimise, show, focus, in that order. Every
// request is tried whatever the previous one did, and the step always succeeds.
Result<void> setup(RunningShell& shell);

// The opener's setting for links in the page: a primary-button click on a link with target
// "_blank", or on any link with Ctrl or Shift held, opens the address with the system's default
// handler instead of in the window (web, mail and telephone addresses only).
struct OpenerSettings {
    bool open_links_in_browser = true;
};

// Runs one invocation of the page that is not one of the shell's own services. Answers false,
// without responding, when the name is not a command.
using InvokeHandler =
    std::function<bool(platform::AppHandle&, commands::AppState&, std::string_view name,
                       const nlohmann::json& args, commands::Responder respond)>;

// The window shell's application builder: what start-up registers before the shell runs.
class ShellBuilder {
  public:
    virtual ~ShellBuilder() = default;
    virtual void add_opener(OpenerSettings settings) = 0;
    virtual void add_dialog() = 0;
    // The self-updater takes its endpoint and public key from the generated context.
    virtual void add_updater() = 0;
    virtual void set_setup(SetupStep step) = 0;
    // The managed state handed to every command; it outlives the shell.
    virtual void manage(commands::AppState& state) = 0;
    virtual void set_invoke_handler(InvokeHandler handler) = 0;
    // Builds the shell with the context, opens the configured windows, calls the setup step once
    // the event loop is ready and runs the loop until the application exits. Fails when the shell
    // cannot be built or its loop cannot start.
    virtual Result<void> build_and_run(GeneratedContext context) = 0;
};

using ContextBuilder = Result<GeneratedContext> (*)();

// The start-up sequence: registers the shell's services, the setup step, an empty AppState and the
// command dispatcher, builds the context on a thread of its own with an 8 MiB stack, and runs the
// shell. Returns when the event loop ends; every start-up failure ends the process with one line
// on standard error and exit status 101.
void run(ShellBuilder& builder, ContextBuilder inner);

// The stack size of the context thread.
inline constexpr size_t context_stack_size = 8 * 1024 * 1024;

// How building the context on its own thread failed.
enum class ContextFailure { thread_not_started, build_failed };
struct ContextError {
    ContextFailure kind;
    std::string message;
};

// Runs `inner` on a newly started thread with an 8 MiB stack and waits for it. An exception that
// escapes `inner` counts as a failed build.
std::expected<GeneratedContext, ContextError> build_on_context_thread(ContextBuilder inner,
                                                                      size_t stack_size);

}  // namespace run
