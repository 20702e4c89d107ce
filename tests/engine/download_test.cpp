/*
 * Runs verified downloads against a local HTTPS fake service and checks three things: the files on
 * disk, the requests the service received and the progress values reported. A test first puts
 * bytes in the target or partial file or gives the service a fault, then fetches and inspects the
 * outcome. The partial file is what one fetch hands to the next, so tests that fetch twice depend
 * on what the first left there. GoogleTest builds a new fixture for each test, so nothing carries
 * over between tests.
 */
#include "engine/download/verified.hpp"

#include <gtest/gtest.h>

#include "fake_fixture.hpp"

namespace {

using namespace test_util;
using engine::download::VerifiedDownload;

constexpr std::uint64_t MiB = 1024 * 1024;

class DownloadTest : public FakeFixture {
  protected:
    // Long enough to cross the 4 MiB report step twice and to hold the faults placed 2, 3 and 5
    // MiB in.
    std::string content = bytes(10 * MiB, 3);
    std::string key;
    std::string url;
    // Built from the base class's folder, which is constructed before these members.
    fs::path target = dir / "sub/dir/G.exe";
    fs::path partial = dir / "sub/dir/G.exe.part";
    // Grows over all fetches of a test and is not cleared, so front() belongs to the first fetch.
    std::vector<std::uint64_t> reports;

    void SetUp() override {
        ASSERT_TRUE(fake.add_game(game_spec("game", {{"G.exe", content}})));
        key = fake.file_key("game", "pc", "G.exe");
        url = fake.signed_url(key);
    }

    // One verified download to the target on the install's client, as an install runs the
    // download of a single file.
    Result<void> fetch_from(const std::string& from, const std::string& sha, std::uint64_t size) {
        auto c = client();
        VerifiedDownload download(from, target, sha, size, stop,
                                  [&](std::uint64_t n) { reports.push_back(n); });
        auto job = download.job();
        return c.run_one(job, stop);
    }
    // An empty argument stands for the right digest here; a test that wants an empty expected
    // digest must call fetch_from.
    Result<void> fetch(const std::string& sha = "") {
        return fetch_from(url, sha.empty() ? sha256(content) : sha, content.size());
    }
};

TEST_F(DownloadTest, ReportsAtTheStartEveryFourMebibytesAndAtTheEnd) {
    ASSERT_TRUE(fetch());
    EXPECT_EQ(slurp(target), content);
    EXPECT_FALSE(fs::exists(partial));
    // Blocks are the client's (at most 256 KiB); a report falls due once 4 MiB have arrived since
    // the last one, or sooner when half a second has passed.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front(), 0u);
    EXPECT_EQ(reports.back(), 10 * MiB);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GT(reports[i], reports[i - 1]) << i;
        // The block that crosses the 4 MiB mark counts whole, so a step is at most 4194304 +
        // 262144 = 4456448 bytes. 10 MiB then needs at least three steps after the 0, hence four
        // reports or more.
        EXPECT_LE(reports[i] - reports[i - 1], 4 * MiB + 256 * 1024) << i;
    }
}

TEST_F(DownloadTest, TargetWithTheDigestNeedsNoRequestAndKeepsAStalePartial) {
    write(target, content);
    write(partial, "stale");
    ASSERT_TRUE(fetch());
    EXPECT_TRUE(storage_requests().empty());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(slurp(partial), "stale");
}

TEST_F(DownloadTest, ResumesFromThePartialFile) {
    // These are the file's real first bytes, offsets 0 to 999, so the request continues at 1000
    // and progress starts there too.
    write(partial, content.substr(0, 1000));
    ASSERT_TRUE(fetch());
    auto sent = storage_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Range"), "bytes=1000-");
    EXPECT_EQ(reports.front(), 1000u);
    EXPECT_EQ(slurp(target), content);
}

TEST_F(DownloadTest, WholeAnswerToARangeRequestReplacesThePartialFile) {
    // A server that does not do ranges answers 200 with the whole file.
    write(partial, bytes(1000, 42));
    // The 1000 bytes on disk are not the file's start, so the digest can match only if the answer
    // replaces them instead of following them.
    fake.add_fault(key, fake::Fault::ignore_range(1));
    ASSERT_TRUE(fetch());
    auto sent = storage_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Range"), "bytes=1000-");
    EXPECT_EQ(reports.front(), 0u);
    EXPECT_EQ(reports.back(), content.size());
    EXPECT_EQ(slurp(target), content);
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(DownloadTest, EmptyPartialFileSendsNoRange) {
    write(partial, "");
    ASSERT_TRUE(fetch());
    EXPECT_FALSE(storage_requests().at(0).header("Range").has_value());
}

TEST_F(DownloadTest, RefusedResumeStartsOverWithoutRange) {
    // The partial is 10485760 + 20 bytes long, so a resume would begin at 10485780, past the
    // file's end.
    write(partial, content + "longer than the file");
    ASSERT_TRUE(fetch());
    auto sent = storage_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].header("Range").has_value());
    EXPECT_FALSE(sent[1].header("Range").has_value());
    EXPECT_EQ(reports.front(), 0u);
    EXPECT_EQ(slurp(target), content);
}

TEST_F(DownloadTest, ResumeOfAnOlderVersionFailsTheDigestAndStartsOverNextTime) {
    write(partial, bytes(1000, 99));  // bytes of some other file
    auto r = fetch();
    ASSERT_FALSE(r);
    // The target, never the signed address.
    EXPECT_TRUE(r.error().message.starts_with("sha256 mismatch for " + target.string() + ": got "));
    EXPECT_TRUE(r.error().message.ends_with(" want " + sha256(content)));
    // Dropping the partial is what lets the next fetch succeed: kept, its wrong first 1000 bytes
    // would be resumed from and fail the digest again.
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(target));
    ASSERT_TRUE(fetch());
    EXPECT_EQ(slurp(target), content);
}

TEST_F(DownloadTest, EmptyOrUpperCaseDigestNeverMatches) {
    std::string upper = sha256(content);
    // toupper is undefined for negative values, hence the cast to unsigned char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& wanted : {std::string(), upper}) {
        auto r = fetch_from(url, wanted, content.size());
        ASSERT_FALSE(r) << wanted;
        EXPECT_NE(r.error().message.find("sha256 mismatch"), std::string::npos);
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(DownloadTest, ErrorStatusCarriesTheCodeAndLeavesThePartialAlone) {
    write(partial, "kept");
    fake.add_fault(key, fake::Fault::refuse(404));
    auto r = fetch();
    ASSERT_FALSE(r);
    // The address without its query, which holds the signed key.
    EXPECT_EQ(r.error().message, "HTTP status client error (404 Not Found) for url (" +
                                     url.substr(0, url.find('?')) + ")");
    EXPECT_EQ(slurp(partial), "kept");
}

TEST_F(DownloadTest, CutBodyKeepsThePartialForTheNextAttempt) {
    // The fault is spent on one answer, so the second fetch can complete from byte 3145728.
    fake.add_fault(key, fake::Fault::cut_after(3 * MiB, 1));
    auto r = fetch();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the answer from " + url.substr(0, url.find('?')) +
                                     " broke off after 3145728 of 10485760 bytes");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(fs::file_size(partial), 3 * MiB);
    ASSERT_TRUE(fetch());
    // The list holds the requests of both fetches; the last one is the resume.
    EXPECT_EQ(storage_requests().back().header("Range"), "bytes=3145728-");
    EXPECT_EQ(slurp(target), content);
}

TEST_F(DownloadTest, WrongBytesNeverReachTheTarget) {
    write(target, "previous version");
    fake.add_fault(key, fake::Fault::corrupt_at(5 * MiB, 1));
    auto r = fetch();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("sha256 mismatch"), std::string::npos);
    // The digest is checked before the target is replaced, so a failed update keeps the old
    // version.
    EXPECT_EQ(slurp(target), "previous version");
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(DownloadTest, StopFlagEndsAStalledTransferPromptly) {
    fake.add_fault(key, fake::Fault::stall_after(2 * MiB));
    // fetch blocks this thread, so another must raise the flag. It waits for exactly 2 MiB, the
    // point of the stall, and raises after ten seconds regardless.
    std::thread canceller = stop_at_size(partial, 2 * MiB);
    auto started = std::chrono::steady_clock::now();
    auto r = fetch();
    // Joined before any assertion can return, since destroying a joinable thread ends the program.
    canceller.join();
    auto took = std::chrono::steady_clock::now() - started;
    fake.release_stalls();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cancelled");
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(fs::file_size(partial), 2 * MiB);
    EXPECT_FALSE(fs::exists(target));
}

// The download pass runs each thread's client on a flag linked to the install's: either raise
// ends a stalled transfer, and the pass's own raise leaves the install's flag lowered.
TEST_F(DownloadTest, ALinkedFlagEndsATransferOnItsOwnRaiseOrOnItsParents) {
    fake.add_fault(key, fake::Fault::stall_after(2 * MiB));
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "its own raise" : "its parent's raise");
        // A partial left by the first round would already have 2 MiB, and the flag would be raised
        // before this round's transfer stalls.
        fs::remove(partial);
        // The first round raises the parent, so the second needs a new one.
        stop = StopFlag::create();
        const StopFlag linked = stop.linked();
        std::thread canceller([&] {
            wait_for_size(partial, 2 * MiB);
            (own ? linked : stop).raise();
        });
        auto c = client();
        // The download gets an unrelated flag, so only the one passed to run_one can end the
        // transfer.
        VerifiedDownload download(url, target, sha256(content), content.size(), StopFlag{});
        auto job = download.job();
        auto r = c.run_one(job, linked);
        canceller.join();
        fake.release_stalls();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "cancelled");
        EXPECT_TRUE(linked.raised());
        EXPECT_EQ(stop.raised(), !own);
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(DownloadTest, UnreachableServerIsASendingError) {
    // Relies on nothing listening on port 1; the connection fails before the digest or size
    // matters.
    auto r = fetch_from("https://127.0.0.1:1/storage/x", "", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "error sending request for url (https://127.0.0.1:1/storage/x)");
}

}  // namespace
