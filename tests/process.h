// Starting programs for the tests: process_posix.cpp and process_windows.cpp
// each implement all of it, and the tests above them stay the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct run_result {
    int status; // exit status, or 128 + signal
    std::string out;
    std::string err;
    double seconds = 0;
    unsigned long exit_code = 0; // in full, where the platform has wider codes
};

// A program that runs with no standard input, its output going to pipes
// that finish_command reads. id is its process id on POSIX and its process
// handle on Windows; -1 where it could not be started, which fails the test.
struct started_process {
    std::intptr_t id = -1;
    std::intptr_t out = -1;
    std::intptr_t err = -1;
    std::chrono::steady_clock::time_point started;
};

// Starts a program (a full path) with these arguments. Nothing else runs in
// the test process while it starts, so that a test may start the tool first
// and only then wait on what the tool opens (a FIFO, a terminal).
started_process start_command(const std::vector<std::string>& command);

// Reads what the program writes to its end, then waits for it.
run_result finish_command(started_process& process);

run_result run_command(const std::vector<std::string>& command);
#ifdef _WIN32
// The same with words in UTF-16, which can hold what UTF-8 cannot: an
// unpaired surrogate.
run_result run_wide_command(const std::vector<std::wstring>& command);
std::wstring widen(const std::string& utf8);
#endif

#ifndef _WIN32
// Empty where the tool can be run as the unprivileged user 65534, so that
// file permissions apply even when the tests run as root; else why not.
// Checked once per process.
const std::string& why_no_unprivileged_user();

// Runs the tool so, once why_no_unprivileged_user() is empty.
run_result run_rombake_unprivileged(const std::vector<std::string>& arguments);

// util-linux's setpriv, which starts a program as another user.
extern const char* const setpriv_path;

// The lowest free descriptor, which a descriptor left open would take.
int lowest_free_descriptor();
#endif
