#pragma once

// A call into the system that cannot be interrupted and may take long (a flush of a whole file
// system waits behind whatever else the disk has to write), made so that a stop still ends the wait
// for it within a fraction of a second.

#include <functional>

#include "common/result.hpp"
#include "common/stop_flag.hpp"

// Runs `work` on a thread of its own and answers what it answers, or a cancellation as soon as
// `stop` is raised, before `work` has ended or before it started: `work` then goes on by itself on
// its thread, which nothing waits for, so it must own everything it uses. With a flag that cannot
// be raised, `work` runs on the calling thread.
Result<void> call_unless_stopped(std::function<Result<void>()> work, const StopFlag& stop);
