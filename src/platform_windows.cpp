// Windows has share modes, so the system itself enforces the sharing rules:
// an input is opened sharing read access only, an output sharing nothing.
// The file open as input can then never be opened as output, whatever name
// leads to it, and nothing is truncated before the opening has succeeded.
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// Names travel as WTF-8 and reach the system as UTF-16. WTF-8 is UTF-8 that
// also carries the unpaired surrogates a Windows name may hold, so every name
// survives the trip exactly: converting with replacement would open another
// file, and the ANSI code page cannot hold every name, while its best-fit
// mapping could turn one character into a quote or a path separator.

constexpr wchar_t replacement_character = 0xfffd;

bool is_high_surrogate(unsigned unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// Stores the WTF-8 form of wide in bytes, where that is not null; gives its
// length either way.
std::size_t encode_wtf8(const wchar_t* wide, unsigned char* bytes) {
    std::size_t length = 0;
    const auto put = [&](unsigned value) {
        if (bytes != nullptr) {
            bytes[length] = static_cast<unsigned char>(value);
        }
        ++length;
    };
    for (; *wide != L'\0'; ++wide) {
        unsigned point = static_cast<unsigned>(*wide);
        if (is_high_surrogate(point) && is_low_surrogate(static_cast<unsigned>(wide[1]))) {
            ++wide;
            point = 0x10000 + ((point - 0xd800) << 10) + (static_cast<unsigned>(*wide) - 0xdc00);
        }
        if (point < 0x80) {
            put(point);
        } else if (point < 0x800) {
            put(0xc0 | point >> 6);
            put(0x80 | (point & 0x3f));
        } else if (point < 0x10000) {
            put(0xe0 | point >> 12);
            put(0x80 | (point >> 6 & 0x3f));
            put(0x80 | (point & 0x3f));
        } else {
            put(0xf0 | point >> 18);
            put(0x80 | (point >> 12 & 0x3f));
            put(0x80 | (point >> 6 & 0x3f));
            put(0x80 | (point & 0x3f));
        }
    }
    return length;
}

// The length of the WTF-8 sequence at bytes, with its code point, or 0
// where it is none, or where it is cut off by the end of the bytes.
std::size_t decode_wtf8(const unsigned char* bytes, std::size_t available, unsigned& point) {
    const unsigned lead = bytes[0];
    std::size_t length = 1;
    unsigned smallest = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        smallest = 0x80;
        point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        smallest = 0x800;
        point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        smallest = 0x10000;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (available < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((bytes[i] & 0xc0) != 0x80) {
            return 0;
        }
        point = point << 6 | (bytes[i] & 0x3f);
    }
    return point >= smallest && point <= 0x10ffff ? length : 0;
}

// Stores the UTF-16 form of the bytes in wide, where that is not null, with
// U+FFFD for each byte that is no WTF-8; gives its length in units, and
// whether every byte was WTF-8.
std::size_t decode_all(const unsigned char* bytes, std::size_t size, wchar_t* wide, bool& exact) {
    std::size_t length = 0;
    const auto put = [&](unsigned unit) {
        if (wide != nullptr) {
            wide[length] = static_cast<wchar_t>(unit);
        }
        ++length;
    };
    exact = true;
    for (std::size_t at = 0; at < size;) {
        unsigned point = 0;
        const std::size_t taken = decode_wtf8(bytes + at, size - at, point);
        if (taken == 0) {
            exact = false;
            put(replacement_character);
            ++at;
            continue;
        }
        at += taken;
        if (point >= 0x10000) {
            put(0xd800 + ((point - 0x10000) >> 10));
            put(0xdc00 + ((point - 0x10000) & 0x3ff));
        } else {
            put(point);
        }
    }
    return length;
}

// The UTF-16 form of a name, or null where the name is no WTF-8.
wchar_t* wide_name(const char* path) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(path);
    const std::size_t size = std::strlen(path);
    bool exact = false;
    const std::size_t length = decode_all(bytes, size, nullptr, exact);
    if (!exact) {
        return nullptr;
    }
    auto* name = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (length + 1)));
    if (name != nullptr) {
        decode_all(bytes, size, name, exact);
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

// How many bytes at the end of data begin a sequence that is not complete.
std::size_t incomplete_tail(const unsigned char* data, std::size_t size) {
    for (std::size_t tail = 1; tail <= 3 && tail <= size; ++tail) {
        const unsigned byte = data[size - tail];
        if ((byte & 0xc0) != 0x80) {
            const std::size_t needed = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
            return needed > tail ? tail : 0;
        }
    }
    return 0;
}

int write_console(const unsigned char* data, std::size_t size) {
    const std::size_t joined_size = console_pending_size + size;
    auto* joined = static_cast<unsigned char*>(std::malloc(joined_size));
    auto* wide = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * joined_size));
    int result = joined != nullptr && wide != nullptr ? 0 : -1;
    if (result == 0) {
        std::memcpy(joined, console_pending, console_pending_size);
        std::memcpy(joined + console_pending_size, data, size);
        const std::size_t tail = incomplete_tail(joined, joined_size);
        bool exact = false;
        const std::size_t length = decode_all(joined, joined_size - tail, wide, exact);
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
        const std::size_t length = encode_wtf8(wide[i], nullptr);
        auto* argument = static_cast<unsigned char*>(std::malloc(length + 1));
        if (argument == nullptr) {
            arguments = nullptr;
            break;
        }
        encode_wtf8(wide[i], argument);
        argument[length] = '\0';
        arguments[i] = reinterpret_cast<char*>(argument);
    }
    LocalFree(wide);
    if (arguments == nullptr) {
        return given;
    }
    *count = wide_count;
    return arguments;
}
