#include "wtf8.h"

namespace {

constexpr char16_t replacement_character = 0xfffd;
constexpr unsigned highest_point = 0x10ffff;

bool is_high_surrogate(unsigned unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// The length of the sequence that lead begins, or 0 where it begins none:
// a continuation byte, C0 and C1 (which could only be overlong) and F5 to
// FF (which could only be above U+10FFFF).
std::size_t sequence_length(unsigned lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        return 2;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        return 4;
    }
    return 0;
}

// The length of the sequence at bytes, with its code point, or 0 where it
// is none or the end of the bytes cuts it off.
std::size_t decode_one(const unsigned char* bytes, std::size_t available, unsigned& point) {
    // The smallest point that needs each length: anything below is overlong.
    static constexpr unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    static constexpr unsigned lead_bits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    if (available == 0) {
        return 0;
    }
    const std::size_t length = sequence_length(bytes[0]);
    if (length == 0 || available < length) {
        return 0;
    }
    point = bytes[0] & lead_bits[length];
    for (std::size_t i = 1; i < length; ++i) {
        if ((bytes[i] & 0xc0) != 0x80) {
            return 0;
        }
        point = point << 6 | (bytes[i] & 0x3f);
    }
    return point >= smallest[length] && point <= highest_point ? length : 0;
}

} // namespace

std::size_t wtf8_from_utf16(const char16_t* units, std::size_t count, unsigned char* bytes) {
    std::size_t length = 0;
    const auto put = [&](unsigned value) {
        if (bytes != nullptr) {
            bytes[length] = static_cast<unsigned char>(value);
        }
        ++length;
    };
    for (std::size_t at = 0; at < count; ++at) {
        unsigned point = units[at];
        if (is_high_surrogate(point) && at + 1 < count && is_low_surrogate(units[at + 1])) {
            ++at;
            point = 0x10000 + ((point - 0xd800) << 10) + (units[at] - 0xdc00u);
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

std::size_t utf16_from_wtf8(const unsigned char* bytes, std::size_t size, char16_t* units, bool& exact) {
    std::size_t length = 0;
    const auto put = [&](unsigned unit) {
        if (units != nullptr) {
            units[length] = static_cast<char16_t>(unit);
        }
        ++length;
    };
    exact = true;
    for (std::size_t at = 0; at < size;) {
        unsigned point = 0;
        std::size_t taken = decode_one(bytes + at, size - at, point);
        // A pair has only its 4-byte form; the high half written alone
        // before a low one is refused, and the low one then stands alone.
        unsigned next = 0;
        if (taken != 0 && is_high_surrogate(point) && decode_one(bytes + at + taken, size - at - taken, next) != 0 &&
            is_low_surrogate(next)) {
            taken = 0;
        }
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

std::size_t wtf8_cut_tail(const unsigned char* bytes, std::size_t size) {
    for (std::size_t tail = 1; tail <= 3 && tail <= size; ++tail) {
        const unsigned byte = bytes[size - tail];
        if ((byte & 0xc0) != 0x80) {
            const std::size_t needed = sequence_length(byte);
            return needed > tail ? tail : 0;
        }
    }
    return 0;
}
