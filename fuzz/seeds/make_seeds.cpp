// qmx-fuzz-seeds OUT: writes a small starting corpus for every fuzz target to OUT/<target>/, made
// with the tests' own fixture builders and the records' own writer.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "api/records.hpp"
#include "auth/pairing.hpp"
#include "engine/frames.hpp"
#include "engine/manifest.hpp"
#include "engine/zip_builder.hpp"
#include "install/records.hpp"
#include "json/record.hpp"
#include "renpy/fixtures.hpp"
#include "update/fixtures.hpp"
#include "update/records.hpp"
#include "update/self_updater.hpp"

namespace {

namespace fs = std::filesystem;

fs::path out_dir;

// Writes one corpus file, replacing an older one of the same name. The bytes go out by length,
// since seeds contain NULs. A failed open also shows in the check after the write.
void seed(const std::string& target, const std::string& name, std::string_view bytes) {
    const fs::path dir = out_dir / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
}

// Puts a NUL before each part but the first, the form the minisign target splits again. The
// pointer test is for an empty first part: out is then still empty at the second, and the
// differing data pointer shows that a separator is due, so {"", "1"} becomes a NUL and then 1.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) {
        if (!out.empty() || p.data() != parts.begin()->data()) out.push_back('\0');
        out.append(p);
    }
    return out;
}

void json_seeds() {
    // One entry without deltas and one with, so the manifest and state seeds cover both states of
    // the optional field.
    const engine::FileEntry plain{"game/data.bin", 12, std::string(64, 'a'), std::nullopt};
    const engine::FileEntry patched{
        "game/script.rpy", 40, std::string(64, 'b'),
        std::vector<engine::DeltaEntry>{{std::string(64, 'c'), "patches/p.zst", 9}}};
    seed("json_records", "manifest",
         json::write(engine::Manifest{"moss", "1.2.0", "pc", "files", {plain, patched}}));
    seed("json_records", "index",
         json::write(std::vector<install::InstallRecord>{
             {"moss", "/home/u/Games/moss", "1.2.0", "pc", "Moss.sh"},
             {"fern", "/home/u/Games/fern", "0.9", "mac", std::nullopt}}));
    seed("json_records", "state", json::write(std::vector<engine::FileEntry>{plain, patched}));
    seed("json_records", "marker",
         json::write(install::GameMarker{"moss", "1.2.0", "pc", {plain}}));
    seed("json_records", "start", json::write(auth::StartResp{}));
    seed("json_records", "poll", json::write(auth::PollResp{}));
    api::Library library;
    library.games.emplace_back();
    library.tier = 2;
    seed("json_records", "library", json::write(library));
    api::Calendar calendar;
    calendar.entries.emplace_back();
    seed("json_records", "calendar", json::write(calendar));
    seed("json_records", "me", json::write(api::Me{7, "Ada", 2, "patreon"}));
    api::SignResp sign;
    sign.urls["a/b"] = "https://127.0.0.1/storage/a/b?sig=1";
    seed("json_records", "sign", json::write(sign));
    seed("json_records", "latest", json::write(update::LatestManifest{}));
    update::Release release;
    release.version = "1.0.1";
    release.platforms["linux-x86_64"] = {"https://127.0.0.1/l.tar.gz", "c2ln"};
    seed("json_records", "release", json::write(release));
}

void frame_seeds() {
    using namespace test_frames;
    // The first byte picks the piece size the target feeds.
    seed("bundle_frames", "files",
         "\x03" + frame("a.txt", "hello") + frame("dir/empty", "") +
             frame("big.bin", "0123456789") + end_frame + "after the end");
    seed("bundle_frames", "empty", "\x00" + end_frame);
    // Twelve bytes are the 4-byte path length, the 5 bytes of a.txt and 3 of the 8 size bytes, so
    // the body ends inside a frame's header. The leading 7 gives pieces of 1 + 7 % 16 = 8 bytes.
    seed("bundle_frames", "cut", "\x07" + frame("a.txt", "hello").substr(0, 12));
}

void renpy_seeds() {
    using namespace fixture;
    // The version sits beside another quoted string and control bytes, so a search must pick out
    // the config.version assignment rather than the first quotes.
    const auto script = [](std::string_view version) {
        return fmt::format("define config.name = \"Game\"\x01\x02 config.version = \"{}\" x",
                           version);
    };
    const auto options = [&](std::string key, std::string_view version) {
        return Entry{pk::text(key), compiled_script(script(version))};
    };
    seed("renpy_archive", "rpa3",
         fixture::archive(
             {options("game/script.rpyc", "9.9"), options("game/options.rpyc", "1.2.3")},
             0xDEADBEEF));
    seed("renpy_archive", "prefix",
         fixture::archive({Entry{pk::text("options.rpyc"), compiled_script(script("2.0")), 5}},
                          0x42));
    seed("renpy_archive", "rpa2",
         fixture::archive({options("options.rpyc", "0.1")}, 0,
                          [](std::uint64_t offset, std::uint64_t) {
                              // This header holds just the index offset, as 16 hex digits: 300
                              // becomes 000000000000012c.
                              return fmt::format("RPA-2.0 {:016x}\n", offset);
                          }));

    seed("renpy_pickle", "index",
         pk::document(
             pk::dict({{pk::text("options.rpyc"), standard_value(1, 2, "p")},
                       {pk::bytes("b"), pk::list({pk::integer(-5), pk::integer(1LL << 40)})}})));
    seed("renpy_pickle", "protocol0", "(lp0\nI1\naS'x'\np1\na.");
    // A list stored in memo slot 0 and then appended to itself twice, so a walk must remember what
    // it has seen. The explicit length 12 keeps the bytes after the first NUL, and the literal is
    // split because \x00 followed by e would read as one longer escape.
    seed("renpy_pickle", "memo",
         std::string("\x80\x02]q\x00(h\x00h\x00"
                     "e.",
                     12));

    // The leading 5 gives pieces of 1 + 5 % 64 = 6 bytes; the 0x20 of the next seed gives 33.
    seed("renpy_zlib", "script", "\x05" + zlib(script("3.1.4")));
    seed("renpy_zlib", "compiled", std::string("\x20") + compiled_script(script("1.0")));
}

void zip_seeds() {
    using namespace test_zip;
    seed("zip_extract", "methods",
         build({{"Game/readme.txt", "hello", stored},
                {"Game/data/a.bin", std::string(300, 'a'), test_zip::deflate},
                {"Game/data/b.bin", "bzip2 data", bzip2},
                {"Game/data/c.bin", "zstd data", zstd},
                {"Game/data/d.bin", "xz data", xz}}));
    // 040755 marks a folder and 0120777 a symbolic link, whose data is its target. link.so stays
    // inside Game/lib, while Game/out resolves to Game/../../x, one level above the archive's
    // root.
    seed("zip_extract", "links",
         build({{"Game/", "", stored, 040755},
                {"Game/lib/real.so", "so", stored},
                {"Game/lib/link.so", "real.so", stored, 0120777},
                {"Game/out", "../../x", stored, 0120777}}));
    seed("zip_extract", "climb", build({{"../escape.txt", "x", stored}}));
}

void update_seeds() {
    using namespace update_test;
    using E = Entry;
    // A symbolic link's target is relative to its own folder, so current names core.so, while a
    // hard link names the full member path.
    seed("update_package", "app",
         make_tar_gz({{"App/launcher", E::file, "#!/bin/sh\n", 0755},
                      {"App/lib", E::folder, ""},
                      {"App/lib/core.so", E::file, "core"},
                      {"App/lib/current", E::symlink, "core.so"},
                      {"App/lib/copy", E::hardlink, "App/lib/core.so"}}));
    // App/l leads to App/../../x, outside the unpacked tree; the last two bring a named pipe and a
    // hard link to an absolute path.
    seed("update_package", "hostile",
         make_tar_gz({{"App/launcher", E::file, "x"},
                      {"App/l", E::symlink, "../../x"},
                      {"App/p", E::fifo, ""},
                      {"App/h", E::hardlink, "/etc/passwd"}}));

    // A key pair made by the minisign tool, and the signatures it writes, in the target's form
    // (key file, signature file and data, split at NULs).
    TempFolder dir;
    KeyPair keys(dir.path() / "keys");
    const std::string data = "an update package";
    // The signatures are made over this file, so it must hold exactly the data that goes into the
    // seeds.
    write(dir.path() / "package", data);
    const std::string key = base64_decode(keys.public_key());
    seed("minisign", "prehashed",
         joined({key, base64_decode(keys.sign(dir.path() / "package")), data}));
    seed("minisign", "legacy",
         joined({key, base64_decode(keys.sign(dir.path() / "package", "old", true)), data}));
}

void small_seeds() {
    // Paths contain slashes and cannot name a file, so a hash of up to five digits does.
    for (std::string_view path : {"game/data.bin", "a\\b/./c", "./x", "a//b/", "../x", "/etc"})
        seed("safe_join", std::to_string(std::hash<std::string_view>{}(path) % 100000), path);
    // Compared as numbers, 10 is above 2, though as text 1.10 sorts before 1.2.3.
    seed("version", "pair", joined({"1.2.3", "1.10-rc1+build.7"}));
    // The last component is too large for a signed 64-bit integer.
    seed("version", "long", joined({"0.9.99999999999999999999", "1"}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qmx-fuzz-seeds OUT\n";
        return 2;
    }
    out_dir = argv[1];
    // The first failure ends the run with 1; seeds already written stay in place.
    try {
        json_seeds();
        frame_seeds();
        renpy_seeds();
        zip_seeds();
        update_seeds();
        small_seeds();
    } catch (const std::exception& e) {
        std::cerr << "qmx-fuzz-seeds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
