#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace run {

// The operations of the window shell's own services that one window may call, and the addresses
// its opener may open. Only the local front end holds a grant; a page from anywhere else gets
// nothing.
struct Grant {
    std::string window;
    std::vector<std::string> operations;    // "plugin:<service>|<operation>"
    std::vector<std::string> opener_scope;  // glob patterns, "*" matches any run of characters
};

struct PermissionTable {
    std::vector<Grant> grants;

    // Whether the window may call the operation. A page that is not the embedded front end may
    // call none.
    bool allows(std::string_view window, bool local_page, std::string_view operation) const;
    // Whether the window's opener may open the address.
    bool opener_allows(std::string_view window, std::string_view url) const;
};

// The text a refused call is rejected with.
std::string not_allowed_text(std::string_view operation, std::string_view window);

// Matches a glob where "*" stands for any run of characters (none included); case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace run
