#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// A process number that belongs to no process: a child that has ended and been reaped. Tests of
// leftovers whose writer has gone name their files after it.
inline pid_t ended_process() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}
