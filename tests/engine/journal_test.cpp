// Checkpoints through the install journal: what they record reads back as the state and the
// record of written files at every point, and the journal never outgrows the state file.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../support/temp_dir.hpp"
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
