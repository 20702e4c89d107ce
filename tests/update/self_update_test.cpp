// The update check and the self-updater against the fake service over real HTTPS, with key pairs
// and signatures made by the minisign tool.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "../support/dispatch_wait.hpp"
#include "../support/ended_process.hpp"
#include "../support/plain_listener.hpp"
#include "../support/wait_until.hpp"
#include "commands/dispatch.hpp"
#include "fake_service.hpp"
#include "fixtures.hpp"
#include "http/client.hpp"
#include "platform/linux/headless_app.hpp"
#include "update/check.hpp"
#include "update/self_updater.hpp"

namespace {

using namespace update_test;
using Json = nlohmann::ordered_json;

// Compared as text, so the order of the keys counts as well as their values.
constexpr const char* no_update_installer =
    R"({"updateAvailable":false,"version":"","notes":"","mode":"installer","downloadUrl":""})";

// Ties one app to one fake service: the settings carry the service's host and its CA file, and the
// update key is the public half of a pair made for the test. Tests set the update document first,
// then call the update functions directly or through the command dispatcher, and finally look at
// the disk, the app and the requests that the service recorded.
class UpdateTest : public ::testing::Test {
  protected:
    // Connections left open by finished calls would hold the service's stop for its keep-alive
    // time.
    ~UpdateTest() override { http::close_idle_connections(); }
    // The app learns the executable's path and nothing else about the installation, so the folder
    // to replace and its markers are found from that path.
    void SetUp() override {
        write_old_build(install);
        app.set_executable_path(install / "launcher");
        app.set_update_key(keys.public_key());
    }

    // The record as JSON, or "failed: " and the failure's text.
    std::string check() {
        // Folding both outcomes into one string lets a table of expected texts cover successes and
        // failures alike.
        const auto info = update::check_update(app);
        return info ? json::write(*info) : "failed: " + info.error().message;
    }

    // Goes through the command layer by name with an empty argument object, so tests can see what
    // the page would get: a JSON value or an error message.
    commands::Answer call(std::string_view name) {
        return *dispatch_and_wait({app, state}, name, nlohmann::json::object(),
                                  std::chrono::seconds(30));
    }

    // Serves `package` from the fake's storage and returns its address.
    std::string serve(const std::string& package) {
        // The counter gives each package its own key, test-1, then test-2, so a fault set for one
        // does not hit the next. package_key holds the latest key, which means
        // add_fault(package_key) has to come after this call.
        package_key = fmt::format("launcher/test-{}/pkg.tar.gz", ++served);
        svc.put_object(package_key, package);
        return svc.signed_url(package_key);
    }

    // Publishes `version` with this build's package and signature in the update document.
    void publish(const std::string& version, const std::string& url, const std::string& signature) {
        // Nothing is checked here, so tests can pass an empty or wrong signature or address. The
        // package is listed under darwin-x86_64, the platform name the updater is expected to look
        // up.
        Json doc = {{"version", version},
                    {"notes", "Faster installs"},
                    {"platforms", {{"darwin-x86_64", {{"url", url}, {"signature", signature}}}}}};
        svc.set_latest(200, doc.dump());
    }

    // The package has no "old-only" file, so that file's absence after an update shows that the
    // folder was replaced, not merged.
    std::string good_package() {
        return make_tar_gz({{"QuillmossLauncher/launcher", Entry::file, "new build", 0755},
                            {"QuillmossLauncher/.qmx-launcher", Entry::file, "", 0644},
                            {"QuillmossLauncher/assets/app.js", Entry::file, "js", 0644}});
    }

    // Writes the package to disk and signs it with `signer`.
    std::string signature_of(const std::string& package, const KeyPair& signer,
                             const std::string& comment = "timestamp:1 file:pkg.tar.gz") {
        // The same file is overwritten on each call and stays beside the installation, so checks
        // for leftovers there look for dotted names instead of expecting an empty folder.
        const auto file = dir.path() / "pkg.tar.gz";
        write(file, package);
        return signer.sign(file, comment);
    }

    // Covers the old contents, the absence of a restart request and the absence of staging or old
    // folders beside the installation. It does not look at the marker file, so it also serves the
    // test that removes it.
    void expect_installation_unchanged() {
        EXPECT_EQ(slurp(install / "launcher"), old_build);
        EXPECT_EQ(slurp(install / "old-only"), old_only);
        EXPECT_FALSE(app.restart_requested());
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".QuillmossLauncher"))
                << "left behind: " << entry.path();
    }

    // The order of these members matters: the app's settings read the service's host and CA file,
    // and the install path, the data folder and the keys are all placed below the temporary
    // folder. Destruction runs in reverse, so the app goes before the service and the folder.
    fake::FakeService svc;
    TempFolder dir;
    fs::path install = dir.path() / "QuillmossLauncher";
    platform::HeadlessApp app{platform::Settings{
        .server = svc.host(), .ca_file = svc.ca_file().string(), .data_dir = dir.path() / "data"}};
    commands::AppState state;
    KeyPair keys{dir.path() / "keys"};
    std::string package_key;
    int served = 0;
};

TEST_F(UpdateTest, CheckOffersANewerVersionWithThePortableAddress) {
    // Both maps have an address for this platform, and the answer must carry the one from
    // "portable" even though the mode is "installer". The unknown "pub_date" must not make the
    // document unreadable.
    svc.set_latest(200, R"({"version":"0.9.0","notes":"Faster installs",
        "portable":{"darwin-x86_64":"https://dl.example/p.zip","linux-x86_64":"https://x"},
        "platforms":{"darwin-x86_64":{"url":"https://dl.example/i.tar.gz","signature":"c2ln"}},
        "pub_date":"2026-01-01"})");
    EXPECT_EQ(check(), R"({"updateAvailable":true,"version":"0.9.0","notes":"Faster installs",)"
                       R"("mode":"installer","downloadUrl":"https://dl.example/p.zip"})");
    const auto requests = svc.requests();
    // An ASSERT, because the lines below index the first request. The count also shows that a
    // check costs a single request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].endpoint(), "/launcher/latest");
    EXPECT_EQ(requests[0].query, "");
    EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST_F(UpdateTest, CheckAnswersNoUpdateForNoContentAndVersionsThatAreNotNewer) {
    // The 204 case is set up with a newer version to show that the status decides. "v1.0.0" is not
    // newer because its first part is no number and counts as 0. Together with the test that
    // expects 0.8.10 to be offered, this table needs a running version of at least 0.8.8 and below
    // 0.8.10.
    const std::vector<std::pair<int, std::string>> cases = {
        {204, R"({"version":"0.9.0"})"},
        {200, R"({"version":"0.8.8"})"},
        {200, R"({"version":"0.8.8-rc1"})"},
        {200, R"({"version":"v1.0.0"})"},
    };
    for (const auto& [status, body] : cases) {
        svc.set_latest(status, body);
        EXPECT_EQ(check(), no_update_installer) << status << " " << body;
    }
}

TEST_F(UpdateTest, CheckFailsWithItsTextForRefusalsAndDocumentsThatCannotBeRead) {
    const std::string newer = R"({"version":"0.9.0"})";
    const std::string unreadable = "failed: the launcher's update document cannot be read: ";
    // The refused statuses come with a newer version, which must not be used. The rest shows how
    // strict the reading is: text after the document, a repeated key, a null where a string
    // belongs and a platform entry without "url" all fail. Leaving "notes" out is allowed, but
    // null is not the same as absent.
    const std::vector<std::tuple<int, std::string, std::string>> cases = {
        {404, newer, "failed: HTTP status client error (404 Not Found) for url ("},
        {500, newer, "failed: HTTP status server error (500 Internal Server Error) for url ("},
        {200, "not json", unreadable},
        {200, R"({"version":"0.9.0"} trailing)", unreadable},
        {200, R"({"notes":"no version"})", unreadable},
        {200, R"({"version":"0.9.0","notes":null})", unreadable},
        {200, R"({"version":"0.9.0","version":"1.0.0"})", unreadable},
        {200, R"({"version":"0.9.0","platforms":{"darwin-x86_64":{"signature":"x"}}})", unreadable},
        {200, R"({"version":9})", unreadable},
    };
    for (const auto& [status, body, start] : cases) {
        svc.set_latest(status, body);
        const std::string answer = check();
        EXPECT_TRUE(answer.starts_with(start)) << status << " " << body << ": " << answer;
        // A text longer than the expected start proves that some detail follows it, such as the
        // address or the parser's reason.
        EXPECT_GT(answer.size(), start.size()) << status << " " << body;
    }
}

TEST_F(UpdateTest, CheckFillsDefaultsAndTheModeFromThePortableMarker) {
    // 0.8.10 is newer than 0.8.8 by number, although it would sort lower as text. The portable
    // address belongs to another platform, so the answer must leave downloadUrl empty rather than
    // borrow it.
    svc.set_latest(200, R"({"version":"0.8.10","portable":{"linux-x86_64":"https://x"}})");
    EXPECT_EQ(check(), R"({"updateAvailable":true,"version":"0.8.10","notes":"",)"
                       R"("mode":"installer","downloadUrl":""})");

    // The same app object answers differently once this folder exists, so the mode has to be read
    // afresh at each check.
    fs::create_directory(install / ".portable");
    EXPECT_EQ(check(), R"({"updateAvailable":true,"version":"0.8.10","notes":"",)"
                       R"("mode":"portable","downloadUrl":""})");
    // Even without an update the mode is reported, while the other fields fall back to empty.
    svc.set_latest(204, "");
    EXPECT_EQ(check(), R"({"updateAvailable":false,"version":"","notes":"",)"
                       R"("mode":"portable","downloadUrl":""})");
}

TEST_F(UpdateTest, CheckUpdateCommandAnswersTheRecordOrRejectsWithTheFailure) {
    svc.set_latest(200, R"({"version":"1.0.0","notes":"n"})");
    const auto answer = call("check_update");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->dump(), R"({"updateAvailable":true,"version":"1.0.0","notes":"n",)"
                              R"("mode":"installer","downloadUrl":""})");
    svc.set_latest(503, "{}");
    const auto refused = call("check_update");
    // A failed check has to reject. Answering with a record would hide the failure from the user.
    ASSERT_FALSE(refused) << "answered " << refused->dump()
                          << ", which the page reads as no update";
    EXPECT_EQ(refused.error().message,
              "HTTP status server error (503 Service Unavailable) for url (" +
                  update::latest_address(app.settings()) + ")");
}

TEST_F(UpdateTest, PerformUpdateInstallsAVerifiedPackageAndRestarts) {
    const auto package = good_package();
    publish("0.9.0", serve(package), signature_of(package, keys));
    // Storage addresses may redirect elsewhere; the download follows.
    svc.add_fault(package_key, fake::Fault::redirect_to_other_host());
    // A package file that a killed launcher left goes; one whose download may still run stays.
    const auto data = dir.path() / "data";
    // The number in the file name is a process id. One belongs to a process that has ended, the
    // other is 1, which is alive on any running Linux system, so the two names differ in just what
    // the clean-up must decide on.
    const auto abandoned = fmt::format(".update-package-{}-0000abcd.tar.gz", ended_process());
    const std::string running = ".update-package-1-0000abcd.tar.gz";
    write(data / abandoned, "half a package");
    write(data / running, "half a package");

    const auto done = update::perform_update(app);
    ASSERT_TRUE(done) << done.error().message;
    // True stands for an installed update, as opposed to a run that found nothing newer.
    EXPECT_TRUE(*done);
    EXPECT_TRUE(app.restart_requested());
    EXPECT_EQ(slurp(install / "launcher"), "new build");
    EXPECT_EQ(slurp(install / "assets/app.js"), "js");
    EXPECT_FALSE(fs::exists(install / "old-only"));
    // Nothing but the installation and the test's own files remain beside it.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    // The package went through a file of the data folder, which is gone again.
    EXPECT_FALSE(fs::exists(data / abandoned));
    // Removed by the test so that the emptiness check below speaks for the updater's own files.
    fs::remove(data / running);
    EXPECT_TRUE(fs::is_empty(data));

    std::optional<fake::Request> document, download;
    // Later matches overwrite earlier ones, so "download" ends up as the request made after the
    // redirect, not the one that was redirected.
    for (const auto& r : svc.requests()) {
        if (r.endpoint() == "/launcher/latest") document = r;
        if (r.path.find("pkg.tar.gz") != std::string::npos) download = r;
    }
    ASSERT_TRUE(document);
    EXPECT_EQ(document->header("Accept"), "application/json");
    EXPECT_FALSE(document->header("Authorization"));
    ASSERT_TRUE(download);
    // Listener 1 is the other host, which proves that the redirect was followed.
    EXPECT_EQ(download->listener, 1);
    EXPECT_EQ(download->header("Accept"), "application/octet-stream");
    EXPECT_TRUE(download->header("User-Agent").value_or("").starts_with("QuillmossLauncher"));
    EXPECT_FALSE(download->header("Authorization"));
}

// Closing the window while the package downloads from a service that stopped sending ends the
// download with "cancelled" and installs nothing.
TEST_F(UpdateTest, PerformUpdateEndsWithCancelledWhenStoppedDuringTheDownload) {
    const auto package = good_package();
    publish("0.9.0", serve(package), signature_of(package, keys));
    // Half of the package arrives and then nothing more, so the download can neither finish nor
    // fail by itself while the test raises the stop.
    svc.add_fault(package_key, fake::Fault::stall_after(package.size() / 2));
    const auto stop = StopFlag::create();
    // perform_update blocks until it ends, so it runs on its own thread while this one acts as the
    // closing window.
    auto done = std::async(std::launch::async, [&] { return update::perform_update(app, stop); });
    // Without this wait the stop could be raised before the download starts, and the test would
    // pass without reaching the case it is for.
    ASSERT_TRUE(wait_until([&] { return svc.stalls_waiting() > 0; }, std::chrono::seconds(60)))
        << "the download never reached the stall";
    stop.raise();
    // The result is recorded before the stalls are released, so an end brought about by the
    // release does not count. The release has to precede the ASSERT, because the destructor of a
    // future from std::async waits for its thread and a failing test would otherwise hang.
    const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    svc.release_stalls();
    ASSERT_TRUE(ended) << "the download did not hear the stop";
    const auto answer = done.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "cancelled");
    expect_installation_unchanged();
    // The half-written package file must be gone from the data folder as well.
    EXPECT_TRUE(fs::is_empty(dir.path() / "data"));
}

TEST_F(UpdateTest, PerformUpdateRefusesPackagesThatDoNotVerify) {
    const auto package = good_package();
    std::string flipped = package;
    // Changes the lowest bit of the middle byte and keeps the length, so a comparison of sizes
    // would not notice.
    flipped[flipped.size() / 2] ^= 0x01;
    const KeyPair other(dir.path() / "other-keys");
    const auto signature = signature_of(package, keys);
    auto tampered_file = base64_decode(signature);
    // The searched text is 18 characters long, so the edit begins right after it and replaces the
    // 9 letters of "timestamp": "timestamp:1 file" becomes "timestamp:9:1 file". The package's own
    // signature stays intact, so the refusal has to come from the check of the comment.
    tampered_file.replace(tampered_file.find("\ntrusted comment: ") + 18, 9, "timestamp:9");

    struct Case {
        std::string what;
        std::string served;
        std::string signature;
        std::string message;
    };
    // Apart from the flipped byte, the served package is the good one, which leaves the signature
    // as the sole reason to refuse it.
    const std::vector<Case> cases = {
        {"one flipped byte", flipped, signature, "the update package does not match its signature"},
        {"another key", package, signature_of(package, other),
         "the update was signed with another key"},
        {"tampered trusted comment", package, base64(tampered_file),
         "the trusted comment of the update signature does not verify"},
        {"no signature", package, "", "the package of release 0.9.0 is not signed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish("0.9.0", serve(c.served), c.signature);
        const auto done = update::perform_update(app);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().message.starts_with(c.message)) << done.error().message;
        // Checked after each case on the same installation, so an unverified package that got as
        // far as unpacking would show up here.
        expect_installation_unchanged();
    }
}

// The package's address comes from the update document: a plain http one is refused before any
// request, with a text that shows no query.
TEST_F(UpdateTest, PerformUpdateRefusesAPlainHttpPackageAddress) {
    // A real listener is used so that a connection attempt would be noticed, even one that sends
    // no request.
    const test_util::PlainListener plain;
    const auto package = good_package();
    // The signature is a valid one, so the scheme of the address is what stops the update. The
    // expected text ends the address before the question mark, which keeps the query's values out
    // of messages and logs.
    publish("0.9.0", plain.origin() + "/launcher/pkg.tar.gz?expires=1&sig=secret",
            signature_of(package, keys));
    const auto done = update::perform_update(app);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "refused the plain http address " + plain.origin() +
                                        "/launcher/pkg.tar.gz: only https is used");
    EXPECT_FALSE(plain.connected());
    expect_installation_unchanged();
}

TEST_F(UpdateTest, PerformUpdateCommandAnswersNullWithoutANewerVersion) {
    // The empty body stands for a 204 answer and the other for a 200 with a version that is not
    // newer. Both have to end in null, not in an error.
    for (const std::string& body : {std::string(), std::string(R"({"version":"0.8.8"})")}) {
        svc.set_latest(body.empty() ? 204 : 200, body);
        const auto answer = call("perform_update");
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_TRUE(answer->is_null());
        expect_installation_unchanged();
    }
    EXPECT_EQ(svc.count("/launcher/latest"), 2u);
    // Two turns make two requests for the document, and a total of two shows that no package was
    // fetched.
    EXPECT_EQ(svc.requests().size(), 2u);
}

TEST_F(UpdateTest, PerformUpdateCommandRejectsWithTheSelfUpdatersMessages) {
    // The self-updater words this differently from check_update, which names the status and the
    // address for the same refusal.
    svc.set_latest(500, R"({"version":"0.9.0"})");
    auto answer = call("perform_update");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Could not fetch a valid release JSON from the remote");

    svc.set_latest(200, R"({"version":9})");
    answer = call("perform_update");
    ASSERT_FALSE(answer);
    // Just the field's name is looked for, so the rest of the parser's wording may change.
    EXPECT_NE(answer.error().message.find("`version`"), std::string::npos)
        << answer.error().message;

    svc.set_latest(200, R"({"version":"0.9.0","platforms":{"linux-x86_64":{"url":"https://x"}}})");
    answer = call("perform_update");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "the release 0.9.0 has no package for darwin-x86_64");

    // The signature here was not made by a key pair, but the refused download is reported first,
    // so it does not come into play. publish runs before add_fault because serve sets the key that
    // the fault is attached to.
    publish("0.9.0", serve(good_package()), "c2ln");
    svc.add_fault(package_key, fake::Fault::refuse(404));
    answer = call("perform_update");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Download request failed with status: 404 Not Found");
    expect_installation_unchanged();
}

TEST_F(UpdateTest, PerformUpdateReportsAnUnreachableService) {
    // Relies on nothing listening on port 1 of the local machine. No update key is set, since the
    // connection fails before one could matter.
    platform::HeadlessApp offline(platform::Settings{
        .server = "127.0.0.1:1", .ca_file = "", .data_dir = dir.path() / "data"});
    offline.set_executable_path(install / "launcher");
    const auto done = update::perform_update(offline);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message,
              "error sending request for url "
              "(https://127.0.0.1:1/wp-json/qmx-launcher/v1/launcher/latest)");
}

TEST_F(UpdateTest, PerformUpdateCommandRefusesAFolderThatIsNotTheLaunchersOwn) {
    // Run from a folder of programs (or a build folder): swapping it out would delete the rest.
    fs::remove(install / ".qmx-launcher");
    // The package is complete and correctly signed, so the missing marker is the one thing left
    // that can stop the update.
    const auto package = good_package();
    publish("0.9.0", serve(package), signature_of(package, keys));
    const auto answer = call("perform_update");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message,
              "cannot update the launcher in " + install.string() +
                  ": the folder is not an installation of the launcher (it has no .qmx-launcher "
                  "file); nothing was changed");
    // The updater must not create the marker itself, or the next attempt would pass and replace
    // the folder.
    EXPECT_FALSE(fs::exists(install / ".qmx-launcher"));
    expect_installation_unchanged();
}

TEST_F(UpdateTest, PerformUpdateCommandSaysTheUpdateIsInstalledWhenTheRestartFails) {
    const auto package = good_package();
    publish("0.9.0", serve(package), signature_of(package, keys));
    // The swap succeeds and the restart alone fails. The text given here has to reappear in
    // parentheses in the message.
    app.fail_restart_with("cannot start /opt/QuillmossLauncher/launcher: Permission denied");
    const auto answer = call("perform_update");
    ASSERT_FALSE(answer) << "answered " << answer->dump() << ", which the page reads as no update";
    EXPECT_EQ(answer.error().message,
              "the update is installed, but the launcher could not restart itself (cannot start "
              "/opt/QuillmossLauncher/launcher: Permission denied); close the launcher and start "
              "it again to use the new version");
    // A failed restart does not bring the old build back, which is why the message asks for a
    // manual start.
    EXPECT_EQ(slurp(install / "launcher"), "new build");
}

}  // namespace
