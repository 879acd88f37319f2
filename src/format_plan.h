// A format read once into the pieces that it spells, and kept, so that a
// call with the same format again does not read it again (format.cpp).
#pragma once

#include <cstddef>
#include <cstring>

// Formats of up to 63 bytes have plans. A literal piece is copied 16 bytes
// at a time, so the copy of a short one needs that much room behind it.
constexpr std::size_t planned_size = 64;
constexpr std::size_t copy_step = 16;

// A literal piece and the field after it.
struct field_step {
    unsigned char literal_at;     // where the literal piece starts in
    unsigned char literal_length; // format_plan::literals
    char kind;                    // 'x', 'd' or 'c', or 0 after the last piece
    bool zero_padded;
    unsigned char width; // at most 9
};

struct format_plan {
    const char* format;
    char text[planned_size];                              // a copy, which tells whether it has changed
    unsigned char literals[2 * planned_size + copy_step]; // each LF as CR LF
    field_step steps[planned_size / 2];
    std::size_t most; // the room that storing it needs
    bool usable;      // false: a conversion that a plan does not make
};

constexpr std::size_t kept_plans = 4;
// The plans kept. The tool writes from one thread.
extern format_plan kept_plan[kept_plans];

// Makes the plan of format in place of the oldest kept, and gives it, or
// null where the format is too long for one.
const format_plan* new_plan(const char* format);

// The plan of format, valid until the next call. A text is written with a
// few formats, each many times: inline, finding its plan costs no call.
inline const format_plan* plan_of(const char* format) {
    for (const format_plan& p : kept_plan) {
        if (p.format == format && std::strcmp(format, p.text) == 0) {
            return &p;
        }
    }
    return new_plan(format);
}
