/*
 * Reads JSON text into typed records, writes records back to text, and compares both against
 * literal expectations. A read gives either a record or an error with a message, so the tests
 * check the result before they use the record. Most game inputs come from two small builders that
 * put a fragment into an otherwise valid object, which leaves that fragment as the reason for the
 * outcome. Writing is compared with the compact dump of the JSON tree, and writing in pieces with
 * writing whole. The tests share only constants and builders, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api/records.hpp"
#include "engine/manifest.hpp"
#include "json/record.hpp"

namespace {

using api::Game;

// The braces are left off so that game_with can append more members before it closes the object.
// These are the required keys with valid values; dropping one would make the tests that expect a
// successful read fail.
constexpr const char* six_keys =
    R"("slug":"s","title":"T","requiredTier":5,"version":"1.0","distribution":"files","unlocked":true)";

// Builds one object from the required keys and an optional fragment. The comma is added only for a
// non-empty fragment, because a trailing comma is not valid JSON: "" gives {...,"unlocked":true}
// and "\"a\":1" gives {...,"unlocked":true,"a":1}. The fragment is not checked, so a caller can
// repeat a required key on purpose.
std::string game_with(const std::string& extra) {
    return "{" + std::string(six_keys) + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(RecordRead, GameWithOnlyRequiredKeysIsWrittenWithAllKeysInOrder) {
    auto game = json::read<Game>(game_with(""));
    ASSERT_TRUE(game) << game.error().message;
    // The whole text is compared, so this pins the key order and the default of each optional key
    // as well as the values. A field that is added, moved or given another default has to be
    // changed here too. Absent optional values are written as null here, not left out.
    EXPECT_EQ(json::write(*game),
              R"({"slug":"s","title":"T","requiredTier":5,"version":"1.0","distribution":"files",)"
              R"("unlocked":true,"platform":"pc","platforms":{},"androidPackage":"",)"
              R"("androidVersionName":"","completed":false,"isNtr":false,"ntrLevel":0,)"
              R"("displayOrder":0,"updatedAt":"","description":"","cover":"","banner":"",)"
              R"("screenshots":[],"changelog":"","patchNotes":"","storeLinks":[],"pending":null,)"
              R"("olderRelease":false,"versionsNewestFirst":[],"releaseDate":null})");
}

// One input that must be refused. The name becomes part of the generated test's name, so it has to
// be unique in the table and use only letters, digits and underscores.
struct RejectCase {
    const char* name;
    std::string text;
};

// GoogleTest finds this function through the parameter's type and uses it to print the parameter.
// It keeps the output to the short name, since some inputs hold raw bytes that are not valid
// UTF-8.
void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

class GameRejects : public testing::TestWithParam<RejectCase> {};

// Only the failure is checked, not its message. A new case should therefore be valid apart from
// the one thing it is about, or it would pass for another reason.
TEST_P(GameRejects, ReadFails) {
    auto game = json::read<Game>(GetParam().text);
    EXPECT_FALSE(game) << "accepted: " << GetParam().text;
}

// Puts the text in unquoted, so the caller decides the JSON type: 5.0 stays a number with a
// fraction, while "\"5\"" arrives as a string. The other required keys are present and valid,
// which leaves the tier as the only possible cause of a failure.
std::string with_tier(const std::string& tier) {
    return R"({"slug":"s","title":"T","requiredTier":)" + tier +
           R"(,"version":"1","distribution":"d","unlocked":false})";
}

// The two integer cases lie one step outside the signed 64-bit range, whose ends are accepted in
// IntegerBoundsAndNegativesAreKept. An optional key such as platform may be missing but may not be
// null. The wrong-case key fails because "Slug" does not count as slug, which is then missing. The
// last argument names each generated test after its case.
INSTANTIATE_TEST_SUITE_P(
    StrictRules, GameRejects,
    testing::Values(
        RejectCase{"fraction", with_tier("5.0")}, RejectCase{"exponent", with_tier("1e3")},
        RejectCase{"string", with_tier("\"5\"")}, RejectCase{"boolean", with_tier("true")},
        RejectCase{"above_int64", with_tier("9223372036854775808")},
        RejectCase{"below_int64", with_tier("-9223372036854775809")},
        RejectCase{"null_required", with_tier("null")},
        RejectCase{"duplicate_declared_key", game_with(R"("requiredTier":6)")},
        RejectCase{"null_platform", game_with(R"("platform":null)")},
        RejectCase{"null_store_links", game_with(R"("storeLinks":null)")},
        RejectCase{"wrong_case_key", R"({"Slug":"s","title":"T","requiredTier":5,"version":"1",)"
                                     R"("distribution":"d","unlocked":true})"},
        RejectCase{"trailing_data", game_with("") + " {}"},
        RejectCase{"bad_list_element", game_with(R"("screenshots":["a",1])")},
        RejectCase{"pending_without_unlock_tier", game_with(R"("pending":{"version":"2"})")},
        RejectCase{"bad_record_in_list",
                   game_with(R"("storeLinks":[{"name":"a","url":"u"},{"name":"b"}])")},
        // An undeclared value is passed over unread, but it must still be JSON.
        RejectCase{"bad_literal_in_undeclared_value", game_with(R"("extra":[1,{"a":tru}])")},
        RejectCase{"bad_utf8_in_undeclared_value", game_with("\"extra\":{\"\xff\":1}")},
        RejectCase{"not_an_object", "[]"}, RejectCase{"empty", ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// In the first case unlocked has a wrong type and stands first in the text, yet the missing slug
// is reported because the record declares slug earlier. The second case adds slug, and only then
// does the error in unlocked show. For a nested record the message names the inner field first and
// then the field that holds it.
TEST(RecordRead, FailureNamesTheFirstBadFieldInDeclaredOrder) {
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        // Whatever the order of the text, the fields are judged in the order the record declares.
        {R"({"unlocked":1,"title":"T","requiredTier":5,"version":"1","distribution":"d"})",
         "missing field `slug`"},
        {R"({"unlocked":1,"slug":"s","title":"T","requiredTier":5,"version":"1","distribution":"d"})",
         "invalid type: integer `1`, expected a boolean at field `unlocked`"},
        {game_with(R"("storeLinks":[{"name":"a","url":"u"},{"url":"v"}],"screenshots":{})"),
         "invalid type: map, expected a sequence at field `screenshots`"},
        {game_with(R"("storeLinks":[{"name":"a","url":"u"},{"url":"v","name":1}])"),
         "invalid type: integer `1`, expected a string at field `name` at field `storeLinks`"},
        // A repeated key fails as such even when its first value was wrong.
        {R"({"userId":"7","name":"Ann","tier":3,"userId":7})", "duplicate field `userId`"},
    };
    // Success becomes an empty string, so an input that is wrongly accepted shows up as a mismatch
    // with the expected message. The lambda is generic because the two record types give different
    // result types.
    auto failure = [](const auto& read) { return read ? std::string() : read.error().message; };
    for (const auto& c : cases) {
        // The record type is chosen by looking for userId in the text. A new game case must not
        // contain that word, or it would be read as the other record.
        const bool me = c.text.find("userId") != std::string::npos;
        EXPECT_EQ(me ? failure(json::read<api::Me>(c.text)) : failure(json::read<Game>(c.text)),
                  c.message)
            << c.text;
    }
}

// Covers both ends of the signed 64-bit range, zero and a negative value. The comparison is made
// on text, so the inputs have to be spelled as std::to_string prints them, without a plus sign or
// leading zeros.
TEST(RecordRead, IntegerBoundsAndNegativesAreKept) {
    for (const char* tier : {"-1", "9223372036854775807", "-9223372036854775808", "0"}) {
        auto game = json::read<Game>(with_tier(tier));
        ASSERT_TRUE(game) << tier << ": " << game.error().message;
        EXPECT_EQ(std::to_string(game->requiredTier), tier);
    }
}

// The key extra appears twice with different types, and that is accepted because no field is
// declared under it; a repeated declared key is an error. "Slug" differs from slug in case, so it
// is skipped as well and must not overwrite the "s" already read.
TEST(RecordRead, UndeclaredKeysAreSkippedWhateverTheyHold) {
    auto game =
        json::read<Game>(game_with(R"("extra":{"a":[1,2,{"b":null}]},"extra":5,"Slug":"ignored")"));
    ASSERT_TRUE(game) << game.error().message;
    EXPECT_EQ(game->slug, "s");
}

// Inside a map the keys are data, not declared fields, so a repeated one is no error and the later
// value wins: pc is false first and true at the end.
TEST(RecordRead, NullableKeysReadNullAsAbsentAndMapKeepsLastValue) {
    auto game = json::read<Game>(
        game_with(R"("pending":null,"releaseDate":null,"platforms":{"pc":false,"pc":true})"));
    ASSERT_TRUE(game) << game.error().message;
    EXPECT_FALSE(game->pending);
    EXPECT_FALSE(game->releaseDate);
    EXPECT_TRUE(game->platforms.at("pc"));

    // The nested record is read without unlocksAt, and its tree still shows that key as null. The
    // other two keys are required when pending is present, unlike pending itself.
    auto pending = json::read<Game>(game_with(R"("pending":{"version":"2","unlockTier":10})"));
    ASSERT_TRUE(pending) << pending.error().message;
    EXPECT_EQ(json::to_json(*pending)["pending"].dump(),
              R"({"version":"2","unlockTier":10,"unlocksAt":null})");
}

TEST(RecordWrite, TextIsTheTreesCompactDump) {
    // The text is written without a tree: it must be exactly what the tree's dump was, keys of a
    // map each once in the map's order, left-out fields left out, bad UTF-8 replaced.
    auto dumped = [](const auto& value) {
        return json::to_json(value).dump(-1, ' ', false,
                                         nlohmann::detail::error_handler_t::replace);
    };
    // The entries are chosen for escaping: quotes, a tab, a backslash, a control character, DEL,
    // multi-byte letters and a byte that is not valid UTF-8. They are listed out of order, while
    // std::map iterates them sorted by key.
    std::map<std::string, std::string> files = {{"b/2", "x"},         {"a\"q", "y\t"},
                                                {"a", "z"},           {"bad\xff", "\x01"},
                                                {"c:\\d", "del\x7f"}, {"café", "ü"}};
    EXPECT_EQ(json::write(files), dumped(files));
    // The written text must be readable again even though one key held a bad byte, since that byte
    // was replaced on writing. The equal sizes show that no two keys became the same through the
    // replacement.
    auto back = json::read<std::map<std::string, std::string>>(json::write(files));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->size(), files.size());
    EXPECT_EQ(json::write(std::map<std::string, std::string>{}), "{}");

    // The first size is the largest unsigned 64-bit value, which a signed conversion would spoil.
    // The two entries also differ in their last member: one has no list at all and the other has
    // an empty list.
    std::vector<engine::FileEntry> entries = {
        {"a b", 18446744073709551615ULL, "00", std::nullopt},
        {"c", 0, "", std::vector<engine::DeltaEntry>{}},
    };
    EXPECT_EQ(json::write(entries), dumped(entries));
    EXPECT_EQ(json::write(std::vector<engine::FileEntry>{}), "[]");
}

// The 5000 entries make well over 500,000 bytes of text, since each hash alone is 64 characters.
// The test needs that much so the writer hands over more than one piece; the quotes in the paths
// make sure escaping is part of it.
TEST(RecordWrite, TextInPiecesIsTheWholeTextAndStopsAtTheSinksFirstFailure) {
    std::vector<engine::FileEntry> entries;
    for (int i = 0; i < 5000; ++i)
        entries.push_back({"data/\"file\" " + std::to_string(i), static_cast<std::uint64_t>(i),
                           std::string(64, 'a'), std::nullopt});
    std::string joined;
    int pieces = 0;
    ASSERT_TRUE(json::write_to(entries, [&](std::string_view piece) -> Result<void> {
        joined += piece;
        ++pieces;
        return {};
    }));
    EXPECT_EQ(joined, json::write(entries));
    EXPECT_GT(pieces, 1);

    // The sink accepts the first piece and refuses the second. A count that stays at 2 shows that
    // it is not called again after its failure, and the message must come back unchanged. This
    // depends on the text having at least two pieces, which was checked just above.
    int calls = 0;
    auto failed = json::write_to(entries, [&](std::string_view) -> Result<void> {
        if (++calls == 2) return fail("disk full");
        return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "disk full");
    EXPECT_EQ(calls, 2);
}

// The input keys are in another order than the written ones, so the output order comes from the
// record. A missing source becomes an empty string, whereas the two objects below are refused
// because a required key is missing.
TEST(RecordRead, MeDefaultsSourceAndLibraryNeedsTier) {
    auto me = json::read<api::Me>(R"({"name":"Ann","tier":3,"userId":7})");
    ASSERT_TRUE(me);
    EXPECT_EQ(json::write(*me), R"({"userId":7,"name":"Ann","tier":3,"source":""})");

    EXPECT_FALSE(json::read<api::Library>(R"({"games":[]})"));
    EXPECT_FALSE(json::read<api::SignResp>(R"({"urls":{}})"));
    EXPECT_TRUE(json::read<api::SignResp>(R"({"urls":{"a":"u"},"expiresAt":1})"));
}

// The same entry text serves as input and as expected output, so its keys must stay in the order
// the record writes them. The negative secondsUntil also checks that the value is signed.
TEST(RecordRead, CalendarNeedsEveryEntryKey) {
    const std::string entry =
        R"({"date":"2026-01-01","gameSlug":"g","title":"T","version":"1","coverUrl":"",)"
        R"("tier":0,"isForecast":false,"secondsUntil":-5})";
    auto calendar = json::read<api::Calendar>(R"({"entries":[)" + entry + "]}");
    ASSERT_TRUE(calendar) << calendar.error().message;
    EXPECT_EQ(json::write(calendar->entries), "[" + entry + "]");

    auto without_tier = entry;
    // The 9 is the length of "tier":0, with its quotes and comma, so the object remains valid JSON
    // and lacks just that key. If the fragment in the entry changes, this number has to change
    // with it.
    without_tier.replace(without_tier.find(R"("tier":0,)"), 9, "");
    EXPECT_FALSE(json::read<api::Calendar>(R"({"entries":[)" + without_tier + "]}"));
}

// The brackets are balanced, so the text is well-formed and only its depth of 100,000 can be the
// reason for refusal. They sit under an undeclared key, which shows that skipped values are
// subject to the depth limit too.
TEST(RecordRead, DeeplyNestedInputFailsInsteadOfExhaustingTheStack) {
    std::string deep =
        game_with(R"("extra":)" + std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_FALSE(json::read<Game>(deep));
}

// The byte 0xFF cannot occur in UTF-8. Reading refuses it, in contrast to writing, which replaces
// it.
TEST(RecordRead, InvalidUtf8InTextFails) {
    EXPECT_FALSE(json::read<api::Me>("{\"userId\":1,\"name\":\"\xff\",\"tier\":0}"));
}

// Three states are told apart: a missing or null list is left out of the output, while an empty
// list is written as []. The first and last inputs have their keys shuffled to show that the
// output order is fixed, also inside a delta.
TEST(FileEntryJson, DeltasAreLeftOutOnlyWhenAbsentOrNull) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"sha256":"h","size":1,"path":"a"})", R"({"path":"a","size":1,"sha256":"h"})"},
        {R"({"path":"a","size":1,"sha256":"h","deltas":null})",
         R"({"path":"a","size":1,"sha256":"h"})"},
        {R"({"path":"a","size":1,"sha256":"h","deltas":[]})",
         R"({"path":"a","size":1,"sha256":"h","deltas":[]})"},
        {R"({"path":"a","size":18446744073709551615,"sha256":"","deltas":[{"patchSize":3,"patchUrl":"k","fromSha256":"f"}]})",
         R"({"path":"a","size":18446744073709551615,"sha256":"","deltas":[{"fromSha256":"f","patchUrl":"k","patchSize":3}]})"},
    };
    for (const auto& c : cases) {
        auto entry = json::read<engine::FileEntry>(c.in);
        ASSERT_TRUE(entry) << c.in << ": " << entry.error().message;
        EXPECT_EQ(json::write(*entry), c.out);
    }
}

// The first three inputs are wrong only in size, which must be a non-negative integer and not a
// string. The last one lacks patchSize in its delta, so an error in a nested record fails the
// whole entry.
TEST(FileEntryJson, RejectsNegativeFractionalOrIncompleteValues) {
    for (const char* in : {
             R"({"path":"a","size":-1,"sha256":"h"})",
             R"({"path":"a","size":1.5,"sha256":"h"})",
             R"({"path":"a","size":"1","sha256":"h"})",
             R"({"path":"a","size":1,"sha256":null})",
             R"({"path":"a","size":1,"sha256":"h","deltas":[{"fromSha256":"f","patchUrl":"k"}]})",
         }) {
        EXPECT_FALSE(json::read<engine::FileEntry>(in)) << in;
    }
}

// The first read is the control: the two texts differ only in the distribution key, so its absence
// is what makes the second fail.
TEST(FileEntryJson, ManifestNeedsEveryKey) {
    const std::string files = R"("files":[{"path":"a","size":1,"sha256":"h"}])";
    EXPECT_TRUE(json::read<engine::Manifest>(
        R"({"game":"g","version":"1","platform":"pc","distribution":"files",)" + files + "}"));
    EXPECT_FALSE(json::read<engine::Manifest>(R"({"game":"g","version":"1","platform":"pc",)" +
                                              files + "}"));
}

}  // namespace
