/*
 * Checks three answers of the update code: whether an install is portable, what a failed check
 * reports, and which address is asked. The first two tests point a HeadlessApp at a launcher path
 * inside a fresh TempFolder. That program file is never written, since the path alone decides
 * where the marker is looked for. The address test only builds a string, so it needs neither app
 * nor folder.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "platform/linux/headless_app.hpp"
#include "qmx_config.hpp"
#include "update/check.hpp"

namespace {

using namespace update_test;

TEST(IsPortable, AnyResolvableEntryNamedPortableBesideTheExecutable) {
    struct Case {
        std::string what;
        void (*make)(const fs::path& marker);
        bool portable;
    };
    // Relative link targets resolve from the link's own folder: ".." is the parent of the
    // temporary folder and exists, "nowhere" does not. The dangling link is an entry without a
    // target, so merely listing the folder would wrongly count it.
    const std::vector<Case> cases = {
        {"no marker", [](const fs::path&) {}, false},
        {"file", [](const fs::path& m) { write(m, ""); }, true},
        {"folder", [](const fs::path& m) { fs::create_directory(m); }, true},
        {"link to a folder", [](const fs::path& m) { fs::create_directory_symlink("..", m); },
         true},
        {"dangling link", [](const fs::path& m) { fs::create_symlink("nowhere", m); }, false},
        {"marker in the wrong place",
         [](const fs::path& m) { write(m.parent_path() / "bin" / ".portable", ""); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        platform::HeadlessApp app({});
        app.set_executable_path(dir.path() / "launcher");
        c.make(dir.path() / ".portable");
        EXPECT_EQ(update::is_portable(app), c.portable);
    }
}

TEST(CheckUpdate, UnreachableServiceFailsWithTheRequestsText) {
    TempFolder dir;
    write(dir.path() / ".portable", "");
    // Port 1 on loopback: nothing listens there, the connection is refused at once. "Check now"
    // must say that the check failed, not that the launcher is current.
    platform::HeadlessApp app({.server = "127.0.0.1:1", .ca_file = "", .data_dir = dir.path()});
    app.set_executable_path(dir.path() / "launcher");
    const auto info = update::check_update(app);
    // Stops here on success, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(info) << "answered " << json::write(*info);
    EXPECT_EQ(info.error().message,
              "error sending request for url (https://127.0.0.1:1/wp-json/qmx-launcher/v1/"
              "launcher/latest)");
}

// The server setting carries host and port without a scheme; port 8443 must survive into the
// address.
TEST(LatestAddress, IsTheLauncherDocumentOnTheGivenServer) {
    platform::Settings settings{.server = "quillmoss.com:8443", .ca_file = "", .data_dir = {}};
    EXPECT_EQ(update::latest_address(settings),
              "https://quillmoss.com:8443/wp-json/qmx-launcher/v1/launcher/latest");
}

}  // namespace
