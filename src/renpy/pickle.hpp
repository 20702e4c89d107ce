#pragma once

// A reader for the Python pickles found in Ren'Py archive indexes. It understands the opcodes of
// protocols 0 to 5 that plain data needs (dict, list, tuple, integer, text string, byte string,
// None and booleans) and refuses everything that would build objects. It never recurses, so a
// deeply nested pickle cannot exhaust the stack, and it bounds the number of values it builds, so
// a small pickle cannot make it allocate without end. Shared references (the memo) stay shared
// rather than being copied, as in Python.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace renpy::pickle {

enum class Kind { none, boolean, integer, big_integer, text, bytes, list, tuple, dict };

struct Value {
    Kind kind = Kind::none;
    std::int64_t integer = 0;   // integer (within the signed 64-bit range) and boolean
    std::string data;           // text (UTF-8) and bytes
    std::vector<Value*> items;  // list and tuple
    std::vector<std::pair<Value*, Value*>> entries;  // dict, in insertion order
};

struct Limits {
    std::size_t max_values = 512 * 1024;     // values built
    std::size_t max_refs = 2 * 1024 * 1024;  // stack pushes, which bound list and dict sizes
};

// Owns every value of one unpickled document.
class Document {
  public:
    const Value& root() const { return *m_root; }

  private:
    friend class Reader;
    std::deque<Value> m_values;
    Value* m_root = nullptr;
};

// The value of one pickle, or nothing when the data is not a pickle of plain values or passes the
// limits. Bytes after the STOP opcode are ignored.
std::optional<Document> read(std::string_view data, Limits limits = {});

}  // namespace renpy::pickle
