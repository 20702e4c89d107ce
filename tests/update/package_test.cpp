/*
 * Runs update packages through unpacking and installing on real folders: archives are built in
 * memory as tar.gz bytes, handed to the update code, and the resulting names, contents and error
 * texts are compared. The unpack tests write to a path below a fresh temporary folder, while the
 * install tests share a fixture that first lays out an old build and a neighbouring file. Installs
 * are judged by the listing of the parent folder too, because staging and old folders sit beside
 * the installation under dotted names. Error texts are matched as substrings, prefixes or whole,
 * so rewording a message breaks tests here.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "update/package.hpp"

namespace {

using namespace update_test;
using E = Entry;

// Sorting is needed because directory_iterator gives entries in no fixed order. The order is
// bytewise, so dotted names come first, then capitals, then small letters, and expected lists have
// to be written that way. Dotted names are included, but subfolders are not entered.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// The top folder is spelled "./App/", "App/" and "App//", and these have to count as one folder
// whose name is dropped, so that "App/launcher" lands at staging/launcher. The staging path is not
// created here, which leaves that to the unpacking.
TEST(UnpackPackage, PlacesFilesFoldersAndInnerLinksBelowTheApplicationFolder) {
    TempFolder dir;
    const auto staging = dir.path() / "staging";
    // The links form a chain: Resources/shared leads to Frameworks/Core/core.so, that one to
    // Versions/Current/core.so, and Current to A, so reading "shared" ends at the regular file
    // with the text "core".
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
    EXPECT_EQ(slurp(staging / "launcher"), "new build");
    // Masking pins down just the owner's execute bit of the 0755 entry and leaves the other bits
    // open.
    EXPECT_EQ(fs::status(staging / "launcher").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(slurp(staging / "Frameworks/Core/core.so"), "core");
    // The entry's mode 04755 carries the set-user-ID bit, which must be dropped on the way to
    // disk. fs::status follows links, so this looks at the file in Versions/A and not at the link.
    EXPECT_EQ(fs::status(staging / "Frameworks/Core/core.so").permissions() & fs::perms::set_uid,
              fs::perms::none);
    EXPECT_EQ(slurp(staging / "Resources/readme"), "second");
    EXPECT_EQ(slurp(staging / "Resources/shared"), "core");
    // The hard link names its target with the archive's top folder, "App/Resources/readme", so
    // that prefix has to be dropped from targets as well as from entry paths. It comes after both
    // readme entries and therefore shows the second text.
    EXPECT_EQ(slurp(staging / "Resources/copy"), "second");
    EXPECT_EQ(slurp(staging / "Resources/deep/file"), "deep");
    // is_symlink does not follow the link, so a copied folder in place of "Current" would fail
    // here although the reads above would still pass.
    EXPECT_TRUE(fs::is_symlink(staging / "Frameworks/Core/Versions/Current"));
}

// The message is a part to be found in the error text, not the whole text, and "what" just labels
// a failing case.
struct RefusedCase {
    std::string what;
    std::vector<Entry> entries;
    std::string message;
};

TEST(UnpackPackage, RefusesEntriesThatWouldLandOutsideOrAreNotOneFolder) {
    // Whether a link leaves its folder depends on where it starts. "App/sub/l" starts one level
    // down, so "../../x" goes from 1 to 0 to -1 and is refused. "sub/../../x" in "App/l" goes from
    // 0 to 1, 0 and -1, so counting just the leading ".." would miss it. Messages about links give
    // the path without the top folder, while those about refused paths quote the entry as it
    // stands.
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
        {"file replaced by a folder",
         {{"App/d", E::file, "x"}, {"App/d", E::folder, ""}},
         "through a link or file: d"},
        {"special file", {{"App/pipe", E::fifo, ""}}, "special file: pipe"},
        {"empty archive", {}, "the update package is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        const auto unpacked = update::unpack_package(make_tar_gz(c.entries), dir.path() / "s");
        // A failed ASSERT leaves the whole test, not just this case, because error() below needs a
        // failed result.
        ASSERT_FALSE(unpacked);
        EXPECT_NE(unpacked.error().message.find(c.message), std::string::npos)
            << unpacked.error().message;
        EXPECT_FALSE(fs::exists(dir.path() / "etc")) << "wrote outside the staging folder";
        // Staging is the child "s" of the temporary folder, so "../evil" simply joined to it would
        // land exactly here.
        EXPECT_FALSE(fs::exists(dir.path() / "evil")) << "wrote outside the staging folder";
    }
}

TEST(UnpackPackage, RefusesBytesThatAreNotATarGz) {
    std::string content(200000, '\0');
    // The fixed seed gives the same bytes on each run. Left as zeros, the content would shrink to
    // less than a kilobyte, and cutting at 100000 would return the complete archive.
    std::minstd_rand bits(7);  // content that does not compress, so a cut lands inside it
    for (auto& c : content) c = static_cast<char>(bits());
    const auto whole = make_tar_gz({{"Bundle/launcher", E::file, content}});
    // A gzip header and a complete deflate stream (one stored block holding "A "), cut before
    // the checksum that ends a gzip member: libarchive fails on it without any message.
    const std::string no_trailer(
        "\x1f\x8b\x08\0\0\0\0\0\0\x03\x01\x02\0\xfd\xff"
        "A ",
        17);
    // The string no_trailer is built with its length, 17, because a plain literal would end at its
    // first zero byte. The literal is split before "A", which would otherwise be read as another
    // digit of the hex escape.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"text", "not an archive at all"},
        {"gzip header only", whole.substr(0, 10)},
        {"cut in the data", whole.substr(0, 100000)},
        {"cut before the gzip checksum", no_trailer},
    };
    for (const auto& [name, bytes] : cases) {
        TempFolder dir;
        const auto unpacked = update::unpack_package(bytes, dir.path() / "s");
        ASSERT_FALSE(unpacked) << name;
        EXPECT_TRUE(unpacked.error().message.starts_with("the update package cannot be read"))
            << name << ": " << unpacked.error().message;
    }
}

// The folder member is declared before the application path because that path is computed from it
// during construction. GoogleTest makes a new fixture for each test, so no test sees another's
// installation.
class InstallPackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_old_build(app);
        write(dir.path() / "neighbour", "untouched");
    }

    // Builds the smallest package the installer accepts, with the executable and the marker file,
    // and appends the extra entries after them. The top folder is called "Bundle" on purpose: it
    // differs from the installed folder's name, which must not matter.
    static std::string package(std::vector<Entry> extra = {}) {
        std::vector<Entry> entries = {{"Bundle/launcher", E::file, "new build", 0755},
                                      {"Bundle/.qmx-launcher", E::file, ""}};
        entries.insert(entries.end(), extra.begin(), extra.end());
        return make_tar_gz(entries);
    }

    // The second list covers the whole parent folder, so a staging or old folder left behind shows
    // up as an extra name. The launcher's content is read as well, since names alone would not
    // reveal a replaced file.
    void expect_unchanged(const std::vector<std::string>& installed,
                          const std::vector<std::string>& beside) {
        EXPECT_EQ(names_in(app), installed);
        EXPECT_EQ(slurp(app / "launcher"), old_build);
        EXPECT_EQ(names_in(dir.path()), beside);
    }

    TempFolder dir;
    fs::path app = dir.path() / "QuillmossLauncher";
};

TEST_F(InstallPackageTest, SwapsTheNewFolderInAndLeavesNothingBehind) {
    const auto installed =
        update::install_package(package({{"Bundle/data/x", E::file, "x"}}), app, "launcher");
    ASSERT_TRUE(installed) << installed.error().message;
    // "old-only" is missing from the list because the folder is replaced as a whole and not merged
    // with the old one.
    EXPECT_EQ(names_in(app), (std::vector<std::string>{".qmx-launcher", "data", "launcher"}));
    EXPECT_EQ(slurp(app / "launcher"), "new build");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"QuillmossLauncher", "neighbour"}));
}

TEST_F(InstallPackageTest, FailureLeavesTheInstallationAsItWas) {
    // The marker case with a link points at a file that does exist in the package, yet it counts
    // as no marker: a marker has to be a regular file, not something that resolves to one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {make_tar_gz(
             {{"Bundle/other-program", E::file, "x"}, {"Bundle/.qmx-launcher", E::file, ""}}),
         "the update package does not contain the launcher's executable launcher"},
        {make_tar_gz({{"Bundle/launcher", E::file, "new build", 0755}}),
         "the update package is not a launcher package: it has no .qmx-launcher file"},
        {make_tar_gz(
             {{"Bundle/launcher", E::file, "x"}, {"Bundle/.qmx-launcher", E::symlink, "launcher"}}),
         "the update package is not a launcher package: it has no .qmx-launcher file"},
        {package({{"Bundle/l", E::symlink, "/"}}),
         "the update package holds a link that leaves its folder: l"},
        {"garbage", "the update package cannot be read"},
    };
    // The cases run against the same installation, so anything one of them changed or left behind
    // would also fail those after it.
    for (const auto& [archive, message] : cases) {
        const auto installed = update::install_package(archive, app, "launcher");
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().message.starts_with(message)) << installed.error().message;
        expect_unchanged({".qmx-launcher", "launcher", "old-only"},
                         {"QuillmossLauncher", "neighbour"});
    }
}

// A launcher started from a folder it shares with other programs (or from a build folder) must
// not swap that whole folder out and delete it.
TEST_F(InstallPackageTest, AFolderWithoutTheMarkerIsNeitherReplacedNorTouched) {
    // A real file for the linked marker to point at, so the refusal cannot come from a dangling
    // link.
    const fs::path elsewhere = dir.path() / "elsewhere";
    write(elsewhere, "");
    struct Case {
        std::string what;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"no marker", [] {}},
        {"a folder named like the marker", [&] { fs::create_directory(app / ".qmx-launcher"); }},
        {"a link to a marker elsewhere",
         [&] { fs::create_symlink(elsewhere, app / ".qmx-launcher"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what SetUp or the previous case put there, be it a file, a folder or a link. For
        // a link this removes the link itself and leaves "elsewhere" in place.
        fs::remove_all(app / ".qmx-launcher");
        write(app / "other-program", "someone else's");
        c.arrange();
        // A leftover of the launcher's own beside a folder that is not its own stays too.
        fs::create_directory(dir.path() / ".QuillmossLauncher.update-0badc0de");
        const auto installed = update::install_package(package(), app, "launcher");
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message,
                  "cannot update the launcher in " + app.string() +
                      ": the folder is not an installation of the launcher (it has no "
                      ".qmx-launcher file); nothing was changed");
        EXPECT_EQ(slurp(app / "other-program"), "someone else's");
        EXPECT_EQ(slurp(app / "launcher"), old_build);
        // The leftover folder has a name that a permitted update would clean up, so its presence
        // proves that the marker is checked before any cleaning.
        EXPECT_EQ(names_in(dir.path()),
                  (std::vector<std::string>{".QuillmossLauncher.update-0badc0de",
                                            "QuillmossLauncher", "elsewhere", "neighbour"}));
        fs::remove(dir.path() / ".QuillmossLauncher.update-0badc0de");
    }
}

TEST_F(InstallPackageTest, RemovesWhatAnUpdateCutShortLeftBesideTheInstallation) {
    // The two folders that must go end in eight lowercase hex digits after "update-" or "old-".
    // The ones below differ in one point each: a link, a suffix that is not hex, capital digits,
    // another program's name.
    write(dir.path() / ".QuillmossLauncher.update-0badc0de/launcher", "half unpacked");
    write(dir.path() / ".QuillmossLauncher.old-12345678/launcher", "older build");
    // Only real folders with exactly the names an update gives them are its own.
    const fs::path others = dir.path() / "others";
    write(others / "keep", "not the launcher's");
    // Cleaning up through this link would delete "keep" in the folder it points to, which is why
    // the content is read again at the end.
    fs::create_directory_symlink(others, dir.path() / ".QuillmossLauncher.update-abcdef01");
    write(dir.path() / ".QuillmossLauncher.update-mine/keep", "x");
    write(dir.path() / ".QuillmossLauncher.update-0BADC0DE/keep", "x");
    write(dir.path() / ".OtherProgram.update-0badc0de/keep", "x");

    const auto installed = update::install_package(package(), app, "launcher");
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(slurp(app / "launcher"), "new build");
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{
                  ".OtherProgram.update-0badc0de", ".QuillmossLauncher.update-0BADC0DE",
                  ".QuillmossLauncher.update-abcdef01", ".QuillmossLauncher.update-mine",
                  "QuillmossLauncher", "neighbour", "others"}));
    EXPECT_EQ(slurp(others / "keep"), "not the launcher's");
}

TEST_F(InstallPackageTest, ASecondUpdateWhileOneRunsFailsWithoutTouchingAnything) {
    // The running update holds the marker locked; a staging folder of its own is in progress.
    const int held = ::open((app / ".qmx-launcher").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // flock belongs to the open file description, so a second open of the marker conflicts with
    // this lock even inside the same process. That lets one process play both updates.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // This name matches the clean-up pattern, so the folder would vanish if leftovers were removed
    // before the lock is taken.
    write(dir.path() / ".QuillmossLauncher.update-0badc0de/launcher", "being unpacked");
    // The descriptor is closed right after the call, ahead of the assertions, so that a failing
    // ASSERT cannot leave the marker locked.
    const auto installed = update::install_package(package(), app, "launcher");
    ::close(held);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "another update of the launcher is in progress");
    expect_unchanged({".qmx-launcher", "launcher", "old-only"},
                     {".QuillmossLauncher.update-0badc0de", "QuillmossLauncher", "neighbour"});
}

}  // namespace
