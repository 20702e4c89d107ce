// What a broken or hostile service can send, against every path that reads its answers: service
// calls, the install engine's downloads and the self-updater. Each answer must end in a clear
// error within a bound, never in held memory, cleartext or a call that waits forever.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../support/temp_dir.hpp"
#include "api/client.hpp"
#include "auth/pairing.hpp"
#include "engine/download/verified.hpp"
#include "fake_service.hpp"
#include "http/client.hpp"
#include "json/record.hpp"
#include "platform/linux/headless_app.hpp"
#include "update/check.hpp"
#include "update/self_updater.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Short enough for a test, long enough that a loaded machine never stays silent for it.
constexpr auto idle_limit = std::chrono::seconds(2);
// What a call that never ends is given before the test calls it hung.
constexpr auto hang_bound = std::chrono::seconds(20);

class HostileServiceTest : public ::testing::Test {
  protected:
    ~HostileServiceTest() override { http::close_idle_connections(); }

    void SetUp() override {
        fake::GameSpec game;
        game.slug = "g";
        game.files = fake::generate_files({4000});
        ASSERT_TRUE(svc.add_game(game));
        file_key = svc.file_key("g", "pc", "data/file0.bin");
        svc.put_object(package_key, "not read: the download fails first");
        const std::string package_url = svc.signed_url(package_key);
        svc.set_latest(
            200,
            Json{{"version", "99.0.0"},
                 {"platforms", {{"darwin-x86_64", {{"url", package_url}, {"signature", "c2ln"}}}}}}
                .dump());
    }

    // The error of a call, or "ok" when it succeeded.
    template <class T>
    static std::string outcome(const Result<T>& result) {
        return result ? "ok" : result.error().message;
    }

    std::string manifest() {
        auto got = api::manifest(settings, svc.token(), "g", "pc");
        if (got && got->files.size() != 1) return "a wrong manifest";
        return outcome(got);
    }

    std::string pairing_poll() { return outcome(auth::pair_poll(settings, "QMX-7K4P")); }

    // A storage download as an install makes it: a verified download on the install engine's
    // client (its multi handle), each to a target of its own, so none resumes another's partial.
    std::string download() {
        auto client = engine::download::DownloadClient::create(settings);
        if (!client) return client.error().message;
        const std::string stored = svc.stored(file_key).value_or("");
        const fs::path target = dir.path() / "downloads" / std::to_string(++downloads);
        engine::download::VerifiedDownload download(
            svc.signed_url(file_key), target, fake::sha256_hex(stored), stored.size(), StopFlag{});
        auto job = download.job();
        auto done = client->run_one(job, StopFlag{});
        if (done && slurp(target) != stored) return "a wrong body";
        return outcome(done);
    }

    std::string self_update() {
        auto updated = update::perform_update(app);
        if (updated && !*updated) return "no update";
        return outcome(updated);
    }

    // The page's "Check now": the record, or the failure's text, but it must answer.
    std::string update_check() {
        const auto info = update::check_update(app);
        return info ? json::write(*info) : info.error().message;
    }

    std::string url_of(const std::string& endpoint) const { return svc.api_base() + endpoint; }
    std::string storage_url(const std::string& key) const {
        return svc.root_url() + "/storage/" + key;
    }
    std::string silent() const {
        return fmt::format("no data received from {} for {} seconds", svc.host(),
                           idle_limit.count());
    }

    fake::FakeService svc;
    TempFolder dir;
    platform::Settings settings{.server = svc.host(),
                                .ca_file = svc.ca_file().string(),
                                .data_dir = dir.path() / "data",
                                .idle_limit = idle_limit};
    platform::HeadlessApp app{settings};
    std::string file_key;
    int downloads = 0;
    const std::string package_key = "launcher/99.0.0/pkg.tar.gz";
};

TEST_F(HostileServiceTest, EveryHostileAnswerEndsInAClearErrorWithinItsBound) {
    struct Case {
        const char* what;
        std::string target;  // an endpoint or a storage key
        fake::Fault fault;
        std::function<std::string()> act;
        std::string expected;
    };
    const auto trickle_step = svc.manifest_text("g", "pc")->size() / 6 + 1;
    const std::vector<Case> cases = {
        {"huge manifest", "/manifest", fake::Fault::huge_body((64ull << 20) + 1),
         [&] { return manifest(); },
         "the answer from " + url_of("/manifest") + " is larger than 64 MiB"},
        {"huge small record", "/session/poll", fake::Fault::huge_body((8ull << 20) + 1),
         [&] { return pairing_poll(); },
         "the answer from " + url_of("/session/poll") + " is larger than 8 MiB"},
        {"huge update package", package_key, fake::Fault::huge_body((256ull << 20) + 1),
         [&] { return self_update(); },
         "the answer from " + storage_url(package_key) + " is larger than 256 MiB"},
        {"https to http on a service call", "/manifest", fake::Fault::redirect_to_http(),
         [&] { return manifest(); },
         "refused to follow a redirect from https to plain http for url (" + url_of("/manifest") +
             ")"},
        {"https to http on a download", file_key, fake::Fault::redirect_to_http(),
         [&] { return download(); },
         "refused to follow a redirect from https to plain http for url (" + storage_url(file_key) +
             ")"},
        {"https to http on the update package", package_key, fake::Fault::redirect_to_http(307),
         [&] { return self_update(); },
         "refused to follow a redirect from https to plain http for url (" +
             storage_url(package_key) + ")"},
        {"stall before the pairing answer's body", "/session/poll", fake::Fault::stall_after(0),
         [&] { return pairing_poll(); }, silent()},
        {"stall in a download", file_key, fake::Fault::stall_after(1000),
         [&] { return download(); }, silent()},
        {"stall in the update document", "/launcher/latest", fake::Fault::stall_after(0),
         [&] { return self_update(); }, silent()},
        {"stall in the page's update check", "/launcher/latest", fake::Fault::stall_after(0),
         [&] { return update_check(); }, silent()},
        {"slow manifest that moves", "/manifest", fake::Fault::trickle(trickle_step, 500),
         [&] { return manifest(); }, "ok"},
        {"slow download that moves", file_key, fake::Fault::trickle(600, 500),
         [&] { return download(); }, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        svc.clear_faults();
        svc.add_fault(c.target, c.fault);
        auto done = std::async(std::launch::async, c.act);
        if (done.wait_for(hang_bound) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting after " << hang_bound.count() << " s";
            svc.release_stalls();  // lets the call end, so the next case can run
        }
        EXPECT_EQ(done.get(), c.expected);
        svc.release_stalls();
        http::close_idle_connections();
    }
    // Every downloaded package was a file of the data folder, and none is left there.
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir.path() / "data", ec))
        left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
