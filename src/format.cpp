#include "format.h"

#include <cstring>

namespace {

// The widest field a conversion may ask for; wider ones are refused.
constexpr std::size_t widest_field = 1000;

// The buffer's fields as locals of one call. With the helpers inlined into
// it they stay in registers: a byte stored through the buffer may alias any
// object, so fields read through format_buffer would be loaded per byte.
struct sink {
    format_buffer& buffer;
    unsigned char* const bytes;
    const std::size_t size;
    std::size_t length;
};

inline void put(sink& b, unsigned char byte) {
    if (b.length == b.size) {
        b.buffer.length = b.length;
        b.buffer.empty(&b.buffer);
        b.length = b.buffer.length;
    }
    b.bytes[b.length++] = byte;
}

// Every LF stored, also one that an argument brings, becomes CR LF.
inline void put_text(sink& b, unsigned char byte) {
    if (byte == '\n') {
        put(b, '\r');
    }
    put(b, byte);
}

inline void pad(sink& b, unsigned char fill, std::size_t width, std::size_t shown) {
    for (; width > shown; --width) {
        put(b, fill);
    }
}

// As printf writes it: right-aligned, zero padding after the sign.
inline void put_number(sink& b, unsigned value, unsigned base, bool negative, bool zero_padded, std::size_t width) {
    char digits[3 * sizeof value];
    std::size_t count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    const std::size_t shown = count + (negative ? 1 : 0);
    if (!zero_padded) {
        pad(b, ' ', width, shown);
    }
    if (negative) {
        put(b, '-');
    }
    if (zero_padded) {
        pad(b, '0', width, shown);
    }
    while (count > 0) {
        put(b, static_cast<unsigned char>(digits[--count]));
    }
}

// Negating in unsigned arithmetic keeps INT_MIN defined.
unsigned magnitude(int value) { return value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value); }

bool store(sink& b, const char* p, va_list arguments) {
    for (; *p != '\0'; ++p) {
        if (*p != '%') {
            put_text(b, static_cast<unsigned char>(*p));
            continue;
        }
        if (*++p == '%') {
            put(b, '%');
            continue;
        }
        const bool zero_padded = *p == '0';
        p += zero_padded ? 1 : 0;
        std::size_t width = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            width = width * 10 + static_cast<std::size_t>(*p - '0');
            if (width > widest_field) {
                return false;
            }
        }
        if (*p == 'x') {
            put_number(b, va_arg(arguments, unsigned), 16, false, zero_padded, width);
        } else if (*p == 'd') {
            const int value = va_arg(arguments, int);
            put_number(b, magnitude(value), 10, value < 0, zero_padded, width);
        } else if (*p == 'c') {
            pad(b, ' ', width, 1);
            put_text(b, static_cast<unsigned char>(va_arg(arguments, int)));
        } else if (*p == 's') {
            const char* text = va_arg(arguments, const char*);
            text = text != nullptr ? text : "";
            pad(b, ' ', width, std::strlen(text));
            for (; *text != '\0'; ++text) {
                put_text(b, static_cast<unsigned char>(*text));
            }
        } else {
            // Also a '%' that ends the format: p stands on its NUL.
            return false;
        }
    }
    return true;
}

} // namespace

bool format_into(format_buffer& buffer, const char* format, va_list arguments) {
    sink b{buffer, buffer.bytes, buffer.size, buffer.length};
    const bool supported = store(b, format, arguments);
    buffer.length = b.length;
    return supported;
}
