/*
 * Both helpers only forward to their owner, passing its failure through unchanged.
 */
#include "commands/session_access.hpp"

namespace commands {

Result<std::string> tok(const AppState& state) {
    return state.token();
}

Result<std::filesystem::path> files_dir(const platform::AppHandle& app) {
    return app.app_data_dir();
}

}  // namespace commands
