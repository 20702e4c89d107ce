/*
 * Pins how paths::safe_join turns an untrusted relative path into one below a base, or refuses it.
 * The joining is checked as text: the bases used here are plain names that the tests do not
 * create.
 */
#include <gtest/gtest.h>

#include "paths/safe_join.hpp"

namespace {

struct JoinCase {
    const char* text;
    const char* expected;  // nullptr: refused
};

TEST(SafeJoin, AcceptsOnlyPathsThatStayBelowTheBase) {
    // Backslashes separate like slashes, and empty or inner "." parts drop out. A ".." is refused
    // even where the result would stay below the base, as in "a/../b".
    const JoinCase cases[] = {
        {"game/script.rpy", "/base/game/script.rpy"},
        {"a", "/base/a"},
        {"a\\b\\c.txt", "/base/a/b/c.txt"},
        {"a//b///c", "/base/a/b/c"},
        {"a/b/", "/base/a/b"},
        {"a/./b", "/base/a/b"},
        {"a/.", "/base/a"},
        {"C:/x", "/base/C:/x"},
        {"name..with..dots", "/base/name..with..dots"},
        {"...", "/base/..."},
        {"", nullptr},
        {"/etc/passwd", nullptr},
        {"\\etc\\passwd", nullptr},
        {"//server/share", nullptr},
        {"..", nullptr},
        {"../x", nullptr},
        {"a/../b", nullptr},
        {"a/b/..", nullptr},
        {"a\\..\\..\\b", nullptr},
        {".", nullptr},
        {"./a", nullptr},
        {".\\a", nullptr},
    };
    for (const auto& c : cases) {
        auto joined = paths::safe_join("/base", c.text);
        if (c.expected) {
            ASSERT_TRUE(joined) << c.text;
            EXPECT_EQ(joined->string(), c.expected) << c.text;
        } else {
            // The message is built only when the check fails, which is when `joined` holds a path
            // to print.
            EXPECT_FALSE(joined) << c.text << " -> " << joined->string();
        }
    }
}

// The explicit lengths keep the bytes after the NUL, where a plain literal would end.
TEST(SafeJoin, RefusesANulInsideThePath) {
    // A NUL would cut the path short where the system reads it, so the name written would not be
    // the name checked.
    for (const std::string& text :
         {std::string("a\0b", 3), std::string("game/x.bin\0.txt", 15), std::string("\0", 1)})
        EXPECT_FALSE(paths::safe_join("/base", text)) << text.size();
}

TEST(SafeJoin, KeepsARelativeBaseAsGiven) {
    auto joined = paths::safe_join("games/x", "a/b");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->string(), "games/x/a/b");
}

}  // namespace
