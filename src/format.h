// The printf-style formatter behind write_formatted (text_stream.h): it
// stores what a format spells straight into a buffer that its owner empties
// whenever it is full.
#pragma once

#include <cstdarg>
#include <cstddef>

struct format_buffer {
    unsigned char* bytes;
    std::size_t size; // at least 1
    std::size_t length;
    void* owner;
    // Takes the length bytes stored so far, or drops them, and sets length
    // to 0. Called only when the buffer is full.
    void (*empty)(format_buffer* buffer);
};

// Stores format with its arguments as write_formatted documents it, each LF
// as CR LF. Gives false at a refused conversion, having stored what came
// before it.
bool format_into(format_buffer& buffer, const char* format, va_list arguments);
