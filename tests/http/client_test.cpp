/*
 * Runs the HTTP client against servers on the loopback address in the same process, and checks
 * what reached the server, what came back and the exact wording of each failure. Handlers run on
 * the server's threads, while the test thread sends a request and then compares the answer with
 * the server's record of what it saw. The text tests at the top need no server. A helper drives
 * the download engine's callbacks into the same response type that http::send gives, so one table
 * of cases can hold both clients to the same rules. The https servers share one certificate made
 * for the run, and a request succeeds only with settings that name it as the CA.
 */
#include "http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/download/client.hpp"
#include "engine/download/http_text.hpp"
#include "loopback_server.hpp"

namespace {

using testing_http::Certificate;
using testing_http::LoopbackServer;

// Names the certificate that the https loopback servers present. It is self-signed, so the same
// file serves as the CA. Certificate::shared() makes it on the first call and keeps it for the
// rest of the run, so client and server agree whichever asks first.
platform::Settings trusting_test_ca() {
    platform::Settings settings;
    settings.ca_file = Certificate::shared().cert.string();
    return settings;
}

// Sets only the address and the token and leaves the rest at the defaults of http::Request. Tests
// that post change the method and the body on the result.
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

// The same GET through the install engine's download client (as the bundle request and storage
// downloads go): the final address and body, or the failure.
Result<http::Response> download(const std::string& url,
                                std::optional<std::string> bearer = std::nullopt,
                                const platform::Settings& settings = trusting_test_ca()) {
    namespace dl = engine::download;
    // A client is made for each call, so no connection or setting carries over from one download
    // to the next through this object.
    auto client = dl::DownloadClient::create(settings);
    if (!client) return std::unexpected(client.error());
    http::Response response;
    // The callbacks write to the local response by reference, so it may be read only after run_one
    // has returned, and the job must not outlive this function.
    dl::Job job{
        .start = [&]() -> Result<std::optional<dl::Request>> {
            return dl::Request{.url = url, .bearer = bearer};
        },
        .head = [&](const dl::Head& head) -> Result<dl::Flow> {
            // A status failure leaves here as the callback's error, before the response is filled
            // in, and comes back to the caller through run_one.
            QMX_TRY(dl::check_status(head));
            response.status = head.status;
            // This is the address that gave the answer after any redirects, not the one asked for.
            // The redirect test compares it with the end of its chain.
            response.url = head.url;
            return dl::Flow::more;
        },
        .data = [&](std::string_view block) -> Result<dl::Flow> {
            // The body can come in several blocks, so each is appended. Assigning would keep only
            // the last one.
            response.body.append(block);
            return dl::Flow::more;
        },
        .complete = [] { return Result<void>{}; },
    };
    // This flag is never raised. The job ends only by finishing or failing.
    StopFlag stop = StopFlag::create();
    QMX_TRY(client->run_one(job, stop));
    return response;
}

// Both clients of the program, for the rules they must share.
using Client = Result<http::Response> (*)(const std::string& url, std::optional<std::string>);
// The lambdas capture nothing, which is what lets them convert to the plain function pointer type
// Client. The name beside each goes into failure messages to tell which client broke a rule.
const std::pair<const char*, Client> both_clients[] = {
    {"service",
     [](const std::string& url, std::optional<std::string> bearer) {
         return http::send(get(url, std::move(bearer)), trusting_test_ca());
     }},
    {"download",
     [](const std::string& url, std::optional<std::string> bearer) {
         return download(url, std::move(bearer));
     }},
};

TEST(HttpTexts, FormEncodingKeepsOnlyTheUnreservedFew) {
    struct Case {
        std::string value, encoded;
    };
    // A space becomes "+", so a real plus sign must become %2B to stay distinct. The tilde is
    // encoded as %7E although "*", "-", "." and "_" pass unchanged. The two UTF-8 bytes of one
    // accented letter are encoded one by one, as %C3%A9.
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
    // With no phrase from the server, the usual one for the code is filled in: 401 gives
    // "Unauthorized".
    EXPECT_EQ(http::status_error(401, "", "https://h/me"),
              "HTTP status client error (401 Unauthorized) for url (https://h/me)");
    // A phrase the server did send wins over the usual one, so this 404 reads "Nope".
    EXPECT_EQ(http::status_error(404, "Nope", "https://h/x"),
              "HTTP status client error (404 Nope) for url (https://h/x)");
    EXPECT_EQ(http::status_error(500, "", "https://h/me"),
              "HTTP status server error (500 Internal Server Error) for url (https://h/me)");
    // 599 has no usual phrase, so only the number stands in the brackets. The code still counts as
    // a server error, as 500 does.
    EXPECT_EQ(http::status_error(599, "", "https://h/"),
              "HTTP status server error (599) for url (https://h/)");
    EXPECT_EQ(http::redirect_error("https://h/r"),
              "error following redirect for url (https://h/r)");
    // No text shows a query (a signed address's key), a user or a fragment.
    EXPECT_EQ(http::sending_error("https://u:p@h/a?b=c#f"),
              "error sending request for url (https://h/a)");
    EXPECT_EQ(http::status_error(403, "", "https://h/s?sig=k"),
              "HTTP status client error (403 Forbidden) for url (https://h/s)");
    EXPECT_EQ(http::redirect_error("https://h/r?sig=k"),
              "error following redirect for url (https://h/r)");
    // With a known total the text gives both numbers. The next case passes no total and must leave
    // out the "of" part rather than print a zero.
    EXPECT_EQ(http::cut_short_error("https://h/s?sig=k", 10, 1000),
              "the answer from https://h/s broke off after 10 of 1000 bytes");
    EXPECT_EQ(http::cut_short_error("https://h/s?sig=k", 10, std::nullopt),
              "the answer from https://h/s broke off after 10 bytes");
    // The wording depends on the scheme: http is called a plain http address, while any other
    // refused scheme, such as ftp below, is only called an address.
    EXPECT_EQ(http::plain_http_error("http://h/s?sig=k"),
              "refused the plain http address http://h/s: only https is used");
    EXPECT_EQ(http::plain_http_error("ftp://h/s?sig=k"),
              "refused the address ftp://h/s: only https is used");
    // The scheme is compared without regard to case, and text that does not parse as an address
    // counts as not https instead of raising an error.
    EXPECT_TRUE(http::is_https("HTTPS://h/s"));
    EXPECT_FALSE(http::is_https("http://h/s"));
    EXPECT_FALSE(http::is_https("not an address"));
}

TEST(HttpTexts, HeaderValuesRefuseControlCharacters) {
    // Tab is the one control character let through, and "~" (0x7e) is the last printable ASCII
    // character. The value 0x7f right after it is refused below.
    EXPECT_TRUE(http::valid_header_value("abc.DEF-123_\t~"));
    EXPECT_TRUE(http::valid_header_value(""));
    // A line break inside a value would end the header and let the rest of the text pass as a
    // header of its own.
    EXPECT_FALSE(http::valid_header_value("abc\r\nX-Evil: 1"));
    EXPECT_FALSE(http::valid_header_value("abc\n"));
    // The length is given because a string built from the bare literal would stop at the zero byte
    // and hold only "a", which is a valid value.
    EXPECT_FALSE(http::valid_header_value(std::string("a\0b", 3)));
    EXPECT_FALSE(http::valid_header_value("a\x7f"));
}

TEST(HttpSend, SendsOnlyTheHeadersItMeansTo) {
    LoopbackServer server;
    server.on().Get("/me",
                    [](const auto&, auto& res) { res.set_content("{}", "application/json"); });
    // The space inside the token must reach the server unchanged: it is a legal header character,
    // and nothing may trim, quote or encode it.
    auto response = http::send(get(server.origin() + "/me", "tok en"), trusting_test_ca());
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "{}");

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [k, v] : seen[0].headers) names.push_back(k);
    // The match is exact, so a header that the client or its library adds on its own, such as
    // User-Agent, fails the test. The loopback server has already removed the address entries that
    // its library puts among the headers.
    EXPECT_THAT(names, testing::UnorderedElementsAre("Host", "Accept", "Authorization"));
    EXPECT_EQ(seen[0].header("Accept"), "*/*");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok en");
}

TEST(HttpSend, PostsJsonOrAnEmptyBody) {
    LoopbackServer server;
    std::vector<std::string> bodies;  // the pre-routing record comes before the body is read
    // The handler keeps the bodies itself and pushes each one before its answer is sent. The calls
    // below run one after another, so bodies[0] belongs to the first request and bodies[1] to the
    // second.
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
    // Only the body is dropped. The method stays POST, so the request must still announce a length
    // of zero, and it must not name a content type for a body it does not have.
    empty.json_body.reset();
    ASSERT_TRUE(http::send(empty, trusting_test_ca()));

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    ASSERT_EQ(bodies.size(), 2u);
    // The comparison sits inside EXPECT_TRUE, so a mismatch does not print 4000 characters twice.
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
    // An empty record shows that the token was refused before any request went out. The error text
    // alone would not prove that.
    EXPECT_TRUE(server.seen().empty());
}

// /r/N answers a redirect to /r/N-1, and /r/0 the body "done".
void serve_chain(LoopbackServer& server) {
    // The pattern admits only digits, so the conversion below always has a number to read. The
    // redirect names a path without a host, so the client has to resolve it against the address
    // that answered.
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
    // Of eleven redirects the client gets the answers of /r/11 down to /r/2, ten in all, and gives
    // up on the tenth without asking for /r/1. The error names the address that gave this last
    // answer.
    EXPECT_EQ(failure_of(server.origin() + "/r/11"),
              "error following redirect for url (" + server.origin() + "/r/2)");
    // The chain from /r/9 takes ten requests, /r/9 to /r/0, nine of them answered by redirects.
    // The longer chains stop after ten requests each, at /r/1 and /r/2, so all three add the same
    // number.
    EXPECT_EQ(server.seen().size(), 10u + 10u + 10u);

    // The download client follows the same chain and names the address it was asked for.
    auto fetched = download(server.origin() + "/r/9");
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetched->body, "done");
    EXPECT_EQ(fetched->url, server.origin() + "/r/0");
    auto too_long = download(server.origin() + "/r/10");
    ASSERT_FALSE(too_long);
    // Here the error names the first address of the chain, /r/10, where http::send names the one
    // that gave the last redirect, /r/1.
    EXPECT_EQ(too_long.error().message,
              "error following redirect for url (" + server.origin() + "/r/10)");
}

// An origin is scheme, host and port together, and the token may follow a redirect only while all
// three stay the same. Each case changes one of them, or leaves the origin and comes back.
TEST(HttpSend, AuthorizationStaysWithTheFirstOrigin) {
    LoopbackServer first;
    LoopbackServer other_port;
    LoopbackServer plain(LoopbackServer::Scheme::http);
    for (auto* s : {&first, &other_port, &plain})
        s->on().Get("/end", [](const auto&, auto& res) { res.set_content("{}", "text/plain"); });
    // Each route redirects once; "/back" bounces through another host and returns to the first.
    first.on().Get("/same", [](const auto&, auto& res) { res.set_redirect("/end"); });
    // Both spellings reach the same server, and its certificate covers both, so the connection
    // succeeds and only the host name differs. The origin check must compare the names as written,
    // not the machine behind them.
    first.on().Get("/host", [&](const auto&, auto& res) {
        res.set_redirect(first.origin("127.0.0.1") + "/end");
    });
    first.on().Get("/port",
                   [&](const auto&, auto& res) { res.set_redirect(other_port.origin() + "/end"); });
    // From plain http to https: the scheme is part of the origin. (The other way is refused.)
    plain.on().Get("/scheme",
                   [&](const auto&, auto& res) { res.set_redirect(first.origin() + "/end"); });
    first.on().Get("/back", [&](const auto&, auto& res) {
        res.set_redirect(first.origin("127.0.0.1") + "/home");
    });
    first.on().Get("/home",
                   [&](const auto&, auto& res) { res.set_redirect(first.origin() + "/end"); });

    struct Case {
        std::string path;
        LoopbackServer* lands_on;
        bool keeps_token;
        LoopbackServer* starts_on = nullptr;  // the first server when null
    };
    const Case cases[] = {{"/same", &first, true},
                          {"/host", &first, false},
                          {"/port", &other_port, false},
                          {"/scheme", &first, false, &plain},
                          {"/back", &first, false}};
    for (const auto& [name, client] : both_clients) {
        for (const auto& c : cases) {
            // Earlier cases left their own /end requests in the same record. Counting first makes
            // sure that the last entry examined below comes from this call.
            auto before = c.lands_on->seen().size();
            auto response =
                client((c.starts_on ? c.starts_on : &first)->origin() + c.path, "secret");
            ASSERT_TRUE(response) << name << c.path << ": " << response.error().message;
            auto seen = c.lands_on->seen();
            // This also guards the calls to back() below, which need a record that is not empty.
            ASSERT_GT(seen.size(), before) << name << c.path;
            EXPECT_EQ(seen.back().path, "/end") << name << c.path;
            EXPECT_EQ(seen.back().has_header("Authorization"), c.keeps_token) << name << c.path;
        }
    }
}

// The descriptors of this process's connections to `port` on the loopback address.
std::vector<int> client_sockets_to(int port) {
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // Each entry in this folder is named after a descriptor number. Files, pipes and the
        // handle of the listing itself are among them, and getpeername fails on those, which
        // filters them out.
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        // The server's ends of the connections live in this process too, but their peer is the
        // client's own port. Matching the peer's port against the server's leaves only the
        // client's ends.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            out.push_back(fd);
    }
    return out;
}

TEST(HttpSend, CallsReuseConnectionsAndConcurrentCallsEachHaveTheirOwn) {
    LoopbackServer server;
    server.on().Get("/me", [](const auto&, auto& res) { res.set_content("{}", "text/plain"); });
    server.on().Post("/sign", [](const httplib::Request& req, auto& res) {
        res.set_content(req.body, "application/json");
    });
    auto sign = [&](const std::string& body) {
        http::Request request = get(server.origin() + "/sign", "secret");
        request.method = "POST";
        request.json_body = body;
        return http::send(request, trusting_test_ca());
    };

    // One after another, GETs and POSTs: one connection carries them all.
    for (int i = 0; i < 6; ++i) {
        auto response = i % 2 ? sign(std::to_string(i))
                              : http::send(get(server.origin() + "/me"), trusting_test_ca());
        ASSERT_TRUE(response) << response.error().message;
        if (i % 2) {
            EXPECT_EQ(response->body, std::to_string(i));
        }
    }
    // Connections are told apart by the client's port. One port for six requests means that the
    // same connection was kept and used again, across both methods.
    EXPECT_EQ(server.connections(), 1u);
    // The kept connection is closed in any program the launcher starts (a game).
    const auto kept = client_sockets_to(server.port());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(fcntl(kept.front(), F_GETFD) & FD_CLOEXEC);

    // From several threads at once (the sign-ahead thread beside the page's calls): every call
    // gets its own answer, and no more connections open than calls run at the same moment.
    constexpr int threads = 4, calls = 8;
    std::vector<std::string> wrong;
    std::mutex wrong_mutex;
    {
        std::vector<std::jthread> callers;
        for (int t = 0; t < threads; ++t)
            callers.emplace_back([&, t] {
                for (int i = 0; i < calls; ++i) {
                    // The doubled braces print as single ones, so thread 1 in round 2 sends
                    // {"t":1,"i":2}. No two calls send the same text, so an answer handed to the
                    // wrong caller is noticed.
                    const auto body = fmt::format("{{\"t\":{},\"i\":{}}}", t, i);
                    auto response = sign(body);
                    if (!response || response->body != body) {
                        // Failures are collected under a lock and checked after the threads end.
                        // Leaving the inner block joins every jthread, so the list can then be
                        // read without it.
                        std::lock_guard lock(wrong_mutex);
                        wrong.push_back(response ? response->body : response.error().message);
                    }
                }
            });
    }
    EXPECT_THAT(wrong, testing::IsEmpty());
    EXPECT_EQ(server.seen().size(), 6u + threads * calls);
    // The record still holds the connection of the six earlier calls. Staying within four in total
    // therefore needs one of the threads to take up that kept connection.
    EXPECT_LE(server.connections(), static_cast<std::size_t>(threads));
}

TEST(HttpSend, StatusFailureNamesTheAddressThatGaveIt) {
    LoopbackServer server;
    // The failure must name /gone, which gave the 410, and not /old, which was asked for. The
    // query on the redirect's target must not appear in the text.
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
              "HTTP status client error (410 Gone) for url (" + server.origin() + "/gone)");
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
    // The server records a request only once it has read one. An empty record shows that the
    // failure came during the handshake, before the path or any header was sent.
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
            // The old value is copied before setenv runs, since the pointer from getenv need not
            // stay valid after a change. A missing variable is kept as nullopt, apart from one set
            // to an empty value. Each name may be listed only once, or its second saved value
            // would be the one just set.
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

// A port that takes connections and never says a word: the TLS handshake never ends.
class SilentPort {
  public:
    // Binds to port 0 so that the system picks a free one, which getsockname then reads back.
    // Nothing calls accept: the system completes the connection from the listen queue, so a client
    // connects, sends its first TLS message and waits.
    SilentPort() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            std::abort();
        m_port = ntohs(address.sin_port);
    }
    ~SilentPort() { close(); }
    // Resets the connections waiting on it, so a client that would wait forever ends.
    void close() {
        // The descriptor is replaced by -1 as it is closed, so the destructor does nothing after
        // an early close() and cannot close a number that has since been given to something else.
        if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    }
    int port() const { return m_port; }

  private:
    int m_fd;
    int m_port = 0;
};

TEST(HttpSend, AConnectionThatStaysSilentFailsAfterTheIdleLimit) {
    platform::Settings settings = trusting_test_ca();
    // The short limit goes into the settings that both clients receive. The expected text shows it
    // as "1 second", in the singular, with the host and port but without the path or the signed
    // query.
    settings.idle_limit = std::chrono::seconds(1);
    for (const char* name : {"service", "download"}) {
        SCOPED_TRACE(name);
        SilentPort port;
        const std::string url =
            fmt::format("https://localhost:{}/storage/x?sig=secret", port.port());
        // The call runs on its own thread so that the wait below can give up after 20 seconds. It
        // uses url, settings and name by reference, which holds because call.get() returns before
        // they go out of scope.
        auto call = std::async(std::launch::async, [&]() -> std::string {
            auto response = std::string_view(name) == "service"
                                ? http::send(get(url), settings)
                                : download(url, std::nullopt, settings);
            return response ? "succeeded" : response.error().message;
        });
        if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting after 20 s";
            // Without this, a client that ignores the limit would block call.get() for good, and
            // the whole test run with it.
            port.close();
        }
        EXPECT_EQ(call.get(),
                  fmt::format("no data received from localhost:{} for 1 second", port.port()));
    }
}

TEST(HttpSend, ProxiesComeFromTheEnvironment) {
    LoopbackServer server;
    server.on().Get("/me", [](const auto&, auto& res) { res.set_content("{}", "text/plain"); });
    // A plain server that does not tunnel: every call through it fails.
    LoopbackServer not_a_proxy(LoopbackServer::Scheme::http);
    const std::string url = server.origin() + "/me";
    {
        // Both spellings of the exemption list are set, so that one inherited from the
        // surroundings of the test run cannot send the call past the proxy.
        ScopedEnv env{{"HTTPS_PROXY", not_a_proxy.origin()}, {"NO_PROXY", ""}, {"no_proxy", ""}};
        auto proxied = http::send(get(url), trusting_test_ca());
        ASSERT_FALSE(proxied);
        EXPECT_EQ(proxied.error().message, "error sending request for url (" + url + ")");
        ASSERT_FALSE(not_a_proxy.seen().empty());
        // An https request through a proxy starts by asking for a tunnel with CONNECT. Seeing that
        // method proves that the call went to the proxy and did not fail on the way to the server.
        EXPECT_EQ(not_a_proxy.seen().back().method, "CONNECT");
    }
    {
        ScopedEnv env{{"HTTPS_PROXY", not_a_proxy.origin()}, {"NO_PROXY", "localhost"}};
        auto direct = http::send(get(url), trusting_test_ca());
        EXPECT_TRUE(direct) << direct.error().message;
    }
}

TEST(HttpSend, BodyThatBreaksOffSaysHowMuchCame) {
    LoopbackServer server;
    server.on().Get("/cut", [](const auto&, httplib::Response& res) {
        // The answer promises 1000 bytes. The first call, at offset 0, writes the ten characters
        // {"userId": and the next, at offset 10, returns false, which ends the connection 990
        // bytes short.
        res.set_content_provider(1000, "application/json",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;  // drop the connection
                                     sink.write("{\"userId\":", 10);
                                     return true;
                                 });
    });
    auto cut = http::send(get(server.origin() + "/cut"), trusting_test_ca());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message,
              "the answer from " + server.origin() + "/cut broke off after 10 of 1000 bytes");
}

}  // namespace
