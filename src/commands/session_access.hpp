#pragma once

// What the session commands and every authorised command take from the process before they act.

#include <filesystem>
#include <string>

#include "commands/app_state.hpp"
#include "common/result.hpp"
#include "platform/app_handle.hpp"

namespace commands {

// A copy of the session token, or "not logged in": the first step of every command that calls an
// authorised operation, so that a signed-out call fails before any request is built.
Result<std::string> tok(const AppState& state);

// The per-application data folder as the path resolver reports it, or the resolver's error text.
// It is neither created nor used here.
Result<std::filesystem::path> files_dir(const platform::AppHandle& app);

}  // namespace commands
