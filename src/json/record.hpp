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
// Reading: keys match exactly; undeclared keys are skipped whatever their value (checked as JSON,
// never kept: reading costs what the record holds, not what the text held); a declared key
// given twice fails; a required key must be present; an optional key keeps the member's default
// when absent; null is accepted only by `std::optional` members; integers must be whole numbers
// within the member's width and sign. Writing: compact, keys in declared order, every key present
// except an `omit_when_none` member that holds nothing.

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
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

// Reading straight from the text. The same rules as `read_any`, with the same failure texts, but
// each value goes into its member as the parser meets it, and a value no record declares is passed
// over without being kept: what the launcher holds is what it asked for.

template <class T>
constexpr std::string_view expected_text() {
    if constexpr (std::is_same_v<T, std::string>)
        return "a string";
    else if constexpr (std::is_same_v<T, bool>)
        return "a boolean";
    else if constexpr (std::is_integral_v<T>)
        return std::is_signed_v<T> ? "a signed integer" : "an unsigned integer";
    else if constexpr (is_optional<T>::value)
        return expected_text<typename T::value_type>();
    else if constexpr (is_vector<T>::value)
        return "a sequence";
    else
        return "a map";
}

inline Error container_type_error(Container kind, std::string_view expected) {
    return Error{fmt::format("invalid type: {}, expected {}",
                             kind == Container::sequence ? "sequence" : "map", expected)};
}

// A scalar for a member of type T.
template <class T>
Result<void> accept_scalar(T& target, const Value& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        const auto* s = std::get_if<std::string>(&v.data);
        if (!s) return std::unexpected(type_error(v, "a string"));
        target.assign(*s);  // a copy at the text's size, not the parser's buffer
        return {};
    } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
        auto value = read_any<T>(v);
        QMX_TRY(value);
        target = *value;
        return {};
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) {
            target.reset();
            return {};
        }
        return accept_scalar(target.emplace(), v);
    } else {
        return std::unexpected(type_error(v, expected_text<T>()));
    }
}

// What became of a container offered to a member: the frame that reads it, or the failure for
// which it is passed over.
struct Opened {
    std::unique_ptr<Frame> frame;
    Result<void> outcome;
};

template <class T>
Opened accept_open(T& target, Container kind);

template <class T>
class ListFrame final : public Frame {
  public:
    explicit ListFrame(T& out) : m_out(out) { m_out.clear(); }
    void key(const std::string&) override {}
    void scalar(const Value& v) override {
        if (m_status) m_status = accept_scalar(m_out.emplace_back(), v);
    }
    std::unique_ptr<Frame> open(Container kind) override {
        // After a failing element the rest are not looked at.
        if (!m_status) return nullptr;
        auto opened = accept_open(m_out.emplace_back(), kind);
        m_status = std::move(opened.outcome);
        return std::move(opened.frame);
    }
    void closed(Result<void> outcome) override {
        if (m_status) m_status = std::move(outcome);
    }
    Result<void> finish() override {
        // The list keeps the room it needs, not what doubling while reading left over.
        if (m_status && m_out.capacity() - m_out.size() > m_out.size() / 8) m_out.shrink_to_fit();
        return m_status;
    }

  private:
    T& m_out;  // its last element stays put while it is being read: nothing else is added then
    Result<void> m_status;
};

template <class T>
class MapFrame final : public Frame {
  public:
    explicit MapFrame(T& out) : m_out(out) { m_out.clear(); }
    void key(const std::string& key) override { m_key.assign(key); }
    void scalar(const Value& v) override {
        if (m_status) m_status = accept_scalar(slot(), v);
    }
    std::unique_ptr<Frame> open(Container kind) override {
        if (!m_status) return nullptr;
        auto opened = accept_open(slot(), kind);
        m_status = std::move(opened.outcome);
        return std::move(opened.frame);
    }
    void closed(Result<void> outcome) override {
        if (m_status) m_status = std::move(outcome);
    }
    Result<void> finish() override { return m_status; }

  private:
    // A repeated key keeps the last value. Map elements stay put while others are added.
    typename T::mapped_type& slot() {
        return m_out.insert_or_assign(m_key, typename T::mapped_type{}).first->second;
    }

    T& m_out;
    std::string m_key;
    Result<void> m_status;
};

template <Record R>
class RecordFrame final : public Frame {
    static constexpr auto fields = R::json_fields();
    static constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
    static constexpr std::size_t none = count;  // an undeclared or repeated key: passed over

    enum class State { absent, read, failed, repeated };

  public:
    explicit RecordFrame(R& out) : m_out(out) { m_out = R{}; }

    void key(const std::string& key) override {
        m_current = none;
        std::size_t i = 0;
        auto match = [&](const auto& field) {
            if (m_current == none && field.key == key) m_current = i;
            ++i;
        };
        std::apply([&](const auto&... field) { (match(field), ...); }, fields);
        if (m_current == none) return;
        if (m_states[m_current] != State::absent) {
            m_states[m_current] = State::repeated;
            m_current = none;
            return;
        }
        m_states[m_current] = State::read;
    }
    void scalar(const Value& v) override {
        if (m_current == none) return;
        with_current([&](const auto& field) { record(accept_scalar(m_out.*(field.member), v)); });
    }
    std::unique_ptr<Frame> open(Container kind) override {
        if (m_current == none) return nullptr;
        std::unique_ptr<Frame> frame;
        with_current([&](const auto& field) {
            auto opened = accept_open(m_out.*(field.member), kind);
            record(std::move(opened.outcome));
            frame = std::move(opened.frame);
        });
        return frame;
    }
    void closed(Result<void> outcome) override { record(std::move(outcome)); }

    // The fields are judged in their declared order, as `read_record` does, whatever the order
    // of the text: the first repeated, missing or failed one is the record's failure.
    Result<void> finish() override {
        Result<void> status;
        std::size_t i = 0;
        auto judge = [&](const auto& field) {
            const std::size_t at = i++;
            if (!status) return;
            switch (m_states[at]) {
                case State::repeated:
                    status = fail(fmt::format("duplicate field `{}`", field.key));
                    break;
                case State::absent:
                    if (field.presence == Presence::required)
                        status = fail(fmt::format("missing field `{}`", field.key));
                    break;
                case State::failed:
                    status = fail(fmt::format("{} at field `{}`", m_messages[at], field.key));
                    break;
                case State::read:
                    break;
            }
        };
        std::apply([&](const auto&... field) { (judge(field), ...); }, fields);
        return status;
    }

  private:
    template <class F>
    void with_current(F&& f) {
        std::size_t i = 0;
        std::apply([&](const auto&... field) { ((i++ == m_current ? f(field) : void()), ...); },
                   fields);
    }
    void record(Result<void> outcome) {
        if (outcome || m_current == none || m_states[m_current] != State::read) return;
        m_states[m_current] = State::failed;
        m_messages[m_current] = std::move(outcome.error().message);
    }

    R& m_out;
    std::size_t m_current = none;
    std::array<State, count> m_states{};
    std::array<std::string, count> m_messages;
};

template <class T>
Opened accept_open(T& target, Container kind) {
    if constexpr (is_optional<T>::value) {
        return accept_open(target.emplace(), kind);
    } else if constexpr (is_vector<T>::value) {
        if (kind == Container::sequence) return {std::make_unique<ListFrame<T>>(target), {}};
    } else if constexpr (is_map<T>::value) {
        if (kind == Container::map) return {std::make_unique<MapFrame<T>>(target), {}};
    } else if constexpr (Record<T>) {
        if (kind == Container::map) return {std::make_unique<RecordFrame<T>>(target), {}};
    }
    return {nullptr, std::unexpected(container_type_error(kind, expected_text<T>()))};
}

// The one value of a whole document.
template <class T>
class DocumentFrame final : public Frame {
  public:
    void key(const std::string&) override {}
    void scalar(const Value& v) override { status = accept_scalar(value, v); }
    std::unique_ptr<Frame> open(Container kind) override {
        auto opened = accept_open(value, kind);
        status = std::move(opened.outcome);
        return std::move(opened.frame);
    }
    void closed(Result<void> outcome) override { status = std::move(outcome); }
    Result<void> finish() override { return status; }

    T value{};
    Result<void> status = fail("empty document");
};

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
// record of written files list every file of a game). `out` is a std::string, or `Pieces`, which
// hands the text on as it grows.
//
// A string of printable ASCII with nothing to escape (every path and digest of a game, as a rule)
// is its own JSON text between quotes; anything else goes through the tree's dump, which escapes
// and replaces bytes that are not UTF-8.
template <class Out>
void write_string(Out& out, std::string_view text) {
    const bool plain = std::ranges::all_of(
        text, [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    out += Ordered(text).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// JSON text handed to `sink` in pieces of about `size` bytes as it is written, so that the text
// of a large record is never held whole. The first failure of the sink stops the handing on; the
// rest of the text is then dropped.
class Pieces {
  public:
    using Sink = std::function<Result<void>(std::string_view)>;
    Pieces(Sink sink, std::size_t size) : m_sink(std::move(sink)), m_size(size) {
        m_text.reserve(size + size / 4);
    }

    Pieces& operator+=(char c) {
        m_text += c;
        return spill();
    }
    Pieces& operator+=(std::string_view text) {
        m_text += text;
        return spill();
    }

    // Hands on what is left; the first failure of the sink, if any.
    Result<void> finish() {
        if (m_status && !m_text.empty()) m_status = m_sink(m_text);
        m_text.clear();
        return m_status;
    }

  private:
    Pieces& spill() {
        if (m_text.size() < m_size) return *this;
        if (m_status) m_status = m_sink(m_text);
        m_text.clear();
        return *this;
    }

    Sink m_sink;
    std::size_t m_size;
    std::string m_text;
    Result<void> m_status;
};

template <class Out, class T>
void write_text(Out& out, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        write_string(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::string_view(fmt::format_int(v).str());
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
//
// The values are read straight into T as the text is parsed: no tree of the document is built, and
// a value T does not declare (an unknown key's, however large) is checked as JSON and dropped.
template <class T>
Result<T> read(std::string_view text) {
    detail::DocumentFrame<T> document;
    QMX_TRY(parse_into(text, document));
    QMX_TRY(document.status);
    return std::move(document.value);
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

// The same text handed to `sink` in pieces of about 64 KiB as it is made; the sink's first
// failure.
template <class T>
Result<void> write_to(const T& value, detail::Pieces::Sink sink) {
    detail::Pieces out(std::move(sink), 64 * 1024);
    detail::write_text(out, value);
    return out.finish();
}

}  // namespace json
