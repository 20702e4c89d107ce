// `paths::safe_join` with a relative path from outside. A joined path must lie strictly below the
// base, hold no "." or ".." component, and join again to itself.

#include "paths/safe_join.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::fs::path base = "/srv/games/base";
    const auto relative = fuzz::as_text(data, size);
    const auto joined = paths::safe_join(base, relative);
    if (!joined) return 0;
    fuzz::expect(fuzz::is_within(*joined, base), "a joined path leaves the base");
    const auto rest = joined->lexically_relative(base);
    for (const auto& part : rest)
        fuzz::expect(part != "." && part != ".." && !part.empty(), "a joined path has a dot part");
    fuzz::expect(joined->lexically_normal() == *joined, "a joined path is not in normal form");
    const auto again = paths::safe_join(base, rest.generic_string());
    fuzz::expect(again && *again == *joined, "a joined path does not join again to itself");
    return 0;
}
