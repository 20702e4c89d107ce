#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/app_state.hpp"
#include "common/result.hpp"
#include "platform/app_handle.hpp"

namespace commands {

// Answers keep the declared key order of the records they carry.
using Json = nlohmann::ordered_json;
// A command's outcome: its JSON value, or the one-line text the page's invocation is rejected with.
using Answer = Result<Json>;
using Responder = std::function<void(Answer)>;

// One element of the "items" argument of `installed_apks`.
struct ApkQuery {
    std::string slug;
    std::string package;
    std::string version;
    std::string currentVersionName;
};

// The arguments of one invocation after the bridge has checked them against the table.
class Args {
  public:
    // A declared text argument (present: the table guarantees it).
    const std::string& text(std::string_view key) const;
    // A declared optional text argument: absent when missing or null.
    const std::optional<std::string>& optional_text(std::string_view key) const;
    const std::vector<ApkQuery>& items() const { return m_items; }

  private:
    friend class ArgsBuilder;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_texts;
    std::vector<ApkQuery> m_items;
};

// What a body is handed besides its arguments. The application and the state live for the whole
// process.
struct Context {
    platform::AppHandle& app;
    AppState& state;
    // The running command's own stop flag, linked to the application's root flag (raised when the
    // window closes): a long step of the body (a request, a hash, a deletion) passes it on and
    // ends with "cancelled" soon after it is raised. `run_command` sets it before the body starts;
    // an install uses it as the flag that `cancel_install` raises.
    StopFlag stop = {};
};

using Body = Answer (*)(Context&, const Args&);

enum class Runs { sync, async };
enum class ArgKind { text, optional_text, apk_items };

struct ArgSpec {
    std::string_view key;
    ArgKind kind = ArgKind::text;
};

struct CommandSpec {
    std::string_view name;
    Runs runs;
    std::vector<ArgSpec> args;
    Body body;
};

// The table of the 28 commands, in the order the front end's documentation lists them.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// "Command {} not found": what the bridge answers for a name outside the table.
std::string not_found_text(std::string_view name);

// Checks the arguments against the command's declaration. The first argument that fails decides
// the text; keys the command does not declare are ignored.
Result<Args> take_args(const CommandSpec& command, const nlohmann::json& args);

// Runs one invocation. Returns false, without answering, when the name is not in the table. A sync
// command runs on the calling thread (the event loop) and has answered when this returns; an async
// command is handed to `AppHandle::spawn` and answers from there.
bool dispatch(Context context, std::string_view name, const nlohmann::json& args,
              Responder respond);

// Runs one invocation of a command as its `runs` says, with a stop flag of its own linked to the
// application's root flag. Whatever the body throws becomes a failure answer that names the
// command; the invocation is always answered exactly once.
void run_command(Context context, const CommandSpec& command, const nlohmann::json& args,
                 Responder respond);

}  // namespace commands
