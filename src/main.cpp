#include <cstdio>
#include <cstdlib>

#include "lib/run.hpp"
#include "qmx_config.hpp"
#include "shell/gtk_shell.hpp"

int main() {
    platform::Settings settings;
    settings.server = std::string(config::server);
    // Tasks that commands started may still be running when the event loop ends, so the shell is
    // never destroyed and nothing of the program's own is cleaned up at exit.
    auto* shell = new shell::GtkShell(std::move(settings));
    run::run(*shell, run::inner);
    std::fflush(nullptr);
    std::_Exit(0);
}
