#include "engine/install.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "fake_fixture.hpp"
#include "install/files.hpp"
#include "install/records.hpp"
#include "zip_builder.hpp"

namespace {

using namespace test_util;
constexpr std::uint64_t MiB = 1024 * 1024;

class InstallTest : public FakeFixture {
  protected:
    std::vector<fake::FileData> v1 = fake::generate_files({100, 5 * MiB, 0, 70000}, 1, "data/f");

    void add(const std::vector<fake::FileData>& files, const std::string& version = "1.0",
             const std::string& distribution = "files") {
        ASSERT_TRUE(fake.add_game(game_spec("game", files, distribution, version)));
    }

    Result<std::string> install() {
        {
            std::lock_guard lock(events_mutex);
            events.clear();
        }
        return engine::install_game(call());
    }

    void expect_folder_holds(const std::vector<fake::FileData>& files) {
        for (const auto& f : files) EXPECT_EQ(read_file(folder / f.path), f.bytes) << f.path;
    }

    // Verification as the library does it, over the marker's files.
    install::VerifyReport verify() {
        auto marker = install::read_marker(folder);
        EXPECT_TRUE(marker);
        if (!marker) return {};
        return install::verify_files(folder, marker->files);
    }

    std::uint64_t total(const std::vector<fake::FileData>& files) {
        std::uint64_t sum = 0;
        for (const auto& f : files) sum += f.bytes.size();
        return sum;
    }

    std::vector<std::string> sign_batches() {
        std::vector<std::string> out;
        for (auto& r : requests_to("/sign")) {
            auto body = nlohmann::json::parse(r.body);
            out.push_back(std::to_string(body["paths"].size()));
        }
        return out;
    }
};

TEST_F(InstallTest, FreshInstallComesThroughTheBundleStream) {
    add(v1);
    auto version = install();
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(*version, "1.0");
    expect_folder_holds(v1);
    EXPECT_EQ(fake.count("/bundle"), 1u);
    EXPECT_EQ(fake.count("/sign"), 0u);
    EXPECT_TRUE(storage_requests().empty());
    auto marker = install::read_marker(folder);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->version, "1.0");
    EXPECT_EQ(install::read_state(folder).size(), v1.size());
    auto report = verify();
    EXPECT_EQ(report.missing, 0u);
    EXPECT_EQ(report.mismatched, 0u);

    // Progress: the start, an event within the 5 MiB file, one after each record.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (Event{"", 0, total(v1)}));
    EXPECT_EQ(events.back(), (Event{"", total(v1), total(v1)}));
    EXPECT_EQ(events.size(), 1 + 1 + v1.size());
}

TEST_F(InstallTest, RefusedBundleFallsBackToPerFileDownloads) {
    add(v1);
    fake.add_fault("/bundle", fake::Fault::refuse(503));
    auto version = install();
    ASSERT_TRUE(version) << version.error().message;
    expect_folder_holds(v1);
    EXPECT_EQ(sign_batches(), std::vector<std::string>{"4"});
    EXPECT_EQ(storage_requests().size(), v1.size());
    // The bundle's own start event, then the per-file start again at total minus what to fetch.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], (Event{"", 0, total(v1)}));
    EXPECT_EQ(events[1], (Event{"", 0, total(v1)}));
    EXPECT_EQ(events.back(), (Event{"", total(v1), total(v1)}));
    EXPECT_EQ(verify().mismatched, 0u);
}

TEST_F(InstallTest, FortyNineFilesNeedTwoSignRequests) {
    std::vector<std::uint64_t> sizes(49, 10);
    auto files = fake::generate_files(sizes);
    add(files);
    fake.add_fault("/bundle", fake::Fault::refuse(500));
    ASSERT_TRUE(install());
    EXPECT_EQ(sign_batches(), (std::vector<std::string>{"48", "1"}));
    expect_folder_holds(files);
}

TEST_F(InstallTest, UpToDateFolderSignsNothingAndDeletesStaleFiles) {
    add(v1);
    ASSERT_TRUE(install());
    // Version 2 drops the last file; the others are unchanged.
    auto v2 = v1;
    v2.pop_back();
    add(v2, "2.0");
    write_file(folder / "saves/slot1.save", "not the installer's");
    fake.clear_requests();
    auto version = install();
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(*version, "2.0");
    EXPECT_EQ(fake.count("/sign"), 0u);
    EXPECT_EQ(fake.count("/bundle"), 0u);
    EXPECT_TRUE(storage_requests().empty());
    EXPECT_EQ(events, (std::vector<Event>{{"", total(v2), total(v2)}}));
    EXPECT_FALSE(fs::exists(folder / v1.back().path));
    EXPECT_TRUE(fs::exists(folder / "saves/slot1.save"));  // never listed, never deleted
    EXPECT_EQ(install::read_marker(folder)->version, "2.0");
}

TEST_F(InstallTest, UpdateAppliesPatchesInsteadOfDownloads) {
    add(v1);
    ASSERT_TRUE(install());
    auto v2 = fake::mutate_files(v1);
    add(v2, "2.0");
    fake.clear_requests();
    auto version = install();
    ASSERT_TRUE(version) << version.error().message;
    expect_folder_holds(v2);
    for (const auto& r : storage_requests())
        EXPECT_NE(r.path.find("/patches/"), std::string::npos) << r.path;
    EXPECT_FALSE(storage_requests().empty());
    EXPECT_EQ(verify().mismatched, 0u);
    for (const auto& f : v2) EXPECT_FALSE(fs::exists(folder / (f.path + ".delta.part")));
}

TEST_F(InstallTest, BrokenPatchFallsBackToAPlainDownload) {
    add(v1);
    ASSERT_TRUE(install());
    auto v2 = fake::mutate_files(v1);
    add(v2, "2.0");
    // Every patch arrives damaged: decoding fails or the result has the wrong digest.
    fake.add_fault("/storage/game/pc/patches", fake::Fault::corrupt_at(20));
    fake.clear_requests();
    auto version = install();
    ASSERT_TRUE(version) << version.error().message;
    expect_folder_holds(v2);
    EXPECT_EQ(verify().mismatched, 0u);
}

TEST_F(InstallTest, LocalVersionWithoutAPatchIsDownloaded) {
    add(v1);
    ASSERT_TRUE(install());
    // The folder holds a version the service has no patch from.
    auto other = fake::mutate_files(v1, 77);
    for (const auto& f : other) write_file(folder / f.path, f.bytes);
    auto v2 = fake::mutate_files(v1);
    add(v2, "2.0");
    fake.clear_requests();
    ASSERT_TRUE(install());
    expect_folder_holds(v2);
    for (const auto& r : storage_requests())
        EXPECT_EQ(r.path.find("/patches/"), std::string::npos) << r.path;
}

// Bytes of a bundle stream, built by hand for hostile cases.
std::string be(std::uint64_t v, int n) {
    std::string out;
    for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}
std::string frame(const std::string& path, const std::string& data) {
    return be(path.size(), 4) + path + be(data.size(), 8) + data;
}

TEST_F(InstallTest, CancelDuringADownloadKeepsThePartialAndTheNextInstallResumes) {
    add(v1);
    fake.add_fault("/bundle", fake::Fault::refuse(500));
    const auto& big = v1[1];
    const std::string key = fake.file_key("game", "pc", big.path);
    // The body stalls after 2 MiB: the flag must end the transfer although no data arrives.
    fake.add_fault(key, fake::Fault::stall_after(2 * MiB));
    std::thread canceller([&] {
        wait_for([&] {
            std::error_code ec;
            return fs::file_size(folder / (big.path + ".part"), ec) == 2 * MiB;
        });
        stop->store(true);
    });
    auto started = std::chrono::steady_clock::now();
    auto first = install();
    canceller.join();
    auto took = std::chrono::steady_clock::now() - started;
    fake.clear_faults();
    fake.release_stalls();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "cancelled");
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(fs::file_size(folder / (big.path + ".part")), 2 * MiB);
    EXPECT_FALSE(fs::exists(folder / big.path));
    EXPECT_FALSE(install::read_marker(folder));

    stop = std::make_shared<std::atomic<bool>>(false);
    fake.clear_requests();
    auto second = install();
    ASSERT_TRUE(second) << second.error().message;
    auto resumed = storage_requests(key);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].header("Range"), "bytes=2097152-");
    expect_folder_holds(v1);
    EXPECT_FALSE(fs::exists(folder / (big.path + ".part")));
}

TEST_F(InstallTest, RaisedFlagBeforeTheFirstSignBatchCancels) {
    add(v1);
    fake.add_fault("/bundle", fake::Fault::refuse(500));
    stop->store(true);
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cancelled");
    EXPECT_EQ(fake.count("/sign"), 0u);
}

TEST_F(InstallTest, ServerFaultsNeverLeaveAnUnverifiedFileAtATarget) {
    const auto& big = v1[1];
    struct Case {
        const char* name;
        fake::Fault fault;
        std::string message;  // the start of the first install's error
    };
    const Case cases[] = {
        {"cut body", fake::Fault::cut_after(1 * MiB, 1), "error decoding response body"},
        {"wrong bytes", fake::Fault::corrupt_at(3 * MiB, 1), "sha256 mismatch for https://"},
        {"refused", fake::Fault::refuse(403, 1),
         "HTTP status client error (403 Forbidden) for url"},
    };
    add(v1);
    const std::string key = fake.file_key("game", "pc", big.path);
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fake.clear_faults();
        fake.add_fault("/bundle", fake::Fault::refuse(500));
        fake.add_fault(key, c.fault);
        auto first = install();
        ASSERT_FALSE(first) << c.name;
        EXPECT_TRUE(first.error().message.starts_with(c.message))
            << c.name << ": " << first.error().message;
        EXPECT_FALSE(fs::exists(folder / big.path)) << c.name;
        EXPECT_FALSE(install::read_marker(folder)) << c.name;
        auto second = install();
        ASSERT_TRUE(second) << c.name << ": " << second.error().message;
        expect_folder_holds(v1);
    }
}

TEST_F(InstallTest, RefusedResumeDownloadsTheWholeFileAgain) {
    add(v1);
    fake.add_fault("/bundle", fake::Fault::refuse(500));
    const auto& big = v1[1];
    write_file(folder / (big.path + ".part"), big.bytes.substr(0, 1000));
    const std::string key = fake.file_key("game", "pc", big.path);
    fake.add_fault(key, fake::Fault::refuse_resume(1));
    ASSERT_TRUE(install());
    auto sent = storage_requests(key);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Range"), "bytes=1000-");
    EXPECT_FALSE(sent[1].header("Range").has_value());
    expect_folder_holds(v1);
}

TEST_F(InstallTest, KilledInstallCompletesOnTheNextRun) {
    struct Case {
        const char* name;
        bool bundle;  // stall the bundle stream, else a per-file download
    };
    for (const Case c : {Case{"bundle stream", true}, Case{"per-file download", false}}) {
        fs::remove_all(folder);
        fake.clear_faults();
        fake.release_stalls();
        add(v1);
        const auto& big = v1[1];
        if (c.bundle) {
            fake.add_fault("/bundle", fake::Fault::stall_after(3 * MiB));
        } else {
            fake.add_fault("/bundle", fake::Fault::refuse(500));
            fake.add_fault(fake.file_key("game", "pc", big.path),
                           fake::Fault::stall_after(2 * MiB));
        }
        fs::path watched = folder / (c.bundle ? big.path : big.path + ".part");
        ChildProcess child(
            {std::string(QMX_BUILD_DIR) + "/qmx-invoke", "--server", fake.host(), "--ca",
             fake.ca_file().string(), "--data-dir", (dir / "data").string(), "--token",
             fake.token(), "install_game",
             nlohmann::json{{"slug", "game"}, {"platform", "pc"}, {"installDir", folder.string()}}
                 .dump()},
            dir / "child.out");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(wait_for([&] {
            std::error_code ec;
            auto size = fs::file_size(watched, ec);
            return !ec && size >= 1 * MiB;
        })) << c.name;
        child.kill_hard();
        child.wait();
        fake.clear_faults();
        fake.release_stalls();

        auto version = install();
        ASSERT_TRUE(version) << c.name << ": " << version.error().message;
        expect_folder_holds(v1);
        auto report = verify();
        EXPECT_EQ(report.missing, 0u) << c.name;
        EXPECT_EQ(report.mismatched, 0u) << c.name;
        if (c.bundle) {
            // Files on disk without any install state are hashed first; no bundle this time.
            EXPECT_EQ(events.front(), (Event{std::string(engine::label_checking), 0, 0}));
        }
    }
}

TEST_F(InstallTest, SingleFileDistribution) {
    std::vector<fake::FileData> file = {{"Game.exe", bytes(9 * MiB, 5)}};
    add(file, "3.1", "file");
    auto version = install();
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(*version, "3.1");
    expect_folder_holds(file);
    const std::uint64_t size = file[0].bytes.size();
    EXPECT_EQ(events.front(), (Event{std::string(engine::label_downloading), 0, size}));
    EXPECT_EQ(events.back(), (Event{"", size, size}));
    EXPECT_EQ(install::read_state(folder).size(), 1u);

    // Nothing to transfer the second time, but the sign request is still sent.
    fake.clear_requests();
    ASSERT_TRUE(install());
    EXPECT_EQ(fake.count("/sign"), 1u);
    EXPECT_TRUE(storage_requests().empty());
    EXPECT_EQ(events, (std::vector<Event>{{std::string(engine::label_downloading), 0, size},
                                          {"", size, size}}));
}

TEST_F(InstallTest, ArchiveWithEveryEntryMethodIsUnpackedAndVerifies) {
    const std::string text = std::string(200000, 'q') + bytes(3000);
    std::string zip = test_zip::build({
        {"Game.app/Contents/MacOS/game", bytes(50000, 4), test_zip::deflate, 0100644},
        {"stored.txt", "plain", test_zip::stored},
        {"data/b", text, test_zip::bzip2},
        {"data/x", text + "x", test_zip::xz},
        {"data/z", text + "z", test_zip::zstd},
    });
    add({{"game.zip", zip}}, "2.0", "archive");
    auto version = install();
    ASSERT_TRUE(version) << version.error().message;
    expect_folder_holds({{"stored.txt", "plain"},
                         {"data/b", text},
                         {"data/x", text + "x"},
                         {"data/z", text + "z"}});
    EXPECT_FALSE(fs::exists(folder / "game.zip"));
    EXPECT_NE(std::find(events.begin(), events.end(),
                        Event{std::string(engine::label_extracting), zip.size(), zip.size()}),
              events.end());
    // The recorded digests are real, so verification finds an intact install intact.
    auto report = verify();
    EXPECT_EQ(report.missing, 0u);
    EXPECT_EQ(report.mismatched, 0u);
    EXPECT_EQ(install::read_state(folder).size(), 5u);
}

TEST_F(InstallTest, ArchiveForMacGetsExecutableBundleFiles) {
    std::string zip =
        test_zip::build({{"Game.app/Contents/MacOS/game", "bin", test_zip::stored, 0100644}});
    ASSERT_TRUE(fake.add_game(game_spec("game", {{"game.zip", zip}}, "archive", "1.0", "mac")));
    ASSERT_TRUE(engine::install_game(call("game", "mac")));
    EXPECT_NE(
        fs::status(folder / "Game.app/Contents/MacOS/game").permissions() & fs::perms::owner_exec,
        fs::perms::none);
}

TEST_F(InstallTest, HostileZipIsRefusedWithNothingOutsideTheFolder) {
    for (const auto& entry : {test_zip::Entry{"../evil.txt", "x"},
                              test_zip::Entry{"link", "../../", test_zip::stored, 0120777}}) {
        fs::remove_all(folder);
        add({{"game.zip", test_zip::build({{"ok.txt", "fine"}, entry})}}, "1.0", "archive");
        auto r = install();
        EXPECT_FALSE(r) << entry.name;
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
        EXPECT_FALSE(fs::exists(folder / "link"));
        EXPECT_FALSE(install::read_marker(folder));
    }
}

TEST_F(InstallTest, HostileManifestPathsAreRefused) {
    add(v1);
    for (const std::string path : {"../evil.txt", "/tmp/qmx-evil.txt", "sub\\..\\..\\evil.txt"}) {
        fs::remove_all(folder);
        nlohmann::ordered_json manifest = {
            {"game", "game"},
            {"version", "1.0"},
            {"platform", "pc"},
            {"distribution", "files"},
            {"files", {{{"path", path}, {"size", 1}, {"sha256", sha256("x")}}}}};
        fake.set_raw("/manifest", 200, manifest.dump());
        fake.add_fault("/bundle", fake::Fault::refuse(500));
        auto r = install();
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message, "unsafe path " + path);
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
        EXPECT_FALSE(fs::exists("/tmp/qmx-evil.txt"));
    }
}

TEST_F(InstallTest, HostileBundleStreamsFallBackToPerFileDownloads) {
    add(v1);
    const std::string good = frame(v1[0].path, v1[0].bytes);
    struct Case {
        const char* name;
        std::string stream;
    };
    const Case cases[] = {
        {"parent component", good + frame("../evil.txt", "x") + be(0, 4)},
        {"absolute path", frame("/tmp/qmx-evil.txt", "x") + be(0, 4)},
        {"backslashes", frame("data\\..\\..\\evil.txt", "x") + be(0, 4)},
        {"4 GiB path length", be(0xffffffffu, 4) + "abc"},
        {"truncated frame", good.substr(0, good.size() - 3)},
        {"requested files missing", good + be(0, 4)},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fake.set_raw("/bundle", 200, c.stream, "application/octet-stream");
        fake.clear_requests();
        auto r = install();
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_GT(fake.count("/sign"), 0u) << c.name;
        expect_folder_holds(v1);
        EXPECT_FALSE(fs::exists(dir / "evil.txt")) << c.name;
        EXPECT_FALSE(fs::exists("/tmp/qmx-evil.txt")) << c.name;
    }
}

TEST_F(InstallTest, RepairFetchesExactlyTheDamagedFiles) {
    add(v1);
    ASSERT_TRUE(install());
    write_file(folder / v1[0].path, std::string(v1[0].bytes.size(), 'Z'));  // same size, damaged
    fs::remove(folder / v1[3].path);
    auto before = verify();
    EXPECT_EQ(before.missing, 1u);
    EXPECT_EQ(before.mismatched, 1u);

    fake.clear_requests();
    ASSERT_TRUE(install());
    auto after = verify();
    EXPECT_EQ(after.missing, 0u);
    EXPECT_EQ(after.mismatched, 0u);
    expect_folder_holds(v1);
    std::vector<std::string> fetched;
    for (const auto& r : storage_requests()) fetched.push_back(r.path);
    EXPECT_EQ(fetched.size(), 2u);
}

TEST_F(InstallTest, RepairOfAnArchiveInstall) {
    std::string zip =
        test_zip::build({{"a.txt", "alpha"}, {"b/c.txt", "gamma", test_zip::deflate}});
    add({{"game.zip", zip}}, "1.0", "archive");
    ASSERT_TRUE(install());
    write_file(folder / "b/c.txt", "broken");
    EXPECT_EQ(verify().mismatched, 1u);
    ASSERT_TRUE(install());
    EXPECT_EQ(verify().mismatched, 0u);
    EXPECT_EQ(read_file(folder / "b/c.txt"), "gamma");
}

TEST_F(InstallTest, DistributionWordsAreExact) {
    std::vector<fake::FileData> file = {{"Game.exe", "content"}};
    for (const std::string word : {"File", "ARCHIVE", ""}) {
        fs::remove_all(folder);
        add(file, "1.0", "file");
        nlohmann::ordered_json manifest =
            nlohmann::ordered_json::parse(*fake.manifest_text("game", "pc"));
        manifest["distribution"] = word;
        fake.set_raw("/manifest", 200, manifest.dump());
        fake.clear_requests();
        ASSERT_TRUE(install()) << word;
        EXPECT_EQ(fake.count("/bundle"), 1u) << word;  // the per-file synchronisation
    }
}

TEST_F(InstallTest, RefusedManifestEndsTheInstallWithTheStatusText) {
    fake.add_fault("/manifest", fake::Fault::refuse(404));
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().message.starts_with("HTTP status client error (404 Not Found) for url ("));
    EXPECT_TRUE(fs::is_directory(folder));
}
}  // namespace
