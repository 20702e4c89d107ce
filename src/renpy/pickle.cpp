/*
 * Turns a pickle of plain data into a Document: opcodes that build none, booleans, integers,
 * strings, lists, tuples and dicts, or that work the stack and the memo, are carried out, and any
 * other refuses the whole pickle. `read` makes a Reader, whose `run` feeds `step` one opcode at a
 * time. The document holds the values, while the stack, the memo and the containers hold plain
 * pointers to them, so a value's address must stay the same as the document grows and when it is
 * moved out. A refusal at any step gives nullopt, never a half-built document.
 */
#include "renpy/pickle.hpp"

#include <charconv>
#include <cstring>
#include <unordered_map>

#include "common/unicode.hpp"

namespace renpy::pickle {

// The pickle machine: a value stack, marks that fence off its upper part, and a memo of values to
// be used again. One object reads one pickle, as `run` uses up the input and moves the document
// out.
class Reader {
  public:
    Reader(std::string_view data, Limits limits) : m_data(data), m_limits(limits) {}

    std::optional<Document> run();

  private:
    // One opcode; false when the pickle is refused.
    bool step(unsigned char op);

    // Input.
    bool take(std::size_t n, std::string_view& out);
    template <class T>
    bool take_le(T& out);
    bool take_line(std::string_view& out);

    // Values and the stack.
    Value* make(Kind kind);
    // Takes null for a refusal, so that `push(make(...))` needs no check in between.
    bool push(Value* value);
    Value* pop();
    Value* top() const { return m_stack.size() > m_floor() ? m_stack.back() : nullptr; }
    bool pop_to_mark(std::vector<Value*>& out);
    bool push_integer_text(std::string_view text);
    bool push_long_bytes(std::string_view bytes);
    bool push_string(Kind kind, std::string data);
    bool push_tuple(std::size_t n);
    bool set_items(Value* dict, const std::vector<Value*>& flat);
    bool memo_put(std::uint64_t index);
    bool memo_get(std::uint64_t index);

    // The stack height at the innermost mark, 0 without one. `pop`, `top` and `push_tuple` do not
    // reach below it, so the stack is never shorter than a mark, which `pop_to_mark` relies on.
    std::size_t m_floor() const { return m_marks.empty() ? 0 : m_marks.back(); }

    std::string_view m_data;
    Limits m_limits;
    Document m_doc;
    std::vector<Value*> m_stack;
    // Stack heights at each open MARK: with two values on the stack, MARK records 2.
    std::vector<std::size_t> m_marks;
    std::vector<Value*> m_memo;                               // indexes in the order given
    std::unordered_map<std::uint64_t, Value*> m_memo_sparse;  // any others (protocol-0 PUT)
    // Counts pushes, marks and new memo entries, and never goes down: it bounds the work done, not
    // the present depth. DUP and GET create no value, so `max_values` alone would not limit them.
    std::size_t m_refs = 0;
    bool m_stopped = false;
};

namespace {

// Accepts digits only, and all of the text must be used: "12" gives 12, while "-1", "12x", an
// empty text and a number beyond 64 bits give nothing.
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The body of a Python 2 string literal as written by protocol 0's STRING opcode.
std::optional<std::string> unescape_string_repr(std::string_view text) {
    // The length check comes first, since a lone quote would otherwise pass as both the opening
    // and the closing one.
    if (text.size() < 2 || text.front() != text.back() ||
        (text.front() != '\'' && text.front() != '"'))
        return std::nullopt;
    text = text.substr(1, text.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // A backslash with nothing after it is refused.
        if (++i >= text.size()) return std::nullopt;
        c = text[i];
        switch (c) {
            case '\\':
                out.push_back('\\');
                break;
            case '\'':
                out.push_back('\'');
                break;
            case '"':
                out.push_back('"');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 'a':
                out.push_back('\a');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'v':
                out.push_back('\v');
                break;
            case '\n':
                break;
            case 'x': {
                // `i` stands on the "x" and both digits must lie inside the text. For \x41 the
                // body has 4 characters and `i` is 1, so 3 is still inside; the result is "A" and
                // `i` ends on the last digit.
                if (i + 2 >= text.size()) return std::nullopt;
                unsigned v = 0;
                auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
                // from_chars stops quietly at the first character that is no digit, so \x4g would
                // pass as 4 without the comparison of `end`.
                if (ec != std::errc{} || end != text.data() + i + 3) return std::nullopt;
                out.push_back(static_cast<char>(v));
                i += 2;
                break;
            }
            default:
                if (c >= '0' && c <= '7') {
                    unsigned v = 0;
                    std::size_t n = 0;
                    // Up to three octal digits, fewer when another character follows: \101 gives
                    // 65, and \7z gives 7 and then "z".
                    while (n < 3 && i + n < text.size() && text[i + n] >= '0' && text[i + n] <= '7')
                        v = v * 8 + static_cast<unsigned>(text[i + n++] - '0');
                    // Three digits can exceed a byte: \777 is 511 and is cut to 255.
                    out.push_back(static_cast<char>(v & 0xFF));
                    // One less than the digits read, because the loop's own ++i steps over the
                    // last one.
                    i += n - 1;
                } else {
                    out.push_back('\\');  // Python keeps unknown escapes as they are
                    out.push_back(c);
                }
        }
    }
    return out;
}

// Protocol 0's UNICODE opcode: raw-unicode-escape, Latin-1 bytes with \uXXXX and \UXXXXXXXX.
std::optional<std::string> decode_raw_unicode_escape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U')) {
            const std::size_t digits = text[i + 1] == 'u' ? 4 : 8;
            if (i + 2 + digits > text.size()) return std::nullopt;
            std::uint32_t cp = 0;
            auto first = text.data() + i + 2;
            auto [end, ec] = std::from_chars(first, first + digits, cp, 16);
            if (ec != std::errc{} || end != first + digits) return std::nullopt;
            // Surrogates and numbers past the end of Unicode have no valid UTF-8 form, so they are
            // refused rather than encoded.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
            unicode::append_utf8(cp, out);
            i += 1 + digits;
        } else {
            // A Latin-1 byte equals its code point, so E9 is written as the two bytes C3 A9.
            unicode::append_utf8(c, out);
        }
    }
    return out;
}

}  // namespace

bool Reader::take(std::size_t n, std::string_view& out) {
    // Compared with what is left instead of adding to a position, so a huge length from the input
    // cannot overflow. It is refused before anything is allocated for it.
    if (n > m_data.size()) return false;
    out = m_data.substr(0, n);
    m_data.remove_prefix(n);
    return true;
}

template <class T>
bool Reader::take_le(T& out) {
    std::string_view bytes;
    if (!take(sizeof(T), bytes)) return false;
    // Built from the last byte down, whatever the machine's byte order: 34 12 gives 0x1234.
    // Working unsigned keeps the shifts well defined, and the final cast restores the sign, so FE
    // FF FF FF read as 32 bits signed is -2.
    std::make_unsigned_t<T> v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;)
        v = static_cast<std::make_unsigned_t<T>>((v << 8) | static_cast<unsigned char>(bytes[i]));
    out = static_cast<T>(v);
    return true;
}

// The newline is consumed but not handed out; a last line without one is refused.
bool Reader::take_line(std::string_view& out) {
    auto end = m_data.find('\n');
    if (end == std::string_view::npos) return false;
    out = m_data.substr(0, end);
    m_data.remove_prefix(end + 1);
    return true;
}

Value* Reader::make(Kind kind) {
    // Null once the limit is reached. Callers either check it or pass it on to `push`, which
    // refuses.
    if (m_doc.m_values.size() >= m_limits.max_values) return nullptr;
    Value& v = m_doc.m_values.emplace_back();
    v.kind = kind;
    return &v;
}

bool Reader::push(Value* value) {
    if (!value || ++m_refs > m_limits.max_refs) return false;
    m_stack.push_back(value);
    return true;
}

Value* Reader::pop() {
    if (m_stack.size() <= m_floor()) return nullptr;
    Value* v = m_stack.back();
    m_stack.pop_back();
    return v;
}

// Hands out the values above the innermost mark in the order they were pushed, and drops the mark
// with them. Nothing above the mark gives an empty list and success; having no mark at all is a
// failure.
bool Reader::pop_to_mark(std::vector<Value*>& out) {
    if (m_marks.empty()) return false;
    const std::size_t mark = m_marks.back();
    m_marks.pop_back();
    out.assign(m_stack.begin() + static_cast<std::ptrdiff_t>(mark), m_stack.end());
    m_stack.resize(mark);
    return true;
}

bool Reader::push_integer_text(std::string_view text) {
    // from_chars does not accept a leading plus sign, though it does accept a minus.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const bool negative = !text.empty() && text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    Value* v = make(Kind::integer);
    if (!v) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v->integer);
    // The digits are checked above, so size is what can still go wrong. 9223372036854775808, one
    // more than the largest 64-bit value, becomes a `big_integer`, which records the kind but not
    // the number.
    if (ec == std::errc::result_out_of_range) {
        v->kind = Kind::big_integer;
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
        return false;
    }
    return push(v);
}

// Two's complement, little-endian, of any length.
bool Reader::push_long_bytes(std::string_view bytes) {
    Value* v = make(Kind::integer);
    if (!v) return false;
    // No bytes at all stand for zero, so the integer stays as `make` left it.
    if (bytes.empty()) return push(v);
    const bool negative = static_cast<unsigned char>(bytes.back()) & 0x80;
    const unsigned char extension = negative ? 0xFF : 0x00;
    // Leading sign-extension bytes beyond the eighth do not change the value.
    while (bytes.size() > 8 && static_cast<unsigned char>(bytes.back()) == extension &&
           ((static_cast<unsigned char>(bytes[bytes.size() - 2]) & 0x80) == (extension & 0x80)))
        bytes.remove_suffix(1);
    // A ninth byte that is still here matters: 2^63 is written as seven 00, then 80, then 00, and
    // without its last byte it would read as negative.
    if (bytes.size() > 8) {
        v->kind = Kind::big_integer;
        return push(v);
    }
    // Starting from the sign fills the bytes that were not written: 00 FF gives -256, and a single
    // FF gives -1.
    std::uint64_t u = negative ? ~std::uint64_t{0} : 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
        u = (u << 8) | static_cast<unsigned char>(bytes[i]);
    v->integer = static_cast<std::int64_t>(u);
    return push(v);
}

bool Reader::push_string(Kind kind, std::string data) {
    // Text must be valid UTF-8, while bytes are taken as they are.
    if (kind == Kind::text && !unicode::is_valid_utf8(data)) return false;
    Value* v = make(kind);
    if (!v) return false;
    v->data = std::move(data);
    return push(v);
}

bool Reader::push_tuple(std::size_t n) {
    // Counted from the innermost mark, so a tuple cannot take values from beneath it.
    if (m_stack.size() < m_floor() + n) return false;
    Value* t = make(Kind::tuple);
    if (!t) return false;
    t->items.assign(m_stack.end() - static_cast<std::ptrdiff_t>(n), m_stack.end());
    m_stack.resize(m_stack.size() - n);
    return push(t);
}

// `flat` alternates key and value, so an odd count is refused. A null `dict` is refused too, which
// lets callers pass `top()` or `make()` unchecked.
bool Reader::set_items(Value* dict, const std::vector<Value*>& flat) {
    if (!dict || dict->kind != Kind::dict || flat.size() % 2 != 0) return false;
    // Entries are appended without a search for the key, so a key set twice yields two entries in
    // the order written.
    for (std::size_t i = 0; i < flat.size(); i += 2) {
        // Lists and dicts cannot be keys in Python; a pickle holding one is not plain data.
        if (flat[i]->kind == Kind::list || flat[i]->kind == Kind::dict) return false;
        dict->entries.emplace_back(flat[i], flat[i + 1]);
    }
    return true;
}

// Remembers the top value and leaves it on the stack. With three entries in the vector, index 3
// extends it, index 1 replaces an entry, and index 10 goes to the map, so a large index never
// makes the vector grow to match.
bool Reader::memo_put(std::uint64_t index) {
    Value* v = top();
    if (!v) return false;
    if (index < m_memo.size() + 1) {
        if (index == m_memo.size()) {
            if (++m_refs > m_limits.max_refs) return false;
            m_memo.push_back(v);
        } else {
            m_memo[index] = v;
        }
        return true;
    }
    if (++m_refs > m_limits.max_refs) return false;
    m_memo_sparse[index] = v;
    return true;
}

bool Reader::memo_get(std::uint64_t index) {
    // The vector is asked first because its entry is the newer one: an index reaches the map only
    // while it lies past the vector's end, and once the vector has grown over it, later puts go to
    // the vector. What is pushed is the same value, not a copy, so a list can even be made to
    // contain itself, and a walk over the document must not assume a tree.
    if (index < m_memo.size()) return push(m_memo[index]);
    auto it = m_memo_sparse.find(index);
    return it != m_memo_sparse.end() && push(it->second);
}

// Each case reads its operands before it builds anything. The && chains depend on their order, as
// a length must be read before the bytes it counts.
bool Reader::step(unsigned char op) {
    std::string_view s;
    std::vector<Value*> items;
    switch (op) {
        case 0x80: {  // PROTO
            std::uint8_t version;
            return take_le(version) && version <= 5;
        }
        case 0x95: {  // FRAME: a hint for buffering, nothing to build
            std::uint64_t size;
            return take_le(size);
        }
        case '.':  // STOP
            m_stopped = true;
            return true;
        case '(':  // MARK
            // Counted like a value, so that a long run of marks meets the limit too.
            if (++m_refs > m_limits.max_refs) return false;
            m_marks.push_back(m_stack.size());
            return true;
        case '0':  // POP
            // With nothing above the innermost mark, POP removes the mark itself, as Python does;
            // an empty stack without a mark is refused.
            if (m_stack.size() > m_floor()) {
                m_stack.pop_back();
                return true;
            }
            return pop_to_mark(items);
        case '1':  // POP_MARK
            return pop_to_mark(items);
        case '2':  // DUP
            // Both stack entries point to one value, so what is later appended through one shows
            // in the other.
            return top() && push(top());

        case 'N':
            return push(make(Kind::none));
        case 0x88:    // NEWTRUE
        case 0x89: {  // NEWFALSE
            Value* v = make(Kind::boolean);
            if (v) v->integer = op == 0x88;
            return push(v);
        }
        case 'I':  // INT, also the booleans of protocol 0
            if (!take_line(s)) return false;
            // The exact two-character spellings make a boolean; a plain "1" is an integer.
            if (s == "01" || s == "00") {
                Value* v = make(Kind::boolean);
                if (v) v->integer = s == "01";
                return push(v);
            }
            return push_integer_text(s);
        case 'L':  // LONG
            if (!take_line(s)) return false;
            // Python 2 writes its long integers as "123L".
            if (s.ends_with('L')) s.remove_suffix(1);
            return push_integer_text(s);
        case 'J': {  // BININT
            std::int32_t v;
            if (!take_le(v)) return false;
            Value* out = make(Kind::integer);
            if (out) out->integer = v;
            return push(out);
        }
        case 'K': {  // BININT1
            // Unsigned, unlike BININT: the byte FF is 255.
            std::uint8_t v;
            if (!take_le(v)) return false;
            Value* out = make(Kind::integer);
            if (out) out->integer = v;
            return push(out);
        }
        case 'M': {  // BININT2
            std::uint16_t v;
            if (!take_le(v)) return false;
            Value* out = make(Kind::integer);
            if (out) out->integer = v;
            return push(out);
        }
        case 0x8a: {  // LONG1
            std::uint8_t n;
            return take_le(n) && take(n, s) && push_long_bytes(s);
        }
        case 0x8b: {  // LONG4
            std::int32_t n;
            // The length is signed in the format. A negative one has to be refused before the
            // cast, which would turn it into a huge count.
            return take_le(n) && n >= 0 && take(static_cast<std::size_t>(n), s) &&
                   push_long_bytes(s);
        }

        case 'S': {  // STRING: a quoted literal, bytes in protocol 0
            if (!take_line(s)) return false;
            auto bytes = unescape_string_repr(s);
            return bytes && push_string(Kind::bytes, std::move(*bytes));
        }
        case 'V': {  // UNICODE
            if (!take_line(s)) return false;
            auto text = decode_raw_unicode_escape(s);
            return text && push_string(Kind::text, std::move(*text));
        }
        case 'T': {  // BINSTRING
            std::int32_t n;
            return take_le(n) && n >= 0 && take(static_cast<std::size_t>(n), s) &&
                   push_string(Kind::bytes, std::string(s));
        }
        case 'U':     // SHORT_BINSTRING
        case 'C':     // SHORT_BINBYTES
        case 0x8c: {  // SHORT_BINUNICODE
            std::uint8_t n;
            return take_le(n) && take(n, s) &&
                   push_string(op == 0x8c ? Kind::text : Kind::bytes, std::string(s));
        }
        case 'X':    // BINUNICODE
        case 'B': {  // BINBYTES
            std::uint32_t n;
            return take_le(n) && take(n, s) &&
                   push_string(op == 'X' ? Kind::text : Kind::bytes, std::string(s));
        }
        case 0x8d:    // BINUNICODE8
        case 0x8e:    // BINBYTES8
        case 0x96: {  // BYTEARRAY8
            std::uint64_t n;
            return take_le(n) && take(n, s) &&
                   push_string(op == 0x8d ? Kind::text : Kind::bytes, std::string(s));
        }

        case ']':
            return push(make(Kind::list));  // EMPTY_LIST
        case '}':
            return push(make(Kind::dict));  // EMPTY_DICT
        case ')':
            return push(make(Kind::tuple));  // EMPTY_TUPLE
        case 0x85:
            return push_tuple(1);  // TUPLE1
        case 0x86:
            return push_tuple(2);  // TUPLE2
        case 0x87:
            return push_tuple(3);  // TUPLE3
        case 'l':                  // LIST
        case 't': {                // TUPLE
            if (!pop_to_mark(items)) return false;
            Value* v = make(op == 'l' ? Kind::list : Kind::tuple);
            if (!v) return false;
            v->items = std::move(items);
            return push(v);
        }
        case 'd': {  // DICT
            if (!pop_to_mark(items)) return false;
            // `set_items` also catches a null from `make`, so `push` is reached only with a filled
            // dict.
            Value* v = make(Kind::dict);
            return set_items(v, items) && push(v);
        }
        case 'a': {  // APPEND
            // The item lies above its list. The list is only looked at and stays on the stack for
            // the next APPEND.
            Value* item = pop();
            Value* list = top();
            if (!item || !list || list->kind != Kind::list) return false;
            list->items.push_back(item);
            return true;
        }
        case 'e': {  // APPENDS
            // Taking the items also removes their mark, and only then does `top` reach the list
            // that was pushed before it.
            if (!pop_to_mark(items)) return false;
            Value* list = top();
            if (!list || list->kind != Kind::list) return false;
            list->items.insert(list->items.end(), items.begin(), items.end());
            return true;
        }
        case 's': {  // SETITEM
            // The value was pushed after its key, so it comes off first.
            Value* value = pop();
            Value* key = pop();
            if (!value || !key) return false;
            return set_items(top(), {key, value});
        }
        case 'u':  // SETITEMS
            return pop_to_mark(items) && set_items(top(), items);

        case 'g': {  // GET
            if (!take_line(s)) return false;
            auto index = decimal(s);
            return index && memo_get(*index);
        }
        case 'h': {  // BINGET
            std::uint8_t index;
            return take_le(index) && memo_get(index);
        }
        case 'j': {  // LONG_BINGET
            std::uint32_t index;
            return take_le(index) && memo_get(index);
        }
        case 'p': {  // PUT
            if (!take_line(s)) return false;
            auto index = decimal(s);
            return index && memo_put(*index);
        }
        case 'q': {  // BINPUT
            std::uint8_t index;
            return take_le(index) && memo_put(index);
        }
        case 'r': {  // LONG_BINPUT
            std::uint32_t index;
            return take_le(index) && memo_put(index);
        }
        case 0x94:  // MEMOIZE
            // The index is implied by the entries so far. In a pickle that memoizes with this
            // opcode alone it is the vector's size, so the value is appended there.
            return memo_put(m_memo.size() + m_memo_sparse.size());

        default:
            // Floats, sets, globals, object construction, persistent ids, extensions and
            // out-of-band buffers: nothing a plain index needs.
            return false;
    }
}

std::optional<Document> Reader::run() {
    while (!m_stopped) {
        // Input that runs out before STOP is refused, however complete the stack looks.
        if (m_data.empty()) return std::nullopt;
        const auto op = static_cast<unsigned char>(m_data.front());
        m_data.remove_prefix(1);
        if (!step(op)) return std::nullopt;
    }
    if (m_stack.empty()) return std::nullopt;
    // The topmost value is the result; bytes after STOP are not read.
    m_doc.m_root = m_stack.back();
    // A member is not moved on return by itself, so without std::move the document would be copied
    // and its pointers would still lead into the reader's own values.
    return std::move(m_doc);
}

std::optional<Document> read(std::string_view data, Limits limits) {
    return Reader(data, limits).run();
}

}  // namespace renpy::pickle
