#include "engine/archive.hpp"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "zip_builder.hpp"

namespace {

using namespace test_util;
using test_zip::Entry;

class ArchiveTest : public ::testing::Test {
  protected:
    TempFolder dir;
    fs::path zip = dir / "game.zip";
    fs::path folder = dir / "game";
    fs::path alone = dir / "alone";  // unpacked by one reader, to compare with

    void make_zip(const std::vector<Entry>& entries) { write(zip, test_zip::build(entries)); }

    // A game of `count` files in a few folders, with a folder entry.
    static std::vector<Entry> many_files(std::size_t count) {
        std::vector<Entry> entries = {{"data/", "", test_zip::stored, 040755}};
        for (std::size_t i = 0; i < count; ++i)
            entries.push_back({"data/" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".bin",
                               bytes(1000 + 997 * i, static_cast<unsigned>(i)),
                               i % 2 ? test_zip::deflate : test_zip::stored});
        return entries;
    }

    // The same archive with a link at its end: an archive holding links is unpacked by one
    // reader in archive order, the way every archive was unpacked before.
    static std::vector<Entry> with_link(std::vector<Entry> entries) {
        entries.push_back({"data/link", "0", test_zip::stored, 0120777});
        return entries;
    }

    // Every regular file below `root` with its content, by path.
    static std::map<std::string, std::string> contents(const fs::path& root) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && !e.is_symlink())
                out[fs::relative(e.path(), root).string()] = slurp(e.path());
        return out;
    }

    // Everything in the test's folder outside the install folder and the archive.
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path() != zip && e.path() != folder && e.path() != alone)
                out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(ArchiveTest, UnpacksEveryEntryMethodWithDigests) {
    const std::string text = std::string(300000, 'a') + bytes(5000);
    make_zip({
        {"stored.bin", bytes(1000, 1), test_zip::stored},
        {"Game.app/Contents/MacOS/", "", test_zip::stored, 040755},
        {"Game.app/Contents/MacOS/game", bytes(70000, 2), test_zip::deflate, 0100755},
        {"data/b.bz2", text, test_zip::bzip2},
        {"data/c.xz", text + "xz", test_zip::xz},
        {"data\\d.zst", text + "zstd", test_zip::zstd},
        {"data/link", "b.bz2", test_zip::stored, 0120777},
    });
    auto files = engine::extract_zip(zip, folder);
    ASSERT_TRUE(files) << files.error().message;

    EXPECT_EQ(slurp(folder / "stored.bin"), bytes(1000, 1));
    EXPECT_EQ(slurp(folder / "Game.app/Contents/MacOS/game"), bytes(70000, 2));
    EXPECT_EQ(slurp(folder / "data/b.bz2"), text);
    EXPECT_EQ(slurp(folder / "data/c.xz"), text + "xz");
    EXPECT_EQ(slurp(folder / "data/d.zst"), text + "zstd");
    EXPECT_EQ(fs::read_symlink(folder / "data/link"), "b.bz2");
    EXPECT_NE(
        fs::status(folder / "Game.app/Contents/MacOS/game").permissions() & fs::perms::owner_exec,
        fs::perms::none);

    std::vector<std::string> paths;
    for (const auto& f : *files) {
        paths.push_back(f.path);
        EXPECT_EQ(f.sha256, sha256(slurp(folder / f.path))) << f.path;
        EXPECT_EQ(f.size, fs::file_size(folder / f.path)) << f.path;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"stored.bin", "Game.app/Contents/MacOS/game",
                                               "data/b.bz2", "data/c.xz", "data/d.zst"}));
}

TEST_F(ArchiveTest, HostileEntriesAreRefusedWithNothingWrittenOutside) {
    // The absolute path points beside the unpack folder, inside the test's own folder.
    const std::string absolute = (dir / "evil-absolute.txt").string();
    struct Case {
        const char* name;
        std::vector<Entry> entries;
    };
    const Case cases[] = {
        {"parent component", {{"../evil.txt", "x"}}},
        {"parent after a name", {{"sub/../../evil.txt", "x"}}},
        {"absolute path", {{absolute, "x"}}},
        {"backslash traversal", {{"sub\\..\\..\\evil.txt", "x"}}},
        {"link out of the folder", {{"up", "../", test_zip::stored, 0120777}}},
        {"absolute link", {{"etc", "/etc", test_zip::stored, 0120777}}},
        {"link climbing after a name",
         {{"sub/", "", test_zip::stored, 040755},
          {"sub/l", "x/../../..", test_zip::stored, 0120777}}},
        {"the launcher's own record file", {{".qmx-written.json", "{}"}}},
        {"file written through a link",
         {{"sub/", "", test_zip::stored, 040755},
          {"sub/l", "..", test_zip::stored, 0120777},
          {"sub/l/evil.txt", "x"}}},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        make_zip(c.entries);
        auto files = engine::extract_zip(zip, folder);
        EXPECT_FALSE(files) << c.name;
        EXPECT_EQ(strays(), std::vector<std::string>{}) << c.name;
    }
    EXPECT_FALSE(fs::exists(absolute));
}

TEST_F(ArchiveTest, NewFileReplacesALinkInsteadOfWritingThroughIt) {
    write(dir / "outside.txt", "keep me");
    fs::create_directories(folder);
    fs::create_symlink(dir / "outside.txt", folder / "config.txt");
    make_zip({{"config.txt", "new content"}});
    ASSERT_TRUE(engine::extract_zip(zip, folder));
    EXPECT_EQ(slurp(dir / "outside.txt"), "keep me");
    EXPECT_FALSE(fs::is_symlink(folder / "config.txt"));
    EXPECT_EQ(slurp(folder / "config.txt"), "new content");
}

// What the answer lists is what the folder holds: an entry named like another's partial file
// stays when that other entry is written, and a name that a later link takes is no file any more.
TEST_F(ArchiveTest, TheFilesReportedAreTheFilesOnDisk) {
    make_zip({
        {"a.bin.part", "an entry of its own"},
        {"a.bin", "the file"},
        {"b.txt", "replaced by a link"},
        {"b.txt", "a.bin", test_zip::stored, 0120777},
        {"c.txt", "first"},
        {"c.txt", "second"},
    });
    auto files = engine::extract_zip(zip, folder);
    ASSERT_TRUE(files) << files.error().message;
    std::vector<std::string> paths;
    for (const auto& f : *files) {
        paths.push_back(f.path);
        EXPECT_EQ(f.sha256, sha256(slurp(folder / f.path))) << f.path;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"a.bin.part", "a.bin", "c.txt"}));
    EXPECT_EQ(slurp(folder / "a.bin.part"), "an entry of its own");
    EXPECT_EQ(slurp(folder / "c.txt"), "second");
    EXPECT_TRUE(fs::is_symlink(folder / "b.txt"));
    EXPECT_FALSE(fs::exists(folder / "a.bin.1.part"));
}

TEST_F(ArchiveTest, NotAZipIsAnError) {
    write(zip, "this is not an archive");
    auto files = engine::extract_zip(zip, folder);
    ASSERT_FALSE(files);
    EXPECT_FALSE(files.error().message.empty());
}

TEST_F(ArchiveTest, CorruptEntryDataIsAnErrorAndNeverReachesItsTarget) {
    // The previous version of the file stays until a complete, checked entry replaces it.
    write(folder / "a.bin", "previous version");
    std::string data = test_zip::build({{"a.bin", bytes(100000), test_zip::deflate}});
    data[200] ^= 0x55;  // inside the deflate stream
    write(zip, data);
    EXPECT_FALSE(engine::extract_zip(zip, folder));
    EXPECT_EQ(slurp(folder / "a.bin"), "previous version");
    EXPECT_FALSE(fs::exists(folder / "a.bin.part"));
}

// Many entries end as one reader in archive order leaves them: every file with its content, the
// answer in archive order with real digests, and no partial file left. Names that another entry's
// partial file could take ("x.part", "x.1" beside "x") must not cross either.
TEST_F(ArchiveTest, ManyEntriesGiveWhatOneReaderInArchiveOrderGives) {
    auto crossing = many_files(60);
    for (const char* name : {"data/x", "data/x.part", "data/x.1"})
        crossing.push_back({name, std::string(name) + bytes(300000, 7), test_zip::deflate});
    for (const auto& entries : {many_files(60), crossing}) {
        fs::remove_all(folder);
        make_zip(entries);
        auto files = engine::extract_zip(zip, folder);
        ASSERT_TRUE(files) << files.error().message;
        std::map<std::string, std::string> wanted;
        std::vector<std::string> order;
        for (const auto& e : entries)
            if (!e.name.ends_with("/")) {
                wanted[e.name] = e.data;
                order.push_back(e.name);
            }
        auto on_disk = contents(folder);
        EXPECT_EQ(on_disk, wanted);
        std::vector<std::string> paths;
        for (const auto& f : *files) {
            paths.push_back(f.path);
            EXPECT_EQ(f.sha256, sha256(on_disk[f.path])) << f.path;
            EXPECT_EQ(f.size, on_disk[f.path].size()) << f.path;
        }
        EXPECT_EQ(paths, order);
    }
}

// A damaged entry among many fails the whole unpacking with the text one reader gives; its target
// keeps the earlier file, every entry before it is placed, and whatever else was placed is whole.
TEST_F(ArchiveTest, OneDamagedEntryAmongManyFailsAsOneReaderWould) {
    auto entries = many_files(40);
    const Entry& bad = entries[21];  // stored: a changed byte fails only its CRC
    ASSERT_EQ(bad.method, test_zip::stored);
    auto damaged = [&](const std::vector<Entry>& list) {
        std::string data = test_zip::build(list);
        data[data.find(bad.name) + bad.name.size() + 500] ^= 0x55;
        return data;
    };
    std::map<std::string, std::string> wanted;
    for (const auto& e : entries) wanted[e.name] = e.data;

    std::string texts[2];
    const fs::path targets[2] = {folder, alone};
    for (int k = 0; k < 2; ++k) {
        write(targets[k] / bad.name, "previous version");
        write(zip, damaged(k == 0 ? entries : with_link(entries)));
        auto files = engine::extract_zip(zip, targets[k]);
        ASSERT_FALSE(files) << k;
        texts[k] = files.error().message;
        auto on_disk = contents(targets[k]);
        EXPECT_EQ(on_disk[bad.name], "previous version") << k;
        for (std::size_t i = 1; i < 21; ++i) EXPECT_TRUE(on_disk.contains(entries[i].name)) << i;
        for (const auto& [path, data] : on_disk) {
            EXPECT_FALSE(path.ends_with(".part")) << path;
            if (path != bad.name) {
                EXPECT_EQ(data, wanted[path]) << path;
            }
        }
    }
    EXPECT_EQ(texts[0], texts[1]);
}

}  // namespace
