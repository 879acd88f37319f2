// An allocation that fails while a stream opens. The test program is linked
// with --wrap=malloc, so that every call of malloc in its own objects and
// in the tool's comes here first, and a test can make one of them fail.
#include "support.h"
#include "text_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

namespace {

// How many allocations succeed before one fails; -1 for none that fails,
// as after that one.
int allocations_before_failure = -1;

} // namespace

extern "C" void* __real_malloc(std::size_t size);  // NOLINT(bugprone-reserved-identifier)
extern "C" void* __wrap_malloc(std::size_t size) { // NOLINT(bugprone-reserved-identifier)
    if (allocations_before_failure < 0) {
        return __real_malloc(size);
    }
    if (allocations_before_failure == 0) {
        allocations_before_failure = -1;
        return nullptr;
    }
    --allocations_before_failure;
    return __real_malloc(size);
}

namespace {

// The lowest free descriptor, which a descriptor left open would take.
int lowest_free_descriptor() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

TEST(allocation, that_fails_fails_the_opening_and_stores_nothing) {
    temp_dir dir;
    write_file(dir.path("in.txt"), "Hi\r\n");
    const std::string input = dir.path("in.txt");
    const std::string output = dir.path("out.mif");
    // The stream's own memory, then the input's record of what it is.
    for (int succeeding = 0; succeeding < 2; ++succeeding) {
        const int free_before = lowest_free_descriptor();
        text_input_stream* stream = nullptr;
        allocations_before_failure = succeeding;
        const int error = open_text_input(&stream, input.c_str());
        const bool failed = allocations_before_failure < 0;
        allocations_before_failure = -1;
        // An allocation that the opening did not make would test nothing.
        ASSERT_TRUE(failed) << succeeding;
        EXPECT_EQ(error, ENOMEM) << succeeding;
        EXPECT_EQ(stream, nullptr) << succeeding;
        EXPECT_EQ(lowest_free_descriptor(), free_before) << succeeding;
    }
    write_file(output, "old");
    text_output_stream* stream = nullptr;
    allocations_before_failure = 0;
    const int error = open_text_output(&stream, output.c_str());
    const bool failed = allocations_before_failure < 0;
    allocations_before_failure = -1;
    ASSERT_TRUE(failed);
    EXPECT_EQ(error, ENOMEM);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(read_file(output), "old");
}

} // namespace
