// The generated context from the compiled-in configuration, and the readings it depends on.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "lib/context.hpp"
#include "qmx_config.hpp"

namespace {

// Four bytes for each of 32 x 32 pixels, 4096 in all. At namespace scope the array lasts for the
// whole program, so it outlives any context built from it.
const std::array<std::uint8_t, 32 * 32 * 4> icon_pixels{};

// Returns a fresh value on each call, so a test can damage its own copy without affecting the
// others. The four strings correspond in number to the four global scripts expected below.
run::EmbeddedParts parts() {
    return run::EmbeddedParts{
        {}, run::Rgba{32, 32, icon_pixels}, {"core", "dialog", "opener", "updater"}};
}

// The identity is written out as literals, so a change to the configuration has to be repeated
// here. The server and the public key are taken from config instead and follow it by themselves.
TEST(GeneratedContext, HoldsTheConfiguredIdentityWindowUpdaterAndGrant) {
    auto context = run::assemble_context(parts());
    ASSERT_TRUE(context) << context.error().message;
    const auto& cfg = context->config;
    EXPECT_EQ(cfg.product_name, "QuillmossLauncher");
    EXPECT_EQ(cfg.identifier, "com.quillmoss.launcher");
    EXPECT_EQ(context->package.name, "QuillmossLauncher");
    EXPECT_EQ(context->package.version.major, 0u);
    EXPECT_EQ(context->package.version.minor, 8u);
    EXPECT_EQ(context->package.version.patch, 8u);
    EXPECT_EQ(cfg.dev_url.host, "localhost");
    EXPECT_EQ(cfg.dev_url.port, 1420);
    EXPECT_EQ(cfg.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                          "icons/128x128@2x.png", "icons/icon.icns",
                                                          "icons/icon.ico"}));
    // This has to be an ASSERT: calling front() on an empty vector is undefined, so the test must
    // stop when there is no window.
    ASSERT_EQ(cfg.windows.size(), 1u);
    const auto& w = cfg.windows.front();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Quillmoss Launcher");
    // std::tie refers to the four fields without copying them, and the tuples compare element by
    // element: width, height, minimum width, minimum height.
    EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height),
              std::make_tuple(1380, 880, 1080, 720));
    EXPECT_TRUE(w.center && w.visible && w.focus && w.resizable && w.decorations);
    EXPECT_FALSE(w.maximized || w.fullscreen);
    // The self-updater's endpoint is the update check's document on the configured server.
    EXPECT_EQ(cfg.updater.endpoints,
              std::vector<std::string>{fmt::format(
                  "https://{}/wp-json/qmx-launcher/v1/launcher/latest", config::server)});
    EXPECT_EQ(cfg.updater.pubkey, config::update_pubkey);
    EXPECT_FALSE(cfg.content_security_policy);
    EXPECT_EQ(context->global_scripts.size(), 4u);
    EXPECT_EQ(context->default_window_icon.pixels.size(), 4096u);
    EXPECT_TRUE(context->permissions.allows("main", true, "plugin:dialog|open"));
}

// With a height of 31 the icon would need 32 x 31 x 4 = 3968 bytes, but 4096 are supplied. The
// size must match exactly, so too many bytes fail as well. The message is checked so that a
// failure for another reason does not pass.
TEST(GeneratedContext, AWindowIconOfTheWrongSizeFailsTheBuild) {
    auto broken = parts();
    broken.window_icon.height = 31;
    auto context = run::assemble_context(broken);
    ASSERT_FALSE(context);
    EXPECT_NE(context.error().message.find("window icon"), std::string::npos);
}

// Exactly three numbers are needed, without leading zeros. A suffix after a hyphen is kept as pre
// and must not be empty, so "1.2.3-" fails. Build metadata after a plus sign is accepted but does
// not appear in pre.
TEST(GeneratedContext, ReadsSemanticVersions) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t major, minor, patch;
        const char* pre;
    };
    const Case cases[] = {
        {"0.8.8", true, 0, 8, 8, ""},
        {"10.20.30", true, 10, 20, 30, ""},
        {"1.2.3-beta.1", true, 1, 2, 3, "beta.1"},
        {"1.2.3+build.5", true, 1, 2, 3, ""},
        {"1.2", false, 0, 0, 0, ""},
        {"1.2.3.4", false, 0, 0, 0, ""},
        {"01.2.3", false, 0, 0, 0, ""},
        {"1.x.3", false, 0, 0, 0, ""},
        {"1.2.3-", false, 0, 0, 0, ""},
        {"", false, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        auto version = run::parse_semver(c.text);
        ASSERT_EQ(version.has_value(), c.ok) << c.text;
        // A refused text has no version to look at, so the loop must go on before the result is
        // dereferenced below.
        if (!c.ok) continue;
        EXPECT_EQ(std::tie(version->major, version->minor, version->patch),
                  std::tie(c.major, c.minor, c.patch))
            << c.text;
        EXPECT_EQ(version->pre, c.pre) << c.text;
    }
}

// The first address spells everything out; the second shows the defaults, port 443 for https and
// the path "/". The bad ones have no scheme, an unsupported scheme, an empty host, port 0, a port
// above 65535, and a port with a letter in it.
TEST(GeneratedContext, ReadsAddresses) {
    auto url = run::parse_url("http://localhost:1420/");
    ASSERT_TRUE(url);
    EXPECT_EQ(std::tie(url->scheme, url->host, url->path),
              std::make_tuple("http", "localhost", "/"));
    EXPECT_EQ(url->port, 1420);
    auto plain = run::parse_url("https://quillmoss.com");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->port, 443);
    EXPECT_EQ(plain->path, "/");
    for (const char* bad : {"localhost:1420", "ftp://host/", "http://:80/", "http://host:0/",
                            "http://host:70000/", "http://host:12a/"})
        EXPECT_FALSE(run::parse_url(bad)) << bad;
}

}  // namespace
