/*
 * Checks the functions that list, hash and verify an installed game's files, and the one that
 * restores execute bits, on small folder trees built for each test. A scan turns a tree into
 * entries with sizes but no digests, hashing fills the digests in, and verification compares the
 * disk with such a list and counts what differs. Files are written first, then the function runs
 * on the folder, then its entries, counts or error text are compared. The last argument of the
 * scan, hash and verify calls is the stop flag, left as {} where a test does not need it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <functional>

#include "../support/ended_process.hpp"
#include "../support/temp_dir.hpp"
#include "engine/download/sha256.hpp"
#include "install/files.hpp"

namespace fs = std::filesystem;

namespace {

class Files : public TempDir {
  protected:
    std::vector<std::string> sorted_paths(const std::vector<engine::FileEntry>& files) {
        // The order in which a folder lists its entries is not fixed, so the paths are sorted
        // before they are compared with a list.
        auto paths = install::file_paths(files);
        std::ranges::sort(paths);
        return paths;
    }
};

TEST_F(Files, ScanListsFilesBelowTheRootButNotItsOwnRecords) {
    write(m_dir / ".qmx-installed.json", "[]");
    write(m_dir / ".qmx-game.json", "{}");
    write(m_dir / ".qmx-written.json", "{}");
    write(m_dir / ".qmx-journal", "{}\n");
    write(m_dir / "Game.exe", "12345");
    write(m_dir / "game" / "scripts.rpa", "");
    // The record names are special only directly in the scanned folder. The same name one level
    // down is an ordinary file and must be listed.
    write(m_dir / "old" / ".qmx-game.json", "{}");
    auto files = install::scan_folder_files(m_dir, {});
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_EQ(sorted_paths(*files),
              (std::vector<std::string>{"Game.exe", "game/scripts.rpa", "old/.qmx-game.json"}));
    for (const auto& f : *files) {
        // A scan reads names and sizes only, so the digest stays empty until hash_files fills it
        // in.
        EXPECT_EQ(f.sha256, "");
        EXPECT_FALSE(f.deltas);
        if (f.path == "Game.exe") {
            EXPECT_EQ(f.size, 5u);
        }
    }
}

TEST_F(Files, ScanLeavesOutRecordTemporariesAndDeletesNothing) {
    // The temporary names carry a process number. One number here belongs to a process that has
    // ended and one to this running test, so the cases show that the scan treats both alike.
    const std::string dead = std::to_string(ended_process());
    const std::string alive = std::to_string(::getpid());
    write(m_dir / "Game.exe", "x");
    write(m_dir / ".qmx-installed.json", "[]");
    write(m_dir / "game" / "save.dat", "x");
    write(m_dir / "game" / ".qmx-installed.json", "[]");
    struct Case {
        std::string path;
        bool listed;
    } cases[] = {
        // Beside the records, the temporary files of their writes, whoever wrote them and
        // whether or not their target exists.
        {"..qmx-installed.json.tmp-" + dead + "-0", false},
        {"..qmx-game.json.tmp-" + dead + "-1", false},
        {"..qmx-written.json.tmp-" + alive + "-2", false},
        // Anything else is a file like any other, whatever its name looks like.
        {"game/.save.dat.tmp-" + dead + "-12", true},
        {"saves/.slot1.tmp-" + dead + "-1", true},
        {"game/..qmx-installed.json.tmp-" + dead + "-0", true},
        {".Game.exe.tmp-" + alive + "-3", true},
        {".Game.exe.tmp-" + dead + "-x", true},
        {"Game.exe.tmp-" + dead + "-4", true},
        {".tmp-" + dead + "-4", true},
        // No record could name it: a manifest's backslash separates names.
        {"notes\\draft.txt", false},
        {"odd\\folder/file.txt", false},
    };
    // On this platform a backslash is an ordinary character in a name, so "notes\draft.txt" is a
    // single file directly in the folder, not a file inside "notes".
    for (const auto& c : cases) write(m_dir / c.path, "partial");

    auto files = install::scan_folder_files(m_dir, {});
    ASSERT_TRUE(files) << files.error().message;
    auto listed = sorted_paths(*files);
    for (const auto& c : cases) {
        EXPECT_EQ(std::ranges::count(listed, c.path), c.listed ? 1 : 0) << c.path;
        // Files left out of the list must still be on disk: the scan may skip them but not clean
        // them up.
        EXPECT_TRUE(fs::exists(m_dir / c.path)) << c.path << " was deleted by a scan";
    }
    EXPECT_EQ(std::ranges::count(listed, "Game.exe"), 1);
    EXPECT_EQ(std::ranges::count(listed, "game/save.dat"), 1);
    // Nor as the places a manifest's backslashes would make of them.
    EXPECT_EQ(std::ranges::count(listed, "notes/draft.txt"), 0);
    EXPECT_EQ(std::ranges::count(listed, "odd/folder/file.txt"), 0);
}

TEST_F(Files, ScanFollowsLinksSkipsDanglingOnesAndDoesNotLoop) {
    write(m_dir / "data" / "big.bin", std::string(100, 'x'));
    fs::create_directories(m_dir / "root" / "sub");
    // The target lies outside the scanned root, yet its file is listed under the link's own name,
    // as linked/big.bin.
    fs::create_directory_symlink(m_dir / "data", m_dir / "root" / "linked");
    fs::create_symlink(m_dir / "data" / "big.bin", m_dir / "root" / "file-link");
    fs::create_symlink(m_dir / "nowhere", m_dir / "root" / "dangling");
    // A link back to an enclosing folder: walking it would never end.
    fs::create_directory_symlink(m_dir / "root", m_dir / "root" / "sub" / "loop");
    write(m_dir / "root" / "sub" / "a.txt", "a");

    auto files = install::scan_folder_files(m_dir / "root", {});
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_EQ(sorted_paths(*files),
              (std::vector<std::string>{"file-link", "linked/big.bin", "sub/a.txt"}));
    for (const auto& f : *files) {
        // The two other entries both lead to big.bin through links, so their size must be that of
        // the target, 100, and not the size of the link itself.
        if (f.path != "sub/a.txt") {
            EXPECT_EQ(f.size, 100u) << f.path;
        }
    }
}

TEST_F(Files, ScanFailsOnAFolderThatCannotBeListed) {
    EXPECT_FALSE(install::scan_folder_files(m_dir / "missing", {}));
    write(m_dir / "open" / "a", "");
    write(m_dir / "locked" / "x", "");
    // A folder that cannot be read must fail the whole scan. Leaving it out would give a list that
    // looks complete but lacks "locked/x".
    fs::permissions(m_dir / "locked", fs::perms::none);
    // The parent is opened to everyone so that the child can still enter it after it has given up
    // root. The only thing left to stop the scan is then the locked folder.
    fs::permissions(m_dir, fs::perms::all);
    // Permission bits do not stop root, so the scan runs in a child that gives up root first.
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. Exit code 3 means that root could not be given up, so the scan was never
        // tried.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        // The child reports through its exit code and leaves with _exit, which skips the exit
        // handlers and buffered output it inherited from the test program.
        auto files = install::scan_folder_files(m_dir, {});
        ::_exit(files ? 1 : files.error().message == "Permission denied" ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only when the child ended by itself and not by a signal, so this
    // is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the scan succeeded, 2: another error text";
}

TEST_F(Files, HashingReplacesDigestsAndReportsProgress) {
    write(m_dir / "a", "abc");
    write(m_dir / "d" / "b", "");
    // The first entry starts with a wrong digest and the second with none. Both must be replaced
    // by digests computed from the files, the second being that of empty input.
    std::vector<engine::FileEntry> list = {{"a", 3, "stale", std::nullopt},
                                           {"d/b", 0, "", std::nullopt}};
    std::vector<std::size_t> calls;
    auto hashed = install::hash_files(m_dir, list, [&](std::size_t n) { calls.push_back(n); }, {});
    ASSERT_TRUE(hashed) << hashed.error().message;
    EXPECT_EQ((*hashed)[0].sha256,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ((*hashed)[1].sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The callback gets the number of files done so far, not an index or a byte count, so two
    // files give 1 and then 2.
    EXPECT_EQ(calls, (std::vector<std::size_t>{1, 2}));

    calls.clear();
    // An empty list is a success with an empty result, and the callback is not called at all, not
    // even with 0.
    auto empty = install::hash_files(m_dir, {}, [&](std::size_t n) { calls.push_back(n); }, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(calls.empty());

    // One file that cannot be read fails the whole call with the system's error text, although the
    // two entries before it are fine.
    list.push_back({"gone", 0, "", std::nullopt});
    auto failed = install::hash_files(m_dir, list, {}, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "No such file or directory");
}

// Hashing and verification spread the files over all cores, largest first: every digest must
// still land on its own entry, in list order, and progress must count up one file at a time.
TEST_F(Files, ManyFilesOfMixedSizesKeepTheirOwnDigests) {
    std::vector<engine::FileEntry> list;
    std::vector<std::string> expected;
    for (int i = 0; i < 60; ++i) {
        // Sizes out of list order, so that largest-first differs from the list's order.
        std::string content(static_cast<std::size_t>((i * 37) % 61) * 1000,
                            static_cast<char>('a' + i % 26));
        // Spreads the files over four folders by the remainder: entry 7 becomes d3/f7. The sizes
        // jump about, with 0, 37000 and 13000 bytes for the first three entries, and no two are
        // equal, so every file has a digest of its own.
        std::string path = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
        write(m_dir / path, content);
        list.push_back({path, content.size(), "", std::nullopt});
        // The expected digest comes from hashing each file alone, so a digest that landed on
        // another entry shows up as a mismatch at that index.
        auto single = engine::download::sha256_file(m_dir / path);
        ASSERT_TRUE(single);
        expected.push_back(*single);
    }
    std::vector<std::size_t> calls;
    // The callback appends without a lock. That works only because hash_files must not call it
    // from two threads at once, and the exact sequence from 1 to 60 checked below depends on the
    // same rule.
    auto hashed = install::hash_files(m_dir, list, [&](std::size_t n) { calls.push_back(n); }, {});
    ASSERT_TRUE(hashed) << hashed.error().message;
    ASSERT_EQ(hashed->size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ((*hashed)[i].path, list[i].path);
        EXPECT_EQ((*hashed)[i].sha256, expected[i]) << list[i].path;
    }
    std::vector<std::size_t> counting(list.size());
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = i + 1;
    EXPECT_EQ(calls, counting);

    auto report = install::verify_files(m_dir, *hashed, {}).value();
    EXPECT_EQ(report.missing, 0u);
    EXPECT_EQ(report.mismatched, 0u);

    // One damaged, one missing and one unreadable (a folder) among many.
    write(m_dir / list[7].path, "changed");
    fs::remove(m_dir / list[30].path);
    fs::remove(m_dir / list[45].path);
    // The path exists again, but as a folder that cannot be hashed. Verification counts it as
    // mismatched, so only entry 30 is missing, while entries 7 and 45 make up the two mismatches.
    fs::create_directories(m_dir / list[45].path);
    report = install::verify_files(m_dir, *hashed, {}).value();
    EXPECT_EQ(report.missing, 1u);
    EXPECT_EQ(report.mismatched, 2u);

    calls.clear();
    // Hashing is stricter than verification: the same damage that verify_files only counts makes
    // this call fail. Progress cannot reach 60, because entries 30 and 45 can never be finished.
    auto failed = install::hash_files(m_dir, list, [&](std::size_t n) { calls.push_back(n); }, {});
    ASSERT_FALSE(failed);
    EXPECT_LT(calls.size(), list.size());
}

TEST_F(Files, VerificationCountsMissingAndMismatchedFiles) {
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    write(m_dir / "good", "abc");
    // The changed file is as long as the recorded one, three bytes, so only its digest can give it
    // away.
    write(m_dir / "changed", "abd");
    write(m_dir / "unhashed", "abc");
    write(m_dir / "upper", "abc");
    fs::create_directories(m_dir / "folder");
    std::string upper = abc;
    // The digest is right apart from its capital letters. It must still count as a mismatch,
    // because digests are compared as text, letter by letter.
    std::ranges::transform(upper, upper.begin(), ::toupper);
    const std::vector<engine::FileEntry> list = {
        {"good", 3, abc, std::nullopt},     {"changed", 3, abc, std::nullopt},
        {"unhashed", 3, "", std::nullopt},  {"upper", 3, upper, std::nullopt},
        {"folder", 0, abc, std::nullopt},   {"missing", 3, abc, std::nullopt},
        {"d/missing", 3, abc, std::nullopt}};
    auto report = install::verify_files(m_dir, list, {}).value();
    EXPECT_EQ(report.missing, 2u);
    // The four are changed, unhashed, upper and folder. Both missing files count the same, whether
    // or not their parent folder exists.
    EXPECT_EQ(report.mismatched, 4u);
    EXPECT_EQ(json::write(report), R"({"missing":2,"mismatched":4})");
}

// Verify, locate, the install's recheck and a scan's adoption each walk or hash a whole game: once
// their stop flag is raised, each ends with "cancelled" rather than with an answer.
TEST_F(Files, EveryWalkAndHashEndsWithCancelledOnceItsFlagIsRaised) {
    write(m_dir / "a", "abc");
    write(m_dir / "d" / "b", "def");
    const std::vector<engine::FileEntry> list = {{"a", 3, "", std::nullopt},
                                                 {"d/b", 3, "", std::nullopt}};
    auto raised = StopFlag::create();
    // Raised before any work starts, so each function has to look at the flag even for a tree of
    // two tiny files.
    raised.raise();
    // The results hold different types, so the lambda is generic and reduces each to a text. An
    // answer in place of the failure appears as "<answered>".
    auto text = [](const auto& result) { return result ? "<answered>" : result.error().message; };
    // Each call is wrapped in a function and runs only in the loop below. Hashing appears with and
    // without a progress callback, so both ways through it are covered.
    const std::vector<std::pair<std::string, std::function<std::string()>>> cases = {
        {"scan", [&] { return text(install::scan_folder_files(m_dir, raised)); }},
        {"hash", [&] { return text(install::hash_files(m_dir, list, {}, raised)); }},
        {"hash with progress",
         [&] { return text(install::hash_files(m_dir, list, [](std::size_t) {}, raised)); }},
        {"verify", [&] { return text(install::verify_files(m_dir, list, raised)); }},
        {"digests", [&] { return text(install::digests_or_empty(m_dir, list, raised)); }},
        {"one file", [&] { return text(engine::download::sha256_file(m_dir / "a", raised)); }},
    };
    for (const auto& [name, run] : cases) EXPECT_EQ(run(), "cancelled") << name;
    // A flag that is not raised changes nothing.
    auto lowered = StopFlag::create();
    EXPECT_TRUE(install::hash_files(m_dir, list, {}, lowered));
    EXPECT_TRUE(install::verify_files(m_dir, list, lowered));
}

TEST_F(Files, ExecuteBitsAreRestoredOnlyDirectlyInsideContentsMacOS) {
    const fs::path bundle_exec = m_dir / "Game.app" / "Contents" / "MacOS" / "Game";
    const fs::path deeper = m_dir / "Game.app" / "Contents" / "MacOS" / "lib" / "tool";
    const fs::path elsewhere = m_dir / "Other" / "MacOS" / "Game";
    const fs::path nested = m_dir / "x" / "Helper.app" / "Contents" / "MacOS" / "Helper";
    for (const auto& p : {bundle_exec, deeper, elsewhere, nested}) {
        write(p, "#!/bin/sh\n");
        // Every file starts with read and write for its owner only, so any execute bit found later
        // was set by the call under test.
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    }
    // The link leads back to the top folder, so a walk that followed it would go round in circles.
    fs::create_directory_symlink(m_dir, m_dir / "x" / "loop");
    install::restore_mac_exec_bits(m_dir);
    auto exec = [](const fs::path& p) {
        // The comparison is exact: 0600 must become 0711. Execute is added for owner, group and
        // others, and no one gains the right to read or write.
        return (fs::status(p).permissions() & fs::perms::all) ==
               (fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec |
                fs::perms::group_exec | fs::perms::others_exec);
    };
    EXPECT_TRUE(exec(bundle_exec));
    EXPECT_TRUE(exec(nested));
    // The tool lies in a folder below MacOS, not directly in it, and the next file's MacOS folder
    // is not inside a Contents folder. Both must keep their old permissions.
    EXPECT_FALSE(exec(deeper));
    EXPECT_FALSE(exec(elsewhere));
    install::restore_mac_exec_bits(m_dir / "missing");  // never fails
}

}  // namespace
