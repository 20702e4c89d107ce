// Checkpoints through the install journal: what they record reads back as the state and the
// record of written files at every point, and the journal never outgrows the state file.

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../support/temp_dir.hpp"
#include "engine/checkpoint_thread.hpp"
#include "engine/written_files.hpp"
#include "install/journal.hpp"
#include "install/records.hpp"

namespace {

namespace fs = std::filesystem;

class Journal : public TempDir {};

TEST_F(Journal, CheckpointsReadBackWholeAndTheJournalStaysWithinTheState) {
    // One entry a game had before this install, which the plan kept as it was.
    std::vector<engine::FileEntry> completed = {{"kept", 1, std::string(64, 'k'), std::nullopt}};
    auto written = engine::WrittenFiles::read(m_dir, "g", "pc");
    std::uint64_t largest_journal = 0;
    for (int i = 0; i < 2000; ++i) {
        engine::FileEntry entry{fmt::format("data/file-{:05}.bin", i), 1024,
                                fmt::format("{:064x}", i), std::nullopt};
        written.add(entry);
        completed.push_back(entry);
        if (i % 10 != 9 || i >= 1990) continue;  // checkpoints; the last ten files after
        written.checkpoint(completed);

        const auto state = install::read_state(m_dir);
        ASSERT_EQ(state.size(), completed.size()) << i;
        EXPECT_EQ(state.back().sha256, entry.sha256);
        std::error_code ec;
        const auto journal = fs::file_size(m_dir / ".qmx-journal", ec);
        if (ec) continue;
        largest_journal = std::max<std::uint64_t>(largest_journal, journal);
        EXPECT_LE(journal,
                  std::max<std::uint64_t>(64 * 1024, fs::file_size(m_dir / ".qmx-installed.json")))
            << i;
    }
    EXPECT_GT(largest_journal, 0u) << "checkpoints never appended";

    // The install ends in a failure: the files placed since its last checkpoint are kept too, and
    // a later install of the same game knows every file this one placed, and only those.
    written.keep();
    EXPECT_FALSE(fs::exists(m_dir / ".qmx-journal"));
    EXPECT_EQ(install::read_state(m_dir).size(), completed.size());
    auto again = engine::WrittenFiles::read(m_dir, "g", "pc");
    ASSERT_TRUE(again.finish(completed));
    EXPECT_FALSE(fs::exists(m_dir / ".qmx-journal"));
    auto record = nlohmann::json::parse(slurp(m_dir / ".qmx-written.json"));
    EXPECT_EQ(record["files"].size(), 2000u);
    EXPECT_FALSE(record["files"].contains("kept"));
    EXPECT_EQ(install::read_state(m_dir).size(), completed.size());
}

// A list on disk (the state file with its journal) names a file only once a data sync has run
// after the file was placed: through the first checkpoint, journal appends, the rewrites when the
// journal outgrows the state, the keep after a failure and the finish. A sync that fails lists
// nothing new.
TEST_F(Journal, EveryListedFileWasSyncedBeforeTheListNamedIt) {
    auto written = engine::WrittenFiles::read(m_dir, "g", "pc");
    std::set<std::string> placed;
    std::set<std::string> synced;  // placed before a data sync that succeeded
    bool sync_fails = false;
    written.set_data_sync([&]() -> Result<void> {
        if (sync_fails) return fail("no sync");
        synced.insert(placed.begin(), placed.end());
        return {};
    });
    auto expect_listed_synced = [&](std::string_view when) {
        for (const auto& listed : install::read_state(m_dir))
            ASSERT_TRUE(synced.contains(listed.path)) << listed.path << " listed " << when;
    };
    std::vector<engine::FileEntry> completed;
    auto place = [&](int i) {
        engine::FileEntry entry{fmt::format("data/file-{:05}.bin", i), 1024,
                                fmt::format("{:064x}", i), std::nullopt};
        placed.insert(entry.path);
        written.add(entry);
        completed.push_back(entry);
    };
    for (int i = 0; i < 1000; ++i) {
        place(i);
        if (i % 10 != 9) continue;
        // Every fifth checkpoint meets a failing sync: the list stays as it was.
        sync_fails = i % 50 == 29;
        const auto before = install::read_state(m_dir).size();
        written.checkpoint(completed);
        if (sync_fails) {
            EXPECT_EQ(install::read_state(m_dir).size(), before) << i;
        }
        sync_fails = false;
        expect_listed_synced(fmt::format("after the checkpoint at {}", i));
    }
    EXPECT_EQ(install::read_state(m_dir).size(), completed.size());

    for (int i = 1000; i < 1005; ++i) place(i);
    written.keep();
    expect_listed_synced("after a failure");
    EXPECT_EQ(install::read_state(m_dir).size(), completed.size());

    auto again = engine::WrittenFiles::read(m_dir, "g", "pc");
    again.set_data_sync([&]() -> Result<void> {
        synced.insert(placed.begin(), placed.end());
        return {};
    });
    for (int i = 1005; i < 1010; ++i) placed.insert(fmt::format("data/file-{:05}.bin", i));
    for (int i = 1005; i < 1010; ++i)
        completed.push_back(
            {fmt::format("data/file-{:05}.bin", i), 1024, fmt::format("{:064x}", i), std::nullopt});
    synced.clear();
    ASSERT_TRUE(again.finish(completed));
    expect_listed_synced("by the finish");
}

// Files handed to the checkpoint thread while it writes checkpoints: a list on disk names a file
// only once a data sync has run after it was handed over, and once the thread has finished every
// file handed over is in the record and in the list of files in place, in the order it came.
TEST_F(Journal, TheCheckpointThreadListsOnlyFilesHandedOverBeforeItsSync) {
    auto written = engine::WrittenFiles::read(m_dir, "g", "pc");
    std::mutex mutex;
    std::set<std::string> handed;
    std::set<std::string> synced;
    std::string listed_unsynced;
    int syncs = 0;
    written.set_data_sync([&]() -> Result<void> {
        std::lock_guard lock(mutex);
        // What is on disk now was written by the checkpoints before this one.
        for (const auto& listed : install::read_state(m_dir))
            if (!synced.contains(listed.path) && listed_unsynced.empty())
                listed_unsynced = listed.path;
        synced.insert(handed.begin(), handed.end());
        ++syncs;
        return {};
    });
    std::vector<engine::FileEntry> completed;
    std::vector<std::string> order;
    {
        engine::CheckpointThread checkpoints(written, completed, std::chrono::milliseconds(0));
        for (int i = 0; i < 3000; ++i) {
            engine::FileEntry entry{fmt::format("data/file-{:05}.bin", i), 1024,
                                    fmt::format("{:064x}", i), std::nullopt};
            {
                std::lock_guard lock(mutex);
                handed.insert(entry.path);
            }
            order.push_back(entry.path);
            checkpoints.placed(entry);
            if (i % 7 == 0) checkpoints.request();
        }
        checkpoints.finish();
    }
    EXPECT_EQ(listed_unsynced, "") << "listed before a sync covered it";
    EXPECT_GT(syncs, 1);
    ASSERT_EQ(completed.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(completed[i].path, order[i]) << i;
    // Every file handed over is the launcher's, including those placed after the last checkpoint.
    for (const auto& path : order) ASSERT_TRUE(written.placed(path)) << path;
    for (const auto& listed : install::read_state(m_dir))
        EXPECT_TRUE(synced.contains(listed.path)) << listed.path;
}

// Once the install is stopped, no checkpoint and no keep waits for a data sync (one of a busy
// disk can take minutes): the list keeps what earlier syncs covered, and the files placed since
// stay the launcher's in the record.
TEST_F(Journal, AfterAStopNothingWaitsForASyncAndNothingNewIsListed) {
    const StopFlag stop = StopFlag::create();
    auto written = engine::WrittenFiles::read(m_dir, "g", "pc", stop);
    int syncs = 0;
    written.set_data_sync([&]() -> Result<void> {
        ++syncs;
        return {};
    });
    std::vector<engine::FileEntry> completed;
    auto path = [](int i) { return fmt::format("data/file-{:05}.bin", i); };
    auto place = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            engine::FileEntry entry{path(i), 1024, fmt::format("{:064x}", i), std::nullopt};
            written.add(entry);
            completed.push_back(entry);
        }
    };
    place(0, 20);
    written.checkpoint(completed);  // the state whole
    place(20, 30);
    written.checkpoint(completed);  // a journal line each
    ASSERT_TRUE(fs::exists(m_dir / ".qmx-journal"));
    ASSERT_EQ(install::read_state(m_dir).size(), 30u);
    const int synced = syncs;

    place(30, 40);
    stop.raise();
    written.checkpoint(completed);
    written.keep();
    EXPECT_EQ(syncs, synced) << "waited for a sync after the stop";
    EXPECT_FALSE(fs::exists(m_dir / ".qmx-journal")) << "the journal was not folded into the state";
    EXPECT_EQ(install::read_state(m_dir).size(), 30u);
    auto again = engine::WrittenFiles::read(m_dir, "g", "pc");
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(again.placed(path(i))) << path(i);
}

TEST_F(Journal, AnotherGamesJournalAddsNothingToTheRecord) {
    write(m_dir / ".qmx-journal", R"({"slug":"other","platform":"pc"})"
                                  "\n"
                                  R"({"path":"a","size":1,"sha256":"aa","written":true})"
                                  "\n");
    auto written = engine::WrittenFiles::read(m_dir, "g", "pc");
    ASSERT_TRUE(written.finish({}));
    EXPECT_FALSE(fs::exists(m_dir / ".qmx-written.json"));  // nothing to record
    EXPECT_FALSE(fs::exists(m_dir / ".qmx-journal"));
}

}  // namespace
