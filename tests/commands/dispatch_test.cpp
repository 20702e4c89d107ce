/*
 * Checks the command layer from the outside: a name and JSON arguments go in, and one answer, a
 * value or an error, comes back. Most tests share a fixture that sends an invocation through the
 * dispatcher and blocks until it is answered, so commands that run in a task read like plain
 * calls. The others work directly on the application state, whose running games and install claims
 * are keyed by game, or pass their own callbacks and collect the answers through promises. Waits
 * on those promises are bounded, so a lost answer fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "../support/dispatch_wait.hpp"
#include "commands/dispatch.hpp"
#include "platform/linux/headless_app.hpp"

namespace {

using commands::Answer;

// GoogleTest builds a new fixture for each test, so flags, claims and tokens left in the state by
// one test are not seen by the next.
class Dispatch : public testing::Test {
  protected:
    platform::HeadlessApp app{platform::Settings{}};
    commands::AppState state;

    // Runs one invocation and waits for its answer; nullopt when the name is not in the table.
    std::optional<Answer> call(std::string_view name, const nlohmann::json& args = {}) {
        return dispatch_and_wait({app, state}, name, args, std::chrono::seconds(10));
    }

    // Folds the three outcomes into one string, so a single comparison covers them and a mismatch
    // shows what happened instead. An unknown name gives "<not handled>", a success with a null
    // value gives "<ok null>", and a failure gives its bare message.
    std::string error_of(std::string_view name, const nlohmann::json& args = {}) {
        auto answer = call(name, args);
        if (!answer) return "<not handled>";
        return *answer ? "<ok " + answer->value().dump() + ">" : answer->error().message;
    }
};

TEST_F(Dispatch, TableHoldsTheTwentyEightCommandsOnce) {
    auto table = commands::command_table();
    EXPECT_EQ(table.size(), 28u);
    // Compares addresses, not contents. If two entries shared a name, the lookup would return the
    // same one for both, and the check would fail for the other. It also needs the table and the
    // lookup to refer to the same stored entries.
    for (const auto& command : table) EXPECT_EQ(commands::find_command(command.name), &command);
}

TEST_F(Dispatch, NamesMatchExactly) {
    for (const char* name : {"OS_PLATFORM", "os-platform", "os_platform ", "", "osplatform"}) {
        // False here means an empty optional, that is, no such command. A command that was found
        // and then failed would give a filled optional and fail this check.
        EXPECT_FALSE(call(name)) << name;
    }
    EXPECT_EQ(commands::not_found_text("os-platform"), "Command os-platform not found");
}

TEST_F(Dispatch, FixedAnswers) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(call("os_platform")->value(), "mac");
    EXPECT_TRUE(call("clear_apk_cache")->value().is_null());
    EXPECT_EQ(call("installed_apks", {{"items", nlohmann::json::array()}})->value(),
              nlohmann::json::array());
    // An empty slug is still a string, so it passes the argument check and the refusal comes from
    // the command itself.
    EXPECT_EQ(error_of("install_apk", {{"slug", ""}}), "install_apk is Android-only");
    EXPECT_EQ(error_of("perform_apk_self_update", {{"url", "https://x"}}),
              "perform_apk_self_update is Android-only");
    EXPECT_EQ(error_of("launch_apk", {{"package", "p"}}), "launch_apk is Android-only");
}

// Each case pins the whole text, which has one form for a missing key and another for a wrong
// type. Only one argument is reported: with slug 1 and platform 2 both wrong, the text names slug
// alone.
TEST_F(Dispatch, BadArgumentsAreRejectedBeforeTheBodyRuns) {
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string error;
    } cases[] = {
        {"stop_game", nlohmann::json::object(),
         "invalid args `slug` for command `stop_game`: command stop_game missing required key "
         "slug"},
        {"stop_game",
         {{"slug", "a"}},
         "invalid args `platform` for command `stop_game`: command stop_game missing required "
         "key platform"},
        {"stop_game",
         {{"slug", 1}, {"platform", 2}},
         "invalid args `slug` for command `stop_game`: invalid type: integer `1`, expected a "
         "string"},
        {"set_launch_exe",
         {{"slug", "a"}, {"platform", "pc"}, {"exe", 5}},
         "invalid args `exe` for command `set_launch_exe`: invalid type: integer `5`, expected a "
         "string"},
        {"install_apk",
         {{"slug", nullptr}},
         "invalid args `slug` for command `install_apk`: invalid type: null, expected a string"},
        {"installed_apks",
         {{"items", {{{"slug", "s"}, {"package", "p"}, {"version", "1"}}}}},
         "invalid args `items` for command `installed_apks`: missing field `currentVersionName`"},
        {"installed_apks",
         {{"items", "x"}},
         "invalid args `items` for command `installed_apks`: invalid type: string \"x\", "
         "expected a sequence"},
        // Async commands check their arguments in their task, with the same texts.
        {"install_game",
         {{"slug", "a"}, {"platform", "pc"}},
         "invalid args `installDir` for command `install_game`: command install_game missing "
         "required key installDir"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command;
}

TEST_F(Dispatch, ArgumentsThatPassAreHandedToTheBody) {
    // "exe" may be null or left out; undeclared keys are ignored.
    for (const auto& args :
         {nlohmann::json{{"slug", "a"}, {"platform", "pc"}},
          nlohmann::json{{"slug", "a"}, {"platform", "pc"}, {"exe", nullptr}},
          nlohmann::json{{"slug", "a"}, {"platform", "pc"}, {"exe", "game.exe"}}}) {
        // Only an argument error is ruled out. The command may still fail for a reason of its own,
        // since no game was set up for it.
        EXPECT_EQ(error_of("set_launch_exe", args).find("invalid args"), std::string::npos)
            << args.dump();
    }
    EXPECT_TRUE(*call("stop_game", {{"slug", "a"}, {"platform", "pc"}, {"folder", 7}}));
    EXPECT_TRUE(*call("installed_apks", {{"items",
                                          {{{"slug", "s"},
                                            {"package", "p"},
                                            {"version", "1"},
                                            {"currentVersionName", "1"},
                                            {"more", true}}}}}));
}

TEST_F(Dispatch, StopAndCancelRaiseOnlyExistingFlags) {
    // Both flags are held under the key "a|pc". The first two calls each miss it by one half, as
    // "b|pc" and "a|mac", and must still succeed without raising anything.
    auto game = state.running.add(commands::game_key("a", "pc"));
    auto install = StopFlag::create();
    ASSERT_TRUE(state.cancel_flags.claim(commands::game_key("a", "pc"), "/games/a", install).ours);
    EXPECT_TRUE(*call("stop_game", {{"slug", "b"}, {"platform", "pc"}}));
    EXPECT_TRUE(*call("cancel_install", {{"slug", "a"}, {"platform", "mac"}}));
    EXPECT_FALSE(game.raised());
    EXPECT_FALSE(install.raised());
    EXPECT_EQ(call("running_games")->value(), nlohmann::json::array({"a|pc"}));

    EXPECT_TRUE(*call("stop_game", {{"slug", "a"}, {"platform", "pc"}}));
    EXPECT_TRUE(*call("cancel_install", {{"slug", "a"}, {"platform", "pc"}}));
    EXPECT_TRUE(game.raised());
    EXPECT_TRUE(install.raised());
}

// A second install of a game never takes the key from the one that runs: the cancel keeps
// reaching the first, and the second learns how the first ended.
TEST(AppState, AClaimedGameKeepsItsInstallsFlagUntilThatInstallReleasesIt) {
    commands::AppState state;
    auto& installs = state.cancel_flags;
    auto first = StopFlag::create();
    auto second = StopFlag::create();
    auto claimed = installs.claim("g|pc", "/games/g/", first);
    EXPECT_TRUE(claimed.ours);
    // Claiming again with the flag that already holds the key still counts as ours; only a
    // different flag is refused. The folder given to the refused claim below has no trailing
    // slash, although the first claim had one.
    EXPECT_TRUE(installs.claim("g|pc", "/games/g", first).ours);
    auto joined = installs.claim("g|pc", "/games/other", second);
    EXPECT_FALSE(joined.ours);
    EXPECT_EQ(joined.folder, "/games/g");
    // Both claims hold the same outcome object, which is how the refused caller later learns the
    // result of the install that runs.
    EXPECT_EQ(joined.outcome, claimed.outcome);

    // The refused one's release leaves the running install's claim as it is.
    installs.release("g|pc", second, {});
    installs.raise("g|pc");
    EXPECT_TRUE(first.raised());
    EXPECT_FALSE(second.raised());
    // Raising the flag only asks the install to stop. The key stays taken until the holder
    // releases it.
    ASSERT_TRUE(installs.contains("g|pc"));

    // The release must come before the wait below: it supplies the outcome, and this single thread
    // would otherwise wait for something only it can provide.
    installs.release("g|pc", first, fail_cancelled());
    EXPECT_FALSE(installs.contains("g|pc"));
    auto outcome = joined.outcome->wait();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "cancelled");
    // The key is free for the next install.
    EXPECT_TRUE(installs.claim("g|pc", "/games/g", second).ours);
}

TEST(AppState, TokenIsAbsentUntilSetAndAfterClear) {
    commands::AppState state;
    EXPECT_EQ(state.token().error().message, "not logged in");
    state.set_token("t0k");
    EXPECT_EQ(state.token().value(), "t0k");
    state.clear_token();
    EXPECT_FALSE(state.token());
}

commands::Answer throws_error(commands::Context&, const commands::Args&) {
    throw std::runtime_error("disk on fire");
}
// An int has no what() text, so the expected message can only say that the command failed
// unexpectedly.
commands::Answer throws_other(commands::Context&, const commands::Args&) {
    throw 42;
}

TEST_F(Dispatch, ABodyThatThrowsAnswersAFailureOnEitherThread) {
    struct Case {
        commands::Runs runs;
        commands::Body body;
        std::string error;
    } cases[] = {
        {commands::Runs::sync, throws_error, "broken failed: disk on fire"},
        {commands::Runs::async, throws_error, "broken failed: disk on fire"},
        {commands::Runs::sync, throws_other, "broken failed unexpectedly"},
        {commands::Runs::async, throws_other, "broken failed unexpectedly"},
    };
    for (const auto& c : cases) {
        // This command is not in the table, so it cannot be reached by name and is handed straight
        // to run_command. It declares a slug, and the call supplies one.
        const commands::CommandSpec broken{"broken", c.runs, {{"slug"}}, c.body};
        std::promise<Answer> answered;
        commands::run_command({app, state}, broken, {{"slug", "g"}},
                              [&](Answer a) { answered.set_value(std::move(a)); });
        // Taking the future after the command may already have answered is fine, because the
        // promise keeps the value until it is read.
        auto future = answered.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto answer = future.get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, c.error);
    }
}

TEST(AsyncDispatch, EveryInvocationGetsItsOwnAnswer) {
    platform::HeadlessApp app{platform::Settings{}};
    commands::AppState state;
    constexpr int n = 16;
    // The vector has its full size before the first dispatch, so no promise moves while a callback
    // refers to it. Each callback copies its index, because the loop variable goes on changing.
    std::vector<std::promise<Answer>> answers(n);
    for (int i = 0; i < n; ++i) {
        commands::dispatch({app, state}, "install_apk", {{"slug", std::to_string(i)}},
                           [&answers, i](Answer a) { answers[i].set_value(std::move(a)); });
    }
    for (auto& a : answers) {
        auto f = a.get_future();
        // All the answers carry the same text, so this shows that every promise was fulfilled. A
        // callback run twice for one invocation would throw from set_value.
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(f.get().error().message, "install_apk is Android-only");
    }
}

}  // namespace
