#pragma once

#include <expected>
#include <string>
#include <utility>

// Every fallible operation answers a value or one human-readable line. The system has no error
// codes: callers show or search the text.
struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("not logged in");`
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}
