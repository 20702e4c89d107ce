#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace install {

// A started game. It runs in a process group of its own, so that stopping it also stops every
// process it started (a launcher that starts the real game, a crash reporter, a helper), and so
// that the game counts as running until the last of them has ended, also when its first process
// only starts the real game and exits.
class GameProcess {
  public:
    explicit GameProcess(pid_t pid) : m_pid(pid) {}

    pid_t pid() const { return m_pid; }

    // Asks without waiting whether the game has ended: its own process has ended (it is collected
    // then; a failure to ask counts as ended) and no process of its group is alive.
    bool has_ended();

    // SIGKILL to the game's process group while any of it is alive, and to the game's own process
    // until it has ended; failures are ignored.
    void kill();

  private:
    pid_t m_pid;
    bool m_first_ended = false;  // the started process has been collected
    bool m_ended = false;        // and the group has no living process either
};

// Starts the launcher file (relative to the install folder) directly, without a shell or
// arguments, in its own folder, with the launcher's environment and standard streams. A path
// that would lead outside the install folder is refused. The error is the system's text.
Result<GameProcess> spawn_game(const std::filesystem::path& folder, std::string_view launcher);

}  // namespace install
