// Files, folders and processes for the tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

std::string fixture_path(const std::string& name);
std::optional<std::string> read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path); // also a dangling link
std::string repeat(const std::string& part, std::size_t times);

// A fresh folder under TMPDIR, removed with everything in it at the end.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string path(const std::string& name) const { return root_ + "/" + name; }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// Names that lead to the file name in dir: itself, through "./", a hard
// link and, where every user may make one, a symbolic link.
std::vector<std::string> names_of_one_file(const temp_dir& dir, const std::string& name);

struct run_result {
    int status; // exit status, or 128 + signal
    std::string out;
    std::string err;
    long peak_kib = 0; // the largest resident size the process reached, where known
    double seconds = 0;
    unsigned long exit_code = 0; // in full, where the platform has wider codes
};

// Runs a program (a full path) with these arguments and no standard input.
run_result run_command(const std::vector<std::string>& command);
#ifdef _WIN32
// The same with words in UTF-16, which can hold what UTF-8 cannot: an
// unpaired surrogate.
run_result run_wide_command(const std::vector<std::wstring>& command);
std::wstring widen(const std::string& utf8);
#endif

// The command that starts the built tool with these arguments: through the
// emulator of a cross build, where the tests run under one, and behind the
// words of a program that starts it in turn (setpriv, strace, a shell).
std::vector<std::string> rombake_command(const std::vector<std::string>& arguments,
                                         std::vector<std::string> starter = {});
run_result run_rombake(const std::vector<std::string>& arguments);

// The same as the unprivileged user 65534, so that file permissions apply
// even when the tests run as root. Empty where that cannot be done here,
// with the reason in why_not.
std::optional<run_result> run_rombake_unprivileged(const std::vector<std::string>& arguments, std::string& why_not);

struct text_input_stream;

// Every character up to the first -1, that -1, and two reads more, which
// must give -1 again.
std::vector<int> read_all(text_input_stream* stream);

// The whole image of a text, converted in this process through the streams.
std::string convert(const std::string& text);
