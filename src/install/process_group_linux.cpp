#include <signal.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "install/process_group.hpp"
#include "paths/file_io.hpp"

namespace install {
namespace {

// From /proc/<pid>/stat: "pid (name) state ppid pgrp ...". The name may hold spaces and
// parentheses, so the fields are read after the last ')'.
bool is_living_member(std::string_view pid, pid_t group) {
    std::ifstream in("/proc/" + std::string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    char state = 0;
    long parent = 0, process_group = 0;
    if (!(fields >> state >> parent >> process_group)) return false;
    return process_group == group && state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace

bool group_has_living_member(pid_t group) {
    if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
    auto proc = paths::FolderReader::open("/proc");
    if (!proc) return true;  // the system says someone is there; trust it
    for (;;) {
        auto name = proc->next();
        if (!name || !*name) return false;
        if ((**name)[0] < '1' || (**name)[0] > '9') continue;
        if (is_living_member(**name, group)) return true;
    }
}

}  // namespace install
