#include "http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loopback_server.hpp"

namespace {

using testing_http::Certificate;
using testing_http::LoopbackServer;

platform::Settings trusting_test_ca() {
    platform::Settings settings;
    settings.ca_file = Certificate::shared().cert.string();
    return settings;
}

http::Request get(std::string url, std::optional<std::string> bearer = std::nullopt) {
    http::Request request;
    request.url = std::move(url);
    request.bearer = std::move(bearer);
    return request;
}

// The error of a request to the loopback server that must fail; "succeeded" when it did not.
std::string failure_of(const std::string& url) {
    auto response = http::send(get(url), trusting_test_ca());
    return response ? "succeeded" : response.error().message;
}

TEST(HttpTexts, FormEncodingKeepsOnlyTheUnreservedFew) {
    struct Case {
        std::string value, encoded;
    };
    const Case cases[] = {
        {"p c&x", "p+c%26x"},
        {"pc", "pc"},
        {"a*b-c.d_e~f", "a*b-c.d_e%7Ef"},
        {"100%/+=?#", "100%25%2F%2B%3D%3F%23"},
        {"\xC3\xA9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::form_urlencode({{"platform", c.value}}), "platform=" + c.encoded)
            << c.value;
    EXPECT_EQ(http::form_urlencode({{"game", "g 1"}, {"platform", "pc"}}), "game=g+1&platform=pc");
}

TEST(HttpTexts, StatusTextsNameTheCodeThePhraseAndTheAddress) {
    EXPECT_EQ(http::status_error(401, "", "https://h/me"),
              "HTTP status client error (401 Unauthorized) for url (https://h/me)");
    EXPECT_EQ(http::status_error(404, "Nope", "https://h/x"),
              "HTTP status client error (404 Nope) for url (https://h/x)");
    EXPECT_EQ(http::status_error(500, "", "https://h/me"),
              "HTTP status server error (500 Internal Server Error) for url (https://h/me)");
    EXPECT_EQ(http::status_error(599, "", "https://h/"),
              "HTTP status server error (599) for url (https://h/)");
    EXPECT_EQ(http::sending_error("https://h/a?b=c"),
              "error sending request for url (https://h/a?b=c)");
    EXPECT_EQ(http::redirect_error("https://h/r"),
              "error following redirect for url (https://h/r)");
}

TEST(HttpTexts, HeaderValuesRefuseControlCharacters) {
    EXPECT_TRUE(http::valid_header_value("abc.DEF-123_\t~"));
    EXPECT_TRUE(http::valid_header_value(""));
    EXPECT_FALSE(http::valid_header_value("abc\r\nX-Evil: 1"));
    EXPECT_FALSE(http::valid_header_value("abc\n"));
    EXPECT_FALSE(http::valid_header_value(std::string("a\0b", 3)));
    EXPECT_FALSE(http::valid_header_value("a\x7f"));
}

TEST(HttpSend, SendsOnlyTheHeadersItMeansTo) {
    LoopbackServer server;
    server.on().Get("/me",
                    [](const auto&, auto& res) { res.set_content("{}", "application/json"); });
    auto response = http::send(get(server.origin() + "/me", "tok en"), trusting_test_ca());
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "{}");

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [k, v] : seen[0].headers) names.push_back(k);
    EXPECT_THAT(names, testing::UnorderedElementsAre("Host", "Accept", "Authorization"));
    EXPECT_EQ(seen[0].header("Accept"), "*/*");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok en");
}

TEST(HttpSend, PostsJsonOrAnEmptyBody) {
    LoopbackServer server;
    std::vector<std::string> bodies;  // the pre-routing record comes before the body is read
    server.on().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        bodies.push_back(req.body);
        res.set_content("{}", "application/json");
    });
    http::Request with_body;
    with_body.method = "POST";
    with_body.url = server.origin() + "/sign";
    with_body.json_body = std::string(4000, 'x');  // big enough for libcurl's "Expect" habit
    ASSERT_TRUE(http::send(with_body, trusting_test_ca()));
    http::Request empty = with_body;
    empty.json_body.reset();
    ASSERT_TRUE(http::send(empty, trusting_test_ca()));

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(bodies[0] == std::string(4000, 'x'));
    EXPECT_EQ(bodies[1], "");
    EXPECT_FALSE(seen[0].has_header("Expect"));
    EXPECT_FALSE(seen[1].has_header("Content-Type"));
    EXPECT_EQ(seen[1].header("Content-Length"), "0");
}

TEST(HttpSend, TokenThatIsNoHeaderValueFailsBeforeSending) {
    LoopbackServer server;
    auto response =
        http::send(get(server.origin() + "/me", "abc\r\nX-Injected: 1"), trusting_test_ca());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "builder error");
    EXPECT_TRUE(server.seen().empty());
}

// /r/N answers a redirect to /r/N-1, and /r/0 the body "done".
void serve_chain(LoopbackServer& server) {
    server.on().Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        int n = std::stoi(req.matches[1]);
        if (n == 0) return res.set_content("done", "text/plain");
        res.set_redirect("/r/" + std::to_string(n - 1), 302);
    });
}

TEST(HttpSend, NineRedirectsAreFollowedAndTheTenthFails) {
    LoopbackServer server;
    serve_chain(server);
    auto nine = http::send(get(server.origin() + "/r/9"), trusting_test_ca());
    ASSERT_TRUE(nine) << nine.error().message;
    EXPECT_EQ(nine->body, "done");
    EXPECT_EQ(nine->url, server.origin() + "/r/0");

    // The tenth redirect answer of the chain comes from /r/1 (of ten) or /r/2 (of eleven).
    EXPECT_EQ(failure_of(server.origin() + "/r/10"),
              "error following redirect for url (" + server.origin() + "/r/1)");
    EXPECT_EQ(failure_of(server.origin() + "/r/11"),
              "error following redirect for url (" + server.origin() + "/r/2)");
    EXPECT_EQ(server.seen().size(), 10u + 10u + 10u);
}

TEST(HttpSend, AuthorizationStaysWithTheFirstOrigin) {
    LoopbackServer first;
    LoopbackServer other_port;
    LoopbackServer plain(LoopbackServer::Scheme::http);
    for (auto* s : {&first, &other_port, &plain})
        s->on().Get("/end", [](const auto&, auto& res) { res.set_content("{}", "text/plain"); });
    // Each route redirects once; "/back" bounces through another host and returns to the first.
    first.on().Get("/same", [](const auto&, auto& res) { res.set_redirect("/end"); });
    first.on().Get("/host", [&](const auto&, auto& res) {
        res.set_redirect(first.origin("127.0.0.1") + "/end");
    });
    first.on().Get("/port",
                   [&](const auto&, auto& res) { res.set_redirect(other_port.origin() + "/end"); });
    first.on().Get("/scheme",
                   [&](const auto&, auto& res) { res.set_redirect(plain.origin() + "/end"); });
    first.on().Get("/back", [&](const auto&, auto& res) {
        res.set_redirect(first.origin("127.0.0.1") + "/home");
    });
    first.on().Get("/home",
                   [&](const auto&, auto& res) { res.set_redirect(first.origin() + "/end"); });

    struct Case {
        std::string path;
        LoopbackServer* lands_on;
        bool keeps_token;
    };
    const Case cases[] = {{"/same", &first, true},
                          {"/host", &first, false},
                          {"/port", &other_port, false},
                          {"/scheme", &plain, false},
                          {"/back", &first, false}};
    for (const auto& c : cases) {
        auto before = c.lands_on->seen().size();
        auto response = http::send(get(first.origin() + c.path, "secret"), trusting_test_ca());
        ASSERT_TRUE(response) << c.path << ": " << response.error().message;
        auto seen = c.lands_on->seen();
        ASSERT_GT(seen.size(), before) << c.path;
        EXPECT_EQ(seen.back().path, "/end") << c.path;
        EXPECT_EQ(seen.back().has_header("Authorization"), c.keeps_token) << c.path;
    }
}

TEST(HttpSend, StatusFailureNamesTheAddressThatGaveIt) {
    LoopbackServer server;
    server.on().Get("/old", [](const auto&, auto& res) { res.set_redirect("/gone?x=1"); });
    server.on().Get("/gone", [](const auto&, auto& res) {
        res.status = 410;
        res.set_content("{\"userId\":1}", "application/json");
    });
    server.on().Get("/broken", [](const auto&, auto& res) {
        res.status = 503;
        res.set_content("{}", "application/json");
    });
    EXPECT_EQ(failure_of(server.origin() + "/old"),
              "HTTP status client error (410 Gone) for url (" + server.origin() + "/gone?x=1)");
    EXPECT_EQ(failure_of(server.origin() + "/broken"),
              "HTTP status server error (503 Service Unavailable) for url (" + server.origin() +
                  "/broken)");
}

TEST(HttpSend, ConnectionAndTrustFailuresAreSendingErrors) {
    LoopbackServer server;
    server.on().Get("/me", [](const auto&, auto& res) { res.set_content("{}", "text/plain"); });
    // Without the test CA the self-signed certificate is not trusted by the system store.
    auto untrusted = http::send(get(server.origin() + "/me"), platform::Settings{});
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message,
              "error sending request for url (" + server.origin() + "/me)");
    EXPECT_TRUE(server.seen().empty());

    // Nothing listens on a port just freed.
    std::string closed;
    {
        LoopbackServer gone;
        closed = gone.origin() + "/me";
    }
    auto refused = http::send(get(closed), trusting_test_ca());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "error sending request for url (" + closed + ")");
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
  public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, old] : m_saved)
            old ? setenv(name, old->c_str(), 1) : unsetenv(name);
    }

  private:
    std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
};

TEST(HttpSend, ProxiesComeFromTheEnvironment) {
    LoopbackServer server;
    server.on().Get("/me", [](const auto&, auto& res) { res.set_content("{}", "text/plain"); });
    // A plain server that does not tunnel: every call through it fails.
    LoopbackServer not_a_proxy(LoopbackServer::Scheme::http);
    const std::string url = server.origin() + "/me";
    {
        ScopedEnv env{{"HTTPS_PROXY", not_a_proxy.origin()}, {"NO_PROXY", ""}, {"no_proxy", ""}};
        auto proxied = http::send(get(url), trusting_test_ca());
        ASSERT_FALSE(proxied);
        EXPECT_EQ(proxied.error().message, "error sending request for url (" + url + ")");
        ASSERT_FALSE(not_a_proxy.seen().empty());
        EXPECT_EQ(not_a_proxy.seen().back().method, "CONNECT");
    }
    {
        ScopedEnv env{{"HTTPS_PROXY", not_a_proxy.origin()}, {"NO_PROXY", "localhost"}};
        auto direct = http::send(get(url), trusting_test_ca());
        EXPECT_TRUE(direct) << direct.error().message;
    }
}

TEST(HttpSend, BodyThatBreaksOffIsADecodingError) {
    LoopbackServer server;
    server.on().Get("/cut", [](const auto&, httplib::Response& res) {
        res.set_content_provider(1000, "application/json",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;  // drop the connection
                                     sink.write("{\"userId\":", 10);
                                     return true;
                                 });
    });
    auto cut = http::send(get(server.origin() + "/cut"), trusting_test_ca());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "error decoding response body");
}

}  // namespace
