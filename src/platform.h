// The one place where the stream layer meets the operating system. Each
// platform has its own implementation file; everything above is shared.
#pragma once

#include <cstddef>
#include <cstdint>

struct platform_file {
    std::intptr_t handle;
    // Where the platform itself must refuse an open input as output: the
    // list of open inputs and what identifies the file (device, file number).
    platform_file* next_input;
    std::uint64_t identity[2];
};

// Each gives 0, or a non-zero error number with the file left closed.
int platform_open_input(platform_file* file, const char* path);
int platform_open_output(platform_file* file, const char* path);

// Gives the number of bytes read (at most size), 0 at the end, -1 on error.
std::ptrdiff_t platform_read(platform_file* file, unsigned char* buffer, std::size_t size);

// Writes all of data, continuing short writes. Gives 0 or -1.
int platform_write(platform_file* file, const unsigned char* data, std::size_t size);

// Gives 0, or -1 when the platform reports the close as failed.
int platform_close(platform_file* file);

void platform_attach_standard_output(platform_file* file);

// The program's arguments, the program's name first, as the byte strings
// that the opening calls take. Where the system keeps the command line in
// UTF-16 they are its UTF-8 form, so that every name survives.
char** platform_arguments(int* count, char** given);
