#include <cstdio>
#include <cstdlib>

#include "lib/run.hpp"
#include "qmx_config.hpp"
#include "shell/gtk_shell.hpp"

int main() {
    platform::Settings settings;
    settings.server = std::string(config::server);
    shell::GtkShell shell(std::move(settings));
    // Returns once the event loop has ended and the shell has waited for the tasks that commands
    // started, while the state and the windows they use are still there. The process then ends
    // without cleaning anything up.
    run::run(shell, run::inner);
    std::fflush(nullptr);
    std::_Exit(0);
}
