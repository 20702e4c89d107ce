#include "install/game_process.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include "install/process_group.hpp"
#include "paths/file_io.hpp"
#include "paths/safe_join.hpp"

extern char** environ;

namespace install {
namespace {

struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

bool GameProcess::has_ended() {
    if (m_ended) return true;
    if (!m_first_ended) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(m_pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        m_first_ended = true;  // collected, or the question failed
    }
    // The group keeps the started process's number as its id for as long as any member lives, so
    // the number cannot have passed to another group meanwhile.
    if (group_has_living_member(m_pid)) return false;
    m_ended = true;
    return true;
}

void GameProcess::kill() {
    if (m_ended) return;
    // Once collected, the started process's number may belong to someone else.
    if (!m_first_ended || group_has_living_member(m_pid)) ::kill(-m_pid, SIGKILL);
    if (!m_first_ended) ::kill(m_pid, SIGKILL);  // in case it moved itself to another group
}

Result<GameProcess> spawn_game(const std::filesystem::path& folder, std::string_view launcher) {
    auto program = paths::safe_join(folder, launcher);
    if (!program) return fail("the launcher path leads outside the install folder");
    auto working = program->parent_path();
    if (working.empty()) working = folder;

    SpawnSetup setup;
    // Group 0: a new group led by the game itself. The game also starts with no blocked signals
    // and default handling, whatever the launcher's threads had.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!working.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, working.c_str());

    std::string path = program->string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    int error = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv, environ);
    if (error != 0) return fail(paths::io_error_text(error));
    return GameProcess(pid);
}

}  // namespace install
