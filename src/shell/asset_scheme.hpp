#pragma once

#include <string_view>

#include <webkit2/webkit2.h>

#include "lib/assets.hpp"

namespace shell {

// The embedded front end is served under this scheme and origin.
inline constexpr std::string_view asset_scheme = "qmx";
inline constexpr std::string_view asset_origin = "qmx://localhost";

// Registers the scheme on the web context as a secure origin that answers from the asset table.
// The table must outlive the context.
void register_asset_scheme(WebKitWebContext* context, const run::AssetTable& table);

}  // namespace shell
