#include "support.h"

#include "memory_image.h"
#include "text_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

std::string fixture_path(const std::string& name) { return std::string(ROMBAKE_FIXTURES) + "/" + name; }

std::optional<std::string> read_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    close(fd);
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
    close(fd);
}

temp_dir::temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rombake-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a folder from " << pattern;
    }
    root_ = pattern;
}

temp_dir::~temp_dir() {
    nftw(
        root_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

namespace {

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

} // namespace

const std::string rombake_path = ROMBAKE_EXECUTABLE;

run_result run_command(const std::vector<std::string>& command) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {-1, "", ""};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        ADD_FAILURE() << "cannot start " << argv[0];
        return {-1, "", ""};
    }
    // The tool writes little, so reading one pipe to its end cannot block
    // the other.
    const auto started = std::chrono::steady_clock::now();
    run_result result{-1, drain(out_pipe[0]), drain(err_pipe[0])};
    close(out_pipe[0]);
    close(err_pipe[0]);
    int wait_status = 0;
    struct rusage usage {};
    while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.peak_kib = usage.ru_maxrss;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return result;
}

namespace {

const char* const setpriv_path = "/usr/bin/setpriv";

std::vector<std::string> unprivileged(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{setpriv_path, "--reuid=65534", "--regid=65534", "--clear-groups",
                                      ROMBAKE_EXECUTABLE};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

} // namespace

run_result run_rombake(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{rombake_path};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command);
}

std::optional<run_result> run_rombake_unprivileged(const std::vector<std::string>& arguments,
                                                   std::string& why_not) {
    if (geteuid() != 0) {
        return run_rombake(arguments);
    }
    if (access(setpriv_path, X_OK) != 0) {
        why_not = "running as root and there is no setpriv to drop privileges";
        return std::nullopt;
    }
    // The user must be able to reach the tool itself, wherever it was built.
    const run_result probe = run_command(unprivileged({}));
    if (probe.status != 255 || probe.out.rfind("usage:", 0) != 0) {
        why_not = "user 65534 cannot run " + std::string(ROMBAKE_EXECUTABLE) + ": " + probe.err;
        return std::nullopt;
    }
    return run_command(unprivileged(arguments));
}

std::string convert(const std::string& text) {
    temp_dir dir;
    write_file(dir.path("in.txt"), text);
    text_input_stream* input = nullptr;
    text_output_stream* output = nullptr;
    EXPECT_EQ(open_text_input(&input, dir.path("in.txt").c_str()), 0);
    EXPECT_EQ(open_text_output(&output, dir.path("out.mif").c_str()), 0);
    if (input == nullptr || output == nullptr) {
        return "";
    }
    const memory_image_result result = write_memory_image(input, output);
    EXPECT_FALSE(result.input_failed);
    EXPECT_FALSE(result.output_failed);
    return read_file(dir.path("out.mif")).value_or("");
}
