/*
 * Answers permission queries by scanning all grants: one matching grant is enough, so several
 * grants for a window add up and none can take a right away. An operation must equal a granted
 * string exactly, while an opener address is tried against patterns through glob_match. A window
 * without a grant gets false from both queries.
 */
#include "lib/permissions.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace run {

bool PermissionTable::allows(std::string_view window, bool local_page,
                             std::string_view operation) const {
    if (!local_page) return false;
    return std::ranges::any_of(grants, [&](const Grant& grant) {
        return grant.window == window &&
               std::ranges::find(grant.operations, operation) != grant.operations.end();
    });
}

bool PermissionTable::opener_allows(std::string_view window, std::string_view url) const {
    return std::ranges::any_of(grants, [&](const Grant& grant) {
        return grant.window == window &&
               std::ranges::any_of(grant.opener_scope, [&](const std::string& pattern) {
                   return glob_match(pattern, url);
               });
    });
}

std::string not_allowed_text(std::string_view operation, std::string_view window) {
    return fmt::format("{} not allowed on window \"{}\"", operation, window);
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Greedy matching with one backtrack point: the last "*" seen.
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // Tested before the literal comparison, so a "*" in the text cannot use up the pattern's
        // "*" as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // The last "*" takes one more character and the rest is retried: "a*bc" on "abbc"
            // fails at the second "b", resumes there and matches.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace run
