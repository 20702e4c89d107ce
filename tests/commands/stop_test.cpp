// The window's own service calls against a service that stops answering: once the application
// ends (the window closed), each ends soon with "cancelled" instead of holding the window's close
// until the service's idle limit.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/wait_until.hpp"
#include "commands/dispatch.hpp"
#include "fake_service.hpp"
#include "http/client.hpp"
#include "platform/linux/headless_app.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The bound on every wait; none takes it unless a call does not hear the stop.
constexpr auto bound = std::chrono::seconds(60);

class ServiceStop : public ::testing::Test {
  protected:
    ~ServiceStop() override { http::close_idle_connections(); }

    fake::FakeService svc;
    commands::AppState state;
};

TEST_F(ServiceStop, TheApplicationsEndEndsTheWindowsCallsToAStalledService) {
    struct Case {
        std::string command;
        Json args;
        std::string endpoint;
        std::string answer;  // the failure's text
    };
    const std::vector<Case> cases = {
        {"get_me", Json::object(), "/me", "cancelled"},
        {"get_library", {{"platform", "pc"}}, "/library", "cancelled"},
        {"get_calendar", Json::object(), "/calendar", "cancelled"},
        {"pair_begin", Json::object(), "/session/start", "cancelled"},
        {"pair_check", {{"code", "ABCD"}}, "/session/poll", "cancelled"},
        {"check_update", Json::object(), "/launcher/latest", "cancelled"},
    };
    svc.set_latest(200, R"({"version":"99.0.0"})");
    state.set_token(svc.token());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        svc.clear_faults();
        svc.add_fault(c.endpoint, fake::Fault::stall_after(0));
        auto app = std::make_unique<platform::HeadlessApp>(platform::Settings{
            .server = svc.host(), .ca_file = svc.ca_file().string(), .data_dir = {}});
        auto answered = std::make_shared<std::promise<commands::Answer>>();
        auto answer = answered->get_future();
        ASSERT_TRUE(commands::dispatch({*app, state}, c.command, c.args,
                                       [answered](auto a) { answered->set_value(std::move(a)); }));
        ASSERT_TRUE(wait_until([&] { return svc.stalls_waiting() > 0; }, bound))
            << "the call never reached the service";
        // The application ends as the window's does: its tasks' root flag is raised and it waits
        // for them.
        std::thread ending([&app] { app.reset(); });
        const bool ended = answer.wait_for(bound) == std::future_status::ready;
        svc.release_stalls();
        ending.join();
        ASSERT_TRUE(ended) << "the call did not hear the application's end";
        auto got = answer.get();
        EXPECT_EQ(got ? got->dump() : got.error().message, c.answer);
    }
}

}  // namespace
