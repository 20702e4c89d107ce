#pragma once

// Which files of an install can be started, decided from its list of relative file paths: a game
// build ships its launcher (sometimes in a 64-bit and a "-32" variant) among many executables that
// must never be started (the engine's own tools, bundled interpreters, helpers in library folders).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace install {

struct LaunchTarget {
    std::string exe;    // relative to the install folder, as in the file list
    std::string arch;   // "x64" or "x86"
    std::string label;  // "64-bit" or "32-bit"

    static constexpr auto json_fields() {
        return std::tuple{json::required("exe", &LaunchTarget::exe),
                          json::required("arch", &LaunchTarget::arch),
                          json::required("label", &LaunchTarget::label)};
    }
    bool operator==(const LaunchTarget&) const = default;
};

// A Windows executable outside library folders that is not a bundled Python.
bool is_launcher(std::string_view path);

// The launcher files beside the primary launcher (the one nearest the top of the install) that
// share its base name, 64-bit variants first.
std::vector<LaunchTarget> list_launch_targets(const std::vector<std::string>& paths);

// The stored choice while it is still a target, else the first target, else nothing.
std::optional<std::string> resolve_launch_exe(const std::vector<LaunchTarget>& targets,
                                              const std::optional<std::string>& preferred);

// A macOS build is an application bundle with no ".exe" anywhere: its target is the executable of
// the bundle nearest the top of the install, the file in "<Name>.app/Contents/MacOS/" that the
// bundle's Info.plist names as CFBundleExecutable, or the only file there when the plist names
// none that exists. Reads that Info.plist below `folder`.
std::vector<LaunchTarget> list_bundle_targets(const std::filesystem::path& folder,
                                              const std::vector<std::string>& paths);

// The launch targets of an install of the given platform: bundle executables for "mac", launcher
// files for every other platform.
std::vector<LaunchTarget> launch_targets_for(std::string_view platform,
                                             const std::filesystem::path& folder,
                                             const std::vector<std::string>& paths);

}  // namespace install
