# Turns config/app.json into a C++ header at build time, so the settings are compiled in and no
# configuration file is read at run time. Run as `cmake -DIN=... -DOUT=... -P GenerateConfig.cmake`.
file(READ "${IN}" cfg)
function(jget out)
  string(JSON v GET "${cfg}" ${ARGN})
  set(${out} "${v}" PARENT_SCOPE)
endfunction()
jget(product productName)
jget(version version)
jget(identifier identifier)
jget(server server)
jget(patreon membershipPages patreon)
jget(subscribestar membershipPages subscribestar)
jget(site membershipPages site)
jget(win_label window label)
jget(win_url window url)
jget(win_title window title)
jget(win_w window width)
jget(win_h window height)
jget(win_min_w window minWidth)
jget(win_min_h window minHeight)
jget(update_endpoint updater endpoints 0)
jget(update_pubkey updater pubkey)
set(text "// Generated from config/app.json; edit that file instead.
#pragma once
#include <string_view>

namespace config {
inline constexpr std::string_view product_name = R\"qmx(${product})qmx\";
inline constexpr std::string_view version = R\"qmx(${version})qmx\";
inline constexpr std::string_view identifier = R\"qmx(${identifier})qmx\";
// The studio's web server (host, optionally with a port); the service path is fixed in code.
inline constexpr std::string_view server = R\"qmx(${server})qmx\";
inline constexpr std::string_view membership_patreon = R\"qmx(${patreon})qmx\";
inline constexpr std::string_view membership_subscribestar = R\"qmx(${subscribestar})qmx\";
inline constexpr std::string_view membership_site = R\"qmx(${site})qmx\";
inline constexpr std::string_view window_label = R\"qmx(${win_label})qmx\";
inline constexpr std::string_view window_url = R\"qmx(${win_url})qmx\";
inline constexpr std::string_view window_title = R\"qmx(${win_title})qmx\";
inline constexpr int window_width = ${win_w};
inline constexpr int window_height = ${win_h};
inline constexpr int window_min_width = ${win_min_w};
inline constexpr int window_min_height = ${win_min_h};
inline constexpr std::string_view update_endpoint = R\"qmx(${update_endpoint})qmx\";
inline constexpr std::string_view update_pubkey = R\"qmx(${update_pubkey})qmx\";
}  // namespace config
")
# Only touch the output when it changes, so an unchanged configuration rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
