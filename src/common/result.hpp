#pragma once

#include <expected>
#include <string>
#include <utility>

// Every fallible operation answers a value or one human-readable line. The line is what the page
// shows; the kind only tells a stop that the user asked for from a real failure, so that callers
// never have to search the text for it.
struct Error {
    enum class Kind { failure, cancelled };

    std::string message;
    Kind kind = Kind::failure;

    bool is_cancelled() const { return kind == Kind::cancelled; }
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("not logged in");`
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

// The answer of an operation that ended because its stop flag was raised.
inline std::unexpected<Error> fail_cancelled() {
    return std::unexpected(Error{"cancelled", Error::Kind::cancelled});
}

// Returns the failure of a Result from the enclosing function, which must answer a Result too:
// `QMX_TRY(write_state(folder, files));` or, for a result kept under a name,
// `QMX_TRY(signed_urls);` (a named result is looked at in place, not copied).
#define QMX_TRY(result)                                      \
    if (auto&& qmx_try_result_ = (result); !qmx_try_result_) \
    return std::unexpected(std::forward<decltype(qmx_try_result_)>(qmx_try_result_).error())
