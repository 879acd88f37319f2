#include "format.h"

#include "format_plan.h"

#include <cstdint>
#include <cstring>

// A short format of short fields is read once and kept as a plan
// (format_plan.h): a call with it again checks the room once for all that
// the plan could store, copies each literal piece in one step and makes
// each field in place, its padding stored a word at a time and its digits
// two at a time from a table. Anything else (a string, a wide field, a long
// format, a buffer nearly full) is read left to right and goes in pieces,
// each checked once against the room left and stored in one step; only a
// piece that does not fit is split where the buffer fills.

namespace {

constexpr char line_end[] = {'\r', '\n'};
// The widest field a conversion may ask for; wider ones are refused.
constexpr std::size_t widest_field = 1000;
// The widest that a field made in place may ask for.
constexpr std::size_t widest_short_field = 8;

struct tables {
    bool ends_run[256];      // the bytes at which a run of literal text stops
    char hex_pairs[512];     // "000102...ff": the two digits of each byte
    char decimal_pairs[200]; // "000102...99"
};

constexpr tables make_tables() {
    tables t{};
    t.ends_run[static_cast<unsigned char>('%')] = true;
    t.ends_run[static_cast<unsigned char>('\n')] = true;
    t.ends_run[0] = true;
    constexpr char names[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 256; ++i) {
        t.hex_pairs[2 * i] = names[i / 16];
        t.hex_pairs[2 * i + 1] = names[i % 16];
    }
    for (std::size_t i = 0; i < 100; ++i) {
        t.decimal_pairs[2 * i] = names[i / 10];
        t.decimal_pairs[2 * i + 1] = names[i % 10];
    }
    return t;
}

constexpr tables table = make_tables();

// A piece that does not fit: stored up to where the buffer fills, the
// buffer emptied, and so on. Each gives where the next byte goes.
unsigned char* put_across(format_buffer& b, unsigned char* at, const void* piece, std::size_t size) {
    const auto* data = static_cast<const unsigned char*>(piece);
    const unsigned char* const end = b.bytes + b.size;
    while (static_cast<std::size_t>(end - at) < size) {
        const auto room = static_cast<std::size_t>(end - at);
        std::memcpy(at, data, room);
        b.length = b.size;
        b.empty(&b);
        at = b.bytes;
        data += room;
        size -= room;
    }
    std::memcpy(at, data, size);
    return at + size;
}

unsigned char* fill_across(format_buffer& b, unsigned char* at, unsigned char fill, std::size_t count) {
    const unsigned char* const end = b.bytes + b.size;
    while (static_cast<std::size_t>(end - at) < count) {
        const auto room = static_cast<std::size_t>(end - at);
        std::memset(at, fill, room);
        b.length = b.size;
        b.empty(&b);
        at = b.bytes;
        count -= room;
    }
    std::memset(at, fill, count);
    return at + count;
}

inline unsigned char* put(format_buffer& b, unsigned char* at, const unsigned char* end, const void* data,
                          std::size_t size) {
    if (static_cast<std::size_t>(end - at) < size) {
        return put_across(b, at, data, size);
    }
    std::memcpy(at, data, size);
    return at + size;
}

// Text from an argument, whose LFs are stored as CR LF.
unsigned char* put_text(format_buffer& b, unsigned char* at, const unsigned char* end, const char* text,
                        std::size_t size) {
    const char* const stop = text + size;
    while (const void* found = std::memchr(text, '\n', static_cast<std::size_t>(stop - text))) {
        const char* line_feed = static_cast<const char*>(found);
        at = put(b, at, end, text, static_cast<std::size_t>(line_feed - text));
        at = put(b, at, end, line_end, sizeof line_end);
        text = line_feed + 1;
    }
    return put(b, at, end, text, static_cast<std::size_t>(stop - text));
}

// The digits of value, made backwards two at a time from the table, so
// that they end at last.
inline void write_digits(unsigned char* last, bool hex, unsigned value) {
    const char* const pairs = hex ? table.hex_pairs : table.decimal_pairs;
    const unsigned base = hex ? 16 : 10;
    const unsigned pair_base = base * base;
    for (; value >= pair_base; value /= pair_base) {
        last -= 2;
        std::memcpy(last, pairs + std::size_t{2} * (value % pair_base), 2);
    }
    if (value >= base) {
        std::memcpy(last - 2, pairs + std::size_t{2} * value, 2);
    } else {
        last[-1] = static_cast<unsigned char>(pairs[std::size_t{2} * value + 1]);
    }
}

inline std::size_t digit_count(bool hex, unsigned value) {
    if (hex) {
        std::size_t digits = 1;
        for (; value > 0xff; value >>= 8) {
            digits += 2;
        }
        return digits + (value > 0xf ? 1 : 0);
    }
    std::size_t digits = 1;
    for (; value >= 10; value /= 10) {
        ++digits;
    }
    return digits;
}

inline void store_word_of(unsigned char* at, char byte) {
    const std::uint64_t word = 0x0101010101010101u * static_cast<unsigned char>(byte);
    std::memcpy(at, &word, sizeof word);
}

// A number as printf writes it, right-aligned, zero padding after the sign,
// made in place: needs room for the field and for a word at at.
inline unsigned char* store_short_number(unsigned char* at, bool hex, unsigned value, bool negative, bool zero_padded,
                                         std::size_t width) {
    const std::size_t digits = digit_count(hex, value);
    const std::size_t shown = digits + (negative ? 1 : 0);
    const std::size_t length = width > shown ? width : shown;
    store_word_of(at, zero_padded ? '0' : ' ');
    write_digits(at + length, hex, value);
    if (negative) {
        *(zero_padded ? at : at + length - shown) = '-';
    }
    return at + length;
}

// The same for any width and room: in parts where it does not fit.
unsigned char* put_number(format_buffer& b, unsigned char* at, const unsigned char* end, bool hex, unsigned value,
                          bool negative, bool zero_padded, std::size_t width) {
    const std::size_t digits = digit_count(hex, value);
    const std::size_t shown = digits + (negative ? 1 : 0);
    const std::size_t padding = width > shown ? width - shown : 0;
    if (width <= widest_short_field && static_cast<std::size_t>(end - at) >= shown + 8) {
        return store_short_number(at, hex, value, negative, zero_padded, width);
    }
    unsigned char field[16];
    write_digits(field + digits, hex, value);
    at = zero_padded ? at : fill_across(b, at, ' ', padding);
    at = negative ? put_across(b, at, "-", 1) : at;
    at = zero_padded ? fill_across(b, at, '0', padding) : at;
    return put_across(b, at, field, digits);
}

// Negating in unsigned arithmetic keeps INT_MIN defined.
unsigned magnitude(int value) { return value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value); }

struct conversion {
    bool zero_padded;
    std::size_t width;
    char kind; // the letter, or 0 where the width is too wide
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads what follows a '%' that is not "%%".
conversion read_conversion(const char*& p) {
    conversion c{*p == '0', 0, 0};
    if (c.zero_padded) {
        ++p;
    }
    for (; is_digit(*p); ++p) {
        c.width = c.width * 10 + static_cast<std::size_t>(*p - '0');
        if (c.width > widest_field) {
            return c;
        }
    }
    c.kind = *p++;
    return c;
}

// The general way, in checked pieces, from p on.
bool format_in_pieces(format_buffer& b, unsigned char* at, const char* p, va_list arguments) {
    const unsigned char* const end = b.bytes + b.size;
    bool supported = true;
    for (;;) {
        const char* const run = p;
        while (!table.ends_run[static_cast<unsigned char>(*p)]) {
            ++p;
        }
        at = put(b, at, end, run, static_cast<std::size_t>(p - run));
        if (*p == '\0') {
            break;
        }
        if (*p++ == '\n') {
            at = put(b, at, end, line_end, sizeof line_end);
            continue;
        }
        if (*p == '%') {
            at = put(b, at, end, p++, 1);
            continue;
        }
        const conversion c = read_conversion(p);
        if (c.kind == 'x') {
            at = put_number(b, at, end, true, va_arg(arguments, unsigned), false, c.zero_padded, c.width);
        } else if (c.kind == 'd') {
            const int value = va_arg(arguments, int);
            at = put_number(b, at, end, false, magnitude(value), value < 0, c.zero_padded, c.width);
        } else if (c.kind == 'c') {
            const auto byte = static_cast<unsigned char>(va_arg(arguments, int));
            if (c.width > 1) {
                at = fill_across(b, at, ' ', c.width - 1);
            }
            at = byte == '\n' ? put(b, at, end, line_end, sizeof line_end) : put(b, at, end, &byte, 1);
        } else if (c.kind == 's') {
            const char* text = va_arg(arguments, const char*);
            if (text == nullptr) {
                text = "";
            }
            const std::size_t length = std::strlen(text);
            if (c.width > length) {
                at = fill_across(b, at, ' ', c.width - length);
            }
            at = put_text(b, at, end, text, length);
        } else {
            // Also a lone '%' at the end, which must not step over the NUL.
            supported = false;
            break;
        }
    }
    b.length = static_cast<std::size_t>(at - b.bytes);
    return supported;
}

unsigned char* store_plan(const format_plan& p, unsigned char* at, va_list arguments) {
    for (const field_step* step = p.steps;; ++step) {
        const unsigned char* const literal = p.literals + step->literal_at;
        if (step->literal_length <= copy_step) {
            std::memcpy(at, literal, copy_step);
        } else {
            std::memcpy(at, literal, step->literal_length);
        }
        at += step->literal_length;
        if (step->kind == 'x') {
            at = store_short_number(at, true, va_arg(arguments, unsigned), false, step->zero_padded, step->width);
        } else if (step->kind == 'd') {
            const int value = va_arg(arguments, int);
            at = store_short_number(at, false, magnitude(value), value < 0, step->zero_padded, step->width);
        } else if (step->kind == 'c') {
            const auto shown = static_cast<unsigned char>(va_arg(arguments, int));
            store_word_of(at, ' ');
            at += step->width > 1 ? step->width : 1;
            if (shown == '\n') {
                at[-1] = '\r';
                *at++ = '\n';
            } else {
                at[-1] = shown;
            }
        } else {
            return at;
        }
    }
}

} // namespace

bool format_into(format_buffer& b, const char* format, va_list arguments) {
    unsigned char* const at = b.bytes + b.length;
    const format_plan* const p = plan_of(format);
    if (p == nullptr || !p->usable || b.size - b.length < p->most) {
        return format_in_pieces(b, at, format, arguments);
    }
    b.length = static_cast<std::size_t>(store_plan(*p, at, arguments) - b.bytes);
    return true;
}
