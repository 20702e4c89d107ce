/*
 * Turns compile-time configuration constants into the checked context that the window shell opens
 * with. `assemble_context` copies the constants into an `AppConfig`, then parses the development
 * address and the version and checks the window labels and the icon's size. It returns at the
 * first failure, so a caller gets a whole context or an error. Both parsers read their numbers
 * through `parse_number` and replace its error with one quoting their whole input.
 */
#include "lib/context.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <charconv>

#include "qmx_config.hpp"
#include "update/check.hpp"

namespace run {
namespace {

// Accepts decimal digits only: `from_chars` takes no sign or leading space for an unsigned value,
// reports overflow in `ec`, and stops at the first other character, which the `end` test catches.
// "0" passes; "07" and "7x" do not.
Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        (text.size() > 1 && text.front() == '0'))
        return fail(fmt::format("invalid {} number \"{}\"", what, text));
    return value;
}

// A window label names windows in the grant: letters, digits, "-", "/", ":" and "_".
bool valid_label(std::string_view label) {
    // `all_of` is true for an empty range, hence the separate test. The cast matters because
    // `isalnum` is undefined for negative `char` values.
    return !label.empty() && std::ranges::all_of(label, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
               c == '_';
    });
}

template <class Array>
std::vector<std::string> texts(const Array& items) {
    return {items.begin(), items.end()};
}

WindowConfig main_window() {
    WindowConfig w;
    w.label = std::string(config::window_label);
    w.url = std::string(config::window_url);
    w.title = std::string(config::window_title);
    w.width = config::window_width;
    w.height = config::window_height;
    w.min_width = config::window_min_width;
    w.min_height = config::window_min_height;
    w.center = config::window_center;
    w.visible = config::window_visible;
    w.focus = config::window_focus;
    w.resizable = config::window_resizable;
    w.maximized = config::window_maximized;
    w.fullscreen = config::window_fullscreen;
    w.decorations = config::window_decorations;
    return w;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    std::string_view core = text;
    // The build part goes first because it may itself hold a "-": "1.2.3+a-b" has no pre-release
    // text, while "1.2.3-rc.1+5" leaves "rc.1" in `pre`. The build text is dropped unchecked.
    if (auto plus = core.find('+'); plus != std::string_view::npos) core = core.substr(0, plus);
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(core.substr(dash + 1));
        if (version.pre.empty()) return fail(fmt::format("invalid version \"{}\"", text));
        core = core.substr(0, dash);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        if ((i < 2) != (dot != std::string_view::npos))
            return fail(fmt::format("invalid version \"{}\"", text));
        auto number = parse_number(core.substr(0, dot), "version");
        if (!number) return fail(fmt::format("invalid version \"{}\"", text));
        *parts[i] = *number;
        core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
    }
    return version;
}

Result<Url> parse_url(std::string_view text) {
    Url url;
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        return fail(fmt::format("invalid address \"{}\"", text));
    url.scheme = std::string(text.substr(0, scheme_end));
    if (url.scheme != "http" && url.scheme != "https")
        return fail(fmt::format("invalid address \"{}\": unknown scheme", text));
    std::string_view rest = text.substr(scheme_end + 3);
    auto path_start = rest.find('/');
    std::string_view authority = rest.substr(0, path_start);
    url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
    url.port = url.scheme == "https" ? 443 : 80;
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        auto port = parse_number(authority.substr(colon + 1), "port");
        if (!port || *port == 0 || *port > 65535)
            return fail(fmt::format("invalid address \"{}\": bad port", text));
        url.port = static_cast<std::uint16_t>(*port);
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return fail(fmt::format("invalid address \"{}\": no host", text));
    url.host = std::string(authority);
    return url;
}

// The configuration's strings are copied, but the assets, icon pixels and global scripts remain
// views, so the storage behind `parts` must outlive the returned context.
Result<GeneratedContext> assemble_context(const EmbeddedParts& parts) {
    GeneratedContext context;
    AppConfig& cfg = context.config;
    cfg.product_name = std::string(config::product_name);
    cfg.version = std::string(config::version);
    cfg.identifier = std::string(config::identifier);
    cfg.frontend_dist = std::string(config::frontend_dist);
    cfg.bundle_icons = texts(config::bundle_icons);
    cfg.windows = {main_window()};
    // The self-updater reads the same document as the update check, on the configured server.
    platform::Settings shipped;
    // Only the server is replaced; the other settings keep their defaults when the address is
    // built.
    shipped.server = std::string(config::server);
    cfg.updater.endpoints = {update::latest_address(shipped)};
    cfg.updater.pubkey = std::string(config::update_pubkey);
    cfg.with_global_script = config::with_global_script;

    auto dev_url = parse_url(config::dev_url);
    if (!dev_url) return fail("development server: " + dev_url.error().message);
    cfg.dev_url = std::move(*dev_url);

    auto version = parse_semver(cfg.version);
    if (!version) return fail("package version: " + version.error().message);
    context.package = PackageInfo{cfg.product_name, std::move(*version)};

    for (const auto& window : cfg.windows)
        if (!valid_label(window.label))
            return fail(fmt::format("invalid window label \"{}\"", window.label));
    if (!valid_label(config::grant_window))
        return fail(fmt::format("invalid window label \"{}\" in the grant", config::grant_window));
    Grant grant{std::string(config::grant_window), texts(config::granted_operations),
                texts(config::opener_scope)};
    context.permissions.grants = {std::move(grant)};

    const Rgba& icon = parts.window_icon;
    // The signs are tested first because a negative size would turn huge in the cast. Casting the
    // width makes the whole product `size_t` rather than `int`; a 32 x 32 icon must hold exactly
    // 4096 bytes.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.pixels.size() != static_cast<size_t>(icon.width) * icon.height * 4)
        return fail(fmt::format("the window icon holds {} bytes, not {} x {} RGBA pixels",
                                icon.pixels.size(), icon.width, icon.height));
    context.default_window_icon = icon;
    context.assets = parts.assets;
    if (cfg.with_global_script) context.global_scripts = parts.global_scripts;
    return context;
}

}  // namespace run
