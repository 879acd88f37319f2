// Streams on pipes, devices, /proc, locks and permission bits.
#include "support.h"
#include "text_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The read end of a pipe, opened by name as a text input.
text_input_stream* open_pipe_input(int read_end) {
    text_input_stream* stream = nullptr;
    EXPECT_EQ(open_text_input(&stream, ("/dev/fd/" + std::to_string(read_end)).c_str()), 0);
    close(read_end);
    return stream;
}

TEST(reading, joins_crlf_split_across_writes_to_a_pipe) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "A\r", 2), 2);
    text_input_stream* stream = open_pipe_input(ends[0]);
    ASSERT_NE(stream, nullptr);
    // The first read can only see "A\r": the LF is written after it.
    EXPECT_EQ(read_byte(stream), 'A');
    std::thread writer([&] {
        usleep(20000);
        EXPECT_EQ(write(ends[1], "\nB", 2), 2);
        close(ends[1]);
    });
    EXPECT_EQ(read_byte(stream), 10);
    EXPECT_EQ(read_byte(stream), 'B');
    EXPECT_EQ(read_byte(stream), -1);
    writer.join();
    EXPECT_EQ(close_stream(stream), 0);
}

TEST(reading, stops_at_end_mark_on_a_pipe_that_stays_open) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "ok\x1a", 3), 3);
    text_input_stream* stream = open_pipe_input(ends[0]);
    ASSERT_NE(stream, nullptr);
    // A read past the mark would block here for good.
    EXPECT_EQ(read_all(stream), (std::vector<int>{'o', 'k', -1, -1, -1}));
    EXPECT_EQ(close_stream(stream), 0);
    close(ends[1]);
}

TEST(reading, read_error_ends_input_and_fails_the_close) {
    // Reading this process's memory at address 0 fails with EIO.
    text_input_stream* stream = nullptr;
    ASSERT_EQ(open_text_input(&stream, "/proc/self/mem"), 0);
    EXPECT_EQ(read_byte(stream), -1);
    EXPECT_EQ(read_byte(stream), -1);
    EXPECT_EQ(close_stream(stream), -1);
}

TEST(writing, failure_fails_writes_and_close) {
    text_output_stream* stream = nullptr;
    ASSERT_EQ(open_text_output(&stream, "/dev/full"), 0);
    // Small writes wait in the buffer; the failure shows at the latest at close.
    int result = 0;
    for (int i = 0; i < 2000 && result >= 0; ++i) {
        result = write_formatted(stream, "%04x\n", 0u);
    }
    EXPECT_LT(result, 0);
    EXPECT_EQ(close_stream(stream), -1);

    ASSERT_EQ(open_text_output(&stream, "/dev/full"), 0);
    write_formatted(stream, "END;\n");
    EXPECT_EQ(close_stream(stream), -1);
}

// Standard output is never closed: closing its stream tells whether every
// write reached it. In a child of its own, whose standard output may fail.
TEST(writing, standard_output_on_a_full_device_fails_its_writes_and_close) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (full < 0 || dup2(full, STDOUT_FILENO) < 0) {
            _exit(2);
        }
        text_output_stream* messages = standard_output();
        const int written = write_formatted(messages, "file: %s not written\n", "x");
        const int closed = close_stream(messages);
        const bool still_open = fcntl(STDOUT_FILENO, F_GETFD) != -1;
        _exit(written == -1 && closed == -1 && still_open ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What is written to standard output reaches it, and its close says so.
// In a child of its own, whose standard output is a file.
TEST(formatting, standard_output_closes_as_good_after_good_writes) {
    temp_dir dir;
    const std::string path = dir.path("out");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file < 0 || dup2(file, STDOUT_FILENO) < 0) {
            _exit(2);
        }
        text_output_stream* messages = standard_output();
        const int written = write_formatted(messages, "file: %s not found\n", "x");
        const int closed = close_stream(messages);
        _exit(written == 0 && closed == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(path), "file: x not found\r\n");
}

TEST(opening, devices_are_written_not_truncated) {
    text_output_stream* stream = nullptr;
    ASSERT_EQ(open_text_output(&stream, "/dev/null"), 0);
    EXPECT_EQ(write_formatted(stream, "x\n"), 0);
    EXPECT_EQ(close_stream(stream), 0);
}

TEST(opening, the_input_is_never_the_output_even_where_nothing_is_locked) {
    // Pipes take no locks, so only the file's identity tells the two apart.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    text_input_stream* input = nullptr;
    ASSERT_EQ(open_text_input(&input, ("/dev/fd/" + std::to_string(ends[0])).c_str()), 0);
    text_output_stream* output = nullptr;
    EXPECT_NE(open_text_output(&output, ("/dev/fd/" + std::to_string(ends[1])).c_str()), 0);
    EXPECT_EQ(close_stream(input), 0);
    close(ends[0]);
    close(ends[1]);
}

// Locks stand in for share modes: a lock held through another open file
// counts like one held by another process.
int hold_lock(const std::string& path, int operation) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, operation | LOCK_NB), 0);
    return fd;
}

TEST(sharing, a_file_being_written_is_no_input) {
    temp_dir dir;
    write_file(dir.path("f"), "data");
    const int holder = hold_lock(dir.path("f"), LOCK_EX);
    text_input_stream* input = nullptr;
    EXPECT_NE(open_text_input(&input, dir.path("f").c_str()), 0);
    close(holder);
    ASSERT_EQ(open_text_input(&input, dir.path("f").c_str()), 0);
    EXPECT_EQ(close_stream(input), 0);
}

TEST(sharing, a_file_being_read_or_written_is_no_output_and_keeps_its_contents) {
    temp_dir dir;
    write_file(dir.path("f"), "data");
    const int reader = hold_lock(dir.path("f"), LOCK_SH);
    text_output_stream* output = nullptr;
    EXPECT_NE(open_text_output(&output, dir.path("f").c_str()), 0);
    EXPECT_EQ(read_file(dir.path("f")), "data");
    close(reader);

    ASSERT_EQ(open_text_output(&output, dir.path("f").c_str()), 0);
    text_output_stream* second = nullptr;
    EXPECT_NE(open_text_output(&second, dir.path("f").c_str()), 0);
    text_input_stream* input = nullptr;
    EXPECT_NE(open_text_input(&input, dir.path("f").c_str()), 0);
    write_formatted(output, "mine\n");
    EXPECT_EQ(close_stream(output), 0);
    EXPECT_EQ(read_file(dir.path("f")), "mine\r\n");
}

TEST(sharing, readers_share_an_input) {
    temp_dir dir;
    write_file(dir.path("f"), "xy");
    const int reader = hold_lock(dir.path("f"), LOCK_SH);
    text_input_stream* first = nullptr;
    text_input_stream* second = nullptr;
    ASSERT_EQ(open_text_input(&first, dir.path("f").c_str()), 0);
    ASSERT_EQ(open_text_input(&second, dir.path("f").c_str()), 0);
    EXPECT_EQ(read_byte(first), 'x');
    EXPECT_EQ(read_byte(second), 'x');
    EXPECT_EQ(close_stream(first), 0);
    EXPECT_EQ(close_stream(second), 0);
    close(reader);
}

// With standard input closed, the next file opened gets descriptor 0,
// which is a descriptor like any other. Put back at the end, where there
// was one to put back.
class standard_input_closed {
public:
    standard_input_closed() : saved_(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)) { close(STDIN_FILENO); }
    ~standard_input_closed() {
        if (saved_ >= 0) {
            dup2(saved_, STDIN_FILENO);
            close(saved_);
        }
    }
    standard_input_closed(const standard_input_closed&) = delete;
    standard_input_closed& operator=(const standard_input_closed&) = delete;

private:
    int saved_;
};

bool is_descriptor_0(const std::string& path) {
    struct stat file;
    struct stat zero;
    return stat(path.c_str(), &file) == 0 && fstat(STDIN_FILENO, &zero) == 0 && file.st_dev == zero.st_dev &&
           file.st_ino == zero.st_ino;
}

TEST(opening, descriptor_0_serves_as_input_and_as_output) {
    temp_dir dir;
    write_file(dir.path("in"), "in");
    write_file(dir.path("out"), "older and longer contents");
    {
        const standard_input_closed closed;
        text_input_stream* input = nullptr;
        ASSERT_EQ(open_text_input(&input, dir.path("in").c_str()), 0);
        EXPECT_TRUE(is_descriptor_0(dir.path("in")));
        // Known as the input, there too.
        text_output_stream* output = nullptr;
        EXPECT_NE(open_text_output(&output, dir.path("in").c_str()), 0);
        EXPECT_EQ(read_all(input), (std::vector<int>{'i', 'n', -1, -1, -1}));
        EXPECT_EQ(close_stream(input), 0);
    }
    {
        const standard_input_closed closed;
        text_output_stream* output = nullptr;
        ASSERT_EQ(open_text_output(&output, dir.path("out").c_str()), 0);
        EXPECT_TRUE(is_descriptor_0(dir.path("out")));
        EXPECT_EQ(write_formatted(output, "x\n"), 0);
        EXPECT_EQ(close_stream(output), 0);
    }
    // Truncated once opened: the whole way was taken, not a part of it.
    EXPECT_EQ(read_file(dir.path("out")), "x\r\n");
}

TEST(opening, output_is_created_readable_and_writable_by_its_owner) {
    temp_dir dir;
    text_output_stream* stream = nullptr;
    ASSERT_EQ(open_text_output(&stream, dir.path("new").c_str()), 0);
    EXPECT_EQ(close_stream(stream), 0);
    struct stat status;
    ASSERT_EQ(stat(dir.path("new").c_str(), &status), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

} // namespace
