#pragma once

// Reads a Ren'Py game's own version from its files: the options script inside "game/scripts.rpa"
// states it as a quoted text. A best-effort probe: any failure gives no version and no message.

#include <filesystem>
#include <optional>
#include <string>

#include "renpy/pickle.hpp"

namespace renpy {

// The version the game's compiled options script states, or nothing. Memory use is bounded
// whatever the archive holds: the archive is read piecewise, never whole, and the index, the
// member and its script data each have a size bound beyond which the probe gives nothing.
std::optional<std::string> config_version(const std::filesystem::path& game_folder);

// The bytes of a byte string, the UTF-8 bytes of a text string, nothing for any other value.
std::string as_bytes(const pickle::Value& value);

// The first quoted version-like text ("1.0", "0.12.3") in a compiled script's data.
std::optional<std::string> find_quoted_version(std::string_view data);

}  // namespace renpy
