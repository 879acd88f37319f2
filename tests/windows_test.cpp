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

#include <winioctl.h> // after windows.h, which it needs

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
        EXPECT_TRUE(refused(run, dir.path("f"), "not found"));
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
    EXPECT_TRUE(refused(run, dir.path("f"), "not opened"));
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
    const std::string output = dir.path(u8"\u56fe\u50cf\U0001f4be.mif"); // beyond 16 bits too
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
    EXPECT_TRUE(refused(run_rombake({missing, output}), missing, "not found"));
}

bool wide_exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void write_wide_named(const std::wstring& path, const std::string& bytes) {
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    CloseHandle(file);
}

// An unpaired surrogate is a valid NTFS name. Converted with replacement, it
// would become U+FFFD and lead to another file.
TEST(file_names, with_an_unpaired_surrogate_are_carried_exactly) {
    temp_dir dir;
    const std::wstring root = widen(dir.root()) + L"\\";
    const std::wstring tool = widen(rombake_command({})[0]);
    write_file(dir.path("in.txt"), "Hi\r\n");
    write_wide_named(root + L"a\xfffd.txt", "decoy\r\n");

    const run_result missing = run_wide_command({tool, root + L"a\xd800.txt", root + L"out.mif"});
    EXPECT_EQ(missing.status, 255);
    // The message holds the name's WTF-8 bytes: ED A0 80 for U+D800.
    EXPECT_EQ(missing.out, "file: " + dir.root() + "\\a\xed\xa0\x80.txt not found\r\n");
    EXPECT_FALSE(exists(dir.path("out.mif")));

    const run_result made = run_wide_command({tool, root + L"in.txt", root + L"b\xdc00.mif"});
    EXPECT_FALSE(wide_exists(root + L"b\xfffd.mif"));
    if (made.status == 0) {
        EXPECT_TRUE(wide_exists(root + L"b\xdc00.mif"));
    } else {
        // Where the file system cannot hold such a name, none is made.
        EXPECT_EQ(made.out, "file: " + dir.root() + "\\b\xed\xb0\x80.mif not opened\r\n");
    }
}

TEST(file_names, longer_than_260_characters_are_opened) {
    temp_dir dir;
    // Made through the \\?\ prefix, which every Windows takes; the tool is
    // given the plain name, which only a long-path-aware program may open.
    std::wstring folder = L"\\\\?\\" + widen(std::filesystem::absolute(dir.root()).string());
    std::string plain = std::filesystem::absolute(dir.root()).string();
    while (plain.size() < 300) {
        folder += L"\\" + std::wstring(60, L'd');
        plain += "\\" + std::string(60, 'd');
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
    }
    write_wide_named(folder + L"\\in.txt", "Hi\r\n");

    const run_result run = run_rombake({plain + "\\in.txt", plain + "\\out.mif"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(wide_exists(folder + L"\\out.mif"));
    std::ifstream image(std::filesystem::path(folder + L"\\out.mif"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(image), std::istreambuf_iterator<char>()), convert("Hi\r\n"));
}

TEST(program, carries_a_manifest_that_is_long_path_aware) {
    const HMODULE program = LoadLibraryExW(widen(rombake_command({})[0]).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(program, nullptr);
    // Resource 1 of type RT_MANIFEST is the one Windows reads at start.
    const HRSRC found = FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    const HGLOBAL loaded = LoadResource(program, found);
    ASSERT_NE(loaded, nullptr);
    const std::string manifest(static_cast<const char*>(LockResource(loaded)), SizeofResource(program, found));
    FreeLibrary(program);
    EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos);
    // Without Windows 10 among the supported systems, long paths stay off.
    EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
}

// Nothing in the Windows calls is bounded by 32 bits: a file of 8 GiB is
// read at its head like any other.
TEST(file_names, a_huge_file_is_read_only_at_its_head) {
    temp_dir dir;
    const std::wstring path = widen(dir.path("huge.txt"));
    write_wide_named(path, "Hi\r\n");
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Sparse where the file system can, so that no disk space is taken.
    DWORD returned = 0;
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER size;
    size.QuadPart = 8LL << 30;
    ASSERT_TRUE(SetFilePointerEx(file, size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file));
    CloseHandle(file);

    const run_result run = run_rombake({dir.path("huge.txt"), dir.path("out.mif")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(dir.path("out.mif")), convert("Hi\r\n" + std::string(240, '\0')));
}

} // namespace
