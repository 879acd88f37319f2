/*
 * Pins down the text streams byte by byte: how stored bytes become characters, how formatted
 * writes become stored bytes, and which files may be opened. The reading and formatting tables
 * send each row through a helper that makes a fresh folder, opens one stream, closes it and hands
 * back what came through. The opening tests instead keep streams open side by side, because
 * whether an output is refused depends on the inputs open at that moment. Files are prepared and
 * checked with binary helpers, so that no other newline translation hides a mistake.
 */
#include "support.h"
#include "text_stream.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// An open that fails gives an empty vector, which cannot be taken for an empty file: that gives
// three times -1. The stream is closed before dir goes out of scope and removes the file.
std::vector<int> read_file_as_text(const std::string& bytes) {
    temp_dir dir;
    write_file(dir.path("in"), bytes);
    text_input_stream* stream = nullptr;
    EXPECT_EQ(open_text_input(&stream, dir.path("in").c_str()), 0);
    if (stream == nullptr) {
        return {};
    }
    std::vector<int> characters = read_all(stream);
    EXPECT_EQ(close_stream(stream), 0);
    return characters;
}

// The bytes are a std::string so that a row can hold NUL. The name becomes part of the test's
// name, so it must be unique in the table and made of letters, digits and underscores.
struct reading_case {
    const char* name;
    std::string bytes;
    std::vector<int> characters; // up to and including the first -1
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const reading_case& c, std::ostream* os) { *os << c.name; }

class reading : public testing::TestWithParam<reading_case> {};

// read_all reads twice more after the first -1, hence the two added here: the end has to stay the
// end, also where bytes follow an end mark.
TEST_P(reading, delivers_characters_then_end_for_good) {
    std::vector<int> expected = GetParam().characters;
    expected.push_back(-1);
    expected.push_back(-1);
    EXPECT_EQ(read_file_as_text(GetParam().bytes), expected);
}

// Only a CR directly before LF disappears: in 41 0d 0d 0a the first CR is kept and the second
// joins the LF. Bytes arrive as 0 to 255, so 0xff is not mistaken for -1. Some literals are put
// together from two parts because a hex escape swallows every hex digit after it, as "\x1a" would
// the "abc", and the row with NUL gives its length because the NUL would otherwise end it.
INSTANTIATE_TEST_SUITE_P(
    rules, reading,
    testing::Values(reading_case{"empty", "", {-1}}, // the end at once
                    reading_case{"lf_ends_lines", "a\nb\n", {'a', 10, 'b', 10, -1}},
                    reading_case{"crlf_ends_lines", "a\r\nb\r\n", {'a', 10, 'b', 10, -1}},
                    reading_case{"lone_cr_is_a_character", "\x41\x0d\x42", {0x41, 0x0d, 0x42, -1}},
                    reading_case{"cr_before_crlf", "\x41\x0d\x0d\x0a", {0x41, 0x0d, 0x0a, -1}},
                    reading_case{"cr_at_end_of_file", "\x41\x0d", {0x41, 0x0d, -1}},
                    reading_case{"lf_cr_is_two_characters", "\n\r", {10, 13, -1}},
                    reading_case{"end_mark_first", std::string("\x1a") + "abc", {-1}},
                    reading_case{"end_mark_inside", std::string("ab\x1a") + "c\r\n", {'a', 'b', -1}},
                    reading_case{"end_mark_after_cr", std::string("a\r\x1a\n"), {'a', 13, -1}},
                    reading_case{"nul_and_high_bytes", std::string("\0\x80\xff", 3), {0, 0x80, 0xff, -1}},
                    reading_case{"byte_order_mark_is_text", "\xef\xbb\xbfx", {0xef, 0xbb, 0xbf, 'x', -1}}),
    [](const testing::TestParamInfo<reading_case>& param) { return param.param.name; });

TEST(reading, joins_crlf_split_across_pieces_of_a_file) {
    // One of these puts the CR last in a piece of any size that divides
    // 4096, so of every power of two up to it.
    for (std::size_t prefix = 4090; prefix <= 4100; ++prefix) {
        // The first CR is at offset prefix, so a prefix of 4095 makes it byte 4096 and puts the LF
        // into the next piece. A prefix of 4092 does the same for the last CR, which then has
        // nothing after it.
        const std::string bytes = std::string(prefix, 'a') + "\r\nb\r";
        const std::vector<int> characters = read_file_as_text(bytes);
        // The prefix, then 10, 'b', 13 and three times -1: the CR LF counts once. This must stop
        // the test on a mismatch, since the lines below index by these positions.
        ASSERT_EQ(characters.size(), prefix + 6) << prefix;
        EXPECT_EQ(characters[prefix], 10) << prefix;
        EXPECT_EQ(characters[prefix + 1], 'b') << prefix;
        EXPECT_EQ(characters[prefix + 2], 13) << prefix;
        EXPECT_EQ(characters[prefix + 3], -1) << prefix;
    }
}

// The file is read only after the close, as writes may wait in the stream's buffer until then.
// "<missing>" keeps a file that was never made apart from an empty one.
std::string written_by(const std::function<void(text_output_stream*)>& write) {
    temp_dir dir;
    text_output_stream* stream = nullptr;
    EXPECT_EQ(open_text_output(&stream, dir.path("out").c_str()), 0);
    if (stream == nullptr) {
        return "";
    }
    write(stream);
    EXPECT_EQ(close_stream(stream), 0);
    return read_file(dir.path("out")).value_or("<missing>");
}

// A row holds a whole call, because variable arguments cannot be kept in a table and passed on
// later. The expected text is what lies in the file, so every LF written shows there as CR LF.
struct format_case {
    const char* name;
    std::function<void(text_output_stream*)> write;
    std::string stored;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }

class formatting : public testing::TestWithParam<format_case> {};

TEST_P(formatting, stores_exact_bytes) { EXPECT_EQ(written_by(GetParam().write), GetParam().stored); }

// printf leaves a 0 on %s and %c undefined, and the compiler says so.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
void write_zero_padded_text(text_output_stream* s) { write_formatted(s, "%05s|%03c|%03d", "ab", 'q', -1); }
#pragma GCC diagnostic pop

// A width is a minimum: 0x1ff under %02x still gives all three digits. Padding is with spaces, or
// with zeros after the sign where a number asks for them, so -42 gives "  -42" under %5d and
// "-0042" under %05d. Text and characters get spaces even with the 0 flag. LF is translated
// wherever it comes from: the format, a %s or a %c.
INSTANTIATE_TEST_SUITE_P(
    conversions, formatting,
    testing::Values(
        format_case{"hex", [](text_output_stream* s) { write_formatted(s, "%x", 255u); }, "ff"},
        format_case{"hex_zero", [](text_output_stream* s) { write_formatted(s, "%x", 0u); }, "0"},
        format_case{"hex_pad4", [](text_output_stream* s) { write_formatted(s, "%04x", 10u); }, "000a"},
        format_case{"hex_pad2", [](text_output_stream* s) { write_formatted(s, "%02x", 9u); }, "09"},
        format_case{"hex_wider_than_pad", [](text_output_stream* s) { write_formatted(s, "%02x", 0x1ffu); }, "1ff"},
        format_case{"decimal", [](text_output_stream* s) { write_formatted(s, "%d;%d", 256, -1); }, "256;-1"},
        format_case{"decimal_min", [](text_output_stream* s) { write_formatted(s, "%d", INT_MIN); }, "-2147483648"},
        format_case{"decimal_zero_has_no_sign", [](text_output_stream* s) { write_formatted(s, "%d", 0); }, "0"},
        format_case{"width_of_two_digits", [](text_output_stream* s) { write_formatted(s, "%10d", 42); }, "        42"},
        format_case{"zeros_pad_numbers_only", write_zero_padded_text, "   ab|  q|-01"},
        format_case{"width_of_every_digit",
                    [](text_output_stream* s) {
                        // A leading 0 is the flag and not part of the width: %09d fills nine
                        // places with zeros, and %0d has no width at all and gives a plain 7.
                        write_formatted(s, "%1d|%2d|%3x|%4d|%5x|%6d|%7d|%8d|%9d|%09d|%0d", 7, 7, 7u, 7, 7u, 7, 7, 7, 7,
                                        7, 7);
                    },
                    "7| 7|  7|   7|    7|     7|      7|       7|        7|000000007|7"},
        format_case{"widest_width", [](text_output_stream* s) { write_formatted(s, "%1000x", 1u); },
                    std::string(999, ' ') + "1"},
        format_case{"null_string_writes_nothing",
                    [](text_output_stream* s) {
                        // Not known at compile time, so that no warning stands in for the test.
                        const char* volatile none = nullptr;
                        // A null string counts as empty text, so %s adds nothing while %3s still
                        // fills its three places.
                        write_formatted(s, "[%s|%3s]", none, none);
                    },
                    "[|   ]"},
        format_case{"char_high_byte", [](text_output_stream* s) { write_formatted(s, "%c", 200); }, "\xc8"},
        format_case{"char_low_byte_only", [](text_output_stream* s) { write_formatted(s, "%c", 0x141); }, "A"},
        format_case{"char_nul", [](text_output_stream* s) { write_formatted(s, "%c", 0); }, std::string(1, '\0')},
        format_case{"char_lf", [](text_output_stream* s) { write_formatted(s, "%c", 10); }, "\r\n"},
        format_case{"string_bytes", [](text_output_stream* s) { write_formatted(s, "<%s>", "a%d\n\xe9"); },
                    "<a%d\r\n\xe9>"},
        format_case{"percent", [](text_output_stream* s) { write_formatted(s, "%% %c %%", 'H'); }, "% H %"},
        format_case{"lf_becomes_crlf", [](text_output_stream* s) { write_formatted(s, "END;\n"); }, "END;\r\n"},
        format_case{"cr_kept_alone", [](text_output_stream* s) { write_formatted(s, "a\rb\r\n"); }, "a\rb\r\r\n"},
        format_case{"many_conversions",
                    [](text_output_stream* s) {
                        // Eleven values are more than the usual calling conventions pass in
                        // registers, so the later ones are fetched from the stack.
                        write_formatted(s, "%x %x %x %x %x %x %x %x %x %x|%s\n", 0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u,
                                        "end");
                    },
                    "0 1 2 3 4 5 6 7 8 9|end\r\n"},
        format_case{"long_text",
                    [](text_output_stream* s) {
                        // Empty text must add nothing, not even padding, before the long write
                        // that follows.
                        write_formatted(s, "%s", "");
                        // The format's own text is long here, not an argument: two lines of 64
                        // characters, each ending in CR LF once stored, and the 'z', 133 bytes in
                        // all.
                        write_formatted(s,
                                        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
                                        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n%c",
                                        'z');
                    },
                    repeat("0123456789abcdef", 4) + "\r\n" + repeat("0123456789abcdef", 4) + "\r\nz"},
        format_case{
            "widths",
            [](text_output_stream* s) { write_formatted(s, "[%5d|%05d|%3x|%2c|%4s]", -42, -42, 10u, 'q', "ab"); },
            "[  -42|-0042|  a| q|  ab]"},
        format_case{"beyond_one_buffer",
                    [](text_output_stream* s) {
                        // Each line is stored as six bytes, 30000 in all, so a piece lost,
                        // repeated or out of order between flushes would show.
                        for (int i = 0; i < 5000; ++i) {
                            write_formatted(s, "%04x\n", static_cast<unsigned>(i));
                        }
                    },
                    [] {
                        // The expected text comes from the C library with its CR written out, so
                        // it does not depend on the formatter under test. The lambda is called on
                        // the spot, while the table is being built.
                        std::string all;
                        char line[16];
                        for (int i = 0; i < 5000; ++i) {
                            snprintf(line, sizeof line, "%04x\r\n", static_cast<unsigned>(i));
                            all += line;
                        }
                        return all;
                    }()}),
    [](const testing::TestParamInfo<format_case>& param) { return param.param.name; });

TEST(formatting, gives_zero_or_negative) {
    temp_dir dir;
    text_output_stream* stream = nullptr;
    ASSERT_EQ(open_text_output(&stream, dir.path("out").c_str()), 0);
    // Success is 0 and not the number of characters, which is what printf would give.
    EXPECT_EQ(write_formatted(stream, "%04x  : %02x;\n", 1u, 2u), 0);
    // Every conversion, flag, precision and length that printf has and the
    // formatter does not, and a width too wide.
    EXPECT_EQ(write_formatted(stream, "%u", 1u), -1);
    // One more than the widest width accepted, which the table's %1000x covers.
    EXPECT_EQ(write_formatted(stream, "%1001x", 1u), -1);
    EXPECT_EQ(write_formatted(stream, "%-5d", 1), -1);
    EXPECT_EQ(write_formatted(stream, "%+d", 1), -1);
    EXPECT_EQ(write_formatted(stream, "%.2x", 1u), -1);
    EXPECT_EQ(write_formatted(stream, "%lx", 1ul), -1);
    EXPECT_EQ(write_formatted(stream, "%X", 1u), -1);
    // A format ending in '%' must not make the formatter read past its end.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    EXPECT_LT(write_formatted(stream, "tail %"), 0);
#pragma GCC diagnostic pop
    // A format that is turned down is the caller's mistake and does not mark the stream as failed,
    // so the close still reports success.
    EXPECT_EQ(close_stream(stream), 0);
}

// A failed open stores no stream, creates nothing and gives a reason: the
// system's own, where the error numbers are POSIX's.
TEST(opening, a_failed_open_stores_no_stream_and_gives_its_reason) {
    temp_dir dir;
    write_file(dir.path("file"), "");
    // The flag picks the function to call, and error is the number expected where errors are
    // POSIX's; on Windows any nonzero result will do.
    struct failed_open {
        bool output;
        std::string path;
        int error;
    };
    // A folder that does not exist gives ENOENT, while a regular file used as a folder gives
    // ENOTDIR. A missing name in an existing folder is listed for input only, because an output
    // open would create it.
    const failed_open cases[] = {
        {false, "", ENOENT},
        {false, dir.root(), EISDIR},
        {false, dir.path("missing"), ENOENT},
        {false, dir.path("missing/x"), ENOENT},
        {false, dir.path("file/x"), ENOTDIR},
        {true, "", ENOENT},
        {true, dir.root(), EISDIR},
        {true, dir.path("missing/out"), ENOENT},
        {true, dir.path("file/out"), ENOTDIR},
    };
    for (const failed_open& c : cases) {
        // Both start as null in every round, so a pointer that is set afterwards can only come
        // from the open that failed.
        text_input_stream* input = nullptr;
        text_output_stream* output = nullptr;
        const int error =
            c.output ? open_text_output(&output, c.path.c_str()) : open_text_input(&input, c.path.c_str());
        EXPECT_NE(error, 0) << c.path;
#ifndef _WIN32
        EXPECT_EQ(error, c.error) << c.path;
#endif
        EXPECT_EQ(input, nullptr) << c.path;
        EXPECT_EQ(output, nullptr) << c.path;
    }
    text_input_stream* stream = nullptr;
    // A null path is an error like any other, and must not be followed.
    EXPECT_NE(open_text_input(&stream, nullptr), 0);
    EXPECT_EQ(stream, nullptr);
    // A failed output open must not make the folder it lacked either.
    EXPECT_FALSE(exists(dir.path("missing")));
    EXPECT_FALSE(exists(dir.path("file/out")));
}

TEST(opening, output_is_created_or_truncated) {
    temp_dir dir;
    text_output_stream* stream = nullptr;
    ASSERT_EQ(open_text_output(&stream, dir.path("new").c_str()), 0);
    EXPECT_EQ(close_stream(stream), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path("new")));
    // Opening and closing without a write leaves no bytes at all, not even a line end.
    EXPECT_EQ(read_file(dir.path("new")), "");

    write_file(dir.path("old"), "old contents");
    // Nothing is written to this stream, so the old contents can only go through the opening
    // itself.
    ASSERT_EQ(open_text_output(&stream, dir.path("old").c_str()), 0);
    EXPECT_EQ(close_stream(stream), 0);
    EXPECT_EQ(read_file(dir.path("old")), "");
}

TEST(opening, the_input_is_never_the_output_under_any_name) {
    temp_dir dir;
    // Compared again after each refusal, because an open that truncated first and looked for the
    // input afterwards would refuse correctly and still have emptied the file.
    const std::string contents = "keep me\r\n";
    write_file(dir.path("in.txt"), contents);
    const std::vector<std::string> names = names_of_one_file(dir, "in.txt");
    text_input_stream* input = nullptr;
    ASSERT_EQ(open_text_input(&input, dir.path("in.txt").c_str()), 0);
    for (const std::string& name : names) {
        text_output_stream* output = nullptr;
        EXPECT_NE(open_text_output(&output, name.c_str()), 0) << name;
        EXPECT_EQ(read_file(dir.path("in.txt")), contents) << name;
    }
    // The input stays usable after the refused opens and still starts at its first character.
    EXPECT_EQ(read_byte(input), 'k');
    EXPECT_EQ(close_stream(input), 0);

    // With the input closed, the same file is accepted as output under another of its names, so
    // the refusals came from the open input and not from the links.
    text_output_stream* output = nullptr;
    ASSERT_EQ(open_text_output(&output, names.back().c_str()), 0);
    EXPECT_EQ(close_stream(output), 0);
}

TEST(opening, any_of_several_open_inputs_is_refused_as_output) {
    temp_dir dir;
    write_file(dir.path("a"), "a");
    write_file(dir.path("b"), "b");
    text_input_stream* a = nullptr;
    text_input_stream* a_again = nullptr;
    text_input_stream* b = nullptr;
    ASSERT_EQ(open_text_input(&a, dir.path("a").c_str()), 0);
    ASSERT_EQ(open_text_input(&a_again, dir.path("a").c_str()), 0);
    ASSERT_EQ(open_text_input(&b, dir.path("b").c_str()), 0);
    // One of two inputs on the same file is closed, and a_again must keep that file refused: an
    // open input counts for itself, not once for each file.
    EXPECT_EQ(close_stream(a), 0);
    text_output_stream* output = nullptr;
    // The file opened first and the one opened last are both tried, so remembering a single input
    // would not be enough.
    EXPECT_NE(open_text_output(&output, dir.path("a").c_str()), 0);
    EXPECT_NE(open_text_output(&output, dir.path("b").c_str()), 0);
    EXPECT_EQ(close_stream(b), 0);
    EXPECT_EQ(close_stream(a_again), 0);
    // Neither refused open may have truncated its file.
    EXPECT_EQ(read_file(dir.path("a")), "a");
    EXPECT_EQ(read_file(dir.path("b")), "b");
}

} // namespace
