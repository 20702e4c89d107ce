/*
 * Feeds hand-written pickles to renpy::pickle::read and inspects the tree of values it returns, or
 * checks that it refuses. The cases cover the index in several protocols, the edges of integers
 * and old string escapes, the limit on values built, and lists shared through the memo. Expected
 * bytes are spelled out here rather than taken from the pk builders, so an error in those cannot
 * hide one in the reader.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "renpy/pickle.hpp"
#include "renpy/probe.hpp"

using renpy::pickle::Kind;
using renpy::pickle::Value;

namespace {

// The index entry {"game/options.rpyc": [(123, 456, "pre")]} as Python writes it in several
// protocols; "pre" is a byte string where the protocol has one.
TEST(Pickle, ReadsTheIndexShapesOfEveryProtocol) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string data;
        Kind prefix_kind;
    };
    // "K{" is the one-byte integer 0x7b, 123, and "M\xc8\x01" the two-byte 0x01c8, 456. The frame
    // length 0x28 in protocol 4 counts the 40 bytes after it, so an edit there must update it.
    // Literals break before "as." because a hex escape would swallow the "a", and the s suffix
    // keeps the NUL bytes.
    const Case cases[] = {
        {"protocol 0", "(dp0\nVgame/options.rpyc\np1\n(lp2\n(I123\nI456\nS'pre'\np3\ntp4\nas."s,
         Kind::bytes},
        {"protocol 1",
         "}q\x00(X\x11\x00\x00\x00game/options.rpycq\x01]q\x02(K{M\xc8\x01U\x03preq\x03tq\x04"
         "au."s,
         Kind::bytes},
        {"protocol 2",
         "\x80\x02}q\x00X\x11\x00\x00\x00game/"
         "options.rpycq\x01]q\x02K{M\xc8\x01U\x03preq\x03\x87q\x04"
         "as."s,
         Kind::bytes},
        {"protocol 3",
         "\x80\x03}q\x00X\x11\x00\x00\x00game/options.rpycq\x01]q\x02K{M\xc8\x01"
         "C\x03preq\x03\x87q\x04"
         "as."s,
         Kind::bytes},
        {"protocol 4",
         "\x80\x04\x95\x28\x00\x00\x00\x00\x00\x00\x00}\x94\x8c\x11game/"
         "options.rpyc\x94]\x94K{M\xc8\x01"
         "C\x03pre\x94\x87\x94"
         "as."s,
         Kind::bytes},
        {"protocol 5 with a text prefix",
         "\x80\x05}\x94\x8c\x11game/options.rpyc\x94]\x94K{M\xc8\x01\x8c\x03pre\x94\x87\x94"
         "as."s,
         Kind::text},
    };
    // The ASSERT on each size guards the indexing after it; a failure ends the test, so later
    // protocols are not tried.
    for (const auto& c : cases) {
        auto doc = renpy::pickle::read(c.data);
        ASSERT_TRUE(doc) << c.name;
        const Value& root = doc->root();
        ASSERT_EQ(root.kind, Kind::dict) << c.name;
        ASSERT_EQ(root.entries.size(), 1u) << c.name;
        EXPECT_EQ(root.entries[0].first->kind, Kind::text) << c.name;
        EXPECT_EQ(root.entries[0].first->data, "game/options.rpyc") << c.name;
        const Value& list = *root.entries[0].second;
        ASSERT_EQ(list.kind, Kind::list) << c.name;
        ASSERT_EQ(list.items.size(), 1u) << c.name;
        const Value& tuple = *list.items[0];
        ASSERT_EQ(tuple.kind, Kind::tuple) << c.name;
        ASSERT_EQ(tuple.items.size(), 3u) << c.name;
        EXPECT_EQ(tuple.items[0]->integer, 123) << c.name;
        EXPECT_EQ(tuple.items[1]->integer, 456) << c.name;
        EXPECT_EQ(tuple.items[2]->kind, c.prefix_kind) << c.name;
        // as_bytes has to give the same bytes for a text prefix as for a byte string, as the
        // protocol 5 case shows.
        EXPECT_EQ(renpy::as_bytes(*tuple.items[2]), "pre") << c.name;
    }
}

TEST(Pickle, Integers) {
    using namespace std::string_literals;
    struct Case {
        std::string data;
        Kind kind;
        std::int64_t value;
    };
    // Longs are little-endian two's complement of a stated length. Nine bytes ending in 80 ff are
    // -2^63 and still fit, while 80 00 is 2^63, one too many for 64 bits. Length decides nothing
    // by itself: ten bytes that hold 5 are an ordinary integer. "I01" is how protocol 0 writes
    // True.
    const Case cases[] = {
        {"J\xff\xff\xff\xff."s, Kind::integer, -1},
        {"\x8a\x00."s, Kind::integer, 0},
        {"\x8a\x01\xff."s, Kind::integer, -1},
        {"\x8a\x08\xff\xff\xff\xff\xff\xff\xff\x7f."s, Kind::integer, INT64_MAX},
        {"\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x80\xff."s, Kind::integer, INT64_MIN},
        {"\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x80\x00."s, Kind::big_integer, 0},
        {"\x8b\x0a\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00."s, Kind::integer, 5},
        {"I-42\n."s, Kind::integer, -42},
        {"I99999999999999999999\n."s, Kind::big_integer, 0},
        {"L12345678901L\n."s, Kind::integer, 12345678901},
        {"I01\n."s, Kind::boolean, 1},
        {"\x89."s, Kind::boolean, 0},
    };
    for (const auto& c : cases) {
        auto doc = renpy::pickle::read(c.data);
        ASSERT_TRUE(doc) << ::testing::PrintToString(c.data);
        EXPECT_EQ(doc->root().kind, c.kind) << ::testing::PrintToString(c.data);
        // A big integer has no 64-bit value to compare; the 0 in its case is a filler.
        if (c.kind != Kind::big_integer) {
            EXPECT_EQ(doc->root().integer, c.value) << ::testing::PrintToString(c.data);
        }
    }
}

TEST(Pickle, Protocol0StringsAreDecoded) {
    // Both \x41 and the octal \101 stand for "A", and the escaped quote must not end the string.
    auto bytes = renpy::pickle::read("S'a\\'b\\x41\\n\\101'\n.");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->root().kind, Kind::bytes);
    EXPECT_EQ(bytes->root().data, "a'bA\nA");
    auto text = renpy::pickle::read("Vcaf\xe9 \\u20ac\n.");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->root().kind, Kind::text);
    EXPECT_EQ(text->root().data, "caf\xc3\xa9 \xe2\x82\xac");
}

TEST(Pickle, RefusesWhatIsNotPlainDataOrIsCutShort) {
    using namespace std::string_literals;
    // Some of these are valid pickles to Python: the global with its call, the float and the set
    // are refused because the index needs none of them. The length case claims 5 bytes where 3
    // remain.
    const std::string cases[] = {
        ""s,
        "\x80\x02"s,                                    // no STOP
        "\x80\x06N."s,                                  // unknown protocol
        "cos\nsystem\n(S'echo'\ntR."s,                  // a global and a call
        "\x80\x02G\x3f\xf0\x00\x00\x00\x00\x00\x00."s,  // a float
        "\x80\x04\x8f."s,                               // a set
        "X\x05\x00\x00\x00ab."s,                        // length beyond the data
        "X\x02\x00\x00\x00\xff\xfe."s,                  // text that is not UTF-8
        "h\x05."s,                                      // memo entry never stored
        "a."s,                                          // append to nothing
        "Na."s,                                         // append to something not a list
        "}](ns."s,                                      // a list as a key
        "t."s,                                          // no mark
        "."s,                                           // empty stack
        "T\xff\xff\xff\xff."s,                          // negative length
    };
    for (const auto& c : cases) EXPECT_FALSE(renpy::pickle::read(c)) << ::testing::PrintToString(c);
}

TEST(Pickle, BoundsTheValuesItBuilds) {
    renpy::pickle::Limits limits{1000, 4000};
    // The outer list counts too: 999 inner lists and it make exactly the 1000 allowed, and one
    // more is refused.
    EXPECT_TRUE(renpy::pickle::read("(" + std::string(999, ']') + "l.", limits));
    EXPECT_FALSE(renpy::pickle::read("(" + std::string(1000, ']') + "l.", limits));
    // Duplicating one value needs no new values, but each copy is a reference to keep.
    EXPECT_FALSE(renpy::pickle::read("](" + std::string(4000, '2') + "l.", limits));
}

TEST(Pickle, SharedValuesStayShared) {
    using namespace std::string_literals;
    // The list is stored in the memo, then fetched twice and appended to itself. Code that walks a
    // document must therefore expect cycles.
    auto doc = renpy::pickle::read(
        "\x80\x02]q\x00(h\x00h\x00"
        "e."s);
    ASSERT_TRUE(doc);
    const Value& root = doc->root();
    ASSERT_EQ(root.items.size(), 2u);
    EXPECT_EQ(root.items[0], &root);
    EXPECT_EQ(root.items[1], &root);
}

}  // namespace
