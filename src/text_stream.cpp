#include "text_stream.h"

#include "platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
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

// The buffers are left uninitialised; everything else starts cleared.
struct text_input_stream {
    platform_file file{};
    unsigned char buffer[input_buffer_size];
    std::size_t position = 0;
    std::size_t length = 0;
    bool file_ended = false; // the platform gave its end or an error: never ask it again
    bool read_failed = false;
    bool text_ended = false; // every further read gives -1 without touching the file
};

struct text_output_stream {
    platform_file file{};
    unsigned char buffer[output_buffer_size];
    std::size_t length = 0;
    bool write_through = false;
    bool write_failed = false;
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

// The formatter walks the format once and writes straight into the
// stream's buffer; digits are made backwards in a small buffer of their own.

constexpr char digit_names[] = "0123456789abcdef";
// The widest field a conversion may ask for; wider ones are refused.
constexpr std::size_t widest_field = 1000;

void put_stored(text_output_stream* stream, unsigned char byte) {
    if (stream->length == sizeof stream->buffer) {
        flush(stream);
    }
    stream->buffer[stream->length++] = byte;
}

// A byte of text: a line feed is stored as CR LF.
void put(text_output_stream* stream, unsigned char byte) {
    if (byte == line_feed) {
        put_stored(stream, carriage_return);
    }
    put_stored(stream, byte);
}

void put_padding(text_output_stream* stream, unsigned char fill, std::size_t width, std::size_t length) {
    for (; length < width; ++length) {
        put_stored(stream, fill);
    }
}

// As printf writes it: right-aligned, zero padding after the sign.
void put_number(text_output_stream* stream, unsigned value, unsigned base, bool negative, bool zero_padded,
                std::size_t width) {
    unsigned char digits[16];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<unsigned char>(digit_names[value % base]);
        value /= base;
    } while (value != 0);
    const std::size_t length = count + (negative ? 1 : 0);
    if (!zero_padded) {
        put_padding(stream, ' ', width, length);
    }
    if (negative) {
        put_stored(stream, '-');
    }
    if (zero_padded) {
        put_padding(stream, '0', width, length);
    }
    while (count > 0) {
        put_stored(stream, digits[--count]);
    }
}

// Gives false at a conversion it does not know, having written what came
// before it.
bool put_formatted(text_output_stream* stream, const char* format, va_list arguments) {
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            put(stream, static_cast<unsigned char>(*p));
            continue;
        }
        ++p;
        if (*p == '%') {
            put_stored(stream, '%');
            continue;
        }
        const bool zero_padded = *p == '0';
        if (zero_padded) {
            ++p;
        }
        std::size_t width = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            width = width * 10 + static_cast<std::size_t>(*p - '0');
            if (width > widest_field) {
                return false;
            }
        }
        switch (*p) {
        case 'd': {
            const int value = va_arg(arguments, int);
            // Negating in unsigned arithmetic keeps INT_MIN defined.
            const unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
            put_number(stream, magnitude, 10, value < 0, zero_padded, width);
            break;
        }
        case 'x':
            put_number(stream, va_arg(arguments, unsigned), 16, false, zero_padded, width);
            break;
        case 'c':
            put_padding(stream, ' ', width, 1);
            put(stream, static_cast<unsigned char>(va_arg(arguments, int)));
            break;
        case 's': {
            const char* text = va_arg(arguments, const char*);
            if (text == nullptr) {
                text = "";
            }
            put_padding(stream, ' ', width, std::strlen(text));
            for (; *text != '\0'; ++text) {
                put(stream, static_cast<unsigned char>(*text));
            }
            break;
        }
        default:
            // Also a lone '%' at the end, which must not step over the NUL.
            return false;
        }
    }
    return true;
}

template <typename stream_type>
int open_stream(stream_type** stream_out, const char* path, int (*platform_open)(platform_file*, const char*)) {
    if (is_empty_path(path)) {
        return ENOENT;
    }
    // malloc rather than new: the tool has no use for exceptions, and the C++
    // runtime's exception machinery would cost every run its start-up.
    void* memory = std::malloc(sizeof(stream_type));
    if (memory == nullptr) {
        return ENOMEM;
    }
    stream_type* stream = new (memory) stream_type;
    const int error = platform_open(&stream->file, path);
    if (error != 0) {
        std::free(stream);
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
    const bool supported = put_formatted(stream, format, arguments);
    va_end(arguments);
    if (stream->write_through) {
        flush(stream);
    }
    return supported && !stream->write_failed ? 0 : -1;
}

int close_stream(text_input_stream* stream) {
    const bool failed = stream->read_failed;
    const int closed = platform_close(&stream->file);
    std::free(stream);
    return failed || closed != 0 ? -1 : 0;
}

int close_stream(text_output_stream* stream) {
    flush(stream);
    if (stream == &standard_output_stream) {
        return stream->write_failed ? -1 : 0;
    }
    const bool failed = stream->write_failed;
    const int closed = platform_close(&stream->file);
    std::free(stream);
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
