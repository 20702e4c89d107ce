#include "commands/handlers.hpp"

namespace commands {

Answer install_game(Context&, const Args&) { return not_available(); }

}  // namespace commands
