// Windows has share modes, so the system itself enforces the sharing rules:
// an input is opened sharing read access only, an output sharing nothing.
// The file open as input can then never be opened as output, whatever name
// leads to it, and nothing is truncated before the opening has succeeded.
#include "platform.h"

#include <cerrno>
#include <cstdlib>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h> // after windows.h, which it needs

namespace {

// The shared struct holds a handle as an integer, as it holds a descriptor.
HANDLE handle_of(const platform_file* file) {
    return reinterpret_cast<HANDLE>(file->handle); // NOLINT(performance-no-int-to-ptr)
}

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

// Names travel as UTF-8 and reach the system as UTF-16: the ANSI code page
// cannot hold every name, and its best-fit mapping could turn one character
// of a name into a quote or a path separator. A name that is no UTF-8 is
// no name.
wchar_t* wide_name(const char* path) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (length <= 0) {
        return nullptr;
    }
    wchar_t* name = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * static_cast<std::size_t>(length)));
    if (name != nullptr && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, name, length) != length) {
        std::free(name);
        name = nullptr;
    }
    return name;
}

HANDLE create_file(const char* path, DWORD access, DWORD sharing, DWORD disposition) {
    wchar_t* name = wide_name(path);
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE handle = CreateFileW(name, access, sharing, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    std::free(name);
    SetLastError(error);
    return handle;
}

void attach(platform_file* file, HANDLE handle) { file->handle = reinterpret_cast<std::intptr_t>(handle); }

} // namespace

int platform_open_input(platform_file* file, const char* path) {
    // Without backup semantics a directory cannot be opened at all.
    const HANDLE handle = create_file(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) {
        return error_number(GetLastError());
    }
    attach(file, handle);
    return 0;
}

int platform_open_output(platform_file* file, const char* path) {
    // OPEN_ALWAYS leaves an existing file as it is: it is truncated below,
    // once nobody else holds it.
    const HANDLE handle = create_file(path, GENERIC_WRITE, 0, OPEN_ALWAYS);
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

char** platform_arguments(int* count, char** given) {
    int wide_count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wide_count);
    if (wide == nullptr) {
        return given;
    }
    // Kept for the whole run, like the arguments the runtime hands main.
    char** arguments = static_cast<char**>(std::calloc(static_cast<std::size_t>(wide_count) + 1, sizeof(char*)));
    for (int i = 0; arguments != nullptr && i < wide_count; ++i) {
        const int length = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        arguments[i] = length > 0 ? static_cast<char*>(std::malloc(static_cast<std::size_t>(length))) : nullptr;
        if (arguments[i] == nullptr ||
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arguments[i], length, nullptr, nullptr) != length) {
            arguments = nullptr;
        }
    }
    LocalFree(wide);
    if (arguments == nullptr) {
        return given;
    }
    *count = wide_count;
    return arguments;
}
