#include "engine/install.hpp"

#include <future>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../support/plain_listener.hpp"
#include "api/client.hpp"
#include "child_process.hpp"
#include "fake_fixture.hpp"
#include "frames.hpp"
#include "install/files.hpp"
#include "install/records.hpp"
#include "zip_builder.hpp"

namespace {

using namespace test_util;
using namespace test_frames;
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
        for (const auto& f : files) EXPECT_EQ(slurp(folder / f.path), f.bytes) << f.path;
    }

    // Verification as the library does it, over the marker's files.
    install::VerifyReport verify() {
        auto marker = install::read_marker(folder);
        EXPECT_TRUE(marker);
        if (!marker) return {};
        return install::verify_files(folder, marker->files, {}).value_or(install::VerifyReport{});
    }

    std::uint64_t total(const std::vector<fake::FileData>& files) {
        std::uint64_t sum = 0;
        for (const auto& f : files) sum += f.bytes.size();
        return sum;
    }

    // Ends an install that the service holds, however the test ends; declared after the install's
    // future, so that it acts before the future waits for the install.
    struct Release {
        InstallTest& test;
        ~Release() {
            test.stop.raise();
            test.fake.clear_faults();
            test.fake.release_stalls();
        }
    };

    // The patch step as an install takes it once the patch has arrived: the target is checked,
    // then the patch applied to it.
    Result<void> patch_step(const engine::FileEntry& entry, const std::string& patch) {
        auto target = engine::delta_target(call(), entry);
        if (!target) return std::unexpected(target.error());
        return engine::apply_fetched_delta(call(), entry, *target,
                                           std::as_bytes(std::span(patch.data(), patch.size())));
    }

    // The storage key of the patch from one version of a file to another.
    static std::string patch_key(const fake::FileData& from, const fake::FileData& to) {
        return "game/pc/patches/" + sha256(from.bytes) + "-" + sha256(to.bytes) + ".zst";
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

    // Progress: the start, at least one event within the 5 MiB file (more when the bytes take
    // longer than half a second), one after each record.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (Event{"", 0, total(v1)}));
    EXPECT_EQ(events.back(), (Event{"", total(v1), total(v1)}));
    EXPECT_GE(events.size(), 1 + 1 + v1.size());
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
    write(folder / "saves/slot1.save", "not the installer's");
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
    for (std::size_t i = 0; i < v1.size(); ++i)
        fake.add_fault(patch_key(v1[i], v2[i]), fake::Fault::corrupt_at(20));
    fake.clear_requests();
    auto version = install();
    ASSERT_TRUE(version) << version.error().message;
    expect_folder_holds(v2);
    EXPECT_EQ(verify().mismatched, 0u);
    // A failed patch leaves no output of its own behind.
    for (const auto& f : v2) EXPECT_FALSE(fs::exists(folder / (f.path + ".delta.part"))) << f.path;
    // Each file whose patch reaches the damaged byte was fetched whole after the patch failed.
    for (std::size_t i = 0; i < v2.size(); ++i) {
        auto patch = fake.stored(patch_key(v1[i], v2[i]));
        ASSERT_TRUE(patch);
        if (patch->size() <= 20) continue;
        EXPECT_EQ(storage_requests(fake.file_key("game", "pc", v2[i].path)).size(), 1u) << i;
    }
}

TEST_F(InstallTest, APatchTheServiceCannotSignIsDownloadedWhole) {
    add(v1);
    ASSERT_TRUE(install());
    auto v2 = fake::mutate_files(v1);
    add(v2, "2.0");
    // The manifest names a patch for the second file that the service does not hold.
    auto manifest = nlohmann::json::parse(*fake.manifest_text("game", "pc"));
    auto& deltas = manifest["files"][1]["deltas"];
    ASSERT_EQ(deltas.size(), 1u);
    deltas[0]["patchUrl"] = "game/pc/patches/missing.zst";
    fake.set_raw("/manifest", 200, manifest.dump());
    fake.clear_requests();
    auto version = install();
    ASSERT_TRUE(version) << version.error().message;
    expect_folder_holds(v2);
    EXPECT_EQ(verify().mismatched, 0u);
    EXPECT_TRUE(storage_requests("game/pc/patches/missing.zst").empty());
    EXPECT_EQ(storage_requests(fake.file_key("game", "pc", v2[1].path)).size(), 1u);
    for (std::size_t i : {0, 2, 3})
        EXPECT_TRUE(storage_requests(fake.file_key("game", "pc", v2[i].path)).empty()) << i;
}

TEST_F(InstallTest, PatchesAreSignedInBatchesAndARefusedOneIsDownloadedWhole) {
    std::vector<std::uint64_t> sizes(50, 3000);
    auto files = fake::generate_files(sizes, 4);
    add(files);
    ASSERT_TRUE(install());
    auto v2 = fake::mutate_files(files);
    add(v2, "2.0");
    // One patch is refused: only its file falls back to a download of the whole file.
    const std::string refused =
        fmt::format("game/pc/patches/{}-{}.zst", fake::sha256_hex(files[30].bytes),
                    fake::sha256_hex(v2[30].bytes));
    fake.add_fault(refused, fake::Fault::refuse(404));
    fake.clear_requests();
    auto version = install();
    ASSERT_TRUE(version) << version.error().message;
    expect_folder_holds(v2);
    EXPECT_EQ(verify().mismatched, 0u);
    // 50 patch keys in sign batches of at most 48, then one batch for the download.
    EXPECT_EQ(sign_batches(), (std::vector<std::string>{"48", "2", "1"}));
    std::size_t patch_gets = 0, file_gets = 0;
    for (const auto& r : storage_requests()) {
        if (r.path.find("/patches/") != std::string::npos)
            ++patch_gets;
        else
            ++file_gets;
    }
    EXPECT_EQ(patch_gets, 50u);
    EXPECT_EQ(file_gets, 1u);
    EXPECT_EQ(events.back(), (Event{"", total(v2), total(v2)}));
    // Every event counts up: patches and downloads each add their file's size once.
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_LE(events[i - 1].done, events[i].done) << i;
}

TEST_F(InstallTest, LocalVersionWithoutAPatchIsDownloaded) {
    add(v1);
    ASSERT_TRUE(install());
    // The folder holds a version the service has no patch from.
    auto other = fake::mutate_files(v1, 77);
    for (const auto& f : other) write(folder / f.path, f.bytes);
    auto v2 = fake::mutate_files(v1);
    add(v2, "2.0");
    fake.clear_requests();
    ASSERT_TRUE(install());
    expect_folder_holds(v2);
    for (const auto& r : storage_requests())
        EXPECT_EQ(r.path.find("/patches/"), std::string::npos) << r.path;
}

// A stop during a download, one of many or a single large one (written on a thread of its own),
// keeps the partial file with what was written, and the next install resumes from there.
TEST_F(InstallTest, CancelDuringADownloadKeepsThePartialAndTheNextInstallResumes) {
    struct Case {
        const char* distribution;
        std::vector<fake::FileData> files;
        std::size_t big;
    };
    const Case cases[] = {{"files", v1, 1}, {"file", {{"Game.exe", bytes(9 * MiB, 5)}}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.distribution);
        fs::remove_all(folder);
        stop = StopFlag::create();
        fake.clear_faults();
        add(c.files, "1.0", c.distribution);
        fake.add_fault("/bundle", fake::Fault::refuse(500));
        const auto& big = c.files[c.big];
        const std::string key = fake.file_key("game", "pc", big.path);
        // The body stalls after 2 MiB: the flag must end the transfer although no data arrives.
        fake.add_fault(key, fake::Fault::stall_after(2 * MiB));
        std::thread canceller = stop_at_size(folder / (big.path + ".part"), 2 * MiB);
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
        // The record of written files keeps the partial files that are there, for a cancel to
        // remove, and no name of one that became its file.
        std::set<std::string> recorded_partials;
        const auto record = nlohmann::json::parse(slurp(folder / install::written_file_name));
        for (const auto& [name, digest] : record["files"].items()) {
            if (!name.ends_with(".part")) continue;
            recorded_partials.insert(name);
            EXPECT_TRUE(fs::exists(folder / name)) << name;
        }
        EXPECT_TRUE(recorded_partials.contains(big.path + ".part"));

        stop = StopFlag::create();
        fake.clear_requests();
        auto second = install();
        ASSERT_TRUE(second) << second.error().message;
        auto resumed = storage_requests(key);
        ASSERT_EQ(resumed.size(), 1u);
        EXPECT_EQ(resumed[0].header("Range"), "bytes=2097152-");
        expect_folder_holds(c.files);
        EXPECT_FALSE(fs::exists(folder / (big.path + ".part")));
    }
}

TEST_F(InstallTest, RaisedFlagBeforeTheFirstSignBatchCancels) {
    add(v1);
    fake.add_fault("/bundle", fake::Fault::refuse(500));
    stop.raise();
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
        {"cut body", fake::Fault::cut_after(1 * MiB, 1), "the answer from https://"},
        {"wrong bytes", fake::Fault::corrupt_at(3 * MiB, 1), "sha256 mismatch for data/f1.bin"},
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
    write(folder / (big.path + ".part"), big.bytes.substr(0, 1000));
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
        // Both write beside the target until the file is complete and verified.
        fs::path watched = folder / (big.path + ".part");
        ChildProcess child(
            {std::string(QMX_BUILD_DIR) + "/qmx-invoke", "--server", fake.host(), "--ca",
             fake.ca_file().string(), "--data-dir", (dir / "data").string(), "--token",
             fake.token(), "install_game",
             nlohmann::json{{"slug", "game"}, {"platform", "pc"}, {"installDir", folder.string()}}
                 .dump()},
            dir / "child.out");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(wait_until(
            [&] {
                std::error_code ec;
                auto size = fs::file_size(watched, ec);
                return !ec && size >= 1 * MiB;
            },
            std::chrono::seconds(10)))
            << c.name;
        child.kill_hard();
        child.wait();
        fake.clear_faults();
        fake.release_stalls();
        fake.clear_requests();

        auto version = install();
        ASSERT_TRUE(version) << c.name << ": " << version.error().message;
        expect_folder_holds(v1);
        auto report = verify();
        EXPECT_EQ(report.missing, 0u) << c.name;
        EXPECT_EQ(report.mismatched, 0u) << c.name;
        // The folder holds what the killed install placed: the rest comes file by file, not in
        // a second bundle stream of everything.
        EXPECT_TRUE(requests_to("/bundle").empty()) << c.name;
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
                              test_zip::Entry{std::string(install::archive_file_name), "x"},
                              test_zip::Entry{".qmx-archive.part", "x"},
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

// An archive may hold files named like itself, at the top and deeper: each is installed as it is in
// the archive, with one reader or several, and only the downloaded archive leaves the folder.
TEST_F(InstallTest, ArchiveHoldingEntriesNamedLikeItselfInstallsAndVerifies) {
    struct Case {
        const char* name;
        bool one_reader;
    };
    const std::string inner = test_zip::build({{"inner.txt", "inside"}});
    for (const Case c : {Case{"several readers", false}, Case{"one reader", true}}) {
        fs::remove_all(folder);
        std::vector<test_zip::Entry> entries = {
            {"readme.txt", "hello"},
            {"game.zip", inner, test_zip::deflate},
            {"sub/game.zip", bytes(70000, 3), test_zip::deflate},
            {"zz.txt", "last"},
        };
        // A link leaves the entries to one reader in archive order.
        if (c.one_reader)
            entries.push_back({"readme.link", "readme.txt", test_zip::stored, 0120777});
        add({{"game.zip", test_zip::build(entries)}}, "1.0", "archive");
        auto version = install();
        ASSERT_TRUE(version) << c.name << ": " << version.error().message;
        EXPECT_EQ(slurp(folder / "game.zip"), inner) << c.name;
        EXPECT_EQ(slurp(folder / "sub/game.zip"), bytes(70000, 3)) << c.name;
        EXPECT_EQ(slurp(folder / "readme.txt"), "hello") << c.name;
        EXPECT_FALSE(fs::exists(folder / install::archive_file_name)) << c.name;
        auto report = verify();
        EXPECT_EQ(report.missing, 0u) << c.name;
        EXPECT_EQ(report.mismatched, 0u) << c.name;
    }
}

TEST_F(InstallTest, HostileManifestPathsAreRefused) {
    add(v1);
    // The absolute path points beside the install folder, inside the test's own folder.
    const std::string absolute = (dir / "evil-absolute.txt").string();
    for (const std::string path : {"../evil.txt", absolute.c_str(), "sub\\..\\..\\evil.txt"}) {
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
        EXPECT_FALSE(fs::exists(absolute));
    }
}

// Backslashes between names are legal in a manifest path, so install, repair and verification
// must all find a file where the install put it; and a file may be named only once, or the
// install places one content while its records list two.
TEST_F(InstallTest, ManifestPathsReachOneFileEachAlikeForInstallAndVerify) {
    struct Case {
        const char* name;
        std::string distribution;
        std::vector<fake::FileData> files;        // the game as the service holds and lists it
        std::vector<fake::FileData> also_listed;  // entries of a one-file game's manifest after it
        std::string error;                        // empty: the install succeeds
        std::vector<fake::FileData> placed;       // where the files stand afterwards
    };
    const std::string a = bytes(3000, 7);
    const std::string b = bytes(3000, 8);
    const Case cases[] = {
        {"backslash between folder and file",
         "files",
         {{"data\\x.bin", a}},
         {},
         "",
         {{"data/x.bin", a}}},
        {"drive-letter shape", "files", {{"C:\\evil.txt", a}}, {}, "", {{"C:/evil.txt", a}}},
        {"single file below a folder",
         "file",
         {{"bin\\Game.exe", a}},
         {},
         "",
         {{"bin/Game.exe", a}}},
        {"doubled separator",
         "files",
         {{"data/x.bin", a}, {"data//x.bin", b}},
         {},
         "manifest names \"data/x.bin\" twice",
         {}},
        {"backslash and slash",
         "files",
         {{"data/x.bin", a}, {"data\\x.bin", b}},
         {},
         "manifest names \"data/x.bin\" twice",
         {}},
        {"dot and trailing separator",
         "files",
         {{"data/x.bin", a}, {"data/./x.bin/", b}},
         {},
         "manifest names \"data/x.bin\" twice",
         {}},
        {"one path with two digests",
         "files",
         {{"data/x.bin", a}, {"data/x.bin", b}},
         {},
         "manifest names \"data/x.bin\" twice",
         {}},
        {"single file listed twice",
         "file",
         {{"Game.exe", a}},
         {{"Game.exe", b}},
         "manifest names \"Game.exe\" twice",
         {}},
        {"archive listed twice",
         "archive",
         {{"game.zip", test_zip::build({{"a.txt", a}})}},
         {{"game.zip", test_zip::build({{"a.txt", b}})}},
         "manifest names \"game.zip\" twice",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fake.clear_raw("/manifest");
        add(c.files, "1.0", c.distribution);
        if (!c.also_listed.empty()) {
            auto manifest = nlohmann::ordered_json::parse(*fake.manifest_text("game", "pc"));
            for (const auto& f : c.also_listed)
                manifest["files"].push_back(
                    {{"path", f.path}, {"size", f.bytes.size()}, {"sha256", sha256(f.bytes)}});
            fake.set_raw("/manifest", 200, manifest.dump());
        }
        fake.clear_requests();
        auto r = install();
        if (!c.error.empty()) {
            EXPECT_FALSE(r) << "installed";
            if (r) continue;
            EXPECT_EQ(r.error().message, c.error);
            // Refused before anything was asked for or written.
            EXPECT_EQ(fake.count("/sign"), 0u);
            EXPECT_EQ(fake.count("/bundle"), 0u);
            EXPECT_TRUE(fs::is_empty(folder));
            continue;
        }
        EXPECT_TRUE(r) << r.error().message;
        if (!r) continue;
        expect_folder_holds(c.placed);
        auto report = verify();
        EXPECT_EQ(report.missing, 0u);
        EXPECT_EQ(report.mismatched, 0u);
        // The repair check finds the files in place too, so nothing is downloaded again.
        fake.clear_requests();
        EXPECT_TRUE(install());
        EXPECT_TRUE(storage_requests().empty());
    }
}

// A service that sends more than the manifest says never fills the disk: writing stops at the
// size of the manifest's entry, and the step fails naming the file.
TEST_F(InstallTest, NothingIsWrittenPastTheSizeTheManifestGives) {
    const std::uint64_t extra = 16 * MiB;
    const auto& small = v1[0];
    const auto& patched = v1[3];
    std::string bomb;
    auto installed = [&]() -> Result<void> {
        auto r = install();
        if (!r) return std::unexpected(r.error());
        return {};
    };
    auto bundle_only = [&]() -> Result<void> {
        auto manifest = api::manifest(settings(), fake.token(), "game", "pc");
        if (!manifest) return std::unexpected(manifest.error());
        auto plan = engine::manifest::diff(*manifest, {});
        auto written = engine::WrittenFiles::read(folder, "game", "pc");
        auto downloads = client();
        return engine::sync_download_bundle(call(), downloads, *manifest, plan, written);
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<Result<void>()> run;
        std::string path;  // the file named in the failure
    };
    const Case cases[] = {
        {"a per-file download",
         [&] {
             add(v1);
             fake.add_fault("/bundle", fake::Fault::refuse(500));
             fake.add_fault(fake.file_key("game", "pc", small.path), fake::Fault::longer_by(extra));
         },
         installed, small.path},
        {"the file of a single-file game",
         [&] {
             add({{"Game.exe", bytes(1024, 5)}}, "1.0", "file");
             fake.add_fault(fake.file_key("game", "pc", "Game.exe"), fake::Fault::longer_by(extra));
         },
         installed, "Game.exe"},
        {"a record of the bundle stream",
         [&] {
             add(v1);
             fake.add_fault(fake.file_key("game", "pc", small.path), fake::Fault::longer_by(extra));
         },
         bundle_only, small.path},
        {"the output of a patch",
         [&] {
             add(v1);
             write(folder / patched.path, patched.bytes);
             // Decodes to 64 MiB from a patch of a few hundred bytes.
             auto patch = fake::make_patch(patched.bytes, std::string(64 * MiB, '\0'));
             ASSERT_TRUE(patch);
             bomb = *patch;
         },
         [&] {
             const engine::FileEntry entry{patched.path, patched.bytes.size(),
                                           sha256(patched.bytes + "new"), std::nullopt};
             return patch_step(entry, bomb);
         },
         patched.path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        fake.clear_faults();
        c.prepare();
        auto r = c.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.path + " is larger than the manifest says");
        // No partial file of it is left. Another file's download, abandoned when this one failed,
        // may keep its partial file for a later resumption.
        for (const char* suffix : {".part", ".delta.part"})
            EXPECT_FALSE(fs::exists(folder / (c.path + suffix))) << c.path << suffix;
        // The patched file keeps its version; the others never reached their target.
        if (c.path == patched.path)
            EXPECT_EQ(slurp(folder / c.path), patched.bytes);
        else
            EXPECT_FALSE(fs::exists(folder / c.path));
    }
}

TEST_F(InstallTest, HostileBundleStreamsFallBackToPerFileDownloads) {
    add(v1);
    const std::string good = frame(v1[0].path, v1[0].bytes);
    // The absolute path points beside the install folder, inside the test's own folder.
    const std::string absolute = (dir / "evil-absolute.txt").string();
    struct Case {
        const char* name;
        std::string stream;
    };
    const Case cases[] = {
        {"parent component", good + frame("../evil.txt", "x") + be(0, 4)},
        // A failure whose text happens to hold the word is still a failure, not the user's stop.
        {"unsafe path named cancelled", good + frame("../cancelled.txt", "x") + be(0, 4)},
        {"absolute path", frame(absolute, "x") + be(0, 4)},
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
        EXPECT_FALSE(fs::exists(dir / "cancelled.txt")) << c.name;
        EXPECT_FALSE(fs::exists(absolute)) << c.name;
    }
}

TEST_F(InstallTest, RepairFetchesExactlyTheDamagedFiles) {
    add(v1);
    ASSERT_TRUE(install());
    write(folder / v1[0].path, std::string(v1[0].bytes.size(), 'Z'));  // same size, damaged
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
    write(folder / "b/c.txt", "broken");
    EXPECT_EQ(verify().mismatched, 1u);
    ASSERT_TRUE(install());
    EXPECT_EQ(verify().mismatched, 0u);
    EXPECT_EQ(slurp(folder / "b/c.txt"), "gamma");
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

TEST_F(InstallTest, DigestMismatchDropsThePartialSoTheNextAttemptStartsFromNothing) {
    add(v1);
    fake.add_fault("/bundle", fake::Fault::refuse(500));
    const auto& big = v1[1];
    const std::string key = fake.file_key("game", "pc", big.path);
    // An earlier attempt left the start of the file, but the service now sends one wrong byte in
    // the rest.
    write(folder / (big.path + ".part"), big.bytes.substr(0, 1 * MiB));
    fake.add_fault(key, fake::Fault::corrupt_at(1000, 1));
    auto first = install();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().message.starts_with("sha256 mismatch for data/f1.bin: got "))
        << first.error().message;
    EXPECT_FALSE(fs::exists(folder / (big.path + ".part")));
    EXPECT_FALSE(fs::exists(folder / big.path));

    fake.clear_requests();
    auto second = install();
    ASSERT_TRUE(second) << second.error().message;
    auto sent = storage_requests(key);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].header("Range").has_value());
    expect_folder_holds(v1);
}

TEST_F(InstallTest, StopFlagEndsEveryStalledRequestOfAnInstall) {
    struct Case {
        const char* name;
        std::string stalled;  // the endpoint or storage key held by the service
        std::function<void()> prepare;
        std::string distribution = "files";
    };
    auto per_file = [&] { fake.add_fault("/bundle", fake::Fault::refuse(500)); };
    const auto v2 = fake::mutate_files(v1);
    auto update = [&] {
        ASSERT_TRUE(install());
        add(v2, "2.0");
    };
    const Case cases[] = {
        {"manifest request", "/manifest", [] {}},
        {"sign request between batches", "/sign", per_file},
        {"sign request of a patch", "/sign", update},
        {"patch download", patch_key(v1[0], v2[0]), update},
        {"bundle request", "/bundle", [] {}},
        {"sign request of a single file", "/sign", [] {}, "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fake.clear_faults();
        stop = StopFlag::create();
        if (c.distribution == "file")
            add({{"Game.exe", bytes(1000)}}, "1.0", "file");
        else
            add(v1);
        c.prepare();
        fake.add_fault(c.stalled, fake::Fault::stall_after(0));
        auto running = std::async(std::launch::async, [&] { return install(); });
        Release release{*this};
        ASSERT_TRUE(
            wait_until([&] { return fake.stalls_waiting() > 0; }, std::chrono::seconds(60)));
        stop.raise();
        // The install must end while the service still holds its request.
        bool ended = running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        fake.clear_faults();
        fake.release_stalls();
        ASSERT_TRUE(ended);
        auto r = running.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "cancelled");
    }
}

TEST_F(InstallTest, AtMostTwentyFourDownloadsOverlap) {
    std::vector<std::uint64_t> sizes(30, 100);
    add(fake::generate_files(sizes));
    fake.add_fault("/bundle", fake::Fault::refuse(500));
    fake.add_fault("/storage", fake::Fault::stall_after(0));
    auto running = std::async(std::launch::async, [&] { return install(); });
    Release release{*this};
    // Every download is held by the service once its request arrived, so none of them ends.
    ASSERT_TRUE(wait_until([&] { return fake.stalls_waiting() == 24; }, std::chrono::seconds(60)));
    stop.raise();
    auto r = running.get();
    fake.clear_faults();
    fake.release_stalls();
    ASSERT_FALSE(r);
    EXPECT_EQ(storage_requests().size(), 24u);
}

TEST_F(InstallTest, CheckpointsRecordWhatIsInPlace) {
    // Reads the install state file while the service holds the install at one request, then
    // cancels it.
    auto state_while_held = [&](const std::string& held,
                                std::size_t entries) -> std::vector<engine::FileEntry> {
        fake.add_fault(held, fake::Fault::stall_after(0));
        auto running = std::async(std::launch::async, [&] { return install(); });
        bool reached = wait_until([&] { return install::read_state(folder).size() == entries; },
                                  std::chrono::seconds(60));
        auto state = install::read_state(folder);
        stop.raise();
        auto r = running.get();
        fake.clear_faults();
        fake.release_stalls();
        stop = StopFlag::create();
        EXPECT_TRUE(reached) << held;
        EXPECT_FALSE(r) << held;
        return state;
    };
    auto paths_of = [](const std::vector<engine::FileEntry>& files) { return file_paths(files); };

    // A per-file install of `count` small files, held at the last one: the state then lists every
    // file before it (whole sign batches).
    auto held_at_last_file = [&](std::size_t count) {
        fs::remove_all(folder);
        auto files = fake::generate_files(std::vector<std::uint64_t>(count, 10));
        add(files);
        fake.add_fault("/bundle", fake::Fault::refuse(500));
        auto state = state_while_held(fake.file_key("game", "pc", files.back().path), count - 1);
        std::vector<std::string> before_last;
        for (std::size_t i = 0; i + 1 < count; ++i) before_last.push_back(files[i].path);
        EXPECT_EQ(paths_of(state), before_last);
    };
    {
        SCOPED_TRACE("after each sign batch");
        held_at_last_file(49);
    }
    {
        SCOPED_TRACE("later sign batches through the journal, which the finish folds away");
        held_at_last_file(97);
        // The cancellation wrote the journal of the second batch into the state file.
        auto state_file = nlohmann::json::parse(slurp(folder / ".qmx-installed.json"));
        EXPECT_EQ(state_file.size(), 96u);
        EXPECT_FALSE(fs::exists(folder / ".qmx-journal"));

        fake.clear_requests();
        ASSERT_TRUE(install());
        EXPECT_EQ(storage_requests().size(), 1u);  // the one file the journal does not name
        EXPECT_FALSE(fs::exists(folder / ".qmx-journal"));
        auto marker = install::read_marker(folder);
        ASSERT_TRUE(marker);
        EXPECT_EQ(paths_of(install::read_state(folder)), paths_of(marker->files));
    }
    {
        SCOPED_TRACE("after each patch");
        fs::remove_all(folder);
        add(v1);
        ASSERT_TRUE(install());
        auto v2 = fake::mutate_files(v1);
        add(v2, "2.0");
        const std::string second_patch = patch_key(v1[1], v2[1]);
        ASSERT_TRUE(fake.stored(second_patch));
        auto state = state_while_held(second_patch, 1);
        ASSERT_EQ(state.size(), 1u);
        EXPECT_EQ(state[0].path, v2[0].path);
        EXPECT_EQ(state[0].sha256, sha256(v2[0].bytes));
    }
    {
        SCOPED_TRACE("every 64 MiB of the bundle stream, in whole records");
        fs::remove_all(folder);
        auto files = fake::generate_files({40 * MiB, 30 * MiB, 10 * MiB}, 3, "big/f");
        add(files, "3.0");
        std::uint64_t two_records = 0;
        for (int i = 0; i < 2; ++i)
            two_records += 4 + files[i].path.size() + 8 + files[i].bytes.size();
        fake.add_fault("/bundle", fake::Fault::stall_after(two_records));
        auto running = std::async(std::launch::async, [&] { return install(); });
        bool reached = wait_until([&] { return install::read_state(folder).size() == 2; },
                                  std::chrono::seconds(60));
        auto state = install::read_state(folder);
        stop.raise();
        fake.clear_faults();
        fake.release_stalls();
        auto r = running.get();
        ASSERT_TRUE(reached);
        EXPECT_EQ(paths_of(state), (std::vector<std::string>{files[0].path, files[1].path}));
    }
}

// One install at a time per folder: while one is under way, a second install into the same
// folder answers at once, before it asks the service for anything, and the first one completes.
TEST_F(InstallTest, ASecondInstallIntoTheSameFolderIsRefusedAtOnce) {
    add(v1);
    fake.add_fault("/bundle", fake::Fault::refuse(500));
    fake.add_fault("/manifest", fake::Fault::stall_after(0));
    std::future<Result<std::string>> second;
    auto first = std::async(std::launch::async, [&] { return install(); });
    Release release{*this};
    ASSERT_TRUE(wait_until([&] { return fake.stalls_waiting() > 0; }, std::chrono::seconds(60)));

    auto ended = [](auto& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    second = std::async(std::launch::async, [&] { return engine::install_game(call()); });
    ASSERT_TRUE(wait_until([&] { return ended(second) || fake.count("/manifest") > 1; },
                           std::chrono::seconds(60)));
    ASSERT_TRUE(ended(second)) << "the second install asked for the manifest";
    auto refused = second.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "another install is writing to " + folder.string());
    EXPECT_EQ(fake.count("/manifest"), 1u);

    fake.clear_faults();
    fake.release_stalls();
    auto done = first.get();
    ASSERT_TRUE(done) << done.error().message;
    expect_folder_holds(v1);
    // The lock ends with the install.
    ASSERT_TRUE(install());
}

// A sign batch that fails its checks or its sign request, while the last file of the batch before
// it is still arriving: every earlier batch is finished and listed in the state first, as when the
// batches ran one after the other, and only then is the failure reported.
TEST_F(InstallTest, ARefusedBatchLetsTheBatchesBeforeItFinish) {
    struct Case {
        const char* name;
        std::string bad_path;  // an entry of the third batch that fails its checks
        bool refuse_third_sign;
        std::string message;  // empty: the sign request's own failure
    };
    const Case cases[] = {
        {"path the service cannot sign", "data/ghost.bin", false, "no url for data/ghost.bin"},
        {"sign request refused", "", true, ""},
    };
    const auto files = fake::generate_files(std::vector<std::uint64_t>(100, 10));
    const std::size_t earlier = 2 * 48;  // the files of the first two batches
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fake.clear_faults();
        fake.clear_raw("/manifest");
        stop = StopFlag::create();
        add(files);
        if (!c.bad_path.empty()) {
            auto manifest = nlohmann::ordered_json::parse(*fake.manifest_text("game", "pc"));
            auto& entries = manifest["files"];
            entries.insert(
                entries.begin() + earlier + 1,
                nlohmann::ordered_json{{"path", c.bad_path}, {"size", 1}, {"sha256", sha256("x")}});
            fake.set_raw("/manifest", 200, manifest.dump());
        }
        fake.add_fault("/bundle", fake::Fault::refuse(500));
        if (c.refuse_third_sign) fake.add_fault("/sign", fake::Fault::refuse(500).after(2));
        const auto& last_earlier = files[earlier - 1];
        fake.add_fault(fake.file_key("game", "pc", last_earlier.path), fake::Fault::stall_after(0));
        fake.clear_requests();

        auto running = std::async(std::launch::async, [&] { return install(); });
        Release release{*this};
        // The third batch has been signed and every other earlier file is in place: the pass has
        // met the refusal, or is about to, while the last earlier file is still held.
        auto refusal_near = [&] {
            if (fake.count("/sign") < 3 || fake.stalls_waiting() == 0) return false;
            for (std::size_t i = 0; i + 1 < earlier; ++i)
                if (!fs::exists(folder / files[i].path)) return false;
            return true;
        };
        ASSERT_TRUE(wait_until(
            [&] {
                return refusal_near() ||
                       running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            std::chrono::seconds(60)));
        fake.clear_faults();
        fake.release_stalls();
        auto r = running.get();
        ASSERT_FALSE(r);
        if (c.message.empty())
            EXPECT_NE(r.error().message, "cancelled");
        else
            EXPECT_EQ(r.error().message, c.message);

        std::vector<std::string> expected;
        for (std::size_t i = 0; i < earlier; ++i) expected.push_back(files[i].path);
        EXPECT_EQ(file_paths(install::read_state(folder)), expected);
        expect_folder_holds({files.begin(), files.begin() + earlier});
        for (std::size_t i = earlier; i < files.size(); ++i)
            EXPECT_TRUE(storage_requests(fake.file_key("game", "pc", files[i].path)).empty());
    }
}

// While the service holds the sign answer of the second batch, the threads that do not wait for
// it go on: every file of the first batch comes into place and is listed in the state; the install
// then completes once the answer comes.
TEST_F(InstallTest, FilesBeforeABatchStillBeingSignedFinishAndAreListed) {
    const auto files = fake::generate_files(std::vector<std::uint64_t>(100, 10));
    add(files);
    fake.add_fault("/bundle", fake::Fault::refuse(500));
    fake.add_fault("/sign", fake::Fault::stall_after(0).after(1));

    auto running = std::async(std::launch::async, [&] { return install(); });
    Release release{*this};
    std::vector<std::string> first_batch;
    for (std::size_t i = 0; i < 48; ++i) first_batch.push_back(files[i].path);
    EXPECT_TRUE(wait_until(
        [&] {
            return fake.stalls_waiting() > 0 &&
                   file_paths(install::read_state(folder)) == first_batch;
        },
        std::chrono::seconds(60)))
        << "the first batch was not listed while the second one was being signed";
    fake.clear_faults();
    fake.release_stalls();
    auto r = running.get();
    ASSERT_TRUE(r) << r.error().message;
    expect_folder_holds(files);
    EXPECT_EQ(install::read_state(folder).size(), files.size());
}

// A folder that an install left with only its journal (the state file not written yet): the
// journal is trusted up to its last whole line, and a file changed after its line is hashed again.
TEST_F(InstallTest, ResumeFromAJournalTrustsOnlyWhatItProves) {
    struct Case {
        const char* name;
        bool torn_last_line;  // the line of the last file cut short by a crash
        std::size_t damaged;  // the file whose bytes are wrong on disk
        bool changed_after;   // damaged after the journal's last line, else before (old time)
    };
    const Case cases[] = {
        {"torn last line", true, 3, false},
        {"file changed after its line", false, 1, true},
    };
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        add(v1);
        std::string journal = R"({"slug":"game","platform":"pc"})"
                              "\n";
        for (const auto& f : v1) {
            write(folder / f.path, f.bytes);
            fs::last_write_time(folder / f.path, long_ago);
            journal += nlohmann::json{{"path", f.path},
                                      {"size", f.bytes.size()},
                                      {"sha256", sha256(f.bytes)},
                                      {"written", true}}
                           .dump() +
                       "\n";
        }
        if (c.torn_last_line) journal.resize(journal.size() - 30);
        write(folder / ".qmx-journal", journal);
        fs::last_write_time(folder / ".qmx-journal", long_ago + std::chrono::hours(1));
        const auto& damaged = v1[c.damaged];
        write(folder / damaged.path, std::string(damaged.bytes.size(), 'Z'));
        if (!c.changed_after) fs::last_write_time(folder / damaged.path, long_ago);

        fake.clear_requests();
        auto version = install();
        ASSERT_TRUE(version) << version.error().message;
        EXPECT_EQ(fake.count("/bundle"), 0u);
        auto fetched = storage_requests();
        ASSERT_EQ(fetched.size(), 1u);
        EXPECT_EQ(fetched[0].path, "/storage/" + fake.file_key("game", "pc", damaged.path));
        expect_folder_holds(v1);
        EXPECT_FALSE(fs::exists(folder / ".qmx-journal"));
        auto report = verify();
        EXPECT_EQ(report.missing + report.mismatched, 0u);
    }
}

TEST_F(InstallTest, RepairHashesAFileWhoseSizeDiffersFromTheRecordAndFetchesOnlyOnAnotherDigest) {
    add(v1);
    // The manifest states a size that is not the file's: sizes say nothing about equality.
    auto manifest = nlohmann::ordered_json::parse(*fake.manifest_text("game", "pc"));
    manifest["files"][0]["size"] = manifest["files"][0]["size"].get<std::uint64_t>() + 7;
    fake.set_raw("/manifest", 200, manifest.dump());
    ASSERT_TRUE(install());
    fake.clear_requests();
    ASSERT_TRUE(install());
    EXPECT_EQ(fake.count("/sign"), 0u);
    EXPECT_TRUE(storage_requests().empty());

    // A changed file of another size is hashed, found different and fetched again.
    write(folder / v1[3].path, "short");
    fake.clear_requests();
    ASSERT_TRUE(install());
    ASSERT_EQ(storage_requests().size(), 1u);
    EXPECT_EQ(storage_requests()[0].path, "/storage/" + fake.file_key("game", "pc", v1[3].path));
    expect_folder_holds(v1);
}

TEST_F(InstallTest, FixedTextsOfTheInstallSteps) {
    auto manifest_of = [](const std::string& distribution, nlohmann::ordered_json files) {
        return nlohmann::ordered_json{{"game", "game"},
                                      {"version", "1.0"},
                                      {"platform", "pc"},
                                      {"distribution", distribution},
                                      {"files", files}};
    };
    auto entry = [](const std::string& path) {
        return nlohmann::ordered_json{{"path", path}, {"size", 1}, {"sha256", sha256("x")}};
    };
    auto sign_answer = [&](const std::string& path) {
        return nlohmann::ordered_json{{"urls", {{path, fake.signed_url("game/pc/1.0/Game.exe")}}},
                                      {"expiresAt", 0}}
            .dump();
    };
    // An archive beside the install folder, inside the test's own folder.
    const std::string absolute = (dir / "game.zip").string();
    struct Case {
        const char* name;
        nlohmann::ordered_json manifest;
        std::optional<std::string> sign;  // a fixed sign answer
        std::string message;
    };
    const Case cases[] = {
        {"file without entries",
         manifest_of("file", nlohmann::json::array()),
         {},
         "file manifest has no entry"},
        {"archive without entries",
         manifest_of("archive", nlohmann::json::array()),
         {},
         "archive manifest has no file"},
        {"file the service cannot sign", manifest_of("file", {entry("Other.exe")}), {}, "no url"},
        {"unsafe file path", manifest_of("file", {entry("../Game.exe")}),
         sign_answer("../Game.exe"), "unsafe path ../Game.exe"},
        {"unsafe archive path", manifest_of("archive", {entry(absolute)}), sign_answer(absolute),
         "unsafe archive path " + absolute},
        {"per-file path the service cannot sign",
         manifest_of("files", {entry("Game.exe"), entry("data/ghost.bin")}),
         {},
         "no url for data/ghost.bin"},
    };
    add({{"Game.exe", "x"}});
    fake.add_fault("/bundle", fake::Fault::refuse(500));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fake.set_raw("/manifest", 200, c.manifest.dump());
        if (c.sign)
            fake.set_raw("/sign", 200, *c.sign);
        else
            fake.clear_raw("/sign");
        fake.clear_requests();
        auto r = install();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_TRUE(storage_requests().empty());
        EXPECT_FALSE(install::read_marker(folder));
    }
}

TEST_F(InstallTest, FixedTextsOfThePatchStep) {
    add(v1);
    const auto& f = v1[1];
    write(folder / f.path, f.bytes);
    const std::string new_bytes = f.bytes + "more";
    auto patch = fake::make_patch(f.bytes, new_bytes);
    ASSERT_TRUE(patch);
    // A reference one byte above 4 GiB, which costs no disk space as a sparse file.
    {
        std::ofstream huge(folder / "huge.bin", std::ios::binary);
    }
    fs::resize_file(folder / "huge.bin", 4'294'967'297ULL);

    auto entry_for = [&](const std::string& path, const std::string& sha) {
        return engine::FileEntry{path, new_bytes.size(), sha, std::nullopt};
    };
    struct Case {
        const char* name;
        engine::FileEntry entry;
        bool stopped;
        std::string message;
    };
    const Case cases[] = {
        {"raised stop flag", entry_for(f.path, sha256(new_bytes)), true, "cancelled"},
        {"unsafe path", entry_for("../x.bin", sha256(new_bytes)), false, "unsafe path ../x.bin"},
        {"reference above 4 GiB", entry_for("huge.bin", sha256(new_bytes)), false,
         "reference too large for delta"},
        {"result with another digest", entry_for(f.path, sha256("something else")), false,
         "delta result sha mismatch for " + f.path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop = StopFlag::create();
        if (c.stopped) stop.raise();
        auto r = patch_step(c.entry, *patch);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(slurp(folder / f.path), f.bytes);  // the old version stays in place
        EXPECT_FALSE(fs::exists(folder / (f.path + ".delta.part")));
    }
    // And the same patch with the right digest rebuilds the file.
    stop = StopFlag::create();
    ASSERT_TRUE(patch_step(entry_for(f.path, sha256(new_bytes)), *patch));
    EXPECT_EQ(slurp(folder / f.path), new_bytes);
}

TEST_F(InstallTest, RefusedManifestEndsTheInstallWithTheStatusText) {
    fake.add_fault("/manifest", fake::Fault::refuse(404));
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().message.starts_with("HTTP status client error (404 Not Found) for url ("));
    EXPECT_TRUE(fs::is_directory(folder));
}

// Everything a manifest asks for is checked before the first sign request or written byte: names
// that would share a file or a partial file, a file where another entry needs a folder, the
// launcher's own names, an unsafe path however late it comes, and sizes the counters cannot hold.
TEST_F(InstallTest, AManifestIsCheckedWholeBeforeAnythingIsAskedOrWritten) {
    const std::string a = bytes(3000, 7);
    auto entry = [&](const std::string& path, std::uint64_t size = 3000) {
        return nlohmann::ordered_json{{"path", path}, {"size", size}, {"sha256", sha256(a)}};
    };
    auto manifest_of = [](nlohmann::ordered_json files, const std::string& distribution) {
        return nlohmann::ordered_json{{"game", "game"},
                                      {"version", "1.0"},
                                      {"platform", "pc"},
                                      {"distribution", distribution},
                                      {"files", std::move(files)}};
    };
    // A game of 119 files that the service serves, whose manifest then lists an unsafe path.
    const auto many = fake::generate_files(std::vector<std::uint64_t>(119, 2000), 3, "data/m");
    ASSERT_TRUE(fake.add_game(game_spec("game", many)));
    auto late = nlohmann::ordered_json::parse(*fake.manifest_text("game", "pc"));
    late["files"].push_back(entry("../evil.txt"));
    const std::uint64_t half = 1ULL << 63;

    struct Case {
        const char* name;
        nlohmann::ordered_json manifest;
        std::string message;
    };
    const Case cases[] = {
        {"the partial file of another entry",
         manifest_of({entry("data/x.bin"), entry("data/x.bin.part")}, "files"),
         "manifest names \"data/x.bin.part\", where the partial file of \"data/x.bin\" goes"},
        {"the patch's partial file of a later entry",
         manifest_of({entry("data/x.bin.delta.part"), entry("data/x.bin")}, "files"),
         "manifest names \"data/x.bin.delta.part\", where the partial file of \"data/x.bin\" "
         "goes"},
        {"a folder where a partial file goes",
         manifest_of({entry("data/x.bin"), entry("data\\x.bin.part\\y.bin")}, "files"),
         "manifest names \"data/x.bin.part\", where the partial file of \"data/x.bin\" goes"},
        {"a file that is a folder of another entry",
         manifest_of({entry("data"), entry("data/y.bin")}, "files"),
         "manifest names \"data\" as a file and as a folder of others"},
        {"the same under other spellings",
         manifest_of({entry("data//sub/y.bin"), entry("data/./sub/")}, "files"),
         "manifest names \"data/sub\" as a file and as a folder of others"},
        {"the install marker", manifest_of({entry(".qmx-game.json/")}, "files"),
         "manifest names \".qmx-game.json\", a file of the launcher's own"},
        {"a record's temporary file", manifest_of({entry("..qmx-written.json.tmp-1-1")}, "files"),
         "manifest names \"..qmx-written.json.tmp-1-1\", a file of the launcher's own"},
        {"the kept archive's partial file", manifest_of({entry(".qmx-archive.part")}, "file"),
         "manifest names \".qmx-archive.part\", a file of the launcher's own"},
        {"an unsafe path as entry 120", late, "unsafe path ../evil.txt"},
        {"an unsafe path after the archive",
         manifest_of({entry("game.zip"), entry("/tmp/evil.zip")}, "archive"),
         "unsafe archive path /tmp/evil.zip"},
        {"sizes past 64 bits", manifest_of({entry("a.bin", half), entry("b.bin", half)}, "files"),
         "the manifest's file sizes add up to more than 2^64 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fake.set_raw("/manifest", 200, c.manifest.dump());
        fake.clear_requests();
        auto r = install();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(fake.count("/sign"), 0u);
        EXPECT_EQ(fake.count("/bundle"), 0u);
        EXPECT_TRUE(storage_requests().empty());
        EXPECT_TRUE(fs::is_empty(folder));
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    }
}

// The bundle stream brings what was asked, once each, at most as long as the manifest says: any
// other record ends it at once, and the files come one by one instead. The count never passes its
// total.
TEST_F(InstallTest, TheBundleStreamTakesOnlyWhatWasAsked) {
    add(v1);
    std::string all;
    for (const auto& f : v1) all += frame(f.path, f.bytes);
    const auto& small = v1[0];
    struct Case {
        const char* name;
        std::string stream;
    };
    const Case cases[] = {
        {"a record nobody asked for",
         frame("extra.bin", std::string(5 * MiB, 'u')) + all + end_frame},
        {"a huge record nobody asked for",
         be(7, 4) + "big.bin" + be(20ULL << 30, 8) + std::string(9 * MiB, 'u')},
        {"a requested file in another spelling",
         frame("data//f0.bin", small.bytes) + all + end_frame},
        {"one file twice", all + frame(small.path, small.bytes) + end_frame},
        {"a record longer than its file", frame(small.path, small.bytes + "x") + all + end_frame},
    };
    ASSERT_EQ(small.path, "data/f0.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fake.set_raw("/bundle", 200, c.stream, "application/octet-stream");
        fake.clear_requests();
        auto r = install();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_GT(fake.count("/sign"), 0u) << "the stream was taken whole";
        expect_folder_holds(v1);
        EXPECT_EQ(verify().mismatched, 0u);
        for (const char* name : {"extra.bin", "extra.bin.part", "big.bin", "big.bin.part"})
            EXPECT_FALSE(fs::exists(folder / name)) << name;
        std::lock_guard lock(events_mutex);
        for (const auto& e : events) EXPECT_LE(e.done, e.total) << e;
    }
}

// An address that the sign answer gives over plain http is refused before any request to it: the
// file fails with a text that shows no query, a patch is left for the file's whole download.
TEST_F(InstallTest, PlainHttpAddressesAreRefusedBeforeAnyRequest) {
    PlainListener plain;
    auto plain_url = [&](const std::string& key) {
        return plain.origin() + "/storage/" + key + "?expires=1&sig=secret";
    };
    auto sign_answer = [](const nlohmann::ordered_json& urls) {
        return nlohmann::ordered_json{{"urls", urls}, {"expiresAt", 0}}.dump();
    };
    const std::vector<fake::FileData> one = {{"Game.exe", bytes(4000, 3)}};
    const std::vector<fake::FileData> zip = {{"game.zip", test_zip::build({{"a.txt", "a"}})}};
    const auto v2 = fake::mutate_files(v1);
    struct Case {
        const char* name;
        std::function<void()> prepare;  // the game, its folder and the sign answer
        std::string message;            // empty: the install succeeds
    };
    const Case cases[] = {
        {"a per-file download",
         [&] {
             add(v1);
             nlohmann::ordered_json urls;
             for (const auto& f : v1) urls[f.path] = plain_url(fake.file_key("game", "pc", f.path));
             fake.set_raw("/sign", 200, sign_answer(urls));
         },
         "refused the plain http address " + plain.origin() +
             "/storage/game/pc/1.0/data/f0.bin: only https is used"},
        {"a single file",
         [&] {
             add(one, "1.0", "file");
             fake.set_raw("/sign", 200,
                          sign_answer({{"Game.exe", plain_url("game/pc/1.0/Game.exe")}}));
         },
         "refused the plain http address " + plain.origin() +
             "/storage/game/pc/1.0/Game.exe: only https is used"},
        {"an archive",
         [&] {
             add(zip, "1.0", "archive");
             fake.set_raw("/sign", 200,
                          sign_answer({{"game.zip", plain_url("game/pc/1.0/game.zip")}}));
         },
         "refused the plain http address " + plain.origin() +
             "/storage/game/pc/1.0/game.zip: only https is used"},
        {"a patch",
         [&] {
             add(v1);
             for (const auto& f : v1) write(folder / f.path, f.bytes);
             add(v2, "2.0");
             nlohmann::ordered_json urls;
             for (std::size_t i = 0; i < v2.size(); ++i) {
                 urls[v2[i].path] = fake.signed_url(fake.file_key("game", "pc", v2[i].path));
                 urls[patch_key(v1[i], v2[i])] = plain_url(patch_key(v1[i], v2[i]));
             }
             fake.set_raw("/sign", 200, sign_answer(urls));
         },
         ""},
    };
    fake.add_fault("/bundle", fake::Fault::refuse(500));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        fake.clear_raw("/sign");
        c.prepare();
        auto r = install();
        if (c.message.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            expect_folder_holds(v2);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.message);
        }
        EXPECT_FALSE(plain.connected());
    }
}

// A download that goes wrong names the file or the address without its query, and says what went
// wrong: the bytes that came of a body cut short, the range of a partial answer for another one.
TEST_F(InstallTest, TextsOfABrokenDownloadSayWhatHappenedAndShowNoQuery) {
    add(v1);
    const auto& big = v1[1];
    ASSERT_EQ(big.bytes.size(), 5 * MiB);
    const std::string key = fake.file_key("game", "pc", big.path);
    const std::string storage = fake.root_url() + "/storage/" + key;
    struct Case {
        const char* name;
        std::string target;  // the fault's target
        fake::Fault fault;
        std::uint64_t kept;  // bytes of the partial file before the install
        std::string message;
    };
    const Case cases[] = {
        {"other bytes", key, fake::Fault::corrupt_at(3 * MiB, 1), 0,
         "sha256 mismatch for data/f1.bin: got "},
        {"a body cut short", key, fake::Fault::cut_after(1 * MiB, 1), 0,
         "the answer from " + storage + " broke off after 1048576 of 5242880 bytes"},
        {"a resume cut short", key, fake::Fault::cut_after(1 * MiB, 1), 2 * MiB,
         "the answer from " + storage + " broke off after 1048576 of 3145728 bytes"},
        {"partial content for another range", key, fake::Fault::other_range(1), 2 * MiB,
         "data/f1.bin: asked to continue at byte 2097152, the answer starts at byte 0"},
        {"a refusal", key, fake::Fault::refuse(403, 1), 0,
         "HTTP status client error (403 Forbidden) for url (" + storage + ")"},
        {"a manifest cut short", "/manifest", fake::Fault::cut_after(10, 1), 0,
         "the answer from " + fake.api_base() + "/manifest broke off after 10 of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder / "data");
        if (c.kept > 0) write(folder / (big.path + ".part"), big.bytes.substr(0, c.kept));
        fake.clear_faults();
        fake.add_fault("/bundle", fake::Fault::refuse(500));
        fake.add_fault(c.target, c.fault);
        auto r = install();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
        EXPECT_EQ(r.error().message.find('?'), std::string::npos) << r.error().message;
        EXPECT_FALSE(fs::exists(folder / big.path));
    }
}

// Progress moves while bytes move, on a connection too slow for the 4 MiB step: every way an
// install brings bytes reports between its start and its end, never back and never past the
// total.
TEST_F(InstallTest, ProgressMovesWhileBytesMove) {
    const std::vector<fake::FileData> one = fake::generate_files({256 * 1024}, 5, "data/slow");
    const auto newer = fake::mutate_files(one);
    const std::vector<fake::FileData> zip = {
        {"game.zip", test_zip::build({{"a.bin", bytes(256 * 1024, 9)}})}};
    const auto trickle = fake::Fault::trickle(32 * 1024, 150);
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"a per-file download",
         [&] {
             add(one);
             fake.add_fault("/bundle", fake::Fault::refuse(500));
             fake.add_fault(fake.file_key("game", "pc", one[0].path), trickle);
         }},
        {"the bundle stream",
         [&] {
             add(one);
             fake.add_fault("/bundle", trickle);
         }},
        {"a single file",
         [&] {
             add(one, "1.0", "file");
             fake.add_fault(fake.file_key("game", "pc", one[0].path), trickle);
         }},
        {"an archive",
         [&] {
             add(zip, "1.0", "archive");
             fake.add_fault(fake.file_key("game", "pc", "game.zip"), trickle);
         }},
        {"a patch",
         [&] {
             add(one);
             write(folder / one[0].path, one[0].bytes);
             add(newer, "2.0");
             const std::string key = patch_key(one[0], newer[0]);
             auto patch = fake.stored(key);
             ASSERT_TRUE(patch);
             fake.add_fault(key, fake::Fault::trickle(patch->size() / 8 + 1, 150));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        fake.clear_faults();
        c.prepare();
        auto r = install();
        ASSERT_TRUE(r) << r.error().message;
        std::lock_guard lock(events_mutex);
        bool between = false;
        std::uint64_t before = 0;
        for (const auto& e : events) {
            if (e.total == 0) continue;  // the check of existing files
            if (e.label != engine::label_extracting) {
                EXPECT_LE(e.done, e.total) << e;
                EXPECT_GE(e.done, before) << e;
                before = e.done;
            }
            between = between || (e.done > 0 && e.done < e.total);
        }
        EXPECT_TRUE(between) << "no event between the start and the end";
    }
}
}  // namespace
