#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace json {

struct Value;
struct Member;
// An object keeps every member in the order received, repeated keys included, so that the record
// rules can tell a repeated declared key (an error) from a repeated undeclared one (allowed).
// A member is a struct rather than a `std::pair`: clang cannot instantiate a pair holding the
// not yet complete `Value` inside this recursive variant, and the fuzz build uses clang.
using Members = std::vector<Member>;
using Items = std::vector<Value>;

// A JSON number as written: the three kinds the record rules tell apart.
struct Integer {
    std::int64_t value;
};
struct BigUnsigned {  // above the signed 64-bit range
    std::uint64_t value;
};
struct Fraction {  // any number with a fraction or an exponent, or beyond 64 bits
    std::string text;
};

struct Value {
    std::variant<std::nullptr_t, bool, Integer, BigUnsigned, Fraction, std::string, Items, Members>
        data;

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
    // "null", "a boolean", "an integer", "a string", ...: for error texts.
    std::string describe() const;
};

struct Member {
    std::string key;
    Value value;
};

// Parses one whole JSON document strictly: nothing but whitespace may follow it, strings must be
// valid UTF-8, and nesting is bounded so hostile input cannot exhaust the stack.
Result<Value> parse(std::string_view text);

// The same tree built from an already parsed value (which has lost any repeated keys).
Value from_nlohmann(const nlohmann::json& value);

}  // namespace json
