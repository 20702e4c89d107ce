/*
 * Exercises the records of installed games through real files in a temporary folder: one JSON
 * index of all installs and, inside a game's folder, a marker, a list of its files and a journal
 * laid over that list. The tests store records through the install functions or put raw text in
 * place, then read them back, in places comparing exact bytes to pin the format. Readers answer
 * unusable input with an empty result, whereas a change to a damaged index first saves the old
 * bytes beside it. Forked processes and threads also change one index at once, which works only if
 * each read, change and write excludes the others.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "../support/temp_dir.hpp"
#include "install/records.hpp"

namespace fs = std::filesystem;
using install::InstallRecord;

namespace {

class Records : public TempDir {
  protected:
    fs::path index() const { return m_dir / "data" / "installed.json"; }
};

// A missing index reads as an empty list, not as an error. The stored text has no spaces, and an
// unset launchExe leaves its key out instead of writing null.
TEST_F(Records, FirstUpsertCreatesTheDataFolderAndACompactIndex) {
    EXPECT_TRUE(install::read_index(index()).empty());
    ASSERT_TRUE(install::upsert_index_p(index(), "game", "/games/g", "1.0", "pc"));
    EXPECT_EQ(slurp(index()),
              R"([{"slug":"game","installPath":"/games/g","version":"1.0","platform":"pc"}])");
    auto records = install::read_index(index());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].installPath, "/games/g");
    EXPECT_FALSE(records[0].launchExe);
}

TEST_F(Records, RemovalOfAnUnknownGameStillWritesTheIndex) {
    ASSERT_TRUE(install::remove_index_p(index(), "nothing", "pc"));
    EXPECT_EQ(slurp(index()), "[]");
    // This record has no platform and loose spacing. Removing a game that is not listed still
    // rewrites it in compact form, with "pc" filled in.
    write(index(), "[ {\"slug\":\"a\", \"installPath\":\"p\",\n \"version\":\"\"} ]");
    ASSERT_TRUE(install::remove_index_p(index(), "nothing", "pc"));
    EXPECT_EQ(slurp(index()), R"([{"slug":"a","installPath":"p","version":"","platform":"pc"}])");
}

TEST_F(Records, IndexReadingIsStrict) {
    struct Case {
        const char* text;
        std::size_t records;
    };
    // Reading is all or nothing: in the third case the sound record "a" is lost because "b" has no
    // version. Unknown keys and a null launchExe are accepted, but a repeated key, a number as
    // version or text after the array voids the whole index.
    const Case cases[] = {
        {R"([{"slug":"a","installPath":"p","version":"1"}])", 1},
        {R"([{"slug":"a","installPath":"p","version":"1","launchExe":null,"x":[1]}])", 1},
        {R"([{"slug":"a","installPath":"p","version":"1"},{"slug":"b","installPath":"p"}])", 0},
        {R"([{"slug":"a","installPath":"p","version":2}])", 0},
        {R"([{"slug":"a","slug":"b","installPath":"p","version":"1"}])", 0},
        {R"([{"slug":"a","installPath":"p","version":"1"}] x)", 0},
        {R"({"slug":"a","installPath":"p","version":"1"})", 0},
        {"not json", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        write(index(), c.text);
        EXPECT_EQ(install::read_index(index()).size(), c.records) << c.text;
    }
    write(index(), R"([{"slug":"a","installPath":"p","version":"1","launchExe":null}])");
    auto records = install::read_index(index());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].platform, "pc");
    EXPECT_FALSE(records[0].launchExe);
}

// A record is identified by slug and platform together, so "a" for pc and "a" for mac are
// separate. The order goes from a/pc, a/mac, b/pc to a/mac, b/pc, a/pc, since the old record is
// dropped and the new one appended.
TEST_F(Records, UpsertMovesTheGameToTheEndAndClearsItsLauncher) {
    ASSERT_TRUE(install::upsert_index_p(index(), "a", "/a", "1", "pc"));
    ASSERT_TRUE(install::upsert_index_p(index(), "a", "/a-mac", "1", "mac"));
    ASSERT_TRUE(install::upsert_index_p(index(), "b", "/b", "1", "pc"));
    ASSERT_TRUE(install::set_launch_exe_p(index(), "a", "pc", std::string("Game-32.exe")));
    EXPECT_EQ(install::read_index(index())[0].launchExe, "Game-32.exe");

    ASSERT_TRUE(install::upsert_index_p(index(), "a", "/a2", "2", "pc"));
    auto records = install::read_index(index());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].platform, "mac");
    EXPECT_EQ(records[1].slug, "b");
    EXPECT_EQ(records[2], (InstallRecord{"a", "/a2", "2", "pc", std::nullopt}));
}

TEST_F(Records, SetLaunchExeSetsClearsAndIgnoresUnknownGames) {
    ASSERT_TRUE(install::upsert_index_p(index(), "a", "/a", "1", "pc"));
    ASSERT_TRUE(install::set_launch_exe_p(index(), "a", "pc", std::string("bin/G.exe")));
    EXPECT_EQ(
        slurp(index()),
        R"([{"slug":"a","installPath":"/a","version":"1","platform":"pc","launchExe":"bin/G.exe"}])");
    ASSERT_TRUE(install::set_launch_exe_p(index(), "a", "pc", std::nullopt));
    EXPECT_FALSE(install::read_index(index())[0].launchExe);

    // A rewrite with the same content would leave equal bytes, so the modification time is
    // compared as well: an unmatched game must not cause a write. Platforms match by exact case,
    // hence "PC" finds nothing.
    auto before = fs::last_write_time(index());
    auto bytes = slurp(index());
    ASSERT_TRUE(install::set_launch_exe_p(index(), "a", "PC", std::string("x.exe")));
    EXPECT_EQ(slurp(index()), bytes);
    EXPECT_EQ(fs::last_write_time(index()), before);
}

TEST_F(Records, ADamagedIndexIsKeptAsideBeforeAMutationReplacesIt) {
    // The missing version makes the index unreadable, so the upsert starts from an empty list and
    // the result holds "b" alone.
    write(index(), R"([{"slug":"a","installPath":"p"}])");
    ASSERT_TRUE(install::upsert_index_p(index(), "b", "/b", "1", "pc"));
    EXPECT_EQ(install::read_index(index()).size(), 1u);
    auto aside = index();
    // += adds to the file name itself, giving "installed.json.damaged" in the same folder; /=
    // would name a child of the index.
    aside += ".damaged";
    EXPECT_EQ(slurp(aside), R"([{"slug":"a","installPath":"p"}])");

    // A second damaged index keeps the first one's copy and goes beside it.
    write(index(), "second damage");
    ASSERT_TRUE(install::remove_index_p(index(), "b", "pc"));
    EXPECT_EQ(slurp(index()), "[]");
    EXPECT_EQ(slurp(aside), R"([{"slug":"a","installPath":"p"}])");
    auto second = index();
    second += ".damaged.2";
    EXPECT_EQ(slurp(second), "second damage");
}

TEST_F(Records, AMutationRemovesIndexTemporariesACrashLeft) {
    ASSERT_TRUE(install::upsert_index_p(index(), "a", "/a", "1", "pc"));
    // A temporary carries the name of the file it was meant to replace, which is how the index's
    // leftovers are told from those of the settings next to it.
    const fs::path left = m_dir / "data" / ".installed.json.tmp-1234-0";
    const fs::path other = m_dir / "data" / ".settings.json.tmp-1234-0";
    write(left, "[{\"slug\"");
    write(other, "{");
    ASSERT_TRUE(install::upsert_index_p(index(), "b", "/b", "1", "pc"));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(other)) << "only the index's own temporaries are the index's business";
    EXPECT_EQ(install::read_index(index()).size(), 2u);
}

// Every process adds its own slugs, so 4 times 15 must give 60 records. If two of them read the
// same old index, the later write would drop the other's record and the count would fall short.
TEST_F(Records, ProcessesChangingTheIndexAtOnceLoseNoRecord) {
    constexpr int processes = 4;
    constexpr int per_process = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        // The child must leave through _exit: returning would carry a second copy of the test
        // runner onward. A failed expectation in the child would not reach the parent, so its
        // result travels as the exit status.
        if (pid == 0) {
            bool all = true;
            for (int i = 0; i < per_process; ++i) {
                auto slug = "game-" + std::to_string(p) + "-" + std::to_string(i);
                // The call stands to the left of &&, so it still runs after an earlier upsert has
                // failed.
                all = install::upsert_index_p(index(), slug, "/g/" + slug, "1", "pc") && all;
            }
            ::_exit(all ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // The exit code means something only after a normal exit, so a child killed by a signal
        // counts as a failure too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(install::read_index(index()).size(), std::size_t{processes * per_process});
    // A process that read a half-written index would have taken it for damaged and set it aside,
    // so this file must not appear.
    auto aside = index();
    aside += ".damaged";
    EXPECT_FALSE(fs::exists(aside));
}

// Threads need their own check, because a lock held on behalf of a whole process, such as a POSIX
// record lock, does not keep its threads apart. Here 16 times 6 must give 96 records.
TEST_F(Records, ManyThreadsUpsertingAtOnceLoseNoRecord) {
    constexpr int threads = 16;
    constexpr int per_thread = 6;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop goes on changing it; what is captured by reference outlives
        // the workers, which are joined below. A failed ASSERT inside leaves only this lambda, so
        // the other threads carry on.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                auto slug = "game-" + std::to_string(t) + "-" + std::to_string(i);
                ASSERT_TRUE(install::upsert_index_p(index(), slug, "/g/" + slug, "1", "pc"));
            }
        });
    }
    for (auto& w : workers) w.join();
    auto records = install::read_index(index());
    EXPECT_EQ(records.size(), std::size_t{threads * per_thread});
    auto aside = index();
    aside += ".damaged";
    EXPECT_FALSE(fs::exists(aside)) << "no writer may ever see a half-written index";
}

TEST_F(Records, StateFallsBackToTheMarkerWhenMissingDamagedOrEmpty) {
    const std::vector<engine::FileEntry> files = {{"Game.exe", 4, "ab", std::nullopt},
                                                  {"lib/x", 0, "", std::nullopt}};
    EXPECT_TRUE(install::read_state(m_dir).empty());
    ASSERT_TRUE(install::write_marker_p(m_dir, "g", "1.0", "pc", files));
    EXPECT_EQ(slurp(m_dir / ".qmx-game.json"),
              R"({"slug":"g","version":"1.0","platform":"pc","files":[{"path":"Game.exe","size":4,)"
              R"("sha256":"ab"},{"path":"lib/x","size":0,"sha256":""}]})");

    // A valid but empty list counts the same as an empty file, a wrong type or an incomplete
    // entry: each time the marker's two files are returned.
    for (const char* state : {"", "[]", "{}", R"([{"path":"a"}])"}) {
        write(m_dir / ".qmx-installed.json", state);
        auto read = install::read_state(m_dir);
        ASSERT_EQ(read.size(), 2u) << state;
        EXPECT_EQ(read[0].path, "Game.exe");
    }
    // Once the state lists something it wins outright. The marker's two files are not merged in.
    ASSERT_TRUE(install::write_state(m_dir, {{"only", 1, "", std::nullopt}}));
    ASSERT_EQ(install::read_state(m_dir).size(), 1u);
    EXPECT_EQ(install::read_state(m_dir)[0].path, "only");
}

// The journal lies over the state (or the marker): a line replaces the entry of its path, a new
// path joins at the end. Reading stops at the first line that is unfinished (torn by a crash) or
// does not parse; without a whole first line naming the game the journal counts for nothing.
TEST_F(Records, StateReadsTheJournalUpToItsFirstUnfinishedOrDamagedLine) {
    // The newline is part of each line: without it a line counts as unfinished, even if its JSON
    // is whole.
    const std::string game = R"({"slug":"g","platform":"pc"})"
                             "\n";
    const std::string a2 = R"({"path":"a","size":2,"sha256":"a2","written":true})"
                           "\n";
    const std::string c1 = R"({"path":"c","size":1,"sha256":"c1","written":false})"
                           "\n";
    struct Case {
        const char* name;
        std::string journal;
        std::vector<std::string> digests;  // of the state's entries, in order
    };
    // The line for "a" replaces a1 in its first place, and "c" joins after "b" although its
    // "written" is false. Cutting c1 to 20 characters also cuts its newline, so it is dropped.
    // After a damaged line, even the complete c1 is not read.
    const Case cases[] = {
        {"no journal", "", {"a1", "b1"}},
        {"a line replaces, a new path joins", game + a2 + c1, {"a2", "b1", "c1"}},
        {"torn last line", game + a2 + c1.substr(0, 20), {"a2", "b1"}},
        {"damaged line ends the reading", game + a2 + "{\"path\"\n" + c1, {"a2", "b1"}},
        {"torn first line", game.substr(0, 10), {"a1", "b1"}},
        {"no game line", a2 + c1, {"a1", "b1"}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(install::write_state(
            m_dir, {{"a", 1, "a1", std::nullopt}, {"b", 1, "b1", std::nullopt}}));
        // Each case starts from the same two entries and only its own journal; fs::remove merely
        // returns false when there is none.
        fs::remove(m_dir / ".qmx-journal");
        if (!c.journal.empty()) write(m_dir / ".qmx-journal", c.journal);
        std::vector<std::string> digests;
        for (const auto& entry : install::read_state(m_dir)) digests.push_back(entry.sha256);
        EXPECT_EQ(digests, c.digests) << c.name;
    }
    // Over the marker when the state file lists nothing.
    fs::remove(m_dir / ".qmx-installed.json");
    // This marker lists only "b", so the journal's "a" is now the new path and comes second,
    // unlike in the cases above.
    ASSERT_TRUE(install::write_marker_p(m_dir, "g", "1", "pc", {{"b", 1, "b1", std::nullopt}}));
    write(m_dir / ".qmx-journal", game + a2);
    auto read = install::read_state(m_dir);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].sha256, "b1");
    EXPECT_EQ(read[1].sha256, "a2");
    // A whole write of the state replaces the journal.
    ASSERT_TRUE(install::write_state(m_dir, read));
    // Old lines left behind would be laid over the newer list at the next read.
    EXPECT_FALSE(fs::exists(m_dir / ".qmx-journal"));
}

TEST_F(Records, StateKeepsDeltaLists) {
    // The optional list of deltas must survive a round trip. The "deltas" key is written only when
    // the list is set, as the marker's exact text above shows by leaving it out.
    engine::FileEntry entry{"a.bin", 9, "ff", std::vector<engine::DeltaEntry>{{"00", "p/1", 3}}};
    ASSERT_TRUE(install::write_state(m_dir, {entry}));
    EXPECT_EQ(slurp(m_dir / ".qmx-installed.json"),
              R"([{"path":"a.bin","size":9,"sha256":"ff","deltas":[{"fromSha256":"00",)"
              R"("patchUrl":"p/1","patchSize":3}]}])");
    auto read = install::read_state(m_dir);
    ASSERT_EQ(read.size(), 1u);
    ASSERT_TRUE(read[0].deltas);
    EXPECT_EQ((*read[0].deltas)[0].patchSize, 3u);
}

TEST_F(Records, MarkerReading) {
    struct Case {
        const char* text;
        bool present;
    };
    // The version may be empty and the platform absent, but the file list is required, and one
    // incomplete entry voids the whole marker.
    const Case cases[] = {
        {R"({"slug":"g","version":"","files":[]})", true},
        {R"({"slug":"g","version":"1","platform":"mac","files":[]})", true},
        {R"({"slug":"g","version":"1"})", false},
        {R"({"slug":"g","version":"1","files":[{"path":"a"}]})", false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        write(m_dir / ".qmx-game.json", c.text);
        EXPECT_EQ(install::read_marker(m_dir).has_value(), c.present) << c.text;
    }
    write(m_dir / ".qmx-game.json", R"({"slug":"g","version":"","files":[]})");
    EXPECT_EQ(install::read_marker(m_dir)->platform, "pc");
}

// The launcher's records are files it wrote itself: a link at their name is not followed (it
// reaches something else) and a pipe is not waited on; either reads as no record.
TEST_F(Records, RecordsAreReadOnlyFromRegularFiles) {
    // The records here are valid, so a reader that followed the links would find them and fail the
    // checks below.
    const auto elsewhere = m_dir / "elsewhere";
    fs::create_directories(elsewhere);
    const std::vector<engine::FileEntry> files = {{"Game.exe", 4, "ab", std::nullopt}};
    ASSERT_TRUE(install::write_marker_p(elsewhere, "g", "1.0", "pc", files));
    ASSERT_TRUE(install::write_state(elsewhere, files));
    const auto game = m_dir / "game";
    fs::create_directories(game);
    for (const char* name : {".qmx-game.json", ".qmx-installed.json"})
        fs::create_symlink(elsewhere / name, game / name);
    EXPECT_FALSE(install::read_marker(game));
    EXPECT_TRUE(install::read_state(game).empty());

    for (const char* name : {".qmx-game.json", ".qmx-installed.json"}) {
        // This removes the link and not its target, and frees the name, since mkfifo fails on one
        // that exists.
        fs::remove(game / name);
        // Opening a pipe to read normally blocks until a writer comes, so a reader that opened it
        // that way would show up as a hang, not as a failed check.
        ASSERT_EQ(::mkfifo((game / name).c_str(), 0600), 0);
    }
    EXPECT_FALSE(install::read_marker(game));
    EXPECT_TRUE(install::read_state(game).empty());
}

// Unlike the index, whose data folder is made on the first upsert, the state and marker need the
// game's folder to exist. The system's own error text is passed on, and a failed write must leave
// no folder behind.
TEST_F(Records, WritersDoNotCreateTheInstallFolder) {
    auto missing = m_dir / "missing";
    auto state = install::write_state(missing, {});
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, "No such file or directory");
    EXPECT_FALSE(install::write_marker_p(missing, "g", "1", "pc", {}));
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
