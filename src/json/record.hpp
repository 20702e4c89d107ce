#pragma once

// Records are declared once and the declaration drives both strict reading and ordered writing.
//
//   struct Me {
//       std::int64_t userId = 0;
//       std::string name;
//       std::string source;
//       static constexpr auto json_fields() {
//           return std::tuple{json::required("userId", &Me::userId),
//                             json::required("name", &Me::name),
//                             json::optional("source", &Me::source)};
//       }
//   };
//
// Reading: keys match exactly; undeclared keys are skipped whatever their value; a declared key
// given twice fails; a required key must be present; an optional key keeps the member's default
// when absent; null is accepted only by `std::optional` members; integers must be whole numbers
// within the member's width and sign. Writing: compact, keys in declared order, every key present
// except an `omit_when_none` member that holds nothing.

#include <fmt/format.h>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "json/value.hpp"

namespace json {

using Ordered = nlohmann::ordered_json;

enum class Presence { required, optional, omit_when_none };

template <class R, class M>
struct Field {
    std::string_view key;
    M R::* member;
    Presence presence;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::* member) {
    return {key, member, Presence::required};
}
template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::* member) {
    return {key, member, Presence::optional};
}
// An `std::optional` member that reads absent or null as nothing and is left out when writing.
template <class R, class M>
constexpr Field<R, M> omit_when_none(std::string_view key, M R::* member) {
    return {key, member, Presence::omit_when_none};
}

template <class T>
concept Record = requires { T::json_fields(); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};
template <class T>
struct is_map<std::unordered_map<std::string, T>> : std::true_type {};

namespace detail {

inline Error type_error(const Value& v, std::string_view expected) {
    return Error{fmt::format("invalid type: {}, expected {}", v.describe(), expected)};
}

template <class T>
Result<T> read_integer(const Value& v) {
    constexpr bool is_signed = std::is_signed_v<T>;
    constexpr auto expected = is_signed ? "a signed integer" : "an unsigned integer";
    if (const auto* i = std::get_if<Integer>(&v.data)) {
        if (i->value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (i->value > 0 && static_cast<std::uint64_t>(i->value) >
                                 static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            return std::unexpected(Error{fmt::format("integer `{}` out of range", i->value)});
        return static_cast<T>(i->value);
    }
    if (const auto* u = std::get_if<BigUnsigned>(&v.data)) {
        if constexpr (std::is_same_v<T, std::uint64_t>) return u->value;
        return std::unexpected(Error{fmt::format("integer `{}` out of range", u->value)});
    }
    return std::unexpected(type_error(v, expected));
}

template <class T>
Result<T> read_any(const Value& v);

template <Record R>
Result<R> read_record(const Value& v);

template <class T>
Result<T> read_any(const Value& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (const auto* s = std::get_if<std::string>(&v.data)) return *s;
        return std::unexpected(type_error(v, "a string"));
    } else if constexpr (std::is_same_v<T, bool>) {
        if (const auto* b = std::get_if<bool>(&v.data)) return *b;
        return std::unexpected(type_error(v, "a boolean"));
    } else if constexpr (std::is_integral_v<T>) {
        return read_integer<T>(v);
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) return T{};
        auto inner = read_any<typename T::value_type>(v);
        QMX_TRY(inner);
        return T{std::move(*inner)};
    } else if constexpr (is_vector<T>::value) {
        const auto* items = std::get_if<Items>(&v.data);
        if (!items) return std::unexpected(type_error(v, "a sequence"));
        T out;
        out.reserve(items->size());
        for (const auto& item : *items) {
            auto element = read_any<typename T::value_type>(item);
            QMX_TRY(element);
            out.push_back(std::move(*element));
        }
        return out;
    } else if constexpr (is_map<T>::value) {
        const auto* members = std::get_if<Members>(&v.data);
        if (!members) return std::unexpected(type_error(v, "a map"));
        T out;
        for (const auto& [key, value] : *members) {
            auto element = read_any<typename T::mapped_type>(value);
            QMX_TRY(element);
            out.insert_or_assign(key, std::move(*element));  // a repeated key keeps the last value
        }
        return out;
    } else {
        static_assert(Record<T>, "no JSON reading for this type");
        return read_record<T>(v);
    }
}

template <class R, class M>
Result<void> read_field(const Members& members, const Field<R, M>& field, R& out) {
    const Value* found = nullptr;
    for (const auto& [key, value] : members) {
        if (key != field.key) continue;
        if (found) return fail(fmt::format("duplicate field `{}`", field.key));
        found = &value;
    }
    if (!found) {
        if (field.presence == Presence::required)
            return fail(fmt::format("missing field `{}`", field.key));
        return {};
    }
    auto value = read_any<M>(*found);
    if (!value) return fail(fmt::format("{} at field `{}`", value.error().message, field.key));
    out.*(field.member) = std::move(*value);
    return {};
}

template <Record R>
Result<R> read_record(const Value& v) {
    const auto* members = std::get_if<Members>(&v.data);
    if (!members) return std::unexpected(type_error(v, "a map"));
    R out{};
    Result<void> status;
    std::apply(
        [&](const auto&... field) {
            // Stops at the first failing field; the rest are not looked at.
            ((status = status ? read_field(*members, field, out) : status), ...);
        },
        R::json_fields());
    QMX_TRY(status);
    return out;
}

template <class T>
Ordered write_any(const T& v);

template <class R, class M>
void write_field(Ordered& object, const Field<R, M>& field, const R& record) {
    const M& value = record.*(field.member);
    if constexpr (is_optional<M>::value) {
        if (field.presence == Presence::omit_when_none && !value) return;
    }
    object[std::string(field.key)] = write_any(value);
}

template <class T>
Ordered write_any(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                  std::is_integral_v<T>) {
        return Ordered(v);
    } else if constexpr (is_optional<T>::value) {
        return v ? write_any(*v) : Ordered(nullptr);
    } else if constexpr (is_vector<T>::value) {
        Ordered out = Ordered::array();
        for (const auto& item : v) out.push_back(write_any(item));
        return out;
    } else if constexpr (is_map<T>::value) {
        Ordered out = Ordered::object();
        for (const auto& [key, value] : v) out[key] = write_any(value);
        return out;
    } else {
        static_assert(Record<T>, "no JSON writing for this type");
        Ordered out = Ordered::object();
        std::apply([&](const auto&... field) { (write_field(out, field, v), ...); },
                   T::json_fields());
        return out;
    }
}

// Compact JSON text of a value, written straight into `out` without building a tree first: the
// same text as the tree's compact dump, for a fraction of its memory (the install state and the
// record of written files list every file of a game).
inline void write_string(std::string& out, std::string_view text) {
    out += Ordered(text).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <class T>
void write_text(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        write_string(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += fmt::format_int(v).str();
    } else if constexpr (is_optional<T>::value) {
        if (v)
            write_text(out, *v);
        else
            out += "null";
    } else if constexpr (is_vector<T>::value) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            write_text(out, v[i]);
        }
        out += ']';
    } else if constexpr (is_map<T>::value) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : v) {
            if (!first) out += ',';
            first = false;
            write_string(out, key);
            out += ':';
            write_text(out, value);
        }
        out += '}';
    } else {
        static_assert(Record<T>, "no JSON writing for this type");
        out += '{';
        bool first = true;
        auto field_text = [&](const auto& field) {
            const auto& value = v.*(field.member);
            if constexpr (is_optional<std::remove_cvref_t<decltype(value)>>::value) {
                if (field.presence == Presence::omit_when_none && !value) return;
            }
            if (!first) out += ',';
            first = false;
            write_string(out, field.key);
            out += ':';
            write_text(out, value);
        };
        std::apply([&](const auto&... field) { (field_text(field), ...); }, T::json_fields());
        out += '}';
    }
}

}  // namespace detail

// Reads a value of type T (a record, a list or map of them, or a plain value) from one whole JSON
// document under the record rules.
template <class T>
Result<T> read(std::string_view text) {
    auto tree = parse(text);
    QMX_TRY(tree);
    return detail::read_any<T>(*tree);
}

// The same from a tree that was parsed already.
template <class T>
Result<T> read_value(const Value& value) {
    return detail::read_any<T>(value);
}

// The JSON value of a record (keys in declared order) or of a list or map of records.
template <class T>
Ordered to_json(const T& value) {
    return detail::write_any(value);
}

// Compact JSON text. Text that is not valid UTF-8 is written with U+FFFD in place of bad bytes.
template <class T>
std::string write(const T& value) {
    std::string out;
    detail::write_text(out, value);
    return out;
}

}  // namespace json
