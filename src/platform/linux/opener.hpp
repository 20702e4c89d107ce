#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace platform {

// Opens an address with the system's default handler for its scheme (the browser for web
// addresses). The caller decides which addresses may be opened.
Result<void> open_url(std::string_view url);

// Shows files or folders selected in the file manager; when no file manager offers that over
// D-Bus, opens the folder that holds the first one.
Result<void> reveal_items(const std::vector<std::string>& paths);

}  // namespace platform
