#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace install {

// A started game. It runs in a process group of its own, so that stopping it also stops every
// process it started (a launcher that starts the real game, a crash reporter, a helper).
class GameProcess {
  public:
    explicit GameProcess(pid_t pid) : m_pid(pid) {}

    pid_t pid() const { return m_pid; }

    // Asks without waiting whether the game's own process has ended, and reaps it when it has. A
    // failure to ask counts as ended.
    bool has_ended();

    // SIGKILL to the game's process group and to the game itself; failures are ignored.
    void kill();

  private:
    pid_t m_pid;
    bool m_ended = false;
};

// Starts the launcher file (relative to the install folder) directly, without a shell or
// arguments, in its own folder, with the launcher's environment and standard streams. A path
// that would lead outside the install folder is refused. The error is the system's text.
Result<GameProcess> spawn_game(const std::filesystem::path& folder, std::string_view launcher);

}  // namespace install
