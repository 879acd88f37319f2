#include "text_stream.h"

#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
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
    std::size_t call_start = 0;   // where the bytes of the current write begin
    std::size_t call_flushed = 0; // bytes of the current write already written out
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

#if defined(__GNUC__) || defined(__clang__)
#define ROMBAKE_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ROMBAKE_ALWAYS_INLINE inline
#endif

// Formatting goes in two steps: a format is parsed into a plan of literal
// text (line ends already stored as CR LF) and conversions, then the plan is
// run against the arguments. An image repeats the same few formats hundreds
// of times, so the plans of recent formats are kept: parsing each line anew
// would cost more than everything else the run does.

constexpr std::size_t plan_text_capacity = 96;
// Short runs are copied as one block of this size, whatever their length:
// both the plan's text and the reserved room extend that far.
constexpr std::size_t block_size = 16;
constexpr std::size_t plan_step_capacity = 8;
constexpr char digit_names[] = "0123456789abcdef";
// The widest field a conversion may ask for; wider ones are refused.
constexpr std::size_t widest_field = 1000;

struct format_step {
    std::uint16_t text_end; // the step's literal text ends here in the plan's text
    char conversion;        // 'd', 'x', 'c' or 's' after the text; '\0' for text alone
    bool zero_padded;
    std::uint16_t width;
};

// Covers the whole format, or the part of it that fit when complete is false.
struct format_plan {
    unsigned char text[plan_text_capacity + block_size];
    format_step steps[plan_step_capacity];
    std::size_t step_count;
    bool complete;
    bool supported;
};

// Parses as much of format as fits in one plan; gives where it stopped.
const char* make_plan(const char* format, format_plan& plan) {
    std::size_t text_length = 0;
    plan.step_count = 0;
    plan.complete = false;
    plan.supported = true;
    const char* p = format;
    for (;;) {
        const bool text_full = text_length + 2 > plan_text_capacity;
        if (*p == '\0' || text_full || (*p == '%' && p[1] != '%' && plan.step_count + 1 == plan_step_capacity)) {
            // Text that no conversion follows closes the plan.
            plan.steps[plan.step_count++] = {static_cast<std::uint16_t>(text_length), '\0', false, 0};
            plan.complete = *p == '\0';
            return p;
        }
        if (*p != '%' || p[1] == '%') {
            if (*p == '\n') {
                plan.text[text_length++] = carriage_return;
            }
            plan.text[text_length++] = static_cast<unsigned char>(*p);
            p += *p == '%' ? 2 : 1;
            continue;
        }
        const char* q = p + 1;
        const bool zero_padded = *q == '0';
        if (zero_padded) {
            ++q;
        }
        std::size_t width = 0;
        while (*q >= '0' && *q <= '9' && width <= widest_field) {
            width = width * 10 + static_cast<std::size_t>(*q - '0');
            ++q;
        }
        if (width > widest_field || (*q != 'd' && *q != 'x' && *q != 'c' && *q != 's')) {
            // Also a lone '%' at the end, which must not step over the NUL.
            plan.steps[plan.step_count++] = {static_cast<std::uint16_t>(text_length), '\0', false, 0};
            plan.supported = false;
            plan.complete = true;
            return q;
        }
        plan.steps[plan.step_count++] = {static_cast<std::uint16_t>(text_length), *q, zero_padded,
                                         static_cast<std::uint16_t>(width)};
        p = q + 1;
    }
}

struct remembered_plan {
    const char* source; // where the format was met
    char format[64];    // a copy of it, as the address alone proves nothing
    format_plan plan;
};

constexpr std::size_t remembered_plan_count = 4;
remembered_plan remembered_plans[remembered_plan_count];
std::size_t next_plan_to_replace;
std::size_t last_plan_used;

// A plan for the whole format, or nullptr when it is too long to remember.
const format_plan* remembered_plan_for(const char* format) {
    // Formats are nearly always literals met again at the same address; the
    // contents decide all the same.
    const remembered_plan& last = remembered_plans[last_plan_used];
    if (last.source == format && std::strcmp(last.format, format) == 0) {
        return &last.plan;
    }
    for (std::size_t i = 0; i < remembered_plan_count; ++i) {
        const remembered_plan& entry = remembered_plans[i];
        if (entry.source == format && std::strcmp(entry.format, format) == 0) {
            last_plan_used = i;
            return &entry.plan;
        }
    }
    const std::size_t length = std::strlen(format);
    if (length >= sizeof remembered_plans[0].format) {
        return nullptr;
    }
    last_plan_used = next_plan_to_replace;
    remembered_plan& entry = remembered_plans[next_plan_to_replace];
    next_plan_to_replace = (next_plan_to_replace + 1) % remembered_plan_count;
    entry.source = nullptr;
    make_plan(format, entry.plan);
    if (!entry.plan.complete) {
        return nullptr;
    }
    entry.source = format;
    std::memcpy(entry.format, format, length + 1);
    return &entry.plan;
}

// The helpers below take and give the position of the next free byte in
// the stream's buffer, so that it stays in a register while a call lasts.

unsigned char* make_room(text_output_stream* stream, unsigned char* next) {
    stream->call_flushed += static_cast<std::size_t>(next - (stream->buffer + stream->call_start));
    stream->call_start = 0;
    stream->length = static_cast<std::size_t>(next - stream->buffer);
    flush(stream);
    return stream->buffer;
}

// count is at most the buffer's size.
ROMBAKE_ALWAYS_INLINE unsigned char* reserve(text_output_stream* stream, unsigned char* next, std::size_t count) {
    if (static_cast<std::size_t>(stream->buffer + sizeof stream->buffer - next) < count) {
        return make_room(stream, next);
    }
    return next;
}

// bytes must be readable for block_size bytes beyond count.
ROMBAKE_ALWAYS_INLINE unsigned char* put_stored(text_output_stream* stream, unsigned char* next,
                                                const unsigned char* bytes, std::size_t count) {
    next = reserve(stream, next, count + block_size);
    if (count <= block_size) {
        std::memcpy(next, bytes, block_size);
    } else {
        std::memcpy(next, bytes, count);
    }
    return next + count;
}

// A byte of text: a line feed is stored as CR LF.
ROMBAKE_ALWAYS_INLINE unsigned char* put(text_output_stream* stream, unsigned char* next, unsigned char byte) {
    next = reserve(stream, next, 2);
    if (byte == line_feed) {
        *next++ = carriage_return;
    }
    *next++ = byte;
    return next;
}

ROMBAKE_ALWAYS_INLINE unsigned char* put_padding(text_output_stream* stream, unsigned char* next,
                                                 unsigned char fill, std::size_t count) {
    next = reserve(stream, next, count);
    for (std::size_t i = 0; i < count; ++i) {
        next[i] = fill;
    }
    return next + count;
}

// A number right-aligned in the step's width, as printf writes it: zero
// padding goes after the sign. The base is fixed at compile time, so no
// division is done.
template <unsigned base>
ROMBAKE_ALWAYS_INLINE unsigned char* put_number(text_output_stream* stream, unsigned char* next, unsigned value,
                                                bool negative, const format_step& step) {
    std::size_t digit_count = 1;
#if defined(__GNUC__) || defined(__clang__)
    if (base == 16) {
        digit_count = value == 0 ? 1 : (35u - static_cast<unsigned>(__builtin_clz(value))) / 4;
    } else
#endif
    {
        for (unsigned rest = value / base; rest != 0; rest /= base) {
            ++digit_count;
        }
    }
    const std::size_t sign = negative ? 1 : 0;
    const std::size_t padding = step.width > digit_count + sign ? step.width - digit_count - sign : 0;
    next = reserve(stream, next, padding + sign + digit_count);
    if (!step.zero_padded) {
        std::memset(next, ' ', padding);
        next += padding;
    }
    if (negative) {
        *next++ = '-';
    }
    if (step.zero_padded) {
        // Leading zeros are digits like any other.
        digit_count += padding;
    }
    next += digit_count;
    unsigned char* digit = next;
    // Two digits at a time from a table of all pairs.
    static const struct digit_pairs {
        char names[2 * base * base];
        constexpr digit_pairs() : names() {
            for (unsigned i = 0; i < base * base; ++i) {
                names[2 * i] = digit_names[i / base];
                names[2 * i + 1] = digit_names[i % base];
            }
        }
    } pairs;
    for (; digit_count >= 2; digit_count -= 2) {
        digit -= 2;
        std::memcpy(digit, pairs.names + 2 * (value % (base * base)), 2);
        value /= base * base;
    }
    if (digit_count == 1) {
        *--digit = static_cast<unsigned char>(digit_names[value % base]);
    }
    return next;
}

ROMBAKE_ALWAYS_INLINE unsigned char* run_plan(const format_plan& plan, text_output_stream* stream,
                                              unsigned char* next, va_list* arguments) {
    std::size_t text_start = 0;
    for (std::size_t i = 0; i < plan.step_count; ++i) {
        const format_step& step = plan.steps[i];
        next = put_stored(stream, next, plan.text + text_start, step.text_end - text_start);
        text_start = step.text_end;
        switch (step.conversion) {
        case 'd': {
            const int value = va_arg(*arguments, int);
            // Negating in unsigned arithmetic keeps INT_MIN defined.
            const unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
            next = put_number<10>(stream, next, magnitude, value < 0, step);
            break;
        }
        case 'x':
            next = put_number<16>(stream, next, va_arg(*arguments, unsigned), false, step);
            break;
        case 'c':
            next = put_padding(stream, next, ' ', step.width > 1 ? step.width - 1u : 0u);
            next = put(stream, next, static_cast<unsigned char>(va_arg(*arguments, int)));
            break;
        case 's': {
            const char* text = va_arg(*arguments, const char*);
            if (text == nullptr) {
                text = "";
            }
            const std::size_t length = std::strlen(text);
            next = put_padding(stream, next, ' ', step.width > length ? step.width - length : 0);
            for (std::size_t k = 0; k < length; ++k) {
                next = put(stream, next, static_cast<unsigned char>(text[k]));
            }
            break;
        }
        default:
            break;
        }
    }
    return next;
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
    stream->call_start = stream->length;
    stream->call_flushed = 0;
    unsigned char* next = stream->buffer + stream->length;
    bool supported = true;
    if (const format_plan* remembered = remembered_plan_for(format)) {
        next = run_plan(*remembered, stream, next, &arguments);
        supported = remembered->supported;
    } else {
        // Too long to remember: planned and run piece by piece.
        format_plan plan;
        const char* rest = format;
        do {
            rest = make_plan(rest, plan);
            next = run_plan(plan, stream, next, &arguments);
        } while (!plan.complete);
        supported = plan.supported;
    }
    va_end(arguments);
    stream->length = static_cast<std::size_t>(next - stream->buffer);
    const std::size_t stored = stream->call_flushed + (stream->length - stream->call_start);
    if (stream->write_through) {
        flush(stream);
    }
    if (!supported || stream->write_failed) {
        return -1;
    }
    // The count of bytes stored, a line end counted as two.
    return stored > INT_MAX ? INT_MAX : static_cast<int>(stored);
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
