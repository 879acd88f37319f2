// What Windows shows for real: share modes held by other openers, the full
// exit code, and the NUL device. The POSIX groups (pipes, /dev, /proc, locks,
// permissions, injected faults) are not compiled here.
#include "support.h"
#include "text_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// Another opener of the file, with its own access and sharing.
class holder {
public:
    holder(const std::string& path, DWORD access, DWORD sharing)
        : handle_(CreateFileA(path.c_str(), access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << path;
    }
    ~holder() { CloseHandle(handle_); }
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;

private:
    HANDLE handle_;
};

TEST(sharing, a_file_held_without_read_sharing_is_no_input) {
    temp_dir dir;
    write_file(dir.path("f"), "data");
    {
        const holder writer(dir.path("f"), GENERIC_WRITE, FILE_SHARE_WRITE);
        text_input_stream* input = nullptr;
        EXPECT_NE(open_text_input(&input, dir.path("f").c_str()), 0);
        const run_result run = run_rombake({dir.path("f"), dir.path("out.mif")});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.out, "file: " + dir.path("f") + " not found\r\n");
        EXPECT_FALSE(exists(dir.path("out.mif")));
    }
    text_input_stream* input = nullptr;
    ASSERT_EQ(open_text_input(&input, dir.path("f").c_str()), 0);
    EXPECT_EQ(close_stream(input), 0);
}

TEST(sharing, a_file_held_even_for_reading_is_no_output_and_keeps_its_contents) {
    temp_dir dir;
    write_file(dir.path("in.txt"), "Hi\r\n");
    write_file(dir.path("f"), "data");
    const holder reader(dir.path("f"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    text_output_stream* output = nullptr;
    EXPECT_NE(open_text_output(&output, dir.path("f").c_str()), 0);
    const run_result run = run_rombake({dir.path("in.txt"), dir.path("f")});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "file: " + dir.path("f") + " not opened\r\n");
    EXPECT_EQ(read_file(dir.path("f")), "data");
}

TEST(sharing, readers_share_an_input) {
    temp_dir dir;
    write_file(dir.path("in.txt"), "Hi\r\n");
    const holder reader(dir.path("in.txt"), GENERIC_READ, FILE_SHARE_READ);
    text_input_stream* input = nullptr;
    ASSERT_EQ(open_text_input(&input, dir.path("in.txt").c_str()), 0);
    const run_result run = run_rombake({dir.path("in.txt"), dir.path("out.mif")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(dir.path("out.mif")), convert("Hi\r\n"));
    EXPECT_EQ(close_stream(input), 0);
}

// Whether another opener gets the file, with this access, sharing everything.
bool others_can_open(const std::string& path, DWORD access) {
    const HANDLE handle = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(handle);
    return true;
}

TEST(sharing, an_open_input_admits_readers_only_and_an_output_nobody) {
    temp_dir dir;
    write_file(dir.path("f"), "data");
    text_input_stream* input = nullptr;
    ASSERT_EQ(open_text_input(&input, dir.path("f").c_str()), 0);
    EXPECT_TRUE(others_can_open(dir.path("f"), GENERIC_READ));
    EXPECT_FALSE(others_can_open(dir.path("f"), GENERIC_WRITE));
    EXPECT_EQ(close_stream(input), 0);

    text_output_stream* output = nullptr;
    ASSERT_EQ(open_text_output(&output, dir.path("f").c_str()), 0);
    EXPECT_FALSE(others_can_open(dir.path("f"), GENERIC_READ));
    EXPECT_FALSE(others_can_open(dir.path("f"), GENERIC_WRITE));
    EXPECT_EQ(close_stream(output), 0);
    EXPECT_TRUE(others_can_open(dir.path("f"), GENERIC_WRITE));
}

TEST(command_line, failure_is_exit_code_minus_one) {
    const run_result run = run_rombake({});
    EXPECT_EQ(run.exit_code, 0xffffffffUL);
}

TEST(command_line, writes_to_the_nul_device) {
    const run_result run = run_rombake({fixture_path("example.txt"), "NUL"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
}

std::string read_wide_named(const std::string& utf8_path) {
    std::ifstream file(std::filesystem::u8path(utf8_path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(file_names, outside_the_ansi_code_page_are_opened_and_reported_as_utf8) {
    temp_dir dir;
    const std::string input = dir.path(u8"\u0442\u0435\u043a\u0441\u0442.txt");
    const std::string output = dir.path(u8"\u56fe\u50cf.mif");
    {
        std::ofstream file(std::filesystem::u8path(input), std::ios::binary);
        file << "Hi\r\n";
    }
    const run_result converted = run_rombake({input, output});
    EXPECT_EQ(converted.status, 0);
    EXPECT_EQ(converted.out, "");
    EXPECT_EQ(read_wide_named(output), convert("Hi\r\n"));

    // A fullwidth quote stays a character of the name: no code page turns it
    // into a quote that splits the argument.
    const std::string missing = dir.path(u8"a\uff02 \uff02b.txt");
    const run_result refused = run_rombake({missing, output});
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.out, "file: " + missing + " not found\r\n");
}

} // namespace
