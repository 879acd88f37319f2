/*
 * Reads a format once into a plan that format_into can replay with new arguments. new_plan picks a
 * slot of kept_plan, and make_plan fills it in one pass, laying the literal bytes end to end while
 * each step marks its own piece and the field after it. An unusable plan is kept as well, which
 * spares reading a refused format here on each call.
 */
#include "format_plan.h"

#include <cstring>

namespace {

std::size_t next_plan;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The most a short field stores: its width, or its longest value.
std::size_t widest(char kind, std::size_t width) {
    if (kind == 'c') {
        return (width > 1 ? width : 1) + 1; // an LF as CR LF
    }
    const std::size_t longest = kind == 'x' ? 8 : 11; // "ffffffff", "-2147483648"
    return width > longest ? width : longest;
}

void make_plan(format_plan& p, const char* format, std::size_t length) {
    p.format = format;
    std::memcpy(p.text, format, length + 1);
    p.usable = false;
    // Starts at 16 because a short literal is copied as 16 bytes whatever its length. For "%02x\n"
    // the sum is 16 + 8 + 2 = 26.
    p.most = copy_step;
    unsigned char* literal = p.literals;
    field_step* step = p.steps;
    step->literal_at = 0;
    for (const char* f = format;;) {
        const char c = *f++;
        if (c == '\n') {
            *literal++ = '\r';
            *literal++ = '\n';
            continue;
        }
        if (c != '%' && c != '\0') {
            *literal++ = static_cast<unsigned char>(c);
            continue;
        }
        if (c == '%' && *f == '%') {
            *literal++ = '%';
            ++f;
            continue;
        }
        step->literal_length = static_cast<unsigned char>(literal - p.literals - step->literal_at);
        p.most += step->literal_length;
        if (c == '\0') {
            step->kind = 0;
            p.usable = true;
            return;
        }
        step->zero_padded = *f == '0';
        f += step->zero_padded ? 1 : 0;
        step->width = is_digit(*f) ? static_cast<unsigned char>(*f++ - '0') : 0;
        step->kind = *f++;
        if (step->kind != 'x' && step->kind != 'd' && step->kind != 'c') {
            return; // also a wider field, whose second digit stands here
        }
        p.most += widest(step->kind, step->width);
        // This stays inside steps: a field takes at least two bytes, so 63 bytes hold at most 31,
        // and the closing step makes 32.
        ++step;
        step->literal_at = static_cast<unsigned char>(literal - p.literals);
    }
}

} // namespace

format_plan kept_plan[kept_plans];

const format_plan* new_plan(const char* format) {
    // memchr stops at the first NUL, which may end the format before 64 bytes.
    const void* const nul = std::memchr(format, '\0', planned_size);
    if (nul == nullptr) {
        return nullptr;
    }
    format_plan& p = kept_plan[next_plan++ % kept_plans];
    make_plan(p, format, static_cast<std::size_t>(static_cast<const char*>(nul) - format));
    return &p;
}
