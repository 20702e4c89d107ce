// The pickle reader of Ren'Py archive indexes. Any document it accepts is walked whole (shared
// and even self-containing values included, so the walk keeps a visited set), and every value's
// bytes are taken as the probe takes them.

#include <unordered_set>

#include "renpy/probe.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Small bounds keep each input quick; the code that enforces them is the same.
    const renpy::pickle::Limits limits{.max_values = 4096, .max_refs = 16384};
    auto document = renpy::pickle::read(fuzz::as_text(data, size), limits);
    if (!document) return 0;
    std::vector<const renpy::pickle::Value*> pending{&document->root()};
    std::unordered_set<const renpy::pickle::Value*> seen;
    while (!pending.empty()) {
        const auto* value = pending.back();
        pending.pop_back();
        fuzz::expect(value != nullptr, "a pickled value refers to nothing");
        if (!seen.insert(value).second) continue;
        fuzz::expect(seen.size() <= limits.max_values, "more values than the limit allows");
        (void)renpy::as_bytes(*value);
        for (const auto* item : value->items) pending.push_back(item);
        for (const auto& [key, item] : value->entries) {
            pending.push_back(key);
            pending.push_back(item);
        }
    }
    return 0;
}
