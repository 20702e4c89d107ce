// Launcher version parsing and comparison: two version texts split at the first NUL. Parsing always
// gives at least one number, and "is newer" is a strict order: never for equal texts, never both
// ways, and the same as comparing the padded number lists.

#include <algorithm>

#include "support.hpp"
#include "update/version.hpp"

namespace {

std::vector<std::uint64_t> padded(std::vector<std::uint64_t> numbers, std::size_t size) {
    numbers.resize(std::max(size, numbers.size()), 0);
    return numbers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto texts = fuzz::split(fuzz::as_text(data, size), 2);
    const auto a = update::parse_version(texts[0]);
    const auto b = update::parse_version(texts[1]);
    fuzz::expect(!a.empty() && !b.empty(), "a version parsed to no numbers");
    const bool a_newer = update::version_is_newer(texts[1], texts[0]);
    const bool b_newer = update::version_is_newer(texts[0], texts[1]);
    fuzz::expect(!update::version_is_newer(texts[0], texts[0]), "a version is newer than itself");
    fuzz::expect(!(a_newer && b_newer), "two versions are each newer than the other");
    const std::size_t width = std::max(a.size(), b.size());
    fuzz::expect(b_newer == (padded(b, width) > padded(a, width)),
                 "\"is newer\" disagrees with the parsed numbers");
    return 0;
}
