// Writes the MIF image of a text: 256 words of 8 bits, one cell per
// character, in rows of 16 cells.
#pragma once

#include "text_stream.h"

struct memory_image_result {
    bool input_failed;  // a read error cut the text short
    bool output_failed; // the image did not reach the file whole
};

// Takes ownership of both streams and closes them, the input first. After a
// read error the image ends where the text did, without its END; line.
memory_image_result write_memory_image(text_input_stream* input, text_output_stream* output);
