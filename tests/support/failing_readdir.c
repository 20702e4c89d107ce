// Preloaded into a program under test (LD_PRELOAD) to make reading one folder's listing fail once,
// the way a damaged entry or a flaky disk does.
//
//   QMX_FAIL_READDIR_IN     the folder whose listing fails (as the program opens it)
//   QMX_FAIL_READDIR_AFTER  how many entries, "." and ".." included, are read before the failure
//
// The failure is EIO from readdir, once per opening of the folder; the listing then goes on.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { max_streams = 64 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
    DIR* dir;
    long left;  // entries still to read before the failure
} streams[max_streams];

static int is_target(const char* path) {
    const char* target = getenv("QMX_FAIL_READDIR_IN");
    if (!target || !path) return 0;
    char a[PATH_MAX], b[PATH_MAX];
    if (!realpath(path, a) || !realpath(target, b)) return 0;
    return strcmp(a, b) == 0;
}

static DIR* watch(DIR* dir, const char* path) {
    if (!dir || !is_target(path)) return dir;
    const char* after = getenv("QMX_FAIL_READDIR_AFTER");
    pthread_mutex_lock(&lock);
    for (int i = 0; i < max_streams; ++i) {
        if (streams[i].dir) continue;
        streams[i].dir = dir;
        streams[i].left = after ? atol(after) : 3;
        break;
    }
    pthread_mutex_unlock(&lock);
    return dir;
}

// Whether this read is the one that fails.
static int fails_now(DIR* dir) {
    int fail = 0;
    pthread_mutex_lock(&lock);
    for (int i = 0; i < max_streams; ++i) {
        if (streams[i].dir != dir) continue;
        if (streams[i].left-- == 0) {
            streams[i].dir = NULL;
            fail = 1;
        }
        break;
    }
    pthread_mutex_unlock(&lock);
    return fail;
}

// The next definition of a function after this library's, in the form POSIX gives for dlsym.
#define REAL(name)          \
    __typeof__(&name) real; \
    *(void**)(&real) = dlsym(RTLD_NEXT, #name)

static void forget(DIR* dir) {
    pthread_mutex_lock(&lock);
    for (int i = 0; i < max_streams; ++i)
        if (streams[i].dir == dir) streams[i].dir = NULL;
    pthread_mutex_unlock(&lock);
}

DIR* opendir(const char* path) {
    REAL(opendir);
    return watch(real(path), path);
}

DIR* fdopendir(int fd) {
    REAL(fdopendir);
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    return watch(real(fd), n > 0 ? path : NULL);
}

int closedir(DIR* dir) {
    REAL(closedir);
    forget(dir);
    return real(dir);
}

struct dirent* readdir(DIR* dir) {
    REAL(readdir);
    if (fails_now(dir)) {
        errno = EIO;
        return NULL;
    }
    return real(dir);
}

struct dirent64* readdir64(DIR* dir) {
    REAL(readdir64);
    if (fails_now(dir)) {
        errno = EIO;
        return NULL;
    }
    return real(dir);
}
