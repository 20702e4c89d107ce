#pragma once

// What the fuzz targets share: a failed expectation that the fuzzer reports as a crash, the input
// split into pieces, and a scratch folder with a check that a tree of files stayed where it was
// put.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fuzz {

namespace fs = std::filesystem;

// Aborts with the reason, so that the fuzzer keeps the input as a crash.
[[noreturn]] inline void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz expectation failed: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
}

inline void expect(bool condition, std::string_view what) {
    if (!condition) fail(what);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte into at most `count` pieces (the last keeps any further NULs);
// missing pieces are empty. Seeds are written in the same form.
inline std::vector<std::string_view> split(std::string_view input, std::size_t count) {
    std::vector<std::string_view> pieces;
    while (pieces.size() + 1 < count) {
        auto nul = input.find('\0');
        if (nul == std::string_view::npos) break;
        pieces.push_back(input.substr(0, nul));
        input.remove_prefix(nul + 1);
    }
    pieces.push_back(input);
    pieces.resize(count);
    return pieces;
}

inline void write_file(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    expect(static_cast<bool>(out), "cannot write a scratch file");
}

// A folder of this process's own below the temporary folder, emptied for every input.
inline const fs::path& scratch() {
    static const fs::path path = [] {
        auto p = fs::temp_directory_path() / ("qmx-fuzz-" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(fs::temp_directory_path() / ("qmx-fuzz-" + std::to_string(::getpid())),
                           ignored);
        });
        return p;
    }();
    return path;
}

inline void empty_scratch() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(scratch(), ec))
        fs::remove_all(entry.path(), ec);
}

inline bool is_within(const fs::path& path, const fs::path& folder) {
    auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

// Checks everything below `root` after an unpacking into `folder` (a folder somewhere below
// `root`): every entry not in `allowed` is `folder` or lies inside it; no entry is a device, pipe
// or socket; every symbolic link resolves to a place inside `folder`; and every hard link of a
// regular file is inside the tree, so no file outside was linked in.
inline void expect_contained(const fs::path& root, const fs::path& folder,
                             const std::vector<fs::path>& allowed) {
    std::error_code ec;
    const auto real_folder = fs::weakly_canonical(folder, ec);
    std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, nlink_t>> links;  // seen, expected
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const fs::path& path = it->path();
        bool listed = false;
        for (const auto& a : allowed) listed = listed || path == a;
        if (listed) continue;
        if (path != folder && !is_within(path, folder))
            fail("an entry was placed outside the folder: " + path.string());
        struct stat st{};
        expect(::lstat(path.c_str(), &st) == 0, "cannot look at an unpacked entry");
        if (S_ISLNK(st.st_mode)) {
            auto target = fs::weakly_canonical(path, ec);
            expect(!ec, "cannot resolve an unpacked link");
            if (target != real_folder && !is_within(target, real_folder))
                fail("a link points out of the folder: " + path.string());
        } else if (S_ISREG(st.st_mode)) {
            auto& [seen, expected] = links[{st.st_dev, st.st_ino}];
            ++seen;
            expected = st.st_nlink;
        } else if (!S_ISDIR(st.st_mode)) {
            fail("a special file was made: " + path.string());
        }
    }
    expect(!ec, "cannot walk the unpacked tree");
    for (const auto& [inode, counts] : links)
        if (counts.first != counts.second) fail("a file is hard-linked to a file outside");
}

}  // namespace fuzz
