/*
 * Pins down how version texts become lists of numbers and how two versions are ordered, with one
 * table for each. Parts between dots are read as unsigned 64-bit numbers, and a part that is not a
 * plain number counts as 0 instead of failing, so odd input still gives an answer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "update/version.hpp"

namespace {

struct ParseCase {
    std::string text;
    std::vector<std::uint64_t> numbers;
};

TEST(ParseVersion, Table) {
    // The text is cut at the first "-" or "+", so "1.2-beta.1" gives {1, 2}, and "+1.2" leaves
    // nothing, which gives {0}. A part one above the 64-bit maximum becomes 0.
    const std::vector<ParseCase> cases = {
        {"0.8.8", {0, 8, 8}},
        {" 1.2.3\n", {1, 2, 3}},
        {"1.2-beta.1", {1, 2}},
        {"1.2.3+build.7", {1, 2, 3}},
        {"v1.2", {0, 2}},
        {"1.2a.3", {1, 0, 3}},
        {"1..2", {1, 0, 2}},
        {"1.2.", {1, 2, 0}},
        {"", {0}},
        {"+1.2", {0}},
        {"1. 2", {1, 0}},
        {"007.010", {7, 10}},
        {"1.18446744073709551615", {1, 18446744073709551615ull}},
        {"1.18446744073709551616", {1, 0}},
        // Unicode white space around the text: no-break space, ideographic space, tab.
        {"\u00A01.4\u3000", {1, 4}},
        {"\t2.0\u2028", {2, 0}},
        // Inside the text it is not trimmed again, and a sign is not a digit.
        {"1.\u00A02", {1, 0}},
        {"1.-2", {1, 0}},
        {"1.+2", {1, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update::parse_version(c.text), c.numbers) << "text: \"" << c.text << "\"";
}

struct NewerCase {
    std::string current;
    std::string latest;
    bool newer;
};

TEST(VersionIsNewer, Table) {
    // Missing parts count as 0, so "1.2" and "1.2.0" are equal in both directions.
    const std::vector<NewerCase> cases = {
        {"0.8.8", "0.8.9", true},
        {"0.8.8", "0.8.10", true},
        {"0.8.8", "0.9", true},
        {"0.8.8", "0.8.8.1", true},
        {"0.8.8", "0.8.9-rc1", true},
        {"0.8.8", "0.8.8", false},
        {"1.2", "1.2.0", false},
        {"1.2.0", "1.2", false},
        {"0.8.8", "0.8.8-rc1", false},
        {"0.8.8", "v1.0.0", false},
        {"0.8.9", "0.8.8", false},
        // Unsigned comparison at the top of the range.
        {"1.9223372036854775808", "1.18446744073709551615", true},
        {"1.18446744073709551615", "1.9223372036854775808", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update::version_is_newer(c.current, c.latest), c.newer)
            << c.current << " -> " << c.latest;
}

}  // namespace
