#include "text_stream.h"

#include "format.h"
#include "platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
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

void empty_output_buffer(format_buffer* buffer);

} // namespace

// The buffers are left uninitialised; everything else starts cleared.
struct text_input_stream {
    platform_file file{};
    unsigned char buffer[input_buffer_size];
    std::size_t position = 0;
    std::size_t length = 0;
    // The platform gave its end or an error, or the text ended at its end
    // mark: it is never asked again.
    bool file_ended = false;
    bool read_failed = false;
};

struct text_output_stream {
    platform_file file{};
    unsigned char bytes[output_buffer_size];
    // The formatter stores straight into bytes, and flushes them when full.
    format_buffer buffer{bytes, sizeof bytes, 0, this, empty_output_buffer};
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
    format_buffer& buffer = stream->buffer;
    if (buffer.length > 0 && !stream->write_failed && platform_write(&stream->file, buffer.bytes, buffer.length) != 0) {
        stream->write_failed = true;
    }
    buffer.length = 0;
}

void empty_output_buffer(format_buffer* buffer) { flush(static_cast<text_output_stream*>(buffer->owner)); }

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
    if (stream->position == stream->length && !fill(stream)) {
        return -1;
    }
    const unsigned char byte = stream->buffer[stream->position++];
    if (byte == end_mark) {
        // Every further read gives -1 without touching the file.
        stream->position = stream->length;
        stream->file_ended = true;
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
    const bool supported = format_into(stream->buffer, format, arguments);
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
