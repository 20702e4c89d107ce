#pragma once

#include "lib/assets.hpp"
#include "lib/context.hpp"

// The embedded front end and window icon, generated at build time by qmx-embed-assets.
namespace shell::embedded {

const run::AssetTable& assets();
run::Rgba window_icon();

}  // namespace shell::embedded
