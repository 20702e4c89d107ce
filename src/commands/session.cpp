#include "commands/handlers.hpp"

namespace commands {

Answer restore_session(Context&, const Args&) { return not_available(); }
Answer pair_begin(Context&, const Args&) { return not_available(); }
Answer pair_check(Context&, const Args&) { return not_available(); }
Answer get_me(Context&, const Args&) { return not_available(); }
Answer logout(Context&, const Args&) { return not_available(); }
Answer get_library(Context&, const Args&) { return not_available(); }
Answer get_calendar(Context&, const Args&) { return not_available(); }

}  // namespace commands
