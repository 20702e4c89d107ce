#pragma once

#include <sys/types.h>

namespace install {

// Whether any process of the process group is still alive. A process that has ended but waits for
// its parent to collect it is not: a game's helpers are often orphans whose new parent never
// collects them. Each system lists processes its own way, so this lives in a per-system file.
bool group_has_living_member(pid_t group);

}  // namespace install
