/*
 * Checks the converter's output in two ways: byte for byte against an image built from a
 * hand-written list of cells, and again by reading it back with read_mif and comparing values and
 * entry count. The helpers build such lists from text and blank cells, and the parameterized test
 * runs both checks on pairs of input and list. Two plain tests compare with stored files and look
 * at single rows for bytes that need special display.
 */
#include "mif_reader.h"
#include "oracle.h"
#include "support.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using layout = std::vector<cell>;

layout text(const std::string& characters) {
    layout cells;
    for (const char c : characters) {
        cells.push_back({static_cast<unsigned char>(c), false});
    }
    return cells;
}

// A blank has the same value as a typed space, 0x20, so only the flag tells padding from text.
layout blanks(std::size_t count) { return layout(count, cell{0x20, true}); }

layout operator+(layout left, const layout& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

layout repeated(const layout& part, std::size_t times) {
    layout all;
    for (std::size_t i = 0; i < times; ++i) {
        all = all + part;
    }
    return all;
}

struct image_case {
    // Becomes the end of the test's name, so gtest needs it unique and made of letters, digits and
    // underscores.
    const char* name;
    std::string input;
    layout cells;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const image_case& c, std::ostream* os) { *os << c.name; }

class memory_image : public testing::TestWithParam<image_case> {};

TEST_P(memory_image, writes_every_cell_in_its_row) {
    const std::string written = convert(GetParam().input);
    EXPECT_EQ(written, expected_image(GetParam().cells));

    mif_image image;
    ASSERT_EQ(read_mif(written, image), "");
    ASSERT_EQ(image.entry_addresses.size(), GetParam().cells.size());
    for (unsigned address = 0; address < 256; ++address) {
        // Cells past the layout must read 0. The reader starts its cells at -1, so something in
        // the image has to set them, and without adding to the entries counted above.
        const int expected = address < GetParam().cells.size() ? GetParam().cells[address].value : 0;
        ASSERT_EQ(image.cells[address], expected) << address;
    }
}

const std::string line15 = "ABCDEFGHIJKLMNO";
const std::string line16 = "ABCDEFGHIJKLMNOP";

// A line shorter than 16 is padded to a full row once a line end follows. A longer one gets no
// padding, so after 17 characters "ab" lands at 17 and "cd" at 17 + 16 = 33. In
// long_line_then_empty_lines, 20 cells and 14 blank rows reach 244, which leaves 12 of the 256
// cells for the next row.
INSTANTIATE_TEST_SUITE_P(
    layouts, memory_image,
    testing::Values(
        image_case{"empty", "", {}}, // the header and END; alone
        image_case{"one_line", "Hi\r\n", text("Hi") + blanks(14)},
        image_case{"lf_alone_ends_a_line", "Hi\n", text("Hi") + blanks(14)},
        image_case{"empty_line_is_a_blank_row", "\r\nx", blanks(16) + text("x")},
        image_case{"last_line_not_padded", "ab\r\ncd", text("ab") + blanks(14) + text("cd")},
        image_case{"full_screen_ends_in_blank", repeat(line15 + "\r\n", 16), repeated(text(line15) + blanks(1), 16)},
        image_case{"full_screen_of_full_lines", repeat(line16 + "\n", 16), repeated(text(line16), 16)},
        image_case{"seventeenth_line_ignored", repeat("ab\r\n", 17) + "more", repeated(text("ab") + blanks(14), 16)},
        image_case{"stops_at_last_cell", repeat("0123456789", 30), text(repeat("0123456789", 30).substr(0, 256))},
        image_case{"long_line_then_empty_lines", repeat("x", 20) + repeat("\r\n", 20),
                   text(repeat("x", 20)) + repeated(blanks(16), 14) + blanks(12)},
        image_case{"line_of_17_shifts_by_one", repeat("y", 17) + "\nab\ncd",
                   text(repeat("y", 17)) + text("ab") + blanks(14) + text("cd")},
        image_case{"line_of_32_shifts_nothing", repeat("y", 32) + "\nab\n",
                   text(repeat("y", 32)) + text("ab") + blanks(14)},
        image_case{"line_of_33_shifts_by_one", repeat("y", 33) + "\nab\n",
                   text(repeat("y", 33)) + text("ab") + blanks(14)},
        image_case{"end_mark_ends_the_text", std::string("ab\x1a") + "cd\r\n", text("ab")}),
    [](const testing::TestParamInfo<image_case>& param) { return param.param.name; });

TEST(memory_image, matches_golden_files) {
    for (const char* name : {"example", "empty"}) {
        const auto input = read_file(fixture_path(std::string(name) + ".txt"));
        ASSERT_TRUE(input.has_value()) << name;
        EXPECT_EQ(convert(input.value_or("")), read_file(fixture_path(std::string(name) + ".mif"))) << name;
    }
}

TEST(memory_image, shows_unprintable_and_percent_as_space_keeping_the_value) {
    // The length is spelled out because the fourth byte is a NUL, where a plain literal would be
    // cut. The CR has no LF after it, so it stays a cell, 0d at address 5.
    const std::string written = convert(std::string("\t%\xe9\0a\rb\x7f\xff\x1f ~", 12));
    for (const char* line :
         {"0000  : 09; %   %\r\n", "0001  : 25; %   %\r\n", "0002  : e9; % \xe9 %\r\n", "0004  : 61; % a %\r\n",
          "0005  : 0d; %   %\r\n", "0006  : 62; % b %\r\n", "0007  : 7f; % \x7f %\r\n", "0008  : ff; % \xff %\r\n",
          "0009  : 1f; %   %\r\n", "000a  : 20; %   %\r\n", "000b  : 7e; % ~ %\r\nEND;\r\n"}) {
        EXPECT_NE(written.find(line), std::string::npos) << line;
    }
    EXPECT_NE(written.find(std::string("0003  : 00; %   %\r\n")), std::string::npos);

    mif_image image;
    ASSERT_EQ(read_mif(written, image), "");
    EXPECT_EQ(image.cells[1], 0x25);
    // A literal % would close the comment early, so the row for 0x25 holds three spaces.
    EXPECT_EQ(image.comments[1], "   ");
    EXPECT_EQ(image.cells[12], 0);
}

} // namespace
