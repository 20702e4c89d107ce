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

// Where the values of a document go as they are read, without a tree of the whole document: the
// record rules read straight into their records through these, so that what a record does not
// declare costs nothing however large it is.
enum class Container { sequence, map };

class Frame {
  public:
    virtual ~Frame() = default;
    // The key of the member whose value comes next; only a map's frame is told.
    virtual void key(const std::string& key) = 0;
    // The next value, when it is null, a boolean, a number or a string.
    virtual void scalar(const Value& value) = 0;
    // The next value opens a container: the frame that reads it, or none to pass over it whole.
    virtual std::unique_ptr<Frame> open(Container kind) = 0;
    // The container last opened through `open` has ended, read with this outcome.
    virtual void closed(Result<void> outcome) = 0;
    // This frame's own container has ended: the outcome of reading it.
    virtual Result<void> finish() = 0;
};

// Reads one whole document under the rules of `parse`, giving its single top-level value to `root`
// (through `scalar`, or `open` and then `closed`). Fails only when the text is not such a document;
// what the frames made of the values is theirs to tell.
Result<void> parse_into(std::string_view text, Frame& root);

}  // namespace json
