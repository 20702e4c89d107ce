/*
 * Turns a command name and its JSON arguments into one call of a body from the command table. The
 * name is looked up first, then the invocation gets its stop flag and runs either on the calling
 * thread or in a spawned task. Both ways go through the same step, which checks the arguments
 * before the body sees them and turns exceptions from the body into failures. The result reaches
 * the page through the responder, which the task and the failure path of the spawn share.
 */
#include "commands/dispatch.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <memory>

#include "json/record.hpp"
#include "json/value.hpp"

namespace commands {
namespace {

// `optional_text` returns a reference, so its answer for an unknown key needs an object that
// outlives the call.
const std::optional<std::string> no_text;

// `ApkQuery` is read with the same strict rules as the service's records.
struct ApkQueryFields {
    // The order matters: `read_items` reads the fields as listed here, and the first that fails
    // gives the error text.
    static constexpr auto json_fields() {
        return std::tuple{json::required("slug", &ApkQuery::slug),
                          json::required("package", &ApkQuery::package),
                          json::required("version", &ApkQuery::version),
                          json::required("currentVersionName", &ApkQuery::currentVersionName)};
    }
};
}  // namespace

// `Args` has no setters; as its friend, this class fills the private members directly.
class ArgsBuilder {
  public:
    static Result<Args> build(const CommandSpec& command, const nlohmann::json& args) {
        Args out;
        for (const auto& arg : command.args) {
            // The inner message is wrapped with key and command. Without its list,
            // `installed_apks` fails with "invalid args `items` for command `installed_apks`:
            // command installed_apks missing required key items".
            auto taken = take(command, arg, args, out);
            if (!taken) {
                return fail(fmt::format("invalid args `{}` for command `{}`: {}", arg.key,
                                        command.name, taken.error().message));
            }
        }
        return out;
    }

  private:
    static const nlohmann::json* lookup(const nlohmann::json& args, std::string_view key) {
        // Arguments that are no object count as having no keys: required ones then fail as
        // missing, optional ones are absent.
        if (!args.is_object()) return nullptr;
        auto it = args.find(key);
        return it == args.end() ? nullptr : &*it;
    }

    static Result<void> take(const CommandSpec& command, const ArgSpec& arg,
                             const nlohmann::json& args, Args& out) {
        const nlohmann::json* value = lookup(args, arg.key);
        switch (arg.kind) {
            case ArgKind::text: {
                if (!value)
                    return fail(
                        fmt::format("command {} missing required key {}", command.name, arg.key));
                // A null is a present value here, so it goes to the string read and not to the
                // missing-key text above.
                auto text = json::read_value<std::string>(json::from_nlohmann(*value));
                if (!text) return fail(text.error().message);
                out.m_texts.emplace_back(arg.key, std::move(*text));
                return {};
            }
            case ArgKind::optional_text: {
                if (!value || value->is_null()) {
                    out.m_texts.emplace_back(arg.key, std::nullopt);
                    return {};
                }
                auto text = json::read_value<std::string>(json::from_nlohmann(*value));
                if (!text) return fail(text.error().message);
                out.m_texts.emplace_back(arg.key, std::move(*text));
                return {};
            }
            case ArgKind::apk_items: {
                if (!value)
                    return fail(
                        fmt::format("command {} missing required key {}", command.name, arg.key));
                auto items = read_items(*value);
                if (!items) return fail(items.error().message);
                // There is one list per invocation, so a second argument of this kind in a command
                // would overwrite the first.
                out.m_items = std::move(*items);
                return {};
            }
        }
        return {};
    }

    // One bad element fails the whole list; an empty array is valid and gives no items.
    static Result<std::vector<ApkQuery>> read_items(const nlohmann::json& value) {
        if (!value.is_array())
            return fail(json::from_nlohmann(value).describe().insert(0, "invalid type: ") +
                        ", expected a sequence");
        std::vector<ApkQuery> items;
        for (const auto& item : value) {
            auto tree = json::from_nlohmann(item);
            const auto* members = std::get_if<json::Members>(&tree.data);
            if (!members) return fail("invalid type: " + tree.describe() + ", expected a map");
            ApkQuery query;
            Result<void> status;
            // The fold visits the fields from left to right. `status` starts as success, and after
            // the first failure each further step only hands that failure on, so a bad "slug"
            // hides a bad "version".
            std::apply(
                [&](const auto&... field) {
                    ((status = status ? json::detail::read_field(*members, field, query) : status),
                     ...);
                },
                ApkQueryFields::json_fields());
            QMX_TRY(status);
            items.push_back(std::move(query));
        }
        return items;
    }
};

const std::string& Args::text(std::string_view key) const {
    for (const auto& [k, v] : m_texts)
        if (k == key && v) return *v;
    // Reached for a key the command does not declare, and for an optional text that is absent. It
    // is static because a reference to it is returned.
    static const std::string empty;
    return empty;
}

const std::optional<std::string>& Args::optional_text(std::string_view key) const {
    for (const auto& [k, v] : m_texts)
        if (k == key) return v;
    return no_text;
}

const CommandSpec* find_command(std::string_view name) {
    // The span is a local view; the returned pointer refers to the table's own storage, not to
    // this variable.
    auto table = command_table();
    auto it = std::ranges::find(table, name, &CommandSpec::name);
    return it == table.end() ? nullptr : &*it;
}

std::string not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

Result<Args> take_args(const CommandSpec& command, const nlohmann::json& args) {
    return ArgsBuilder::build(command, args);
}

namespace {

// The context is a copy, so a body that changes its `stop` affects this invocation alone, while
// `app` and `state` are references shared with the others.
Answer run_body(const CommandSpec& command, Context context, const nlohmann::json& args) {
    auto taken = take_args(command, args);
    QMX_TRY(taken);
    // An exception that left a body would end the whole launcher (or, in a task, leave the page
    // waiting forever); the page gets a failure text instead.
    try {
        return command.body(context, *taken);
    } catch (const std::exception& e) {
        return fail(fmt::format("{} failed: {}", command.name, e.what()));
    } catch (...) {
        return fail(fmt::format("{} failed unexpectedly", command.name));
    }
}

}  // namespace

void run_command(Context context, const CommandSpec& command, const nlohmann::json& args,
                 Responder respond) {
    // Made here, before the task starts: a window that closes from now on reaches the command
    // whenever its body starts.
    context.stop = context.app.root_stop().linked();
    // The answer is given before this returns, so a slow sync body holds up the calling thread.
    if (command.runs == Runs::sync) {
        respond(run_body(command, context, args));
        return;
    }
    // The task takes its arguments itself, as the table's order says, and answers when its body
    // has run to the end. Nobody waits for it.
    auto shared = std::make_shared<Responder>(std::move(respond));
    // `respond` has been moved from by now, so both paths answer through `shared`. A single answer
    // relies on `spawn` throwing only when the task will not run.
    try {
        // The captures are copies, `command` and `args` included, because the caller's references
        // may be gone when the task runs.
        context.app.spawn(
            [context, command, args, shared] { (*shared)(run_body(command, context, args)); });
    } catch (const std::exception& e) {
        (*shared)(fail(fmt::format("{} could not start: {}", command.name, e.what())));
    }
}

bool dispatch(Context context, std::string_view name, const nlohmann::json& args,
              Responder respond) {
    const CommandSpec* command = find_command(name);
    // `respond` is dropped uncalled here, so a caller that wants to reject the invocation must
    // have kept a responder of its own.
    if (!command) return false;
    run_command(context, *command, args, std::move(respond));
    return true;
}

}  // namespace commands
