#include "support.h"

#include "memory_image.h"
#include "text_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace fs = std::filesystem;

namespace {

// The command that starts this copy of the tool, as rombake_command does.
std::vector<std::string> tool_command(const std::string& tool, const std::vector<std::string>& arguments,
                                      std::vector<std::string> starter) {
    // The emulator's words are kept apart by '|'.
    std::vector<std::string> command = std::move(starter);
    const std::string emulator = ROMBAKE_EMULATOR;
    for (std::size_t start = 0; start < emulator.size();) {
        const std::size_t end = std::min(emulator.find('|', start), emulator.size());
        command.push_back(emulator.substr(start, end - start));
        start = end + 1;
    }
    command.push_back(tool);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

} // namespace

std::string fixture_path(const std::string& name) { return std::string(ROMBAKE_FIXTURES) + "/" + name; }

std::optional<std::string> read_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.append(buffer, count);
    }
    std::fclose(file);
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size()) << path;
    EXPECT_EQ(std::fclose(file), 0) << path;
}

bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::string repeat(const std::string& part, std::size_t times) {
    std::string all;
    for (std::size_t i = 0; i < times; ++i) {
        all += part;
    }
    return all;
}

temp_dir::temp_dir() {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    std::random_device seed;
    for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
        const fs::path candidate = base / ("rombake-test-" + std::to_string(seed()));
        if (fs::create_directory(candidate, error)) {
            root_ = candidate.string();
        }
    }
    if (root_.empty()) {
        ADD_FAILURE() << "cannot make a folder in " << base.string();
    }
}

temp_dir::~temp_dir() {
    std::error_code error;
    fs::remove_all(root_, error);
}

std::vector<std::string> names_of_one_file(const temp_dir& dir, const std::string& name) {
    fs::create_hard_link(dir.path(name), dir.path("hard-" + name));
    std::vector<std::string> names{dir.path(name), dir.root() + "/./" + name, dir.path("hard-" + name)};
#ifndef _WIN32
    // Windows lets only some users make symbolic links.
    fs::create_symlink(name, dir.path("soft-" + name));
    names.push_back(dir.path("soft-" + name));
#endif
    return names;
}

#ifdef _WIN32

namespace {

// Quotes one argument the way the C runtime splits a command line again.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        result.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        result += c;
    }
    result.append(2 * backslashes, L'\\');
    return result + L"\"";
}

std::string drain(HANDLE pipe) {
    std::string bytes;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        bytes.append(buffer, count);
    }
    return bytes;
}

} // namespace

std::wstring widen(const std::string& utf8) {
    std::wstring wide(utf8.size() + 1, L'\0');
    wide.resize(static_cast<std::size_t>(
        MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), static_cast<int>(wide.size()))));
    if (!wide.empty()) {
        wide.pop_back(); // the terminating NUL
    }
    return wide;
}

run_result run_command(const std::vector<std::string>& command) {
    // The words are UTF-8, as the tool's own arguments are.
    std::vector<std::wstring> wide;
    wide.reserve(command.size());
    for (const std::string& word : command) {
        wide.push_back(widen(word));
    }
    return run_wide_command(wide);
}

run_result run_wide_command(const std::vector<std::wstring>& command) {
    run_result result{-1, "", ""};
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherited, 0) || !CreatePipe(&err_read, &err_write, &inherited, 0)) {
        ADD_FAILURE() << "CreatePipe failed";
        return result;
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE no_input =
        CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
    std::wstring wide_line;
    for (const std::wstring& word : command) {
        wide_line += (wide_line.empty() ? L"" : L" ") + quoted(word);
    }
    const std::wstring& wide_program = command[0];
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = no_input;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process{};
    const auto started = std::chrono::steady_clock::now();
    const BOOL created = CreateProcessW(wide_program.c_str(), wide_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(no_input);
    if (!created) {
        ADD_FAILURE() << "cannot start the program, error " << GetLastError();
        CloseHandle(out_read);
        CloseHandle(err_read);
        return result;
    }
    result.out = drain(out_read);
    result.err = drain(err_read);
    CloseHandle(out_read);
    CloseHandle(err_read);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.exit_code = code;
    // What a POSIX parent would see of it.
    result.status = static_cast<int>(code & 0xff);
    return result;
}

std::optional<run_result> run_rombake_unprivileged(const std::vector<std::string>&, std::string& why_not) {
    why_not = "file permissions of an unprivileged user are a POSIX test";
    return std::nullopt;
}

#else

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

const char* const setpriv_path = "/usr/bin/setpriv";

// setpriv starts the tool with root's rights still in force, but an
// emulator opens it with the user's own, and a build folder need not be
// reachable by that user (a clone in /root): the user runs a copy in a folder
// that everyone can reach. Empty where no copy could be made.
std::string reachable_copy() {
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

std::vector<std::string> unprivileged(const std::string& tool, const std::vector<std::string>& arguments) {
    return tool_command(tool, arguments, {setpriv_path, "--reuid=65534", "--regid=65534", "--clear-groups"});
}

} // namespace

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
    argv.reserve(command.size() + 1);
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    // Whatever the caller of the tests ignores, the tool starts with the
    // signals of a failed write at their defaults, as a shell gives them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t write_signals;
    sigemptyset(&write_signals);
    sigaddset(&write_signals, SIGPIPE);
    sigaddset(&write_signals, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &write_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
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
    run_result result{-1, drain(out_pipe[0]), drain(err_pipe[0])};
    close(out_pipe[0]);
    close(err_pipe[0]);
    int wait_status = 0;
    struct rusage usage{};
    while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.peak_kib = usage.ru_maxrss;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.exit_code = static_cast<unsigned long>(result.status);
    return result;
}

std::optional<run_result> run_rombake_unprivileged(const std::vector<std::string>& arguments, std::string& why_not) {
    if (geteuid() != 0) {
        return run_rombake(arguments);
    }
    if (access(setpriv_path, X_OK) != 0) {
        why_not = "running as root and there is no setpriv to drop privileges";
        return std::nullopt;
    }
    const std::string tool = reachable_copy();
    if (tool.empty()) {
        why_not = "cannot copy " + std::string(ROMBAKE_EXECUTABLE) + " where user 65534 can reach it";
        return std::nullopt;
    }
    const run_result probe = run_command(unprivileged(tool, {}));
    if (probe.status != 255 || probe.out.rfind("usage:", 0) != 0) {
        why_not = "user 65534 cannot run " + tool + ": " + probe.err;
        return std::nullopt;
    }
    return run_command(unprivileged(tool, arguments));
}

#endif

std::vector<std::string> rombake_command(const std::vector<std::string>& arguments, std::vector<std::string> starter) {
    return tool_command(ROMBAKE_EXECUTABLE, arguments, std::move(starter));
}

run_result run_rombake(const std::vector<std::string>& arguments) { return run_command(rombake_command(arguments)); }

std::vector<int> read_all(text_input_stream* stream) {
    std::vector<int> characters;
    int c;
    while ((c = read_byte(stream)) >= 0) {
        characters.push_back(c);
    }
    characters.push_back(c);
    characters.push_back(read_byte(stream));
    characters.push_back(read_byte(stream));
    return characters;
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
