/*
 * Gathers the embedded assets, window icon and global interface scripts and passes them to
 * assemble_context, whose result, failure included, is returned unchanged.
 */
#include "lib/context.hpp"
#include "shell/embedded.hpp"
#include "shell/global_scripts.hpp"

namespace run {

Result<GeneratedContext> inner() {
    EmbeddedParts parts{shell::embedded::assets(), shell::embedded::window_icon(),
                        shell::global_interface_scripts()};
    return assemble_context(parts);
}

}  // namespace run
