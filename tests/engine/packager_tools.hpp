#pragma once

// Zip archives made the way a studio's packager makes them: with Info-ZIP, bsdtar, 7z and Python's
// zipfile run on a folder, rather than byte by byte. Each tool is a Debian package that
// scripts/packages.txt lists.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "../support/files.hpp"

namespace test_tools {

namespace fs = std::filesystem;

// Runs a shell command quietly; false when it fails.
inline bool run(const std::string& command) {
    return std::system(fmt::format("( {} ) >/dev/null 2>&1", command).c_str()) == 0;
}

// The command that packs everything in the folder `{src}` into the zip archive `{zip}`, with a
// placeholder for each; `locale` is the tool's LC_ALL where it matters.
inline std::string info_zip(const std::string& locale, const std::string& options = "") {
    return fmt::format("cd '{{src}}' && LC_ALL={} zip -q -r -y {} '{{zip}}' .", locale, options);
}
inline std::string bsdtar(const std::string& locale) {
    return fmt::format("cd '{{src}}' && LC_ALL={} bsdtar --format zip -cf '{{zip}}' .", locale);
}
inline std::string seven_zip(const std::string& options = "") {
    return fmt::format("cd '{{src}}' && 7z a -tzip -snl {} '{{zip}}' .", options);
}
// Python's zipfile, with links stored as links the way packaging scripts store them.
inline std::string python_zipfile() {
    return R"(python3 -c '
import os, stat, sys, zipfile
src, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk(src):
        for name in sorted(dirs + files):
            path = os.path.join(root, name)
            arc = os.path.relpath(path, src)
            if os.path.islink(path):
                info = zipfile.ZipInfo(arc)
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(info, os.readlink(path))
            elif os.path.isdir(path):
                z.write(path, arc + "/")
            else:
                z.write(path, arc)
' '{src}' '{zip}')";
}

// Packs `src` into `zip` with one of the commands above.
inline bool pack(const std::string& command, const fs::path& src, const fs::path& zip) {
    std::error_code ec;
    fs::remove(zip, ec);
    return run(fmt::format(fmt::runtime(command), fmt::arg("src", src.string()),
                           fmt::arg("zip", zip.string())));
}

}  // namespace test_tools
