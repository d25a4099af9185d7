/*
 * Runs external programs for tests and hands back what they wrote. runCommand spawns the child on
 * two pipes, closes its own copies of the write ends, since otherwise end of file would not come,
 * drains both pipes and only then reaps the child. openssl goes through runCommand and turns a
 * non-zero exit code into an exception that carries the error output.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace keldrow::testing {

struct CommandResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a program with an argument vector (no shell), standard input empty, and
// collects both output streams.
inline CommandResult runCommand(const std::vector<std::string>& arguments) {
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the pipe ends themselves out of the program; the copies that dup2 puts
    // on 1 and 2 lack the flag and stay open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The pointers borrow from the caller's strings, which outlive the spawn; the list must end
    // with a null pointer.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first argument must be a path. It returns an error
    // number and does not report through errno.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("cannot run " + arguments.front());
    }
    CommandResult result;
    // Both pipes are watched together: reading one to its end first could leave the child blocked
    // on the other once that is full.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up may come without POLLIN; the read then gives 0 and closes the slot.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(got));
                } else {
                    ::close(fds[i].fd);
                    // poll skips a negative descriptor, so a finished stream no longer wakes the
                    // loop.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and is reported as -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The openssl command of the test environment.
inline std::string opensslCommand() {
    const char* configured = std::getenv("KELDROW_OPENSSL");
    // An empty variable counts as unset.
    return configured != nullptr && *configured != '\0' ? configured : "/usr/bin/openssl";
}

// Runs openssl with the arguments; fails the calling test's expectations through
// the exception when it does not exit with 0.
inline std::string openssl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), opensslCommand());
    const CommandResult result = runCommand(arguments);
    if (result.exitCode != 0) {
        throw std::runtime_error("openssl failed: " + result.err);
    }
    return result.out;
}

}  // namespace keldrow::testing
