// Files, folders and processes for the tests.
#pragma once

#include "process.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

std::string fixture_path(const std::string& name);
std::optional<std::string> read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path); // also a dangling link
std::string repeat(const std::string& part, std::size_t times);

// A fresh folder under TMPDIR, removed with everything in it at the end.
// On POSIX it is named with the process id and locked while it lives, so
// that the first one a process makes removes those of processes gone since
// (a test killed by a timeout).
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
#ifndef _WIN32
    int lock_ = -1; // holds the folder's lock while it lives
#endif
};

// Names that lead to the file name in dir: itself, through "./", a hard
// link and, where every user may make one, a symbolic link.
std::vector<std::string> names_of_one_file(const temp_dir& dir, const std::string& name);

// The command that starts the built tool with these arguments: through the
// emulator of a cross build, where the tests run under one, and behind the
// words of a program that starts it in turn (setpriv, strace, a shell).
std::vector<std::string> rombake_command(const std::vector<std::string>& arguments,
                                         std::vector<std::string> starter = {});
run_result run_rombake(const std::vector<std::string>& arguments);

// Whether a run was refused the way the tool refuses one: status 255, the
// one line "file: NAME REASON" on standard output and nothing on standard
// error. reason is "not found", "not opened", "not read" or "not written".
testing::AssertionResult refused(const run_result& run, const std::string& name, const std::string& reason);

// Whether the tool runs under an emulator, whose own memory and timing say
// nothing of the tool's.
bool under_emulator();

struct text_input_stream;

// Every character up to the first -1, that -1, and two reads more, which
// must give -1 again.
std::vector<int> read_all(text_input_stream* stream);

// The whole image of a text, converted in this process through the streams:
// from a file, and on POSIX into a pipe, whose checks ask nothing of the machine.
std::string convert(const std::string& text);
