/*
 * Starts programs through posix_spawn with both output streams in pipes, then collects their
 * output, running time and exit status. start_command hands a started_process to finish_command,
 * which empties the pipes, reaps the child and marks the record as spent. run_command does both in
 * one step. The unprivileged runs build on it, putting setpriv before a copy of the tool when the
 * tests run as root; that copy, and the verdict on whether the user can run it, are worked out
 * once and kept in statics.
 */
#include "process.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

const char* const setpriv_path = "/usr/bin/setpriv";

// POSIX gives open the lowest free number, and closing it at once leaves that number free again.
// The result is a number to compare, not a descriptor to use.
int lowest_free_descriptor() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

namespace {

// Reads until every write end of the pipe is closed. An interrupted read is retried; another error
// ends the loop with the bytes read so far.
std::string drain(int fd) {
    std::string bytes;
    char buffer[4096];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
        if (count > 0) {
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
    }
    return bytes;
}

// setpriv starts the tool with root's rights still in force, but an
// emulator opens it with the user's own, and a build folder need not be
// reachable by that user (a clone in /root): the user runs a copy in a folder
// that everyone can reach. Empty where no copy could be made.
std::string reachable_copy() {
    // Both objects are static, so the copy is made on the first call only and its folder object
    // lives until the process exits.
    static const temp_dir copies;
    static const std::string copy = [] {
        std::string path = copies.path("rombake");
        std::error_code error;
        fs::permissions(copies.root(),
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        error);
        if (error || !fs::copy_file(ROMBAKE_EXECUTABLE, path, error)) {
            return std::string();
        }
        return path;
    }();
    return copy;
}

std::vector<std::string> unprivileged(const std::vector<std::string>& arguments) {
    std::vector<std::string> command =
        rombake_command(arguments, {setpriv_path, "--reuid=65534", "--regid=65534", "--clear-groups"});
    // The copy in place of the build's own.
    for (std::string& word : command) {
        if (word == ROMBAKE_EXECUTABLE) {
            word = reachable_copy();
        }
    }
    return command;
}

} // namespace

started_process start_command(const std::vector<std::string>& command) {
    started_process process;
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these four descriptors out of the child; the duplicates made below as 1
    // and 2 do not carry the flag and stay open there.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return process;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        ADD_FAILURE() << "pipe failed";
        return process;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> argv;
    // argv only borrows the characters of command, which must stay unchanged until posix_spawn
    // returns.
    argv.reserve(command.size() + 1);
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    // Whatever the caller of the tests ignores or blocks, the tool starts
    // with the signals of a failed write at their defaults, as a shell gives
    // them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t write_signals;
    sigemptyset(&write_signals);
    sigaddset(&write_signals, SIGPIPE);
    sigaddset(&write_signals, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &write_signals);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    process.started = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child now has its own write ends. Were the parent's left open, drain would never see the
    // end of the pipe.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        ADD_FAILURE() << "cannot start " << argv[0];
        return process;
    }
    process.id = pid;
    process.out = out_pipe[0];
    process.err = err_pipe[0];
    return process;
}

run_result finish_command(started_process& process) {
    run_result result{-1, "", ""};
    if (process.id < 0) {
        return result;
    }
    // The tool writes little, so reading one pipe to its end cannot block
    // the other.
    result.out = drain(static_cast<int>(process.out));
    result.err = drain(static_cast<int>(process.err));
    close(static_cast<int>(process.out));
    close(static_cast<int>(process.err));
    int wait_status = 0;
    while (waitpid(static_cast<pid_t>(process.id), &wait_status, 0) < 0 && errno == EINTR) {
    }
    // A second call with this record returns status -1 at once instead of using closed
    // descriptors.
    process.id = -1;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - process.started).count();
    // An exit with 255 gives 255; an end by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.exit_code = static_cast<unsigned long>(result.status);
    return result;
}

run_result run_command(const std::vector<std::string>& command) {
    started_process process = start_command(command);
    return finish_command(process);
}

const std::string& why_no_unprivileged_user() {
    static const std::string why = []() -> std::string {
        // Without root there are no rights to drop: run_rombake_unprivileged then runs the tool
        // directly.
        if (geteuid() != 0) {
            return "";
        }
        if (access(setpriv_path, X_OK) != 0) {
            return "running as root and there is no setpriv to drop privileges (apt-get install util-linux)";
        }
        if (reachable_copy().empty()) {
            return "cannot copy " + std::string(ROMBAKE_EXECUTABLE) + " where user 65534 can reach it";
        }
        // A trial run without arguments must print its usage and exit with 255, which shows that
        // setpriv works and that the user can reach and execute the copy.
        const run_result probe = run_command(unprivileged({}));
        if (probe.status != 255 || probe.out.rfind("usage:", 0) != 0) {
            return "user 65534 cannot run " + reachable_copy() + ": " + probe.err;
        }
        return "";
    }();
    return why;
}

run_result run_rombake_unprivileged(const std::vector<std::string>& arguments) {
    if (geteuid() != 0) {
        return run_rombake(arguments);
    }
    return run_command(unprivileged(arguments));
}
