/*
 * Picks the startable files out of a list of relative paths, mostly from their spelling alone.
 * launch_targets_for sends "mac" to the bundle search and other platforms to the launcher search.
 * Both first find a primary candidate nearest the top, then look only at files that belong with
 * it, and build their answers through make_target. Only the bundle search touches the disk, to
 * read the bundle's property list. An empty answer means that nothing fitting was found.
 */
#include "install/launch_targets.hpp"

#include <algorithm>

#include "common/unicode.hpp"
#include "paths/file_io.hpp"
#include "paths/safe_join.hpp"

namespace install {
namespace {

struct Split {
    std::string_view folder;  // empty when the path has no "/"
    std::string_view name;
};

// "bin/Game.exe" gives "bin" and "Game.exe". Both parts are views into the given path, so they
// must not outlive its text.
Split split(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Only the two usual spellings of the extension are taken off; "Game.Exe" keeps its whole name.
std::string_view stem(std::string_view name) {
    if (name.ends_with(".exe") || name.ends_with(".EXE")) name.remove_suffix(4);
    return name;
}

LaunchTarget make_target(std::string path) {
    // Judged by the name alone: "Game-32.exe" has the stem "Game-32" and counts as x86, any other
    // ending as x64. This has to be worked out before the path is moved away in the next line.
    const bool x86 = unicode::to_lower(stem(split(path).name)).ends_with("-32");
    return {std::move(path), x86 ? "x86" : "x64", x86 ? "32-bit" : "64-bit"};
}

// The launcher file nearest the top: one with no folder at all wins at once; otherwise the fewest
// "/" characters, the earliest on a tie.
const std::string* primary_launcher(const std::vector<std::string>& paths) {
    // Points into the caller's list, so the answer is valid only while that list stays unchanged;
    // null means no launcher.
    const std::string* best = nullptr;
    std::ptrdiff_t best_depth = 0;
    for (const auto& path : paths) {
        if (!is_launcher(path)) continue;
        const auto depth = std::ranges::count(path, '/');
        if (depth == 0) return &path;
        if (!best || depth < best_depth) {
            best = &path;
            best_depth = depth;
        }
    }
    return best;
}

constexpr std::string_view bundle_exec_folder = "/Contents/MacOS/";

// The bundle ("Some/Game.app") whose executable folder directly holds the file, or nothing.
std::optional<std::string_view> bundle_of(std::string_view path) {
    // The last match counts, so a file of a nested bundle belongs to the inner one:
    // "A.app/Contents/B.app/Contents/MacOS/run" gives "A.app/Contents/B.app". The folder part must
    // match in exact case, while the ".app" ending may have any case.
    auto at = path.rfind(bundle_exec_folder);
    if (at == std::string_view::npos) return std::nullopt;
    auto file = path.substr(at + bundle_exec_folder.size());
    if (file.empty() || file.find('/') != std::string_view::npos) return std::nullopt;
    auto bundle = path.substr(0, at);
    if (!unicode::to_lower(bundle).ends_with(".app")) return std::nullopt;
    return bundle;
}

// Goes through the text once and never looks again at what it has put out, so "&amp;lt;" becomes
// "&lt;" and not "<". Anything but the five named entities, numeric references included, is copied
// as it stands.
std::string xml_unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    while (!text.empty()) {
        bool replaced = false;
        for (const auto& [entity, c] : entities) {
            if (text.starts_with(entity)) {
                out.push_back(c);
                text.remove_prefix(entity.size());
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out.push_back(text.front());
            text.remove_prefix(1);
        }
    }
    return out;
}

// CFBundleExecutable of an XML property list; nothing for a binary plist or a plist without it.
std::optional<std::string> bundle_executable_name(const std::filesystem::path& plist) {
    constexpr std::size_t max_plist = 1 << 20;
    // Only a regular file: a pipe in a game's folder must not block the listing.
    auto read = paths::read_file(plist, max_plist);
    if (!read) return std::nullopt;
    const std::string& text = *read;

    // Found by plain text search, without an XML parser: the first such key counts, and only white
    // space may stand between it and its string element. Anything else there, a comment for
    // example, gives no name.
    constexpr std::string_view key = "<key>CFBundleExecutable</key>";
    auto at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(at + key.size());
    while (!rest.empty() &&
           std::string_view(" \t\r\n").find(rest.front()) != std::string_view::npos)
        rest.remove_prefix(1);
    if (!rest.starts_with("<string>")) return std::nullopt;
    rest.remove_prefix(8);
    auto end = rest.find("</string>");
    if (end == std::string_view::npos) return std::nullopt;
    return xml_unescape(rest.substr(0, end));
}

}  // namespace

// The "python" test covers the whole path, so a folder of that name rules out the files below it
// too. The two "lib" tests match a complete folder name, at the start or deeper: "lib/a.exe" and
// "x/Lib/a.exe" are refused, "mylib/a.exe" is not.
bool is_launcher(std::string_view path) {
    const std::string lower = unicode::to_lower(path);
    return lower.ends_with(".exe") && lower.find("python") == std::string::npos &&
           !lower.starts_with("lib/") && lower.find("/lib/") == std::string::npos;
}

std::vector<LaunchTarget> list_launch_targets(const std::vector<std::string>& paths) {
    const std::string* primary = primary_launcher(paths);
    if (!primary) return {};
    const auto [folder, name] = split(*primary);
    std::string_view base_stem = stem(name);
    // The primary may itself be the 32-bit file: "Game-32.exe" gives the base "game", which then
    // matches both "Game.exe" and "Game-32.exe" beside it.
    if (base_stem.ends_with("-32")) base_stem.remove_suffix(3);
    const std::string base = unicode::to_lower(base_stem);

    std::vector<LaunchTarget> targets;
    for (const auto& path : paths) {
        if (!is_launcher(path)) continue;
        const auto parts = split(path);
        if (parts.folder != folder) continue;
        const std::string lower_stem = unicode::to_lower(stem(parts.name));
        if (lower_stem != base && lower_stem != base + "-32") continue;
        targets.push_back(make_target(path));
    }
    // As text "x64" sorts before "x86", which puts the 64-bit files first; the stable sort keeps
    // list order among equals.
    std::ranges::stable_sort(targets, {}, &LaunchTarget::arch);
    return targets;
}

std::optional<std::string> resolve_launch_exe(const std::vector<LaunchTarget>& targets,
                                              const std::optional<std::string>& preferred) {
    if (targets.empty()) return std::nullopt;
    if (preferred && std::ranges::find(targets, *preferred, &LaunchTarget::exe) != targets.end())
        return preferred;
    return targets.front().exe;
}

std::vector<LaunchTarget> list_bundle_targets(const std::filesystem::path& folder,
                                              const std::vector<std::string>& paths) {
    std::optional<std::string_view> primary;
    std::ptrdiff_t primary_depth = 0;
    for (const auto& path : paths) {
        auto bundle = bundle_of(path);
        if (!bundle) continue;
        const auto depth = std::ranges::count(*bundle, '/');
        // The strict comparison keeps the earliest bundle on a tie. Depth counts the slashes in
        // the bundle's own path: 0 for "Game.app", 1 for "Some/Game.app".
        if (!primary || depth < primary_depth) {
            primary = bundle;
            primary_depth = depth;
        }
    }
    if (!primary) return {};

    std::vector<const std::string*> executables;
    // Compares the bundle paths by their text; files outside a bundle give nothing and cannot
    // match, since primary is set here.
    for (const auto& path : paths)
        if (bundle_of(path) == primary) executables.push_back(&path);

    // The name from the property list is only accepted when the joined path is in the file list,
    // in exact spelling, so the property list cannot bring in a file that the list does not hold.
    const std::string exec_folder = std::string(*primary) + std::string(bundle_exec_folder);
    if (auto plist = paths::safe_join(folder, std::string(*primary) + "/Contents/Info.plist")) {
        if (auto name = bundle_executable_name(*plist)) {
            for (const auto* path : executables)
                if (*path == exec_folder + *name) return {make_target(*path)};
        }
    }
    // With several files and no usable name there is no telling which one starts the game, so none
    // is offered.
    if (executables.size() == 1) return {make_target(*executables.front())};
    return {};
}

std::vector<LaunchTarget> launch_targets_for(std::string_view platform,
                                             const std::filesystem::path& folder,
                                             const std::vector<std::string>& paths) {
    if (platform == "mac") return list_bundle_targets(folder, paths);
    return list_launch_targets(paths);
}

}  // namespace install
