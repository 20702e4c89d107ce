#include "commands/handlers.hpp"

namespace commands {

Answer check_update(Context&, const Args&) { return not_available(); }
Answer perform_update(Context&, const Args&) { return not_available(); }

// The mobile build installs games and updates itself as Android packages; this build cannot.
Answer install_apk(Context&, const Args&) { return fail("install_apk is Android-only"); }
Answer perform_apk_self_update(Context&, const Args&) {
    return fail("perform_apk_self_update is Android-only");
}

}  // namespace commands
