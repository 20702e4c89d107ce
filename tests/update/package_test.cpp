#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "update/package.hpp"

namespace {

using namespace update_test;
using E = Entry;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UnpackPackage, PlacesFilesFoldersAndInnerLinksBelowTheApplicationFolder) {
    TempDir dir;
    const auto staging = dir.path() / "staging";
    const auto archive = make_tar_gz({
        {"./App/", E::folder, "", 0755},
        {"./App/launcher", E::file, "new build", 0755},
        {"App/Frameworks/Core/Versions/A/core.so", E::file, "core", 04755},
        {"App/Frameworks/Core/Versions/Current", E::symlink, "A"},
        {"App/Frameworks/Core/core.so", E::symlink, "Versions/Current/core.so"},
        {"App/Resources/readme", E::file, "first"},
        {"App/Resources/readme", E::file, "second"},  // a later entry wins, as in tar
        {"App/Resources/shared", E::symlink, "../Frameworks/Core/core.so"},
        {"App/Resources/copy", E::hardlink, "App/Resources/readme"},
        {"App//Resources/./deep/file", E::file, "deep"},
    });
    const auto unpacked = update::unpack_package(archive, staging);
    ASSERT_TRUE(unpacked) << unpacked.error().message;

    EXPECT_EQ(names_in(staging), (std::vector<std::string>{"Frameworks", "Resources", "launcher"}));
    EXPECT_EQ(read_file(staging / "launcher"), "new build");
    EXPECT_EQ(fs::status(staging / "launcher").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(read_file(staging / "Frameworks/Core/core.so"), "core");
    EXPECT_EQ(fs::status(staging / "Frameworks/Core/core.so").permissions() & fs::perms::set_uid,
              fs::perms::none);
    EXPECT_EQ(read_file(staging / "Resources/readme"), "second");
    EXPECT_EQ(read_file(staging / "Resources/shared"), "core");
    EXPECT_EQ(read_file(staging / "Resources/copy"), "second");
    EXPECT_EQ(read_file(staging / "Resources/deep/file"), "deep");
    EXPECT_TRUE(fs::is_symlink(staging / "Frameworks/Core/Versions/Current"));
}

struct RefusedCase {
    std::string what;
    std::vector<Entry> entries;
    std::string message;
};

TEST(UnpackPackage, RefusesEntriesThatWouldLandOutsideOrAreNotOneFolder) {
    const std::vector<RefusedCase> cases = {
        {"absolute path", {{"/etc/evil", E::file, "x"}}, "unsafe path: /etc/evil"},
        {"parent component", {{"App/../evil", E::file, "x"}}, "unsafe path: App/../evil"},
        {"leading parent", {{"../evil", E::file, "x"}}, "unsafe path: ../evil"},
        {"absolute link", {{"App/l", E::symlink, "/etc"}}, "a link that leaves its folder: l"},
        {"link climbing out",
         {{"App/sub/l", E::symlink, "../../x"}},
         "a link that leaves its folder: sub/l"},
        {"link climbing after descending",
         {{"App/l", E::symlink, "sub/../../x"}},
         "a link that leaves its folder: l"},
        {"write through a link",
         {{"App/sub", E::folder, ""}, {"App/l", E::symlink, "sub"}, {"App/l/x", E::file, "x"}},
         "through a link or file: l/x"},
        {"two top-level entries",
         {{"App/a", E::file, "x"}, {"Other/b", E::file, "x"}},
         "exactly one application folder"},
        {"a file at the top", {{"launcher", E::file, "x"}}, "exactly one application folder"},
        {"hard link to a missing file",
         {{"App/h", E::hardlink, "App/nothing"}},
         "links h to a missing file"},
        {"hard link outside", {{"App/h", E::hardlink, "/etc/passwd"}}, "unsafe path: /etc/passwd"},
        {"folder replaced by a file",
         {{"App/d/x", E::file, "x"}, {"App/d", E::file, "x"}},
         "replaces a folder with a file: d"},
        {"special file", {{"App/pipe", E::fifo, ""}}, "special file: pipe"},
        {"empty archive", {}, "the update package is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto unpacked = update::unpack_package(make_tar_gz(c.entries), dir.path() / "s");
        ASSERT_FALSE(unpacked);
        EXPECT_NE(unpacked.error().message.find(c.message), std::string::npos)
            << unpacked.error().message;
        EXPECT_FALSE(fs::exists(dir.path() / "etc")) << "wrote outside the staging folder";
        EXPECT_FALSE(fs::exists(dir.path() / "evil")) << "wrote outside the staging folder";
    }
}

TEST(UnpackPackage, RefusesBytesThatAreNotATarGz) {
    TempDir dir;
    const auto unpacked = update::unpack_package("not an archive at all", dir.path() / "s");
    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(unpacked.error().message.starts_with("the update package cannot be read"))
        << unpacked.error().message;
}

class InstallPackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(app / "launcher", "old build");
        write_file(app / "old-only", "gone after the update");
        write_file(dir.path() / "neighbour", "untouched");
    }

    TempDir dir;
    fs::path app = dir.path() / "QuillmossLauncher";
};

TEST_F(InstallPackageTest, SwapsTheNewFolderInAndLeavesNothingBehind) {
    const auto archive = make_tar_gz(
        {{"Bundle/launcher", E::file, "new build", 0755}, {"Bundle/data/x", E::file, "x"}});
    const auto installed = update::install_package(archive, app, "launcher");
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(names_in(app), (std::vector<std::string>{"data", "launcher"}));
    EXPECT_EQ(read_file(app / "launcher"), "new build");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"QuillmossLauncher", "neighbour"}));
}

TEST_F(InstallPackageTest, FailureLeavesTheInstallationAsItWas) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {make_tar_gz({{"Bundle/other-program", E::file, "x"}}),
         "the update package does not contain the launcher's executable launcher"},
        {make_tar_gz({{"Bundle/launcher", E::file, "x"}, {"Bundle/l", E::symlink, "/"}}),
         "the update package holds a link that leaves its folder: l"},
        {"garbage", "the update package cannot be read"},
    };
    for (const auto& [archive, message] : cases) {
        const auto installed = update::install_package(archive, app, "launcher");
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().message.starts_with(message)) << installed.error().message;
        EXPECT_EQ(names_in(app), (std::vector<std::string>{"launcher", "old-only"}));
        EXPECT_EQ(read_file(app / "launcher"), "old build");
        EXPECT_EQ(names_in(dir.path()),
                  (std::vector<std::string>{"QuillmossLauncher", "neighbour"}));
    }
}

}  // namespace
