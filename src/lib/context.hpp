#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lib/assets.hpp"
#include "lib/permissions.hpp"

namespace run {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;  // the text after "-", empty for a release
};

// "MAJOR.MINOR.PATCH" with an optional "-pre" or "+build" part; numbers without leading zeros.
Result<SemVer> parse_semver(std::string_view text);

// An "http" or "https" address with a host, an optional port and a path.
struct Url {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
};
Result<Url> parse_url(std::string_view text);

struct WindowConfig {
    std::string label;
    std::string url;  // the start page, a key of the asset table without its leading "/"
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool center = true;
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool decorations = true;
    // Not in the launcher's configuration; the developer build can start the window minimised to
    // show that start-up brings it back.
    bool minimized = false;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;
    Url dev_url;
    std::vector<std::string> bundle_icons;
    std::vector<WindowConfig> windows;
    UpdaterConfig updater;
    bool with_global_script = true;
    // No content security policy is set, so the script-hash list has no effect.
    bool content_security_policy = false;
};

// A decoded picture: width x height pixels of 8-bit RGBA, row by row.
struct Rgba {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> pixels;
};

struct PackageInfo {
    std::string name;
    SemVer version;
};

// Everything the window shell needs to open the application, fixed at build time.
struct GeneratedContext {
    AppConfig config;
    AssetTable assets;
    Rgba default_window_icon;
    PackageInfo package;
    PermissionTable permissions;
    // Scripts injected into every page before its own, in order: the shell's core interface first.
    std::vector<std::string_view> global_scripts;
};

// The compiled-in pieces the context is assembled from.
struct EmbeddedParts {
    AssetTable assets;
    Rgba window_icon;
    std::vector<std::string_view> global_scripts;
};

// Assembles the context from the compiled-in configuration. Fails when the version is not a
// semantic version, the development address is not an address, a window label cannot name a
// window, or the window icon is not the size it claims.
Result<GeneratedContext> assemble_context(const EmbeddedParts& parts);

// The window shell's own context builder: the compiled-in configuration, the embedded front end
// and the shell's global scripts. Defined by the window shell, which owns those pieces.
Result<GeneratedContext> inner();

}  // namespace run
