// Whatever the input and whatever the file system does, a run ends at once,
// in bounded memory, and says when it failed.
#include "mif_reader.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const strace_path = "/usr/bin/strace";

std::string canonical(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    std::string result = resolved != nullptr ? resolved : path;
    std::free(resolved);
    return result;
}

std::string full_screen() {
    std::string text;
    for (int line = 0; line < 16; ++line) {
        text += "ABCDEFGHIJKLMNO\r\n";
    }
    return text;
}

// The tool with these arguments, under strace with these options. The leak
// checker of a sanitized build cannot work under strace.
std::vector<std::string> traced(const std::vector<std::string>& strace_options,
                                const std::vector<std::string>& arguments) {
    const char* options = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> command{
        "/usr/bin/env", std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":detect_leaks=0",
        strace_path, "-qq"};
    command.insert(command.end(), strace_options.begin(), strace_options.end());
    return rombake_command(arguments, command);
}

// Runs the tool under strace, which makes the named system calls on the
// files at paths fail as fault says (error=E or retval=N, with :when=1 for
// the first time only), and logs them to log.
struct injection {
    std::string calls;
    std::string fault;
};
run_result run_with_faults(const std::vector<std::string>& paths, const std::vector<injection>& injections,
                           const std::string& log, const std::vector<std::string>& arguments) {
    std::vector<std::string> options{"-o", log};
    std::string calls;
    for (const std::string& path : paths) {
        options.insert(options.end(), {"-P", path});
    }
    for (const injection& one : injections) {
        options.insert(options.end(), {"-e", "inject=" + one.calls + ":" + one.fault});
        calls += (calls.empty() ? "" : ",") + one.calls;
    }
    options.insert(options.end(), {"-e", "trace=" + calls});
    return run_command(traced(options, arguments));
}

// Empty where strace can make a system call fail here, else why not.
const std::string& why_faults_cannot_be_injected() {
    static const std::string why = []() -> std::string {
        if (access(strace_path, X_OK) != 0) {
            return "strace is not installed (apt-get install strace)";
        }
        // The usage message must vanish when its write is made to fail.
        const run_result probe =
            run_command(traced({"-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:error=EIO"}, {}));
        if (probe.status != 255 || !probe.out.empty()) {
            return "strace cannot inject faults here (no ptrace?): " + probe.err;
        }
        return "";
    }();
    return why;
}

// Tests that watch the tool's system calls.
class traced_run : public testing::Test {
protected:
    void SetUp() override {
        if (!why_faults_cannot_be_injected().empty()) {
            GTEST_SKIP() << why_faults_cannot_be_injected();
        }
    }
};

struct fault_case {
    const char* name;
    bool on_input;    // else on the output
    const char* call; // a name, a class (%name) or a pattern (/regex) of strace's
    const char* fault;
    const char* message;           // what follows "file: NAME ", or empty for a good run
    bool short_input = false;      // one line, whose end the tool reaches
    bool read_interrupted = false; // the first read of the input too, so that errno holds EINTR after it
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class injected_fault : public traced_run, public testing::WithParamInterface<fault_case> {};

TEST_P(injected_fault, is_retried_or_reported) {
    temp_dir dir;
    const std::string input = canonical(dir.root()) + "/in.txt";
    const std::string output = canonical(dir.root()) + "/out.mif";
    const fault_case& c = GetParam();
    const std::string text = c.short_input ? "Hi\r\n" : full_screen();
    write_file(input, text);
    write_file(output, "old");
    const std::string log = dir.path("trace");
    std::vector<std::string> paths{c.on_input ? input : output};
    std::vector<injection> injections{{c.call, c.fault}};
    if (c.read_interrupted) {
        paths.push_back(input);
        injections.push_back({"read", "error=EINTR:when=1"});
    }
    const run_result run = run_with_faults(paths, injections, log, {input, output});
    EXPECT_EQ(run.err, "");
    // A call that the tool makes under another name on this architecture
    // would let the case pass untested.
    const std::string trace = read_file(log).value_or("");
    std::size_t injected = 0;
    for (std::size_t at = trace.find("(INJECTED)"); at != std::string::npos; at = trace.find("(INJECTED)", at + 1)) {
        ++injected;
    }
    EXPECT_GE(injected, injections.size()) << trace;
    const std::string message = c.message;
    if (message.empty()) {
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(read_file(output), convert(text));
        return;
    }
    EXPECT_TRUE(refused(run, c.on_input ? input : output, message));
    if (message == "not found" || message == "not opened") {
        EXPECT_EQ(read_file(output), "old");
    } else if (std::string(c.call) == "close") {
        // A close that fails after the image was written cannot take back
        // what the file holds.
        EXPECT_EQ(read_file(output), convert(text));
    } else {
        // Any other failure leaves no readable image.
        mif_image image;
        EXPECT_NE(read_mif(read_file(output).value_or(""), image), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    faults, injected_fault,
    testing::Values(fault_case{"interrupted_open_of_input", true, "openat", "error=EINTR:when=1", ""},
                    fault_case{"interrupted_open_of_output", false, "openat", "error=EINTR:when=1", ""},
                    fault_case{"interrupted_truncate", false, "/^ftruncate(64)?$", "error=EINTR:when=1", ""},
                    fault_case{"interrupted_read", true, "read", "error=EINTR:when=1", ""},
                    // Its end must end it, although errno still says EINTR.
                    fault_case{"interrupted_read_of_a_short_input", true, "read", "error=EINTR:when=1", "", true},
                    fault_case{"interrupted_write", false, "write", "error=EINTR:when=1", ""},
                    // A file system without locks does not stop a run.
                    fault_case{"no_locks_for_input", true, "flock", "error=ENOLCK", ""},
                    fault_case{"no_locks_for_output", false, "flock", "error=ENOLCK", ""},
                    fault_case{"input_status_fails", true, "%%stat", "error=EIO", "not found"},
                    fault_case{"output_status_fails", false, "%%stat", "error=EIO", "not opened"},
                    fault_case{"truncate_fails", false, "/^ftruncate(64)?$", "error=EIO", "not opened"},
                    fault_case{"read_error", true, "read", "error=EIO", "not read"},
                    fault_case{"write_error", false, "write", "error=EIO", "not written"},
                    fault_case{"disk_full", false, "write", "error=ENOSPC", "not written"},
                    // Writing on would only repeat itself.
                    fault_case{"write_stores_nothing", false, "write", "retval=0", "not written"},
                    fault_case{"write_stores_nothing_after_an_interrupted_read", false, "write", "retval=0",
                               "not written", false, true},
                    fault_case{"close_error", false, "close", "error=EIO", "not written"}),
    [](const testing::TestParamInfo<fault_case>& param) { return param.param.name; });

TEST(short_write, is_continued_until_all_is_written) {
    temp_dir dir;
    write_file(dir.path("in.txt"), full_screen());
    const std::string expected = convert(full_screen());
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    const int reader = open(dir.path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int capacity = fcntl(reader, F_SETPIPE_SZ, 4096);
    if (capacity < 0 || static_cast<std::size_t>(capacity) >= expected.size()) {
        close(reader);
        GTEST_SKIP() << "cannot make a pipe smaller than an image";
    }
    started_process tool = start_command(rombake_command({dir.path("in.txt"), dir.path("fifo")}));
    ASSERT_GE(tool.id, 0);
    const auto pid = static_cast<pid_t>(tool.id);

    // Once the pipe is full the one write of the image waits for room. A
    // stop signal ends that write short, with what it wrote so far.
    int queued = 0;
    for (int i = 0; i < 6000 && queued < capacity; ++i) {
        usleep(10000);
        ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
    }
    ASSERT_EQ(queued, capacity);
    kill(pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    kill(pid, SIGCONT);

    std::string received;
    char buffer[4096];
    for (;;) {
        struct pollfd ready = {reader, POLLIN, 0};
        ASSERT_GE(poll(&ready, 1, 5000), 1);
        const ssize_t count = read(reader, buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
    close(reader);
    EXPECT_EQ(finish_command(tool).status, 0);
    EXPECT_EQ(received, expected);
}

TEST(short_write, cut_off_for_good_leaves_no_end) {
    temp_dir dir;
    write_file(dir.path("in.txt"), full_screen());
    const std::string whole = convert(full_screen());
    // A file size limit of 2 KiB, with SIGXFSZ at its default: the one write
    // of the image stores its first part, and the next one fails with EFBIG
    // rather than end the process.
    const run_result run = run_command(rombake_command({dir.path("in.txt"), dir.path("out.mif")},
                                                       {"/bin/sh", "-c", "ulimit -f 2; exec \"$@\"", "sh"}));
    EXPECT_TRUE(refused(run, dir.path("out.mif"), "not written"));
    const std::string written = read_file(dir.path("out.mif")).value_or("");
    ASSERT_GT(written.size(), 0u);
    ASSERT_LT(written.size(), whole.size());
    EXPECT_EQ(whole.compare(0, written.size(), written), 0);
    mif_image image;
    EXPECT_NE(read_mif(written, image), "");
}

// A pipe whose reader has gone, with SIGPIPE at its default: the write fails
// with EPIPE rather than end the process, and the run says so.
TEST(short_write, to_a_pipe_whose_reader_went_is_reported) {
    temp_dir dir;
    const std::string input = dir.path("in.fifo");
    const std::string output = dir.path("out.fifo");
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(output.c_str(), 0600), 0);
    started_process tool = start_command(rombake_command({input, output}));
    // Each open waits for the tool's own, so that the tool holds the output
    // open, and waits for its text, when its reader goes.
    const int text = open(input.c_str(), O_WRONLY | O_CLOEXEC);
    const int reader = open(output.c_str(), O_RDONLY | O_CLOEXEC);
    close(reader);
    const std::string screen = full_screen();
    EXPECT_EQ(write(text, screen.data(), screen.size()), static_cast<ssize_t>(screen.size()));
    close(text);
    const run_result run = finish_command(tool);
    EXPECT_TRUE(refused(run, output, "not written"));
}

// Reading the whole of a large input shows in the bytes read from it, which
// strace counts the same where the tool runs natively and under an emulator
// (whose own resident size grows with what it reads, and a child's peak
// size includes its parent's). The time only has to tell an end from no
// end, on a machine that is busy.
constexpr long long bytes_allowed = 64LL * 1024;
constexpr double seconds_allowed = 30;

// The tool converting input to image, with its reads of input counted.
std::vector<std::string> counting_reads(const std::string& input, const std::string& image, const std::string& log) {
    return traced({"-o", log, "-P", input, "-e", "trace=read"}, {input, image});
}

long long bytes_read(const std::string& log) {
    long long bytes = 0;
    const std::string lines = read_file(log).value_or("");
    for (std::size_t at = lines.find(") = "); at != std::string::npos; at = lines.find(") = ", at + 1)) {
        bytes += std::atoll(lines.c_str() + at + 4);
    }
    return bytes;
}

void expect_bounded(const run_result& run, const temp_dir& dir, const std::string& equivalent_text) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_LT(run.seconds, seconds_allowed);
    const long long bytes = bytes_read(dir.path("reads"));
    EXPECT_GT(bytes, 0);
    EXPECT_LE(bytes, bytes_allowed);
    EXPECT_EQ(read_file(dir.path("out.mif")), convert(equivalent_text));
}

void expect_bounded_run(const std::string& input, const std::string& equivalent_text) {
    temp_dir dir;
    const run_result run = run_command(counting_reads(input, dir.path("out.mif"), dir.path("reads")));
    expect_bounded(run, dir, equivalent_text);
}

class bounded_run : public traced_run {};

TEST_F(bounded_run, huge_sparse_file_is_read_only_at_its_head) {
    temp_dir dir;
    const std::string huge = canonical(dir.root()) + "/huge.txt";
    write_file(huge, "Hi\r\n");
    ASSERT_EQ(truncate(huge.c_str(), 8LL << 30), 0);
    expect_bounded_run(huge, "Hi\r\n" + std::string(240, '\0'));
}

TEST_F(bounded_run, endless_sources_end_at_the_last_cell) {
    expect_bounded_run("/dev/zero", std::string(256, '\0'));

    // The tool starts first; this thread alone then writes until the tool
    // has gone, and learns of that as EPIPE rather than by a signal.
    temp_dir dir;
    const std::string fifo = canonical(dir.root()) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    started_process tool = start_command(counting_reads(fifo, dir.path("out.mif"), dir.path("reads")));
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const std::string chunk(4096, 'a');
    while (fd >= 0 && write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const int error = errno;
    close(fd);
    const struct timespec no_wait = {0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_EQ(error, EPIPE);
    expect_bounded(finish_command(tool), dir, std::string(300, 'a'));
}

TEST_F(bounded_run, a_million_line_ends_or_carriage_returns) {
    temp_dir dir;
    const std::string returns = canonical(dir.root()) + "/returns.txt";
    const std::string lines = canonical(dir.root()) + "/lines.txt";
    write_file(returns, std::string(1000000, '\r'));
    expect_bounded_run(returns, std::string(300, '\r'));
    write_file(lines, repeat("\r\n", 1000000));
    expect_bounded_run(lines, repeat("\r\n", 20));
}

} // namespace
