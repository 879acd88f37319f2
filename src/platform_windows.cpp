// Windows has share modes, so the system itself enforces the sharing rules:
// an input is opened sharing read access only, an output sharing nothing.
// The file open as input can then never be opened as output, whatever name
// leads to it, and nothing is truncated before the opening has succeeded.
#include "platform.h"
#include "wtf8.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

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

// Names travel as WTF-8 and reach the system as UTF-16, so every name
// survives the trip exactly: converting with replacement would open another
// file, and the ANSI code page cannot hold every name, while its best-fit
// mapping could turn one character into a quote or a path separator.

// The codec works on char16_t, which Windows' wchar_t matches unit for unit.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t is a UTF-16 unit");
char16_t* units_of(wchar_t* wide) { return reinterpret_cast<char16_t*>(wide); }

// The UTF-16 form of a name, or null where the name is no WTF-8.
wchar_t* wide_name(const char* path) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(path);
    const std::size_t size = std::strlen(path);
    bool exact = false;
    const std::size_t length = utf16_from_wtf8(bytes, size, nullptr, exact);
    if (!exact) {
        return nullptr;
    }
    auto* name = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (length + 1)));
    if (name != nullptr) {
        utf16_from_wtf8(bytes, size, units_of(name), exact);
        name[length] = L'\0';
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

// Standard output where it is a console. A console shows bytes in its own
// code page, so a name outside ASCII would come out garbled: it is given
// the characters instead. Files and pipes get the exact bytes.
HANDLE console_output = nullptr;
// The start of a sequence that the last write cut off, kept for the next.
unsigned char console_pending[4];
std::size_t console_pending_size = 0;

int write_console(const unsigned char* data, std::size_t size) {
    const std::size_t joined_size = console_pending_size + size;
    auto* joined = static_cast<unsigned char*>(std::malloc(joined_size));
    auto* wide = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * joined_size));
    int result = joined != nullptr && wide != nullptr ? 0 : -1;
    if (result == 0) {
        std::memcpy(joined, console_pending, console_pending_size);
        std::memcpy(joined + console_pending_size, data, size);
        const std::size_t tail = wtf8_cut_tail(joined, joined_size);
        bool exact = false;
        const std::size_t length = utf16_from_wtf8(joined, joined_size - tail, units_of(wide), exact);
        std::memcpy(console_pending, joined + joined_size - tail, tail);
        console_pending_size = tail;
        for (std::size_t done = 0; done < length && result == 0;) {
            const DWORD wanted = length - done > 0x4000 ? 0x4000 : static_cast<DWORD>(length - done);
            DWORD count = 0;
            if (!WriteConsoleW(console_output, wide + done, wanted, &count, nullptr) || count == 0) {
                result = -1;
            }
            done += count;
        }
    }
    std::free(joined);
    std::free(wide);
    return result;
}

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
    if (console_output != nullptr && handle_of(file) == console_output) {
        return write_console(data, size);
    }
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

// Windows ends no process for a failed write: nothing to ready.
void platform_start() {}

void platform_attach_standard_output(platform_file* file) {
    // Written past the C runtime and its text mode, so that each line end
    // reaches the console or file as one CR LF.
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        console_output = handle;
    }
    attach(file, handle);
}

char** platform_arguments(int* count, char** given) {
    int wide_count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wide_count);
    if (wide == nullptr) {
        return given;
    }
    // Kept for the whole run, like the arguments the runtime hands main.
    auto** arguments = static_cast<char**>(std::calloc(static_cast<std::size_t>(wide_count) + 1, sizeof(char*)));
    for (int i = 0; arguments != nullptr && i < wide_count; ++i) {
        const std::size_t units = std::wcslen(wide[i]);
        const std::size_t length = wtf8_from_utf16(units_of(wide[i]), units, nullptr);
        auto* argument = static_cast<unsigned char*>(std::malloc(length + 1));
        if (argument == nullptr) {
            arguments = nullptr;
            break;
        }
        wtf8_from_utf16(units_of(wide[i]), units, argument);
        argument[length] = '\0';
        arguments[i] = reinterpret_cast<char*>(argument);
    }
    LocalFree(static_cast<void*>(wide));
    if (arguments == nullptr) {
        return given;
    }
    *count = wide_count;
    return arguments;
}
