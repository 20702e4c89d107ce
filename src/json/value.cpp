#include "json/value.hpp"

#include <fmt/format.h>
#include <limits>

namespace json {
namespace {

// Deep enough for every record of the service; shallow enough that building and freeing the tree
// (both recursive) stay far from the stack's limit.
constexpr std::size_t max_depth = 256;

// nlohmann's SAX events for null, booleans and integers, each handed to `put` as a `Value`: the
// tree builder and the record reader below read them alike and differ in what they do with them.
class ScalarEvents : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return put(Value{nullptr}); }
    bool boolean(bool v) override { return put(Value{v}); }
    bool number_integer(number_integer_t v) override { return put(Value{Integer{v}}); }
    bool number_unsigned(number_unsigned_t v) override {
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return put(Value{Integer{static_cast<std::int64_t>(v)}});
        return put(Value{BigUnsigned{v}});
    }

  protected:
    virtual bool put(Value&& v) = 0;
};

// Builds a `Value` tree from nlohmann's SAX events, keeping repeated object keys.
class TreeBuilder : public ScalarEvents {
  public:
    bool number_float(number_float_t, const string_t& text) override {
        return put(Value{Fraction{text}});
    }
    bool string(string_t& v) override { return put(Value{std::move(v)}); }
    bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Value{Members{}}); }
    bool key(string_t& k) override {
        m_pending_key = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value{Items{}}); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        return fail_with(fmt::format("{} at byte {}", ex.what(), position));
    }

    Result<Value> finish() {
        if (!m_error.empty()) return fail(m_error);
        if (!m_root) return fail("empty document");
        return std::move(*m_root);
    }

  private:
    // Adds a finished value to the innermost open container, or makes it the root.
    Value* attach(Value&& v) {
        if (m_stack.empty()) {
            m_root = std::make_unique<Value>(std::move(v));
            return m_root.get();
        }
        Value& parent = *m_stack.back();
        if (auto* items = std::get_if<Items>(&parent.data)) {
            items->push_back(std::move(v));
            return &items->back();
        }
        auto& members = std::get<Members>(parent.data);
        members.emplace_back(std::move(m_pending_key), std::move(v));
        return &members.back().value;
    }
    bool put(Value&& v) override {
        attach(std::move(v));
        return true;
    }
    bool open(Value&& v) {
        if (m_stack.size() >= max_depth) return fail_with("nesting too deep");
        m_stack.push_back(attach(std::move(v)));
        return true;
    }
    bool close() {
        m_stack.pop_back();
        return true;
    }
    bool fail_with(std::string message) {
        if (m_error.empty()) m_error = std::move(message);
        return false;
    }

    std::unique_ptr<Value> m_root;
    // Pointers into containers stay valid: a container only grows while it is the innermost one,
    // and pointers to it are taken from its parent, which does not grow meanwhile.
    std::vector<Value*> m_stack;
    std::string m_pending_key;
    std::string m_error;
};

// Hands nlohmann's SAX events to frames. Only the containers a frame asked for are open frames;
// everything inside a container no frame wants is counted for nesting and otherwise dropped as it
// goes by. A frame's failure does not stop the parse: a document that is not valid JSON fails as
// such whatever a frame thought of its start. (What the parser itself holds is the current token
// and, for its error texts, the raw text read since the last string or number: a long run of
// brackets and literals with neither costs about its length, within the answer's size cap.)
class FrameFeeder : public ScalarEvents {
  public:
    explicit FrameFeeder(Frame& root) : m_root(root) {}

    bool number_float(number_float_t, const string_t& text) override {
        if (m_skipping > 0) return true;
        return put(Value{Fraction{text}});
    }
    bool string(string_t& v) override {
        if (m_skipping > 0) return true;
        // The text is lent to the frame and given back, so that the parser keeps reusing its
        // buffer; a frame copies what it keeps, at the size it has.
        Value lent{std::string()};
        auto& text = std::get<std::string>(lent.data);
        text.swap(v);
        top().scalar(lent);
        text.swap(v);
        return true;
    }
    bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Container::map); }
    bool key(string_t& k) override {
        if (m_skipping == 0) top().key(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Container::sequence); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        return fail_with(fmt::format("{} at byte {}", ex.what(), position));
    }

    Result<void> finish() {
        if (!m_error.empty()) return fail(m_error);
        return {};
    }

  private:
    Frame& top() { return m_open.empty() ? m_root : *m_open.back(); }
    bool put(Value&& v) override {
        if (m_skipping == 0) top().scalar(v);
        return true;
    }
    bool open(Container kind) {
        if (m_depth >= max_depth) return fail_with("nesting too deep");
        ++m_depth;
        if (m_skipping > 0) {
            ++m_skipping;
            return true;
        }
        auto frame = top().open(kind);
        if (frame)
            m_open.push_back(std::move(frame));
        else
            m_skipping = 1;
        return true;
    }
    bool close() {
        --m_depth;
        if (m_skipping > 0) {
            --m_skipping;
            return true;
        }
        auto outcome = m_open.back()->finish();
        m_open.pop_back();
        top().closed(std::move(outcome));
        return true;
    }
    bool fail_with(std::string message) {
        if (m_error.empty()) m_error = std::move(message);
        return false;
    }

    Frame& m_root;
    std::vector<std::unique_ptr<Frame>> m_open;
    std::size_t m_depth = 0;     // containers open in the text, wanted or not
    std::size_t m_skipping = 0;  // containers open inside the one being passed over
    std::string m_error;
};

}  // namespace

std::string Value::describe() const {
    struct Describe {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
        std::string operator()(const Integer& i) const {
            return fmt::format("integer `{}`", i.value);
        }
        std::string operator()(const BigUnsigned& u) const {
            return fmt::format("integer `{}`", u.value);
        }
        std::string operator()(const Fraction& f) const {
            return fmt::format("floating point `{}`", f.text);
        }
        std::string operator()(const std::string& s) const {
            return fmt::format("string \"{}\"", s);
        }
        std::string operator()(const Items&) const { return "sequence"; }
        std::string operator()(const Members&) const { return "map"; }
    };
    return std::visit(Describe{}, data);
}

Result<Value> parse(std::string_view text) {
    TreeBuilder builder;
    // The SAX parser is iterative, and strict mode rejects anything after the document.
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                              nlohmann::json::input_format_t::json, true);
    return builder.finish();
}

Result<void> parse_into(std::string_view text, Frame& root) {
    FrameFeeder feeder(root);
    nlohmann::json::sax_parse(text.begin(), text.end(), &feeder,
                              nlohmann::json::input_format_t::json, true);
    return feeder.finish();
}

Value from_nlohmann(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::boolean:
            return Value{value.get<bool>()};
        case T::number_integer:
            return Value{Integer{value.get<std::int64_t>()}};
        case T::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Value{Integer{static_cast<std::int64_t>(u)}};
            return Value{BigUnsigned{u}};
        }
        case T::number_float:
            return Value{Fraction{value.dump()}};
        case T::string:
            return Value{value.get<std::string>()};
        case T::array: {
            Items items;
            for (const auto& item : value) items.push_back(from_nlohmann(item));
            return Value{std::move(items)};
        }
        case T::object: {
            Members members;
            for (const auto& [k, v] : value.items()) members.emplace_back(k, from_nlohmann(v));
            return Value{std::move(members)};
        }
        default:
            return Value{nullptr};
    }
}

}  // namespace json
