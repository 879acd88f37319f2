// Windows has share modes, so the system itself enforces the sharing rules:
// an input is opened sharing read access only, an output sharing nothing.
// The file open as input can then never be opened as output, whatever name
// leads to it, and nothing is truncated before the opening has succeeded.
#include "platform.h"

#include <cerrno>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

HANDLE handle_of(const platform_file* file) { return reinterpret_cast<HANDLE>(file->handle); }

// Only zero against non-zero matters to the callers; errno values keep the
// numbers alike on every platform.
int error_number(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    default:
        return EIO;
    }
}

void attach(platform_file* file, HANDLE handle) {
    file->handle = reinterpret_cast<std::intptr_t>(handle);
    file->next_input = nullptr;
    file->identity[0] = 0;
    file->identity[1] = 0;
}

} // namespace

int platform_open_input(platform_file* file, const char* path) {
    // Without backup semantics a directory cannot be opened at all.
    const HANDLE handle =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return error_number(GetLastError());
    }
    attach(file, handle);
    return 0;
}

int platform_open_output(platform_file* file, const char* path) {
    // OPEN_ALWAYS leaves an existing file as it is: it is truncated below,
    // once nobody else holds it.
    const HANDLE handle = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return error_number(GetLastError());
    }
    // Devices such as NUL and the console are written, not truncated.
    if (GetFileType(handle) == FILE_TYPE_DISK && !SetEndOfFile(handle)) {
        const int error = error_number(GetLastError());
        CloseHandle(handle);
        return error;
    }
    attach(file, handle);
    return 0;
}

std::ptrdiff_t platform_read(platform_file* file, unsigned char* buffer, std::size_t size) {
    DWORD count = 0;
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!ReadFile(handle_of(file), buffer, wanted, &count, nullptr)) {
        // A pipe whose writer has gone has simply ended.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<std::ptrdiff_t>(count);
}

int platform_write(platform_file* file, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD count = 0;
        // A write that stores nothing would only repeat itself.
        if (!WriteFile(handle_of(file), data, wanted, &count, nullptr) || count == 0) {
            return -1;
        }
        data += count;
        size -= count;
    }
    return 0;
}

int platform_close(platform_file* file) { return CloseHandle(handle_of(file)) ? 0 : -1; }

void platform_attach_standard_output(platform_file* file) {
    // Written with WriteFile, past the C runtime and its text mode, so that
    // each line end reaches the console or file as one CR LF.
    attach(file, GetStdHandle(STD_OUTPUT_HANDLE));
}
