/*
 * Starts programs through CreateProcessW with both output streams in pipes, then collects their
 * output, running time and exit code. Narrow commands are widened from UTF-8 and take the same
 * path as wide ones, which joins the quoted words into one command line. The process and pipe
 * handles travel as integers in started_process until finish_command reads the pipes, waits,
 * closes the handles and resets the id.
 */
#include "process.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// Quotes one argument the way the C runtime splits a command line again.
std::wstring quoted(const std::wstring& argument) {
    // An empty argument needs its quotes, or it would vanish from the command line.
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
        // Backslashes count as escapes only before a quote, so there they are doubled and one more
        // escapes the quote itself: one backslash and a quote become three backslashes and a
        // quote. Before other characters they stay as they are.
        result.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        result += c;
    }
    // The closing quote follows these, so they are doubled to keep it from being escaped.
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

// started_process keeps each handle in a neutral integer.
HANDLE handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); } // NOLINT(performance-no-int-to-ptr)

std::intptr_t value(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

started_process start_wide_command(const std::vector<std::wstring>& command) {
    started_process process;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherited, 0)) {
        ADD_FAILURE() << "CreatePipe failed";
        return process;
    }
    if (!CreatePipe(&err_read, &err_write, &inherited, 0)) {
        CloseHandle(out_read);
        CloseHandle(out_write);
        ADD_FAILURE() << "CreatePipe failed";
        return process;
    }
    // The pipes were created inheritable for the sake of their write ends; the child must not
    // inherit the read ends too.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE no_input =
        CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
    std::wstring line;
    for (const std::wstring& word : command) {
        line += (line.empty() ? L"" : L" ") + quoted(word);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = no_input;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION created{};
    process.started = std::chrono::steady_clock::now();
    const BOOL started = CreateProcessW(command[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &created);
    // With the parent's write handles closed, ReadFile fails once the child's are gone, which is
    // how drain finds the end.
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(no_input);
    if (!started) {
        ADD_FAILURE() << "cannot start the program, error " << GetLastError();
        CloseHandle(out_read);
        CloseHandle(err_read);
        return process;
    }
    // Only the process handle is needed later, for the wait and the exit code.
    CloseHandle(created.hThread);
    process.id = value(created.hProcess);
    process.out = value(out_read);
    process.err = value(err_read);
    return process;
}

} // namespace

std::wstring widen(const std::string& utf8) {
    // UTF-16 never needs more units than UTF-8 has bytes, so this size plus the NUL is enough: a
    // two-byte "é" gets three units, uses two, and keeps one after the pop. A failed conversion
    // returns 0 and so gives an empty string.
    std::wstring wide(utf8.size() + 1, L'\0');
    wide.resize(static_cast<std::size_t>(
        MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), static_cast<int>(wide.size()))));
    if (!wide.empty()) {
        wide.pop_back(); // the terminating NUL
    }
    return wide;
}

started_process start_command(const std::vector<std::string>& command) {
    // The words are UTF-8, as the tool's own arguments are.
    std::vector<std::wstring> wide;
    wide.reserve(command.size());
    for (const std::string& word : command) {
        wide.push_back(widen(word));
    }
    return start_wide_command(wide);
}

run_result finish_command(started_process& process) {
    run_result result{-1, "", ""};
    if (process.id == -1) {
        return result;
    }
    // Both pipes are emptied before the wait, since a child blocked on a full pipe would never
    // exit.
    result.out = drain(handle(process.out));
    result.err = drain(handle(process.err));
    CloseHandle(handle(process.out));
    CloseHandle(handle(process.err));
    WaitForSingleObject(handle(process.id), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(handle(process.id), &code);
    CloseHandle(handle(process.id));
    process.id = -1;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - process.started).count();
    // An exit code of 0xffffffff is kept whole here, while status takes its low byte, 255.
    result.exit_code = code;
    // What a POSIX parent would see of it.
    result.status = static_cast<int>(code & 0xff);
    return result;
}

run_result run_command(const std::vector<std::string>& command) {
    started_process process = start_command(command);
    return finish_command(process);
}

// Skips widen, so the UTF-16 units reach the command line unconverted.
run_result run_wide_command(const std::vector<std::wstring>& command) {
    started_process process = start_wide_command(command);
    return finish_command(process);
}
