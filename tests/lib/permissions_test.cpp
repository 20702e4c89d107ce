// The grant of the launcher's window and the opener's scope.

#include <gtest/gtest.h>

#include "lib/context.hpp"
#include "lib/permissions.hpp"

namespace {

// Assembles a full context just to take its permissions, so the tests look at the grant the
// program really builds and not at a copy of it. The table is returned by value because the
// context ends with this function. The icon has to be 32 x 32 x 4 = 4096 bytes, or the context
// would not be built.
run::PermissionTable launcher_grant() {
    static const std::array<std::uint8_t, 4096> icon{};
    auto context = run::assemble_context(run::EmbeddedParts{{}, run::Rgba{32, 32, icon}, {}});
    EXPECT_TRUE(context);
    return context->permissions;
}

// The refused names include near misses: event|listen2 would pass if names were compared by
// prefix, and plugin:event has no command part. Other commands of a plugin stay refused although
// one of its commands is granted, as with dialog|save beside dialog|open.
TEST(Permissions, TheMainWindowMayCallTheSevenServicesItUsesAndNothingElse) {
    auto table = launcher_grant();
    for (const char* allowed :
         {"plugin:event|listen", "plugin:event|unlisten", "plugin:app|version",
          "plugin:dialog|open", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
          "plugin:path|home_dir"})
        EXPECT_TRUE(table.allows("main", true, allowed)) << allowed;
    for (const char* refused :
         {"plugin:dialog|save", "plugin:dialog|message", "plugin:dialog|ask",
          "plugin:dialog|confirm", "plugin:updater|check", "plugin:updater|download_and_install",
          "plugin:window|set_title", "plugin:window|close", "plugin:opener|open_path",
          "plugin:event|listen2", "plugin:event", "plugin:path|resolve", ""})
        EXPECT_FALSE(table.allows("main", true, refused)) << refused;
}

// Each check uses a command or address that the main window may use, and changes only the window
// label or the flag. The refusal can therefore come only from that one difference.
TEST(Permissions, NoOtherWindowAndNoRemotePageIsGrantedAnything) {
    auto table = launcher_grant();
    EXPECT_FALSE(table.allows("other", true, "plugin:app|version"));
    EXPECT_FALSE(table.allows("main", false, "plugin:app|version"));
    EXPECT_FALSE(table.opener_allows("other", "https://quillmoss.com/"));
}

TEST(Permissions, TheOpenerOpensWebMailAndTelephoneAddressesOnly) {
    auto table = launcher_grant();
    for (const char* allowed : {"https://quillmoss.com/?qmx_pair=ABCD", "http://example.org",
                                "mailto:team@quillmoss.com", "tel:+123456", "https://"})
        EXPECT_TRUE(table.opener_allows("main", allowed)) << allowed;
    for (const char* refused :
         {"file:///etc/passwd", "/etc/passwd", "ftp://host/x", "javascript:alert(1)",
          "HTTPS://quillmoss.com", "httpx://a", " https://a", "smb://server/share", ""})
        EXPECT_FALSE(table.opener_allows("main", refused)) << refused;
}

// For a*b*c on "acb" the b is found only at the end, which leaves no c, so there is no match. For
// *c on "ccc" the star has to take the first two letters; a matcher that stopped at the first c
// would fail. A pattern without a star must cover the whole text.
TEST(Permissions, GlobStarsMatchAnyRunIncludingNone) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"*", "", true},         {"a*", "a", true},    {"a*c", "abbbc", true},
        {"a*c", "abcd", false},  {"*b*", "abc", true}, {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "acb", false}, {"abc", "abc", true}, {"abc", "ab", false},
        {"a**", "a", true},      {"*c", "ccc", true},  {"", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
