// Pairing, the stored token and the session commands, against the fake service and a real Secret
// Service (run through with-keyring.sh, which gives every test program a keyring of its own).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "../support/dispatch_wait.hpp"
#include "../support/temp_dir.hpp"
#include "auth/token_store.hpp"
#include "commands/dispatch.hpp"
#include "fake_service.hpp"
#include "http/client.hpp"
#include "platform/linux/headless_app.hpp"
#include "platform/linux/secret_store.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The entry as the system keyring holds it, read the way any other program would.
std::optional<std::string> keyring_entry() {
    // Reads through a store of its own, not through the application handle, so the result is the
    // same when a test makes the handle's store refuse. No entry gives nullopt; a failed read does
    // too, but is also recorded as a test failure.
    platform::SecretStore store;
    auto secret = store.read("qmx-launcher", "token");
    EXPECT_TRUE(secret) << secret.error().message;
    return secret ? *secret : std::nullopt;
}

// An application handle whose path resolver or credential store can be made to fail.
class TestApp : public platform::HeadlessApp {
  public:
    using HeadlessApp::HeadlessApp;

    // The flag is looked at on every call, so a test can take the folder away halfway, after
    // commands have already worked.
    Result<std::filesystem::path> app_data_dir() const override {
        if (no_data_dir) return fail("unknown path: no data folder here");
        return HeadlessApp::app_data_dir();
    }
    platform::CredentialStore& credentials() override {
        return refusing_store ? static_cast<platform::CredentialStore&>(m_refusing)
                              : HeadlessApp::credentials();
    }

    // Plain flags without a lock: set them while no command is running. With both false the handle
    // behaves like its base class.
    bool no_data_dir = false;
    bool refusing_store = false;
    int refused_writes() const { return m_refusing.writes; }

  private:
    // Fails at once on each operation. Only writes are counted, because the tests care how often a
    // new token is offered to the store.
    struct Refusing : platform::CredentialStore {
        Result<std::optional<std::string>> read(std::string_view, std::string_view) override {
            return fail("keyring locked");
        }
        Result<void> write(std::string_view, std::string_view, std::string_view,
                           const StopFlag&) override {
            // Counted before failing, so the number is that of attempts. It is atomic because
            // several threads run pair_check at once in one test.
            ++writes;
            return fail("keyring locked");
        }
        Result<void> erase(std::string_view, std::string_view) override {
            return fail("keyring locked");
        }
        std::atomic<int> writes = 0;
    } m_refusing;
};

// Adds to the service a temporary data folder and the real keyring. The keyring outlives a single
// test, which is why the constructor empties it first.
class SessionTest : public ::testing::Test {
  protected:
    // Connections left open by finished calls would hold the service's stop for its keep-alive
    // time.
    ~SessionTest() override { http::close_idle_connections(); }
    SessionTest() : app(settings()) {
        // Each test starts with an empty keyring.
        platform::SecretStore store;
        (void)store.erase("qmx-launcher", "token");
    }

    platform::Settings settings() const {
        platform::Settings s;
        s.server = fake.host();
        s.ca_file = fake.ca_file().string();
        s.data_dir = data.path();
        return s;
    }

    // `on` runs the command against another session state with the same handle and service, which
    // is how the tests act out a fresh start. Left out, the fixture's own state is used.
    commands::Answer run(std::string_view name,
                         const nlohmann::json& args = nlohmann::json::object(),
                         commands::AppState* on = nullptr) {
        auto answer = dispatch_and_wait({app, on ? *on : state}, name, args);
        EXPECT_TRUE(answer) << name;
        return answer ? std::move(*answer) : commands::Answer(std::unexpected(Error{"not found"}));
    }

    // `fake` and `data` must stay ahead of `app`, whose constructor argument is made from both by
    // settings().
    fake::FakeService fake;
    TempFolder data{"session"};
    TestApp app;
    commands::AppState state;
};

TEST_F(SessionTest, PairBeginAnswersTheCodeAndThePageUnchanged) {
    // A code with a space and an ampersand shows any encoding: it must appear unchanged both as
    // the code and at the end of the page address.
    fake.set_pair_code("AB 12&x");
    auto answer = run("pair_begin");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, Json::array({"AB 12&x", "https://" + fake.host() + "/?qmx_pair=AB 12&x"}));

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].endpoint(), "/session/start");
    EXPECT_EQ(requests[0].body, "");
    // Starting a pairing needs no token and must not create one, neither in the state nor in the
    // keyring.
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_FALSE(state.token());
    EXPECT_EQ(keyring_entry(), std::nullopt);
}

TEST_F(SessionTest, PairCheckStoresTheTokenOnceThePairingIsComplete) {
    // One pending answer, then the token: the first check below must answer false and leave no
    // trace, the second must sign in.
    fake.set_pairing(1, "fresh-token");
    auto pending = run("pair_check", {{"code", "QMX-1"}});
    ASSERT_TRUE(pending) << pending.error().message;
    EXPECT_EQ(*pending, false);
    EXPECT_FALSE(state.token());
    EXPECT_EQ(keyring_entry(), std::nullopt);

    auto paired = run("pair_check", {{"code", "QMX-1"}});
    ASSERT_TRUE(paired) << paired.error().message;
    EXPECT_EQ(*paired, true);
    // The token has to reach both places: the state serves later commands of this process, the
    // keyring the next start.
    EXPECT_EQ(state.token().value_or(""), "fresh-token");
    EXPECT_EQ(keyring_entry(), "fresh-token");

    // Covers both polls. Each sends the code as JSON and carries no Authorization header.
    for (const auto& r : fake.requests()) {
        EXPECT_EQ(r.endpoint(), "/session/poll");
        EXPECT_EQ(r.body, R"({"code":"QMX-1"})");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_FALSE(r.header("Authorization"));
    }
}

TEST_F(SessionTest, PollAnswersDecideWhatPairCheckDoes) {
    // With `answer` set the command must succeed with that value, otherwise it must fail with
    // `error`. `stored` is what the keyring must hold afterwards, and whether it is set also says
    // whether the state must hold a token.
    struct Case {
        std::string name;
        std::string body;
        std::optional<Json> answer;  // or the error below
        std::string error;
        std::optional<std::string> stored;
    };
    // The keyring is not emptied between cases, so the one case that stores something has to stay
    // last; a case after it that expects no entry would fail. "Paired" with a capital is not the
    // status "paired" and counts as still pending, although a token comes with it.
    const Case cases[] = {
        {"pending", R"({"status":"pending","token":null})", Json(false), "", std::nullopt},
        {"other letter case", R"({"status":"Paired","token":"t"})", Json(false), "", std::nullopt},
        {"paired with null token", R"({"status":"paired","token":null})", std::nullopt,
         "paired without token", std::nullopt},
        {"paired without token", R"({"status":"paired"})", std::nullopt, "paired without token",
         std::nullopt},
        {"no status", R"({"token":"t"})", std::nullopt, "error decoding response body",
         std::nullopt},
        {"token of wrong type", R"({"status":"paired","token":5})", std::nullopt,
         "error decoding response body", std::nullopt},
        {"empty token", R"({"status":"paired","token":""})", Json(true), "", std::string()},
    };
    for (const auto& c : cases) {
        // A new state for each case, so a token accepted in one cannot make another look signed
        // in.
        commands::AppState fresh;
        fake.set_raw("/session/poll", 200, c.body);
        auto answer = run("pair_check", {{"code", "c"}}, &fresh);
        if (c.answer) {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
            EXPECT_EQ(*answer, *c.answer) << c.name;
        } else {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error().message, c.error) << c.name;
        }
        EXPECT_EQ(keyring_entry(), c.stored) << c.name;
        EXPECT_EQ(fresh.token().has_value(), c.stored.has_value()) << c.name;
    }
}

TEST_F(SessionTest, AFailedStartOrPollRejectsWithTheServiceText) {
    // The key is "codes" where "code" is expected, so the status is fine and the record fails to
    // decode.
    fake.set_raw("/session/start", 200, R"({"codes":"x"})");
    auto begun = run("pair_begin");
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().message, "error decoding response body");

    // Here the status fails first, and the error names the poll address. Both commands pass the
    // service call's error on unchanged.
    fake.set_raw("/session/poll", 429, "{}");
    auto checked = run("pair_check", {{"code", "c"}});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message,
              "HTTP status client error (429 Too Many Requests) for url (" + fake.api_base() +
                  "/session/poll)");
}

TEST_F(SessionTest, TheSessionSurvivesARestart) {
    // An error would become null through value_or, and null is not equal to false, so this also
    // checks that the command succeeded. An empty keyring is an answer, not a failure.
    ASSERT_EQ(run("restore_session").value_or(Json()), false);
    // With 0 pending answers the first poll already pairs. The token is the service's own, so that
    // get_me accepts it after the restart.
    fake.set_pairing(0, fake.token());
    ASSERT_EQ(run("pair_check", {{"code", "c"}}).value_or(Json()), true);

    // A new process: a fresh state and handle, the same keyring.
    commands::AppState restarted;
    TestApp second(settings());
    // Nothing waits here: the answer is read right after dispatch returns, so this works only
    // while restore_session calls back before that. Use run() for a command that answers later.
    auto restore = [&] {
        std::optional<commands::Answer> answer;
        commands::dispatch({second, restarted}, "restore_session", nlohmann::json::object(),
                           [&](commands::Answer a) { answer = std::move(a); });
        return std::move(*answer);
    };
    EXPECT_EQ(restore().value_or(Json()), true);
    EXPECT_EQ(restarted.token().value_or(""), fake.token());
    fake.set_me({{"userId", 1}, {"name", "N"}, {"tier", 0}});
    // Uses the restored state, so success means the token read from the keyring is one the service
    // accepts.
    auto me = run("get_me", nlohmann::json::object(), &restarted);
    EXPECT_TRUE(me) << me.error().message;

    // And a separate program finds it too.
    std::string command = std::string(QMX_BUILD_DIR) + "/qmx-invoke --server " + fake.host() +
                          " --ca " + fake.ca_file().string() + " restore_session";
    // A real second process shares no memory with this one, so the token can only come from the
    // keyring. Its output must be exactly one successful line and its exit status 0.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    std::string out = fgets(line, sizeof line, pipe) ? line : "";
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(out, "{\"ok\":true}\n");
}

TEST_F(SessionTest, LogoutDeletesTheEntryAndSignsOut) {
    fake.set_pairing(0, fake.token());
    ASSERT_EQ(run("pair_check", {{"code", "c"}}).value_or(Json()), true);
    // Drops the pairing poll from the record, so that the empty list below speaks only for logout
    // and the refused get_me.
    fake.clear_requests();

    // The fallback is false, not null, so a failed logout cannot pass for the expected null.
    EXPECT_EQ(run("logout").value_or(Json(false)), Json(nullptr));
    EXPECT_EQ(keyring_entry(), std::nullopt);
    auto me = run("get_me");
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().message, "not logged in");
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(run("restore_session").value_or(Json()), false);
    // Signed out already: still null.
    EXPECT_EQ(run("logout").value_or(Json(false)), Json(nullptr));
}

TEST_F(SessionTest, WithoutADataFolderNothingIsStoredOrDeleted) {
    platform::SecretStore store;
    // The entry is written directly, past the commands, so that there is something to lose. The
    // state gets the same token.
    ASSERT_TRUE(store.write("qmx-launcher", "token", "kept", StopFlag{}));
    state.set_token("kept");
    app.no_data_dir = true;

    // The missing folder counts as no session here, even though the keyring holds an entry, while
    // logout and pair_check below report it as an error.
    EXPECT_EQ(run("restore_session").value_or(Json()), false);
    auto out = run("logout");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "unknown path: no data folder here");
    // A logout that fails this early leaves the process signed in and the entry in place.
    EXPECT_EQ(state.token().value_or(""), "kept");

    // A token different from "kept" makes any overwrite visible, in the keyring as well as in the
    // state.
    fake.set_pairing(0, "new-token");
    auto checked = run("pair_check", {{"code", "c"}});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "unknown path: no data folder here");
    EXPECT_EQ(keyring_entry(), "kept");
    EXPECT_EQ(state.token().value_or(""), "kept");
}

TEST_F(SessionTest, AStoreThatRefusesSignsInThisProcessOnlyAndIsAskedOnce) {
    app.refusing_store = true;
    fake.set_pairing(0, fake.token());
    // Several checks that were waiting on the service: each is told the store's failure, and
    // only the first reaches the store (a keyring prompt would come once).
    std::vector<std::optional<commands::Answer>> answers(4);
    {
        std::vector<std::thread> checks;
        for (auto& answer : answers)
            checks.emplace_back([&] { answer = run("pair_check", {{"code", "c"}}); });
        // All threads must be done before the answers are read, since the elements have no lock of
        // their own.
        for (auto& check : checks) check.join();
    }
    for (const auto& answer : answers) {
        // The outer check asks whether there is an answer, the inner one whether it is a success.
        // A store that refuses does not reject pair_check: the command succeeds with the failure
        // text in place of true.
        ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message : "no answer");
        EXPECT_EQ(**answer, "keyring locked");
    }
    EXPECT_EQ(app.refused_writes(), 1);
    EXPECT_EQ(state.token().value_or(""), fake.token());

    // The page reloads after the sign-in: the process is still signed in.
    EXPECT_EQ(run("restore_session").value_or(Json()), true);
    fake.set_me({{"userId", 1}, {"name", "N"}, {"tier", 0}});
    EXPECT_TRUE(run("get_me").value_or(Json()).is_object());

    // A failed deletion still signs out; reading counts as nothing stored; a new pairing in the
    // same process signs in again without asking the store.
    EXPECT_EQ(run("logout").value_or(Json(false)), Json(nullptr));
    EXPECT_FALSE(state.token());
    EXPECT_EQ(run("restore_session").value_or(Json()), false);
    EXPECT_EQ(run("pair_check", {{"code", "c"}}).value_or(Json()), "keyring locked");
    EXPECT_EQ(state.token().value_or(""), fake.token());
    // Still 1 after a logout and a new pairing, so signing out does not make the process forget
    // that the store refused.
    EXPECT_EQ(app.refused_writes(), 1);

    // The next process asks the store again.
    commands::AppState next;
    // The handle is the same and only the state is new, yet the store is asked again. The refusal
    // is therefore remembered with the state, not with the handle.
    EXPECT_EQ(run("pair_check", {{"code", "c"}}, &next).value_or(Json()), "keyring locked");
    EXPECT_EQ(app.refused_writes(), 2);
}

TEST(TokenStore, AWriteThatIsStoppedFailsAsCancelledAndStoresNothing) {
    platform::SecretStore store;
    (void)store.erase("qmx-launcher", "token");
    // The flag is raised before the write begins, so the outcome does not depend on timing. The
    // erase above is needed because this test has no fixture to empty the keyring.
    StopFlag stop = StopFlag::create();
    stop.raise();
    auto stored = store.write("qmx-launcher", "token", "never", stop);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, "cancelled");
    EXPECT_TRUE(stored.error().is_cancelled());
    EXPECT_EQ(keyring_entry(), std::nullopt);
}

TEST(TokenStore, KeepsTheTokenExactlyAndReplacesIt) {
    platform::SecretStore store;
    // Eight bytes: "t", the two of "é", "k", a zero byte, "e", "n" and a space. The given length
    // keeps what follows the zero, and the space at the end would reveal trimming.
    const std::string unusual = std::string("t\xC3\xA9k\0en ", 8);
    ASSERT_TRUE(auth::store_token(store, "first", StopFlag{}));
    // Stored without clearing first, so the second write has to replace the entry of the first.
    ASSERT_TRUE(auth::store_token(store, unusual, StopFlag{}));
    EXPECT_EQ(auth::load_token(store), unusual);
    EXPECT_TRUE(auth::clear_token(store));
    EXPECT_EQ(auth::load_token(store), std::nullopt);
    EXPECT_TRUE(auth::clear_token(store));  // nothing left to delete is no failure
    EXPECT_EQ(auth::load_token(store), std::nullopt);

    // A secret that is not text (written by something else) is no token.
    ASSERT_TRUE(store.write("qmx-launcher", "token", "\xFF\xFE", StopFlag{}));
    EXPECT_EQ(auth::load_token(store), std::nullopt);
}

}  // namespace
