// The authorised service operations and their commands against the fake service over real HTTPS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "../support/dispatch_wait.hpp"
#include "api/client.hpp"
#include "commands/dispatch.hpp"
#include "fake_service.hpp"
#include "http/client.hpp"
#include "json/record.hpp"
#include "platform/linux/headless_app.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The keys stand in the order the answer is expected to have, because the command test compares
// the dumped text. The same record is the valid body that comes with a 500 status further down.
const Json a_member = {{"userId", 7}, {"name", "Ada"}, {"tier", 2}, {"source", "patreon"}};

// There is no "platform" key here on purpose: the library test expects "pc" in the answer, so the
// value has to be filled in when the record is read.
Json game(const std::string& slug) {
    return {{"slug", slug},     {"title", "T " + slug},    {"requiredTier", 1},
            {"version", "1.0"}, {"distribution", "files"}, {"unlocked", true}};
}

// The slug is the one part that varies, so two entries differ by it alone and a changed order in
// the answer shows up.
Json calendar_entry(const std::string& slug) {
    return {{"date", "2026-12-24"}, {"gameSlug", slug},  {"title", "T"},
            {"version", "2.0"},     {"coverUrl", ""},    {"tier", 1},
            {"isForecast", false},  {"secondsUntil", 60}};
}

// Each test gets a service of its own, an application handle pointed at it and an empty session
// state. Commands go through run(), while tests of the api functions call them directly with
// settings().
class ServiceTest : public ::testing::Test {
  protected:
    // settings() is called while members are still being built, so it may read only `fake`, which
    // is declared before `app`.
    ServiceTest() : app(settings()) {}
    // Connections left open by finished calls would hold the service's stop for its keep-alive
    // time.
    ~ServiceTest() override { http::close_idle_connections(); }

    // Gives a new copy on each call, so a test can alter its copy, such as clearing the CA file,
    // without touching the settings `app` was built with.
    platform::Settings settings() const {
        platform::Settings s;
        s.server = fake.host();
        s.ca_file = fake.ca_file().string();
        return s;
    }

    // The full address of an endpoint, as the HTTP error texts quote it.
    std::string api(const std::string& path) const { return fake.api_base() + path; }

    // Runs one command through the dispatcher and waits for its answer.
    commands::Answer run(std::string_view name,
                         const nlohmann::json& args = nlohmann::json::object()) {
        // The outer result is empty when the dispatcher gave no answer for the name. That is
        // recorded as a test failure and turned into an ordinary error, so callers have an Answer
        // to inspect either way. EXPECT is used because gtest's ASSERT macros cannot return from a
        // function with a value.
        auto answer = dispatch_and_wait({app, state}, name, args);
        EXPECT_TRUE(answer) << name;
        return answer ? std::move(*answer) : commands::Answer(std::unexpected(Error{"not found"}));
    }

    // Puts the token straight into the state instead of pairing, so no request is recorded and the
    // request counts in the tests cover just the command under test.
    void sign_in() { state.set_token(fake.token()); }

    // Keep this first: members are built in declared order and `app` needs the host and CA file of
    // a service that already exists. It is also destroyed last, after the handle and the state.
    fake::FakeService fake;
    platform::HeadlessApp app;
    commands::AppState state;
};

TEST_F(ServiceTest, SignedOutCommandsFailBeforeAnyRequest) {
    // The platform argument is meant for get_library; the other two are called without it
    // elsewhere in these tests.
    for (auto name : {"get_me", "get_library", "get_calendar"}) {
        auto answer = run(name, {{"platform", "pc"}});
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error().message, "not logged in") << name;
    }
    // The error text alone would not show where the call stopped. An empty request list shows that
    // the missing token was noticed before anything was sent.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ServiceTest, CommandsAnswerTheRecordsWithTheBearerToken) {
    fake.set_me(a_member);
    // "b" comes before "a" in both lists, so an answer that had been sorted by slug would fail the
    // order checks below.
    fake.set_library({{"games", {game("b"), game("a")}}, {"tier", 2}});
    fake.set_calendar({{"entries", {calendar_entry("b"), calendar_entry("a")}}});
    sign_in();

    auto me = run("get_me");
    ASSERT_TRUE(me) << me.error().message;
    // Comparing text instead of JSON values also fixes the order of the keys. Streamed messages
    // such as the one above are evaluated only on failure, so error() is read only when there is
    // an error.
    EXPECT_EQ(me->dump(), R"({"userId":7,"name":"Ada","tier":2,"source":"patreon"})");

    auto games = run("get_library", {{"platform", "pc"}});
    ASSERT_TRUE(games) << games.error().message;
    ASSERT_TRUE(games->is_array());
    ASSERT_EQ(games->size(), 2u);
    EXPECT_EQ((*games)[0]["slug"], "b");
    // An alphabetical object would put "distribution" ahead of "slug", so the first key tells the
    // two orders apart.
    EXPECT_EQ((*games)[1]["slug"], "a");
    // Every declared key is passed on, defaults included, in declared order.
    EXPECT_EQ((*games)[0].begin().key(), "slug");
    EXPECT_EQ((*games)[0]["platform"], "pc");

    auto entries = run("get_calendar");
    ASSERT_TRUE(entries) << entries.error().message;
    // The expected value takes the same entries through the record type and back, so keys that
    // reading fills in or drops are treated alike on both sides.
    EXPECT_EQ(*entries, json::to_json(std::vector<api::CalendarEntry>{
                            *json::read<api::CalendarEntry>(calendar_entry("b").dump()),
                            *json::read<api::CalendarEntry>(calendar_entry("a").dump())}));

    auto requests = fake.requests();
    // One request for each command: a retry or an extra call would raise the count.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("Authorization"), "Bearer " + fake.token()) << r.path;
        EXPECT_EQ(r.header("Accept"), "*/*");
        // A missing header reads as false, so these two lines require that the header is not sent
        // at all.
        EXPECT_FALSE(r.header("User-Agent"));
        EXPECT_FALSE(r.header("Accept-Encoding"));
    }
}

TEST_F(ServiceTest, LibraryQueryIsFormEncoded) {
    fake.set_library({{"games", Json::array()}, {"tier", 0}});
    sign_in();
    // The space must become "+" and the ampersand "%26". Sent raw, the ampersand would end the
    // value at "p c" and start a second parameter named "x".
    auto games = run("get_library", {{"platform", "p c&x"}});
    ASSERT_TRUE(games) << games.error().message;
    // A catalog without games is still a success and answers an empty array, not null.
    EXPECT_EQ(*games, Json::array());
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].endpoint(), "/library");
    EXPECT_EQ(fake.requests()[0].query, "platform=p+c%26x");
}

TEST_F(ServiceTest, RefusedTokenGivesTheClientErrorWithTheAddress) {
    // Any token in the state passes the signed-in check, so this request does reach the service
    // and is refused there.
    state.set_token("not-the-token");
    auto answer = run("get_me");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message,
              "HTTP status client error (401 Unauthorized) for url (" + api("/me") + ")");
    // A refused request does not sign the process out.
    EXPECT_TRUE(state.token());
}

TEST_F(ServiceTest, AnswersThatAreNotTheRecordAreRejectedWhole) {
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::string error;
    };
    const std::string decode = "error decoding response body";
    // 204 is a success status, so its empty body fails at decoding and not at the status check.
    // 7.0 equals 7 in value but is refused for an integer field, and a repeated "tier" is refused
    // instead of letting one of the two win. In the last case the body would decode, which shows
    // that the status is judged first.
    const Case cases[] = {
        {"no content", 204, "", decode},
        {"not json", 200, "<html>hello</html>", decode},
        {"missing key", 200, R"({"userId":7,"name":"Ada"})", decode},
        {"wrong type", 200, R"({"userId":"7","name":"Ada","tier":2})", decode},
        {"fraction", 200, R"({"userId":7.0,"name":"Ada","tier":2})", decode},
        {"duplicate key", 200, R"({"userId":7,"name":"Ada","tier":2,"tier":3})", decode},
        {"trailing data", 200, R"({"userId":7,"name":"Ada","tier":2} {})", decode},
        {"null where not allowed", 200, R"({"userId":7,"name":null,"tier":2})", decode},
        {"server error with a valid body", 500, a_member.dump(),
         "HTTP status server error (500 Internal Server Error) for url (" + api("/me") + ")"},
    };
    // Without a token every case would end in "not logged in" and no body would be read.
    sign_in();
    for (const auto& c : cases) {
        // Replaces the answer set by the previous case, so the cases do not depend on their order.
        fake.set_raw("/me", c.status, c.body);
        auto answer = run("get_me");
        ASSERT_FALSE(answer) << c.name << ": " << answer->dump();
        EXPECT_EQ(answer.error().message, c.error) << c.name;
    }

    // The catalog without its tier is not a catalog, even though the games list is fine.
    fake.set_raw("/library", 200, R"({"games":[]})");
    auto games = run("get_library", {{"platform", "pc"}});
    ASSERT_FALSE(games);
    EXPECT_EQ(games.error().message, decode);
}

TEST_F(ServiceTest, ACrossHostRedirectLosesTheAuthorization) {
    sign_in();
    fake.add_fault("/me", fake::Fault::redirect_to_other_host());
    auto answer = run("get_me");
    // The other host sees no token and refuses: the status failure names where it came from.
    ASSERT_FALSE(answer);
    // The address is that of the second host, where the redirect led, and not the one the command
    // first asked for.
    EXPECT_EQ(answer.error().message, "HTTP status client error (401 Unauthorized) for url (" +
                                          fake.other_root_url() + std::string(fake::api_prefix) +
                                          "/me)");
    auto requests = fake.requests();
    // Two requests prove that the redirect was followed. Listener 0 is the service itself and
    // listener 1 the other host, so the token must appear on the first request and be missing from
    // the second.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].listener, 0);
    EXPECT_TRUE(requests[0].header("Authorization"));
    EXPECT_EQ(requests[1].listener, 1);
    EXPECT_FALSE(requests[1].header("Authorization"));
}

TEST_F(ServiceTest, SameHostRedirectsAreFollowedUntilTheLimit) {
    fake.set_me(a_member);
    sign_in();
    // Three redirects and then the real answer make four requests. The host stays the same, so
    // each of them still carries the token.
    fake.add_fault("/me", fake::Fault::redirect_to_self(3, 307));
    auto followed = run("get_me");
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(fake.count("/me"), 4u);
    for (const auto& r : fake.requests()) EXPECT_TRUE(r.header("Authorization"));

    // Both have to be reset: a leftover fault would mix with the next one, and the four earlier
    // requests would be added to the count checked below.
    fake.clear_faults();
    fake.clear_requests();
    fake.add_fault("/me", fake::Fault::redirect_to_self(11));
    auto answer = run("get_me");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "error following redirect for url (" + api("/me") + ")");
    // Ten requests are the first one plus nine followed redirects. The tenth answer is again a
    // redirect, and that one is given up on, so the eleventh the fault has ready is not reached.
    EXPECT_EQ(fake.count("/me"), 10u);
}

TEST_F(ServiceTest, SignSendsTheExactBodyAndReadsTheAddresses) {
    fake::GameSpec game_spec;
    game_spec.slug = "g";
    game_spec.files = {{"a", "aaa"}, {"b", "bbbb"}};
    ASSERT_TRUE(fake.add_game(game_spec));

    // The paths are passed as "b", "a" although the game lists "a" first. The body check below
    // expects the caller's order, while the answer is looked up by path and its order does not
    // matter.
    auto signed_urls = api::sign(settings(), fake.token(), "g", "pc", {"b", "a"});
    ASSERT_TRUE(signed_urls) << signed_urls.error().message;
    EXPECT_EQ(signed_urls->urls.size(), 2u);
    EXPECT_TRUE(signed_urls->urls.contains("a") && signed_urls->urls.contains("b"));
    EXPECT_GT(signed_urls->expiresAt, 0);

    // An empty list is not short-circuited: it still makes a request, with "paths" as an empty
    // array.
    ASSERT_TRUE(api::sign(settings(), fake.token(), "g", "pc", {}));
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].endpoint(), "/sign");
    EXPECT_EQ(requests[0].body, R"({"game":"g","paths":["b","a"],"platform":"pc"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + fake.token());
    EXPECT_EQ(requests[1].body, R"({"game":"g","paths":[],"platform":"pc"})");
}

// The body naming paths is the JSON library's text of its three fields, whatever bytes a path
// holds: quotes, backslashes and control characters escaped, UTF-8 kept, invalid UTF-8 replaced.
TEST(PathBody, IsTheJsonOfItsFieldsWhateverThePathsHold) {
    struct Case {
        std::string game;
        std::vector<std::string> paths;
    };
    // The explicit length 5 keeps the zero byte and the "x" after it, which a plain literal would
    // lose. "\xc3\xa9" is a complete two-byte character, while "cut\xc3" ends after the first byte
    // of one.
    const Case cases[] = {
        {"g", {}},
        {"g", {"data/a.bin", "b c/~!#$%&'()*+,-.:;<=>?@[]^_`{|}"}},
        {"g\"q", {"say \"hi\".txt", "back\\slash", "tab\there", std::string("nul\0x", 5)}},
        {"g", {"line\nbreak", "\x01\x1f\x7f", "caf\xc3\xa9", "bad\xff\xfe", "cut\xc3"}},
    };
    for (const auto& c : cases) {
        // An ordered object keeps the keys as inserted, so game, paths, platform is the order the
        // function must write. The dump is compact, leaves UTF-8 unescaped and uses the replace
        // handler, because the library's default one throws on invalid UTF-8.
        nlohmann::ordered_json reference = nlohmann::ordered_json::object();
        reference["game"] = c.game;
        reference["paths"] = c.paths;
        reference["platform"] = "pc";
        EXPECT_EQ(api::path_request_body(c.game, c.paths, "pc"),
                  reference.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
}

TEST_F(ServiceTest, ManifestIsAskedByGameAndPlatform) {
    fake::GameSpec game_spec;
    game_spec.slug = "my game";
    game_spec.platform = "pc";
    game_spec.version = "2.1";
    game_spec.files = {{"game/x.rpa", "xx"}, {"run.sh", "#!/bin/sh\n"}};
    ASSERT_TRUE(fake.add_game(game_spec));

    auto manifest = api::manifest(settings(), fake.token(), "my game", "pc");
    ASSERT_TRUE(manifest) << manifest.error().message;
    // Both sides are written by the same writer, so spacing or key order in the service's text
    // cannot cause a difference.
    EXPECT_EQ(json::write(*manifest),
              json::write(*json::read<engine::Manifest>(*fake.manifest_text("my game", "pc"))));
    EXPECT_EQ(manifest->version, "2.1");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].query, "game=my+game&platform=pc");

    // Asked after the request count above, since it adds a second request.
    auto unknown = api::manifest(settings(), fake.token(), "nope", "pc");
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().message, testing::StartsWith("HTTP status client error (404 "));
}

// The calls are started without waiting for each other, and the failure of one must not change the
// answers of the other two.
TEST_F(ServiceTest, TheThreeStartCallsFailOrSucceedEachOnTheirOwn) {
    fake.set_me(a_member);
    fake.set_library({{"games", {game("a")}}, {"tier", 1}});
    fake.set_raw("/calendar", 503, "{}");
    sign_in();
    // The callbacks use these three by reference, so the test must not return before all of them
    // have run. The wait below ensures that.
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, commands::Answer> answers;
    for (auto name : {"get_me", "get_library", "get_calendar"}) {
        // `name` is captured by value because the callback may run after the loop has moved on to
        // the next name.
        commands::dispatch({app, state}, name, {{"platform", "pc"}}, [&, name](commands::Answer a) {
            std::lock_guard lock(m);
            answers.emplace(name, std::move(a));
            // Notifying with the lock held means the test cannot leave its wait, and destroy the
            // condition variable, before this call has returned.
            cv.notify_all();
        });
    }
    std::unique_lock lock(m);
    // The condition is checked before sleeping, so answers that came in before this line are not
    // missed.
    cv.wait(lock, [&] { return answers.size() == 3; });
    EXPECT_TRUE(answers.at("get_me"));
    EXPECT_TRUE(answers.at("get_library"));
    ASSERT_FALSE(answers.at("get_calendar"));
    EXPECT_THAT(answers.at("get_calendar").error().message,
                testing::StartsWith("HTTP status server error (503 Service Unavailable)"));
}

TEST_F(ServiceTest, AnUntrustedCertificateIsRefused) {
    // Without the test CA the service's certificate has no known issuer. The connection fails
    // before any HTTP is sent, so the error is the sending one and the service records no request.
    platform::Settings no_test_ca = settings();
    no_test_ca.ca_file.clear();
    auto me = api::me(no_test_ca, fake.token());
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().message, "error sending request for url (" + api("/me") + ")");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ServiceTest, ATokenWithALineBreakIsABuilderError) {
    // Sent as it is, the line break would end the Authorization header and turn the rest into a
    // header of its own. The request must fail while it is being built, as the empty request list
    // confirms.
    state.set_token("tok\r\nX-Other: 1");
    auto answer = run("get_me");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "builder error");
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
