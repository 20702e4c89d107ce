/*
 * Runs renpy::config_version on a game folder holding one generated archive and checks which
 * version, if any, comes back. The tests follow the reader's path: header line, index key and
 * value, member bytes, slot table, then the scan for a quoted version. Broken input at each stage
 * must give nothing rather than an error or a crash. The last test adds input built to exhaust
 * memory or the stack.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../support/temp_dir.hpp"
#include "fixtures.hpp"
#include "renpy/probe.hpp"
#include "renpy/zlib.hpp"

using namespace fixture;

namespace {

// Above INT32_MAX, so small offsets and lengths XORed with it are pickled in the eight-byte form.
constexpr std::uint64_t key = 0xDEADBEEF;

// Not a real script: the reader scans for quoted strings, and "Game" comes first to show that one
// which is no version is skipped.
std::string options_script(std::string_view version) {
    return fmt::format("define config.name = \"Game\"\x01\x02 config.version = \"{}\" x", version);
}

Entry options(std::string key_text, std::string_view version) {
    return Entry{pk::text(key_text), compiled_script(options_script(version))};
}

// What a probe should answer: the version when the archive can be read, nothing otherwise.
std::optional<std::string> version_if(bool found, std::string version) {
    return found ? std::optional(std::move(version)) : std::nullopt;
}

class Probe : public TempDir {
  protected:
    // Each call writes to the same name, so the folder holds one archive at a time and a test can
    // loop over its cases.
    std::optional<std::string> probe(const std::string& archive_bytes) {
        write(m_dir / "game" / "scripts.rpa", archive_bytes);
        return renpy::config_version(m_dir);
    }
};

TEST_F(Probe, ReadsTheVersionOfAnOrdinaryArchive) {
    EXPECT_EQ(
        probe(archive({options("game/script.rpyc", "9.9"), options("game/options.rpyc", "1.2.3")},
                      key)),
        "1.2.3");
    EXPECT_FALSE(renpy::config_version(m_dir / "nowhere"));
}

// A pipe in the archive's place gives nothing at once instead of waiting for a writer.
TEST_F(Probe, AnArchiveThatIsNoFileGivesNothing) {
    std::filesystem::create_directories(m_dir / "game");
    // Opening a pipe for reading normally blocks until a writer appears, so a probe that did this
    // would hang here rather than fail.
    ASSERT_EQ(::mkfifo((m_dir / "game" / "scripts.rpa").c_str(), 0600), 0);
    EXPECT_FALSE(renpy::config_version(m_dir));
}

TEST_F(Probe, HeaderTokens) {
    struct Case {
        const char* name;
        HeaderFn header;
        // The key the index is XORed with, whatever the header says. In "two tokens with a key
        // stored" the reader falls back to 0 and decodes wrong numbers.
        std::uint64_t key;
        bool found;
    };
    // Tokens are split on white space, U+3000 included, and those after the third are ignored.
    // Numbers are hex with an optional plus sign but no 0x, and it is the value that must fit 64
    // bits, not the count of digits. The line must be UTF-8 and end in a line feed.
    const Case cases[] = {
        {"two tokens use the key 0",
         [](auto off, auto) { return fmt::format("RPA-2.0 {:x}\n", off); }, 0, true},
        {"two tokens with a key stored",
         [](auto off, auto) { return fmt::format("RPA-2.0 {:x}\n", off); }, key, false},
        {"more tokens than three",
         [](auto off, auto k) { return fmt::format("RPA-3.0 {:x} {:x} extra tokens\n", off, k); },
         key, true},
        {"plus sign and upper case",
         [](auto off, auto k) { return fmt::format("RPA-3.0 +{:X} +{:X}\n", off, k); }, key, true},
        {"leading zeros beyond 64 bits",
         [](auto off, auto k) { return fmt::format("RPA-3.0 {:032x} {:x}\n", off, k); }, key, true},
        {"carriage return and tabs",
         [](auto off, auto k) { return fmt::format("RPA-3.0\t{:x}\t\t{:x}\r\n", off, k); }, key,
         true},
        {"unicode space",
         [](auto off, auto k) { return fmt::format("RPA-3.0\u3000{:x}\u3000{:x}\n", off, k); }, key,
         true},
        {"0x prefix", [](auto off, auto k) { return fmt::format("RPA-3.0 0x{:x} {:x}\n", off, k); },
         key, false},
        {"hex key with 0x",
         [](auto off, auto k) { return fmt::format("RPA-3.0 {:x} 0x{:x}\n", off, k); }, key, false},
        {"one token", [](auto, auto) { return std::string("RPA-3.0\n"); }, key, false},
        {"no line feed", [](auto off, auto k) { return fmt::format("RPA-3.0 {:x} {:x}", off, k); },
         key, false},
        {"not UTF-8", [](auto off, auto k) { return fmt::format("RPA\xff {:x} {:x}\n", off, k); },
         key, false},
        {"plus alone", [](auto, auto) { return std::string("RPA-3.0 + 0\n"); }, key, false},
        {"beyond 64 bits", [](auto, auto) { return std::string("RPA-3.0 1ffffffffffffffff 0\n"); },
         key, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe(archive({options("game/options.rpyc", "2.0")}, c.key, c.header)),
                  version_if(c.found, "2.0"))
            << c.name;
}

TEST_F(Probe, KeySelectionOrder) {
    // The shape is right, a list of one three-element tuple, so the key still qualifies and its
    // bad contents decide the answer.
    const ValueFn not_integers = [](auto, auto, const std::string& prefix) {
        return pk::list({pk::tuple({pk::text("0"), pk::text("0"), pk::bytes(prefix)})});
    };
    // Wrong in shape, as is the next one, so the search moves on to the following key.
    const ValueFn two_tuple = [](auto off, auto len, const std::string&) {
        return pk::list({pk::tuple({pk::integer(static_cast<std::int64_t>(off)),
                                    pk::integer(static_cast<std::int64_t>(len))})});
    };
    const ValueFn tuple_not_in_list = [](auto off, auto len, const std::string& prefix) {
        return pk::tuple(
            {pk::tuple({pk::integer(static_cast<std::int64_t>(off)),
                        pk::integer(static_cast<std::int64_t>(len)), pk::bytes(prefix)})});
    };
    // Its version differs from the 2.0 of the entries beside it, so a failure shows which member
    // was read.
    const std::string sound = compiled_script(options_script("1.0"));
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::optional<std::string> version;
    };
    // Keys are filtered first, then the smallest in sort order decides. A key qualifies when it is
    // text, its last part is options.rpyc in either letter case, it is not under tl, and its value
    // is a list holding a three-element tuple. Once one is chosen there is no second try:
    // not_integers at "a" gives nothing although "b" is sound.
    const Case cases[] = {
        {"translations and screens are passed over",
         {options("game/tl/french/options.rpyc", "9.1"),
          options("game/screens_options.rpyc", "9.2"), options("game/options.rpyc", "1.0")},
         "1.0"},
        {"only translations", {options("game/tl/french/options.rpyc", "9.1")}, std::nullopt},
        // Keys relative to the game folder, as the engine's own distribution step writes them.
        {"translations at the top level are passed over",
         {Entry{pk::text("tl/french/options.rpyc"),
                compiled_script("define config.name = \"Jeu\"\x01\x02 x")},
          options("ui/options.rpyc", "1.2.3")},
         "1.2.3"},
        {"letter case does not matter", {options("Game/Options.RPYC", "3.1")}, "3.1"},
        {"the bare name", {options("options.rpyc", "3.2")}, "3.2"},
        {"a near miss", {options("game/options.rpy", "3.3")}, std::nullopt},
        {"the key that sorts first wins, whatever the pickle order",
         {options("b/options.rpyc", "2.0"), options("a/options.rpyc", "1.0")},
         "1.0"},
        {"the first qualifying key decides even when it is unsound",
         {Entry{pk::text("a/options.rpyc"), sound, 0, not_integers},
          options("b/options.rpyc", "2.0")},
         std::nullopt},
        {"a two-element tuple is passed over",
         {Entry{pk::text("a/options.rpyc"), sound, 0, two_tuple}, options("b/options.rpyc", "2.0")},
         "2.0"},
        {"a value that is no list is passed over",
         {Entry{pk::text("a/options.rpyc"), sound, 0, tuple_not_in_list},
          options("b/options.rpyc", "2.0")},
         "2.0"},
        {"byte-string keys are passed over",
         {Entry{pk::bytes("a/options.rpyc"), compiled_script(options_script("7.0"))},
          options("b/options.rpyc", "2.0")},
         "2.0"},
        {"a text prefix counts as its bytes",
         {Entry{pk::text("options.rpyc"), sound, 5,
                [](auto off, auto len, const std::string& prefix) {
                    // The first five bytes of the member are "RENPY", plain ASCII, so they can
                    // travel as text unchanged.
                    return pk::list({pk::tuple({pk::integer(static_cast<std::int64_t>(off)),
                                                pk::integer(static_cast<std::int64_t>(len)),
                                                pk::text(prefix)})});
                }}},
         "1.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(probe(archive(c.entries, key)), c.version) << c.name;
}

TEST_F(Probe, PrefixAndLengthArithmetic) {
    const std::string member = compiled_script(options_script("4.5"));
    // Makes a value function that shifts the stored length, and replaces the prefix unless the
    // override is empty. It removes the XOR, adds the delta and applies the XOR again, so it suits
    // only archives built with `key`.
    auto with_lengths = [](std::int64_t length_delta, std::string prefix_override) -> ValueFn {
        return [=](auto off, auto len, const std::string& prefix) {
            const auto length = static_cast<std::int64_t>(len ^ key) + length_delta;
            return pk::list(
                {pk::tuple({pk::integer(static_cast<std::int64_t>(off)),
                            pk::integer(length ^ static_cast<std::int64_t>(key)),
                            pk::bytes(prefix_override.empty() ? prefix : prefix_override)})});
        };
    };
    struct Case {
        const char* name;
        Entry entry;
        std::uint64_t key;
        bool found;
    };
    // The reader takes length minus prefix bytes from the archive. The refused prefix has 11 bytes
    // against a stored length of 10, which would leave -1. In the overflow case 16 + (2^64 - 5)
    // wraps to 11, small enough to pass a plain check of the sum against the file size.
    const Case cases[] = {
        {"a three-byte prefix takes the rest from the archive",
         Entry{pk::text("options.rpyc"), member, 3}, key, true},
        {"the whole header in the prefix", Entry{pk::text("options.rpyc"), member, 12}, key, true},
        {"a prefix longer than the stored length",
         Entry{pk::text("options.rpyc"), member, 0,
               with_lengths(-static_cast<std::int64_t>(member.size()) + 10, std::string(11, 'R'))},
         key, false},
        {"a stored length past the end of the archive",
         Entry{pk::text("options.rpyc"), member, 0, with_lengths(1 << 20, "")}, key, false},
        {"absurd offset and length",
         Entry{pk::text("options.rpyc"), member, 0,
               [](auto, auto, const std::string&) {
                   // These numbers skip the XOR that archive() applied to its arguments, which is
                   // why such cases use key 0.
                   return standard_value(0x7fffffffffffff00, 0x7fffffffffffffff, "");
               }},
         0, false},
        {"offset plus length overflows",
         Entry{
             pk::text("options.rpyc"), member, 0,
             [](auto, auto, const std::string&) { return standard_value(16, UINT64_MAX - 4, ""); }},
         0, false},
        {"an integer beyond 64 bits",
         Entry{pk::text("options.rpyc"), member, 0,
               [](auto, auto len, const std::string&) {
                   // A long of nine bytes, eight zeros and then 01: 2^64, the first number that
                   // does not fit 64 bits.
                   return pk::list(
                       {pk::tuple({std::string("\x8a\x09", 2) + std::string(8, '\0') + "\x01",
                                   pk::integer(static_cast<std::int64_t>(len)), pk::bytes("")})});
               }},
         0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe(archive({c.entry}, c.key)), version_if(c.found, "4.5")) << c.name;
}

TEST_F(Probe, SlotTable) {
    const std::string data = zlib(options_script("5.5"));
    const auto n = static_cast<std::uint32_t>(data.size());
    struct Case {
        const char* name;
        std::string member;
        bool found;
    };
    // Starts follow from the number of 12-byte rows after the 10-byte header: one row puts the
    // data at 22, two at 34, three at 46. Changing a table means changing its starts. With {1, 34,
    // n + 1} the slot ends one byte beyond the member, and 21 bytes are one short of the header
    // and a single row.
    const Case cases[] = {
        {"slot 1 after another slot", compiled_script({{2, 0, 5}, {1, 46, n}, {0, 0, 0}}, data),
         true},
        {"the table ends at slot 0", compiled_script({{2, 0, 5}, {0, 0, 0}, {1, 46, n}}, data),
         false},
        {"the last slot 1 counts", compiled_script({{1, 0, 4}, {1, 46, n}, {0, 0, 0}}, data), true},
        {"a table that runs to the end of the member", compiled_script({{1, 22, n}}, data), true},
        {"no slot 1", compiled_script({{2, 34, n}, {0, 0, 0}}, data), false},
        {"slot 1 past the member", compiled_script({{1, 34, n + 1}, {0, 0, 0}}, data), false},
        {"slot 1 with huge numbers",
         compiled_script({{1, 0xFFFFFFFF, 0xFFFFFFFF}, {0, 0, 0}}, data), false},
        {"slot 1 that is not zlib", compiled_script({{1, 0, 22}, {0, 0, 0}}, data), false},
        {"a member of 21 bytes", std::string("RENPY RPC2") + std::string(11, '\0'), false},
        {"no compiled-script header", "RENPY RPC1" + compiled_script(options_script("5.5")), false},
    };
    for (const auto& c : cases) {
        auto version = probe(archive({Entry{pk::text("options.rpyc"), c.member}}, key));
        EXPECT_EQ(version.has_value(), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(version, "5.5") << c.name;
        }
    }
}

TEST(QuotedVersion, Scan) {
    struct Case {
        std::string_view data;
        std::optional<std::string> version;
    };
    // A version is made of digits and dots, has a dot, and starts and ends with a digit. A closing
    // quote may open the next string: in "abc"1.0" the second quote ends abc and begins 1.0.
    // Without a closing quote nothing counts.
    const Case cases[] = {
        {R"(x = "abc" y = "1.0")", "1.0"},
        {R"("abc"1.0")", "1.0"},
        {R"("10" "1." ".5" "2.0")", "2.0"},
        {R"("10" "1." ".5")", std::nullopt},
        {R"("1..2")", "1..2"},
        {R"("0.12.3b" "7.1")", "7.1"},
        {R"(""1.0")", "1.0"},
        {"\"1.0", std::nullopt},
        {"\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(renpy::find_quoted_version(c.data), c.version) << c.data;
}

TEST_F(Probe, HostileArchivesGiveNothingWithinBoundedMemory) {
    // An index offset beyond the file.
    EXPECT_FALSE(probe("RPA-3.0 ffffffffffffffff 0\n"));
    EXPECT_FALSE(probe("RPA-3.0 1b 0\n"));  // 0x1b is past the 13 bytes of the file
    // The index right after this 12-byte header.
    const std::string index_at_12 = "RPA-3.0 c 0\n";
    {
        // Sound: the whole member travels in the index as its prefix.
        const std::string member = compiled_script(options_script("6.0"));
        // The prefix is as long as the stored length, so no bytes are read from the archive and
        // the offset 0 does not matter.
        const std::string index =
            pk::dict({{pk::text("options.rpyc"), standard_value(0, member.size(), member)}});
        // Shows that this header and layout are accepted, so the refusals below come from what is
        // put in the index.
        ASSERT_EQ(probe(index_at_12 + zlib(pk::document(index))), "6.0");
    }
    // An index that is not zlib data, and one cut short.
    EXPECT_FALSE(probe(index_at_12 + "not zlib at all"));
    // A zlib stream ends in a four-byte checksum; with three bytes gone the data is whole but the
    // stream never finishes.
    std::string index = zlib(pk::document(pk::dict({})));
    EXPECT_FALSE(probe(index_at_12 + index.substr(0, index.size() - 3)));
    // A zlib bomb: a few kilobytes that would inflate to 64 MiB.
    {
        const std::string zeros(16 * 1024 * 1024, '\0');
        // Zeroed because deflateInit reads the allocator fields, where null selects zlib's own.
        z_stream z{};
        deflateInit(&z, 9);
        std::string bomb(1 << 20, '\0');
        z.next_out = reinterpret_cast<Bytef*>(bomb.data());
        z.avail_out = static_cast<uInt>(bomb.size());
        // The same 16 MiB block goes in four times; Z_FINISH on the last pass writes the end of
        // the stream, without which the data would be refused merely as cut short.
        for (int i = 0; i < 4; ++i) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            z.avail_in = static_cast<uInt>(zeros.size());
            deflate(&z, i == 3 ? Z_FINISH : Z_NO_FLUSH);
        }
        bomb.resize(bomb.size() - z.avail_out);
        deflateEnd(&z);
        EXPECT_FALSE(probe(index_at_12 + bomb));
        EXPECT_FALSE(renpy::zlib_decompress(bomb));
    }
    // A pickle bomb: each list holds the previous one ten times, shared through the memo.
    {
        std::string body("]q\0", 3);
        // Each round pops the last list, opens a new one, fetches the previous level ten times and
        // stores the result under its own number. A hundred lists are built, but walking them
        // without regard to sharing would visit about 10^99. Memo numbers are one byte here, so
        // the levels must stay below 256.
        for (std::uint8_t level = 1; level < 100; ++level) {
            body += "0](";  // the previous level lives on in the memo only
            for (int i = 0; i < 10; ++i) body += std::string("h") + static_cast<char>(level - 1);
            body += std::string("eq") + static_cast<char>(level);
        }
        body = "}(" + pk::text("options.rpyc") + body + "u";
        auto read = renpy::pickle::read(pk::document(body));
        ASSERT_TRUE(read) << "shared values must be read as shared, not copied";
        EXPECT_FALSE(probe(index_at_12 + zlib(pk::document(body))));
    }
    // A deeply nested pickle: one list inside another, 300,000 levels down.
    {
        constexpr int depth = 300'000;
        // The lists are pushed first, then each "a" appends the top one to the one below; one
        // append fewer than lists leaves a single value for the key. Reading or freeing this with
        // a call per level could exhaust the stack, and the default limits must admit 300,000
        // values for the read to succeed.
        std::string body = "}(" + pk::text("options.rpyc") + std::string(depth, ']') +
                           std::string(depth - 1, 'a') + "u";
        ASSERT_TRUE(renpy::pickle::read(pk::document(body)));
        EXPECT_FALSE(probe(index_at_12 + zlib(pk::document(body))));
    }
    // A list that holds itself, as the key's value.
    {
        // The list is stored, fetched and appended to itself; the length 6 keeps the two NUL memo
        // numbers.
        const std::string body = "}(" + pk::text("options.rpyc") + std::string("]q\0h\0a", 6) + "u";
        auto read = renpy::pickle::read(pk::document(body));
        ASSERT_TRUE(read);
        const auto* list = read->root().entries.at(0).second;
        EXPECT_EQ(list->items.at(0), list);
        // The probe must return here, so it cannot follow nested lists until they end.
        EXPECT_FALSE(probe(index_at_12 + zlib(pk::document(body))));
    }
}

}  // namespace
