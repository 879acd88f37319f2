// The one place where rombake meets the operating system: the stream unit
// opens, reads, writes and closes files and standard output through it, and
// the driver takes the program's arguments from it. platform_posix.cpp and
// platform_windows.cpp each implement all of it, and keep whatever state
// their system needs to themselves; everything above is shared.
#pragma once

#include <cstddef>
#include <cstdint>

// An open file: a descriptor or a handle, whichever the system has.
struct platform_file {
    std::intptr_t handle;
};

// Readies the process for a run, before anything is opened: a write to a
// pipe without a reader or past a file size limit then fails like any other
// write, rather than end the process by a signal.
void platform_start();

// Opens an existing file for reading, sharing read access only. Gives 0, or
// a non-zero error number with the file left closed.
int platform_open_input(platform_file* file, const char* path);

// Opens a file for writing without sharing, created if missing and
// truncated only once nothing stands in the way. Refused, under any name:
// what is open as input in this process and, on Linux, what holds it
// (storage_linux.h), and a device that refuses writes. Only a terminal and
// the null device may be both ends, since writing them destroys nothing.
int platform_open_output(platform_file* file, const char* path);

// Gives the number of bytes read (at most size), 0 at the end, -1 on error.
std::ptrdiff_t platform_read(platform_file* file, unsigned char* buffer, std::size_t size);

// Writes all of data, continuing short writes. Gives 0 or -1.
int platform_write(platform_file* file, const unsigned char* data, std::size_t size);

// Gives 0, or -1 when the system reports the close as failed.
int platform_close(platform_file* file);

// Makes file the process's standard output, open from the start and never
// closed through it. What platform_write gives it reaches a file or a pipe
// as the exact bytes, and a console as the characters their WTF-8 spells.
void platform_attach_standard_output(platform_file* file);

// The program's arguments, the program's name first, as the byte strings
// that the opening calls take. Where the system keeps the command line in
// UTF-16 they are its WTF-8 form, so that every name survives exactly.
char** platform_arguments(int* count, char** given);
