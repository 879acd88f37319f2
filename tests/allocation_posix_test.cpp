// An allocation that fails while a stream opens. The test program is linked
// with --wrap=malloc and --wrap=calloc, so that every such call in its own
// objects and in the tool's comes here first, and a test can make one fail.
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

// Whether the next allocation is the one that fails.
bool fails_now() {
    if (allocations_before_failure < 0) {
        return false;
    }
    if (allocations_before_failure == 0) {
        allocations_before_failure = -1;
        return true;
    }
    --allocations_before_failure;
    return false;
}

} // namespace

// A compiler may turn malloc and the clearing of what it gave into calloc.
extern "C" void* __real_malloc(std::size_t size);                    // NOLINT(bugprone-reserved-identifier)
extern "C" void* __real_calloc(std::size_t count, std::size_t size); // NOLINT(bugprone-reserved-identifier)
extern "C" void* __wrap_malloc(std::size_t size) {                   // NOLINT(bugprone-reserved-identifier)
    return fails_now() ? nullptr : __real_malloc(size);
}
extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) { // NOLINT(bugprone-reserved-identifier)
    return fails_now() ? nullptr : __real_calloc(count, size);
}

namespace {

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
