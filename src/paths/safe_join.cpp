#include "paths/safe_join.hpp"

#include <string>

namespace paths {

std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base,
                                               std::string_view relative) {
    // A NUL would end the name where the system reads it, so the file reached would not be the
    // one checked here.
    if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
    std::string text(relative);
    for (char& c : text)
        if (c == '\\') c = '/';
    if (text.front() == '/') return std::nullopt;

    std::filesystem::path joined = base;
    bool first = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('/', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view name(text.data() + pos, end - pos);
        pos = end + 1;
        if (name.empty()) continue;  // a run of separators counts as one; a trailing one is ignored
        if (name == ".") {
            // A leading "." is refused; anywhere else it means nothing and is dropped.
            if (first) return std::nullopt;
            continue;
        }
        if (name == "..") return std::nullopt;
        joined /= std::filesystem::path(std::string(name));
        first = false;
    }
    return joined;
}

}  // namespace paths
