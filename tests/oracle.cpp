/*
 * Builds the text of an expected memory image from a list of cells, and aborts the process with a
 * message where a checked property does not hold.
 */
#include "oracle.h"

#include <cstdio>
#include <cstdlib>

std::string expected_image(const std::vector<cell>& cells) {
    std::string image =
        "DEPTH = 256;\r\nWIDTH = 8;\r\n\r\nADDRESS_RADIX = HEX;\r\nDATA_RADIX = HEX;\r\nCONTENT\r\n  BEGIN\r\n"
        "[0..ff]   :  0;\r\n";
    char line[32];
    for (std::size_t address = 0; address < cells.size(); ++address) {
        const unsigned value = cells[address].value;
        if (cells[address].blank) {
            std::snprintf(line, sizeof line, "%04zx : 20;\r\n", address);
            image += line;
            continue;
        }
        // Address 5 holding 'A' becomes "0005  : 41; % A %": the doubled percent sign prints one,
        // and the character follows separately.
        std::snprintf(line, sizeof line, "%04zx  : %02x; %% ", address, value);
        image += line;
        // A control character or a '%' is shown as a space.
        image += value < 0x20 || value == '%' ? ' ' : static_cast<char>(value);
        image += " %\r\n";
    }
    return image + "END;\r\n";
}

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}
