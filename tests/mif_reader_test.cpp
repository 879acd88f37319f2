/*
 * Tests read_mif from both sides: one test reads a stored image and checks its header values, some
 * cells, the entry count and a comment, and the other expects a message for each malformed file. A
 * helper turns LF into CR LF for most of the malformed inputs, because the reader refuses other
 * line ends.
 */
#include "mif_reader.h"
#include "support.h"

#include <gtest/gtest.h>

namespace {

std::string crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return out;
}

const std::string header = "DEPTH = 256;\nWIDTH = 8;\n\nADDRESS_RADIX = HEX;\nDATA_RADIX = HEX;\nCONTENT\n  BEGIN\n";

TEST(mif_reader, reads_the_example_into_cells) {
    mif_image image;
    ASSERT_EQ(read_mif(read_file(fixture_path("example.mif")).value_or(""), image), "");
    EXPECT_EQ(image.depth, 256u);
    EXPECT_EQ(image.width, 8u);
    EXPECT_EQ(image.entry_addresses.size(), 18u);
    EXPECT_EQ(image.cells[0], 0x48);
    EXPECT_EQ(image.cells[2], 0x20);
    EXPECT_EQ(image.cells[0x10], 0x09);
    // 0 rather than -1 shows that some entry set this cell.
    EXPECT_EQ(image.cells[0x12], 0);
    EXPECT_EQ(image.comments[0], " H ");
}

TEST(mif_reader, rejects_what_the_format_does_not_allow) {
    // Any message counts as a rejection, so an input should break one rule only. Hex 0100 is 256,
    // one past the last address, and hex 100 is one past the largest 8-bit value.
    const std::vector<std::pair<const char*, std::string>> broken = {
        {"CONTENTS keyword", "DEPTH = 256;\r\nWIDTH = 8;\r\nCONTENTS\r\n  BEGIN\r\nEND;\r\n"},
        {"lone LF", "DEPTH = 256;\nWIDTH = 8;\r\nCONTENT BEGIN\r\nEND;\r\n"},
        {"lone CR", "DEPTH = 256;\rWIDTH = 8;\r\nCONTENT BEGIN\r\nEND;\r\n"},
        {"no END", crlf(header + "0000 : 20;\n")},
        {"text after END", crlf(header + "END;\nx\n")},
        {"address past depth", crlf(header + "0100 : 20;\nEND;\n")},
        {"value past width", crlf(header + "0000 : 100;\nEND;\n")},
        {"percent shown as itself", crlf(header + "0000  : 25; % % %\n0001 : 20;\nEND;\n")},
        {"no width", crlf("DEPTH = 256;\nCONTENT BEGIN\nEND;\n")},
        {"last line open", crlf(header) + "END;"},
    };
    for (const auto& [what, bytes] : broken) {
        mif_image image;
        EXPECT_NE(read_mif(bytes, image), "") << what;
    }
}

} // namespace
