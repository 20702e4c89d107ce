#include "commands/handlers.hpp"

namespace commands {

// Only the mobile build keeps a package cache; here there is nothing to clear.
Answer clear_apk_cache(Context&, const Args&) {
    return Json(nullptr);
}

// This build is the macOS one; the answer is fixed at build time.
Answer os_platform(Context&, const Args&) {
    return Json("mac");
}

}  // namespace commands
