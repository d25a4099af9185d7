// Put in front of the C library of a keldrow run (LD_PRELOAD), this holds the
// run still at one step on the file system, so that an end-to-end test can
// interrupt it exactly there:
//   KELDROW_HOLD_CREATED=<name>   right after a file of that name was created
//                                 (open with O_CREAT, as the leaf unpacking does);
//   KELDROW_HOLD_RENAMING=<name>  right before a move onto that name;
//   KELDROW_HOLD_REMOVING=<name>  right before a removal of that name;
//   a name ending in "*" stands for every name it begins (a staging name);
//   KELDROW_HOLD_MARKER=<path>    a file written once the run is held.
// Only the first matching step holds, the others pass, so that the run's own
// interrupt clean-up can take the same step. The held thread goes on with its
// step once an interrupt's clean-up has started (its thread takes the name
// "keldrow-cleanup"), as a run interrupted in the middle of the step would:
// the clean-up waits for that step, and the run takes no other.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace {

using OpenFunction = int (*)(const char*, int, ...);
using RenameFunction = int (*)(const char*, const char*);
using RenameAt2Function = int (*)(int, const char*, int, const char*, unsigned int);
using RemoveFunction = int (*)(const char*);

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

std::atomic<bool> held{false};

bool named(const char* path, const char* variable) {
    const char* wanted = ::getenv(variable);
    if (wanted == nullptr || *wanted == '\0' || path == nullptr) {
        return false;
    }
    const char* slash = ::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    const std::size_t length = ::strlen(wanted);
    if (wanted[length - 1] == '*') {
        return ::strncmp(name, wanted, length - 1) == 0;
    }
    return ::strcmp(name, wanted) == 0;
}

bool cleanupStarted() {
    static const auto openFile = real<OpenFunction>("open");
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    bool started = false;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') {
            continue;
        }
        char path[sizeof "/proc/self/task//comm" + sizeof task->d_name];
        ::snprintf(path, sizeof path, "/proc/self/task/%s/comm", task->d_name);
        const int fd = openFile(path, O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        char name[32] = {};
        const ssize_t got = ::read(fd, name, sizeof name - 1);
        ::close(fd);
        if (got > 0 && ::strncmp(name, "keldrow-cleanup", 15) == 0) {
            started = true;
            break;
        }
    }
    ::closedir(tasks);
    return started;
}

void holdHere() {
    if (held.exchange(true)) {
        return;
    }
    if (const char* marker = ::getenv("KELDROW_HOLD_MARKER")) {
        static const auto openFile = real<OpenFunction>("open");
        const int fd = openFile(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const ssize_t ignored = ::write(fd, "held\n", 5);
            (void)ignored;
            ::close(fd);
        }
    }
    while (!cleanupStarted()) {
        timespec pause{0, 5'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

bool creates(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    int mode = 0;
    if (creates(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, int);
        va_end(arguments);
    }
    static const auto next = real<OpenFunction>("open");
    const int fd = next(path, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) != 0 && named(path, "KELDROW_HOLD_CREATED")) {
        holdHere();
    }
    return fd;
}

extern "C" int rename(const char* from, const char* to) {
    if (named(to, "KELDROW_HOLD_RENAMING")) {
        holdHere();
    }
    static const auto next = real<RenameFunction>("rename");
    return next(from, to);
}

extern "C" int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
                         unsigned int flags) {
    if (named(to, "KELDROW_HOLD_RENAMING")) {
        holdHere();
    }
    static const auto next = real<RenameAt2Function>("renameat2");
    return next(fromDirectory, from, toDirectory, to, flags);
}

// What std::filesystem::remove calls, and the C library's own two.
extern "C" int remove(const char* path) {
    if (named(path, "KELDROW_HOLD_REMOVING")) {
        holdHere();
    }
    static const auto next = real<RemoveFunction>("remove");
    return next(path);
}

extern "C" int unlink(const char* path) {
    if (named(path, "KELDROW_HOLD_REMOVING")) {
        holdHere();
    }
    static const auto next = real<RemoveFunction>("unlink");
    return next(path);
}

extern "C" int rmdir(const char* path) {
    if (named(path, "KELDROW_HOLD_REMOVING")) {
        holdHere();
    }
    static const auto next = real<RemoveFunction>("rmdir");
    return next(path);
}
