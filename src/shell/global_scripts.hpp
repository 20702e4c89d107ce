#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The channel the page's invocations travel through (a script message handler with reply).
inline constexpr std::string_view invoke_channel = "qmx";

// The bridge's internals, injected into every page before anything else: `window.__QMX__` with
// invoke, the callback registry that events are delivered through, and the delivery entry point.
// Built around the window's message channel.
std::string_view bridge_script();

// The same internals around another transport: script text that defines `transport` (see
// global_scripts.cpp). The loopback web bridge uses it, so that the page sees the same object in an
// ordinary browser as in the window.
std::string bridge_script_with(std::string_view transport);

// The shell's four global script interfaces (core, dialog, opener, self-updater), each a member of
// `window.qmx`. The front end does not use them; they are there for any page of the shell.
std::vector<std::string_view> global_interface_scripts();

}  // namespace shell
