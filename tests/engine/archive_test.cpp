#include "engine/archive.hpp"

#include <sys/stat.h>

#include <atomic>
#include <clocale>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "packager_tools.hpp"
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

    // Every symbolic link below `root` with its target, by path.
    static std::map<std::string, std::string> links(const fs::path& root) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_symlink())
                out[e.path().lexically_relative(root).string()] =
                    fs::read_symlink(e.path()).string();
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
// stays when that other entry is written, and a link is no file.
TEST_F(ArchiveTest, TheFilesReportedAreTheFilesOnDisk) {
    make_zip({
        {"a.bin.part", "an entry of its own"},
        {"a.bin", "the file"},
        {"b.txt", "a.bin", test_zip::stored, 0120777},
    });
    auto files = engine::extract_zip(zip, folder);
    ASSERT_TRUE(files) << files.error().message;
    std::vector<std::string> paths;
    for (const auto& f : *files) {
        paths.push_back(f.path);
        EXPECT_EQ(f.sha256, sha256(slurp(folder / f.path))) << f.path;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"a.bin.part", "a.bin"}));
    EXPECT_EQ(slurp(folder / "a.bin.part"), "an entry of its own");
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

// Zips made by the tools a packager has give the names they were made from, whatever the tool,
// the tool's locale and the launcher's process locale: a name marked UTF-8, or unmarked but UTF-8
// (Info-ZIP and bsdtar on Linux), is that UTF-8; an unmarked name that is not UTF-8 is CP437, as a
// zip made on Windows holds it. The answer names exactly what is on disk.
TEST_F(ArchiveTest, NamesAreTheToolsWhateverTheLocale) {
    const std::string data = bytes(3000, 5);
    const std::map<std::string, std::string> unicode_files = {{"café.txt", "a"},
                                                              {"日本/データ.bin", data}};
    struct Case {
        std::string name;
        std::string command;
        std::map<std::string, std::string> made;    // the files packed, by their names on disk
        std::map<std::string, std::string> wanted;  // the files unpacked
        std::map<std::string, std::string> links;   // the links, packed and unpacked
    };
    const std::map<std::string, std::string> link = {{"lnk", "café.txt"}};
    const Case cases[] = {
        {"Info-ZIP in a UTF-8 locale", test_tools::info_zip("C.UTF-8"), unicode_files,
         unicode_files, link},
        {"Info-ZIP in the C locale", test_tools::info_zip("C"), unicode_files, unicode_files, link},
        {"bsdtar in a UTF-8 locale", test_tools::bsdtar("C.UTF-8"), unicode_files, unicode_files,
         link},
        {"bsdtar in the C locale", test_tools::bsdtar("C"), unicode_files, unicode_files, link},
        {"7z", test_tools::seven_zip(), unicode_files, unicode_files, link},
        {"Python's zipfile", test_tools::python_zipfile(), unicode_files, unicode_files, link},
        {"a Windows name: CP437, not marked UTF-8",
         test_tools::info_zip("C"),
         {{"caf\x82 \x9c.txt", "w"}},
         {{"café £.txt", "w"}},
         {}},
    };
    const fs::path src = dir / "src";
    for (const auto& c : cases) {
        fs::remove_all(src);
        for (const auto& [name, content] : c.made) write(src / name, content);
        for (const auto& [name, target] : c.links) fs::create_symlink(target, src / name);
        ASSERT_TRUE(test_tools::pack(c.command, src, zip)) << c.name;
        for (const char* locale : {"C", "C.UTF-8", ""}) {
            const std::string which = c.name + ", process locale \"" + locale + "\"";
            ASSERT_TRUE(std::setlocale(LC_ALL, locale)) << which;
            fs::remove_all(folder);
            auto files = engine::extract_zip(zip, folder);
            std::setlocale(LC_ALL, "C");
            ASSERT_TRUE(files) << which << ": " << files.error().message;
            EXPECT_EQ(contents(folder), c.wanted) << which;
            EXPECT_EQ(links(folder), c.links) << which;
            std::map<std::string, std::string> answered;
            for (const auto& f : *files) answered[f.path] = slurp(folder / f.path);
            EXPECT_EQ(answered, c.wanted) << which;
        }
    }
}

// Two entries that take one place are refused before anything is written, as a manifest naming a
// path twice is: whichever came last would otherwise win, and a name in its composed and
// decomposed spellings reads as one name.
TEST_F(ArchiveTest, APlaceTakenTwiceRefusesTheArchiveBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        const char* script;  // Python's zipfile `z` writing into the archive
        const char* text;
    };
    const Case cases[] = {
        {"a name in its composed and decomposed spellings",
         "z.writestr(unicodedata.normalize('NFC', 'caf\\u00e9.txt'), 'composed'); "
         "z.writestr(unicodedata.normalize('NFD', 'caf\\u00e9.txt'), 'decomposed')",
         "archive names \"café.txt\" twice"},
        {"a name given twice", "z.writestr('a.txt', 'first'); z.writestr('a.txt', 'second')",
         "archive names \"a.txt\" twice"},
        {"a file and a link of one name",
         "z.writestr('a.txt', 'file'); i = zipfile.ZipInfo('a.txt'); "
         "i.external_attr = 0o120777 << 16; z.writestr(i, 'b.txt')",
         "archive names \"a.txt\" twice"},
    };
    // One run of Python makes every case's archive, "0.zip", "1.zip", ...
    std::string script = "import unicodedata, zipfile\n";
    for (std::size_t i = 0; i < std::size(cases); ++i)
        script += fmt::format("with zipfile.ZipFile('{}/{}.zip', 'w') as z: {}\n",
                              dir.path().string(), i, cases[i].script);
    ASSERT_TRUE(test_tools::run(fmt::format("python3 -W ignore -c \"{}\"", script)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        fs::remove_all(folder);
        fs::rename(dir / fmt::format("{}.zip", i), zip);
        bool planned = false;
        const engine::archive::Watch watch{
            .planned = [&](const std::vector<std::string>&) -> Result<void> {
                planned = true;
                return {};
            },
            .placed = {}};
        auto files = engine::extract_zip(zip, folder, watch);
        ASSERT_FALSE(files) << c.name;
        EXPECT_EQ(files.error().message, c.text) << c.name;
        EXPECT_FALSE(planned) << c.name;
        EXPECT_TRUE(fs::is_empty(folder)) << c.name;
    }
}

// A name that libarchive cannot read (marked UTF-8 but not UTF-8; no tool writes one) refuses the
// archive naming the entry by its position, with libarchive's words, whatever the locale.
TEST_F(ArchiveTest, ANameThatCannotBeReadIsRefusedNamingItsEntry) {
    make_zip({{"good.txt", "fine"}, {"bad\xff.txt", "x"}});
    for (const char* locale : {"C", "C.UTF-8"}) {
        ASSERT_TRUE(std::setlocale(LC_ALL, locale)) << locale;
        fs::remove_all(folder);
        auto files = engine::extract_zip(zip, folder);
        std::setlocale(LC_ALL, "C");
        ASSERT_FALSE(files) << locale;
        EXPECT_EQ(files.error().message,
                  "cannot read the name of entry 2 in the zip archive: Pathname cannot be "
                  "converted from UTF-8 to current locale.")
            << locale;
    }
}

// An entry that needs a passphrase (the launcher has none to give) is named, with the game, and
// libarchive's own words.
TEST_F(ArchiveTest, AnEntryNeedingAPassphraseIsNamedWithItsGame) {
    const std::string commands[] = {
        test_tools::info_zip("C", "-P secret"),
        test_tools::seven_zip("-psecret"),
        test_tools::seven_zip("-psecret -mem=AES256"),
    };
    const fs::path src = dir / "src";
    write(src / "data/secret.txt", "hidden");
    for (const auto& command : commands) {
        fs::remove_all(folder);
        ASSERT_TRUE(test_tools::pack(command, src, zip)) << command;
        auto files = engine::extract_zip(zip, folder, {},
                                         engine::ZipContext{.game = "g", .stop = {}, .placed = {}});
        ASSERT_FALSE(files) << command;
        EXPECT_THAT(files.error().message,
                    ::testing::MatchesRegex("cannot unpack data/secret.txt of the game \"g\": "
                                            "[A-Z].+"))
            << command;
        EXPECT_FALSE(fs::exists(folder / "data/secret.txt")) << command;
        EXPECT_FALSE(fs::exists(folder / "data/secret.txt.part")) << command;
    }
}

// A stop raised while an archive unpacks ends it "cancelled", between entries with several readers
// or one, and inside a large entry's data: every file placed before stays whole, the entry being
// written never reaches its target, and no partial file is left.
TEST_F(ArchiveTest, AStopEndsTheUnpackingAndKeepsWhatItPlaced) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool at_folder;  // raised once the folder is made, rather than at the fifth file placed
    };
    // Entries larger than what one reader may read ahead of its writer.
    std::vector<Entry> large;
    for (unsigned i = 0; i < 16; ++i)
        large.push_back({"data/" + std::to_string(i) + ".bin", bytes(2 * 1024 * 1024, i)});
    const Case cases[] = {
        {"several readers, between entries", large, false},
        {"one reader, between entries", with_link(large), false},
        // One reader cannot run ahead of the writer by more than its queue: the stop comes while
        // the large entry is read.
        {"one reader, inside an entry",
         {{"big/", "", test_zip::stored, 040755},
          {"big/data.bin", bytes(48 * 1024 * 1024, 3)},
          {"lnk", "big", test_zip::stored, 0120777}},
         true},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        make_zip(c.entries);
        const StopFlag stop = StopFlag::create();
        std::atomic<int> placed = 0;
        const engine::archive::Watch watch{
            .planned = {},
            .placed =
                [&](const engine::FileEntry&) {
                    if (++placed == 5 && !c.at_folder) stop.raise();
                },
            .linked = {},
            .folder =
                [&](std::string_view) {
                    if (c.at_folder) stop.raise();
                },
        };
        auto files =
            engine::extract_zip(zip, folder, watch, {.game = "g", .stop = stop, .placed = {}});
        ASSERT_FALSE(files) << c.name;
        EXPECT_EQ(files.error().message, "cancelled") << c.name;
        EXPECT_TRUE(files.error().is_cancelled()) << c.name;
        std::map<std::string, std::string> wanted;
        for (const auto& e : c.entries)
            if ((e.mode & 0170000) == 0100000) wanted[e.name] = e.data;
        auto on_disk = contents(folder);
        EXPECT_LT(on_disk.size(), wanted.size()) << c.name;
        for (const auto& [path, data] : on_disk) {
            EXPECT_FALSE(path.ends_with(".part")) << c.name << ": " << path;
            EXPECT_EQ(data, wanted[path]) << c.name << ": " << path;
        }
    }
}

}  // namespace
