// What the tests and the fuzzers expect of an image, written from the
// format's rules rather than from the writer.
#pragma once

#include <string>
#include <vector>

// What a cell of an expected image holds: a character of the text, or a
// blank that pads its row.
struct cell {
    unsigned char value;
    bool blank;
};

// The whole image of these cells, byte for byte.
std::string expected_image(const std::vector<cell>& cells);

// Ends a fuzzer's run with what failed, where a property does not hold.
void require(bool holds, const char* what);
