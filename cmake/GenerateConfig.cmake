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
jget(frontend_dist build frontendDist)
jget(dev_url build devUrl)
jget(window_icon bundle windowIcon)
jget(with_global_script withGlobalScript)
jget(grant_window permissions window)
# A JSON list of texts as the elements of a std::array<std::string_view, N>.
function(jlist out)
  string(JSON n LENGTH "${cfg}" ${ARGN})
  set(items "")
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(JSON v GET "${cfg}" ${ARGN} ${i})
    string(APPEND items "R\"qmx(${v})qmx\", ")
  endforeach()
  set(${out} "std::array<std::string_view, ${n}>{${items}}" PARENT_SCOPE)
endfunction()
jlist(bundle_icons bundle icon)
jlist(granted_operations permissions operations)
jlist(opener_scope permissions openerScope)
foreach(flag visible focus resizable maximized fullscreen decorations center)
  jget(v window ${flag})
  if(v)
    set(win_${flag} true)
  else()
    set(win_${flag} false)
  endif()
endforeach()
if(with_global_script)
  set(with_global_script true)
else()
  set(with_global_script false)
endif()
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
jget(update_pubkey updater pubkey)
set(text "// Generated from config/app.json; edit that file instead.
#pragma once
#include <array>
#include <string_view>

namespace config {
inline constexpr std::string_view product_name = R\"qmx(${product})qmx\";
inline constexpr std::string_view version = R\"qmx(${version})qmx\";
inline constexpr std::string_view identifier = R\"qmx(${identifier})qmx\";
// The front end's build output and development server, relative to config/.
inline constexpr std::string_view frontend_dist = R\"qmx(${frontend_dist})qmx\";
inline constexpr std::string_view dev_url = R\"qmx(${dev_url})qmx\";
inline constexpr auto bundle_icons = ${bundle_icons};
inline constexpr std::string_view window_icon = R\"qmx(${window_icon})qmx\";
inline constexpr bool with_global_script = ${with_global_script};
inline constexpr bool window_center = ${win_center};
inline constexpr bool window_visible = ${win_visible};
inline constexpr bool window_focus = ${win_focus};
inline constexpr bool window_resizable = ${win_resizable};
inline constexpr bool window_maximized = ${win_maximized};
inline constexpr bool window_fullscreen = ${win_fullscreen};
inline constexpr bool window_decorations = ${win_decorations};
// The window shell's own services that the page may call, and where its opener may go.
inline constexpr std::string_view grant_window = R\"qmx(${grant_window})qmx\";
inline constexpr auto granted_operations = ${granted_operations};
inline constexpr auto opener_scope = ${opener_scope};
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
// The self-updater's key; its endpoint is the update document on `server`.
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
