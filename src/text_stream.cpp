#include "text_stream.h"

#include "platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <new>

namespace {

constexpr unsigned char line_feed = 0x0a;
constexpr unsigned char carriage_return = 0x0d;
constexpr unsigned char end_mark = 0x1a;

// Reads come in pieces of this size as characters are asked for; the
// converter never needs more than the first piece of a short text.
constexpr std::size_t input_buffer_size = 4096;
// A whole memory image fits, so a file is written with one call at close.
constexpr std::size_t output_buffer_size = 8192;

} // namespace

struct text_input_stream {
    platform_file file;
    unsigned char buffer[input_buffer_size];
    std::size_t position;
    std::size_t length;
    bool file_ended; // the platform gave its end or an error: never ask it again
    bool read_failed;
    bool text_ended; // every further read gives -1 without touching the file
};

struct text_output_stream {
    platform_file file;
    unsigned char buffer[output_buffer_size];
    std::size_t length;
    bool write_through;
    bool write_failed;
};

namespace {

text_output_stream standard_output_stream;
bool standard_output_attached;

bool is_empty_path(const char* path) { return path == nullptr || *path == '\0'; }

// Makes at least one unread byte available; false at the end of the file.
bool fill(text_input_stream* stream) {
    if (stream->position < stream->length) {
        return true;
    }
    if (stream->file_ended) {
        return false;
    }
    const std::ptrdiff_t count = platform_read(&stream->file, stream->buffer, sizeof stream->buffer);
    if (count <= 0) {
        stream->file_ended = true;
        stream->read_failed = count < 0;
        return false;
    }
    stream->position = 0;
    stream->length = static_cast<std::size_t>(count);
    return true;
}

void flush(text_output_stream* stream) {
    // After a failure the rest is dropped: a file with a hole in it would
    // look whole to the next tool.
    if (stream->length > 0 && !stream->write_failed &&
        platform_write(&stream->file, stream->buffer, stream->length) != 0) {
        stream->write_failed = true;
    }
    stream->length = 0;
}

void put_stored(text_output_stream* stream, unsigned char byte) {
    if (stream->length == sizeof stream->buffer) {
        flush(stream);
    }
    stream->buffer[stream->length++] = byte;
}

void put(text_output_stream* stream, unsigned char byte) {
    if (byte == line_feed) {
        put_stored(stream, carriage_return);
    }
    put_stored(stream, byte);
}

void put_repeated(text_output_stream* stream, unsigned char byte, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        put(stream, byte);
    }
}

// Writes text of the given length right-aligned in width. Zero padding goes
// after a leading sign, as printf does.
void put_padded(text_output_stream* stream, const char* text, std::size_t length, std::size_t width,
                bool zero_padded) {
    std::size_t padding = width > length ? width - length : 0;
    if (zero_padded) {
        if (length > 0 && *text == '-') {
            put(stream, '-');
            ++text;
            --length;
        }
        put_repeated(stream, '0', padding);
    } else {
        put_repeated(stream, ' ', padding);
    }
    for (std::size_t i = 0; i < length; ++i) {
        put(stream, static_cast<unsigned char>(text[i]));
    }
}

// Digits of value in base 10 or 16, written backwards from the end of
// digits; gives the number of characters.
std::size_t to_digits(unsigned value, unsigned base, bool negative, char* end) {
    static const char digit_names[] = "0123456789abcdef";
    char* start = end;
    do {
        *--start = digit_names[value % base];
        value /= base;
    } while (value != 0);
    if (negative) {
        *--start = '-';
    }
    return static_cast<std::size_t>(end - start);
}

} // namespace

namespace {

template <typename stream_type>
int open_stream(stream_type** stream_out, const char* path, int (*platform_open)(platform_file*, const char*)) {
    if (is_empty_path(path)) {
        return ENOENT;
    }
    stream_type* stream = new (std::nothrow) stream_type();
    if (stream == nullptr) {
        return ENOMEM;
    }
    const int error = platform_open(&stream->file, path);
    if (error != 0) {
        delete stream;
        return error;
    }
    *stream_out = stream;
    return 0;
}

} // namespace

int open_text_input(text_input_stream** stream_out, const char* path) {
    return open_stream(stream_out, path, platform_open_input);
}

int open_text_output(text_output_stream** stream_out, const char* path) {
    return open_stream(stream_out, path, platform_open_output);
}

int read_byte(text_input_stream* stream) {
    if (stream->text_ended || !fill(stream)) {
        stream->text_ended = true;
        return -1;
    }
    const unsigned char byte = stream->buffer[stream->position++];
    if (byte == end_mark) {
        stream->text_ended = true;
        return -1;
    }
    // The LF of a pair may still be in the file, behind the end of this piece.
    if (byte == carriage_return && fill(stream) && stream->buffer[stream->position] == line_feed) {
        ++stream->position;
        return line_feed;
    }
    return byte;
}

int write_formatted(text_output_stream* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    bool supported = true;
    int count = 0;
    char digits[16];
    char* const digits_end = digits + sizeof digits;
    for (const char* p = format; supported && *p != '\0'; ++p) {
        if (*p != '%') {
            put(stream, static_cast<unsigned char>(*p));
            ++count;
            continue;
        }
        ++p;
        const bool zero_padded = *p == '0';
        if (zero_padded) {
            ++p;
        }
        std::size_t width = 0;
        while (*p >= '0' && *p <= '9' && width < 1000) {
            width = width * 10 + static_cast<std::size_t>(*p - '0');
            ++p;
        }
        std::size_t length = 0;
        switch (*p) {
        case 'd': {
            const int value = va_arg(arguments, int);
            // Negating in unsigned arithmetic keeps INT_MIN defined.
            const unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
            length = to_digits(magnitude, 10, value < 0, digits_end);
            put_padded(stream, digits_end - length, length, width, zero_padded);
            break;
        }
        case 'x':
            length = to_digits(va_arg(arguments, unsigned), 16, false, digits_end);
            put_padded(stream, digits_end - length, length, width, zero_padded);
            break;
        case 'c':
            digits[0] = static_cast<char>(va_arg(arguments, int));
            length = 1;
            put_padded(stream, digits, length, width, false);
            break;
        case 's': {
            const char* text = va_arg(arguments, const char*);
            if (text == nullptr) {
                text = "";
            }
            while (text[length] != '\0') {
                ++length;
            }
            put_padded(stream, text, length, width, false);
            break;
        }
        case '%':
            put(stream, '%');
            length = 1;
            break;
        default:
            // Also a lone '%' at the end: the loop stops before passing the NUL.
            supported = false;
            break;
        }
        count += static_cast<int>(width > length ? width : length);
    }
    va_end(arguments);
    if (stream->write_through) {
        flush(stream);
    }
    return supported && !stream->write_failed ? count : -1;
}

int close_stream(text_input_stream* stream) {
    const bool failed = stream->read_failed;
    const int closed = platform_close(&stream->file);
    delete stream;
    return failed || closed != 0 ? -1 : 0;
}

int close_stream(text_output_stream* stream) {
    flush(stream);
    if (stream == &standard_output_stream) {
        return stream->write_failed ? -1 : 0;
    }
    const bool failed = stream->write_failed;
    const int closed = platform_close(&stream->file);
    delete stream;
    return failed || closed != 0 ? -1 : 0;
}

text_output_stream* standard_output() {
    if (!standard_output_attached) {
        platform_attach_standard_output(&standard_output_stream.file);
        standard_output_stream.write_through = true;
        standard_output_attached = true;
    }
    return &standard_output_stream;
}
