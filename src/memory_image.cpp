#include "memory_image.h"

namespace {

constexpr unsigned depth = 256;
constexpr unsigned word_width = 8;
constexpr unsigned row_length = 16;
constexpr unsigned blank_value = 0x20;
constexpr int line_end = '\n';
constexpr int first_shown = 0x20;
constexpr int comment_mark = '%';

// Control characters would break the entry line, and a '%' shown as itself
// would close the comment early and open one that runs over later lines.
int shown_character(int value) { return value < first_shown || value == comment_mark ? ' ' : value; }

} // namespace

memory_image_result write_memory_image(text_input_stream* input, text_output_stream* output) {
    write_formatted(output, "DEPTH = %d;\n", static_cast<int>(depth));
    write_formatted(output, "WIDTH = %d;\n\n", static_cast<int>(word_width));
    write_formatted(output, "ADDRESS_RADIX = HEX;\n");
    write_formatted(output, "DATA_RADIX = HEX;\n");
    write_formatted(output, "CONTENT\n  BEGIN\n");
    write_formatted(output, "[0..%x]   :  0;\n", depth - 1);

    unsigned address = 0;
    unsigned column = 0; // not bounded by the row: a long line runs past it
    // Nothing is asked of the input once the last cell is written.
    while (address < depth) {
        const int character = read_byte(input);
        if (character < 0) {
            break;
        }
        if (character == line_end) {
            for (; column < row_length && address < depth; ++column, ++address) {
                write_formatted(output, "%04x : %02x;\n", address, blank_value);
            }
            column = 0;
        } else {
            write_formatted(output, "%04x  : %02x; %% %c %%\n", address, static_cast<unsigned>(character),
                            shown_character(character));
            ++address;
            ++column;
        }
    }
    memory_image_result result;
    result.input_failed = close_stream(input) != 0;
    // An image cut short by a read error has no END;, so that every reader
    // refuses it rather than take it for the whole text.
    if (!result.input_failed) {
        write_formatted(output, "END;\n");
    }
    result.output_failed = close_stream(output) != 0;
    return result;
}
