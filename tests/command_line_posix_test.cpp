// The command line on POSIX: devices, /proc, pipes, locks and permissions.
#include "mif_reader.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

TEST(command_line, write_failure_is_reported) {
    EXPECT_TRUE(refused(run_rombake({fixture_path("example.txt"), "/dev/full"}), "/dev/full", "not written"));
}

TEST(command_line, read_failure_is_reported_and_the_image_so_far_kept) {
    temp_dir dir;
    EXPECT_TRUE(refused(run_rombake({"/proc/self/mem", dir.path("out.mif")}), "/proc/self/mem", "not read"));
    // The header stays as written, but without END; no reader takes the
    // image for a whole one.
    const std::string empty = read_file(fixture_path("empty.mif")).value_or("");
    const std::string written = read_file(dir.path("out.mif")).value_or("");
    EXPECT_EQ(written, empty.substr(0, empty.size() - std::string("END;\r\n").size()));
    mif_image image;
    EXPECT_NE(read_mif(written, image), "");
}

TEST(command_line, devices_and_pipes_work) {
    temp_dir dir;
    EXPECT_EQ(run_rombake({fixture_path("example.txt"), "/dev/null"}).status, 0);

    // The tool starts first: the test then waits in open for it alone.
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    started_process tool = start_command(rombake_command({dir.path("fifo"), dir.path("fifo.mif")}));
    const int fd = open(dir.path("fifo").c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, "Hi\r", 3), 3);
    usleep(20000);
    EXPECT_EQ(write(fd, "\n\tA", 3), 3);
    close(fd);
    const run_result piped = finish_command(tool);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(read_file(dir.path("fifo.mif")), read_file(fixture_path("example.mif")));
}

// A pseudo-terminal: the test types and reads at terminal; the tool opens
// the line by its name. The line is held open throughout, in the mode
// given, so that the terminal stays as set up between runs.
struct pseudo_terminal {
    int terminal = -1;
    int line = -1;
    std::string name;
    pseudo_terminal() = default;
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;
    ~pseudo_terminal() {
        close(line);
        close(terminal);
    }
};

void open_pseudo_terminal(pseudo_terminal& pty, void (*set_mode)(struct termios&)) {
    pty.terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(pty.terminal, 0);
    ASSERT_EQ(grantpt(pty.terminal), 0);
    ASSERT_EQ(unlockpt(pty.terminal), 0);
    pty.name = ptsname(pty.terminal);
    pty.line = open(pty.name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(pty.line, 0);
    struct termios mode{};
    ASSERT_EQ(tcgetattr(pty.line, &mode), 0);
    set_mode(mode);
    ASSERT_EQ(tcsetattr(pty.line, TCSANOW, &mode), 0);
}

// Writing a terminal or the null device destroys nothing, so either may be
// both ends: a terminal then types the text and shows its image.
TEST(command_line, a_terminal_or_the_null_device_may_be_both_ends) {
    const run_result null = run_rombake({"/dev/null", "/dev/null"});
    EXPECT_EQ(null.status, 0);
    EXPECT_EQ(null.out, "");

    // Raw, so that the bytes pass both ways as they are.
    pseudo_terminal pty;
    ASSERT_NO_FATAL_FAILURE(open_pseudo_terminal(pty, [](struct termios& mode) { cfmakeraw(&mode); }));
    const int terminal = pty.terminal;
    const std::string& name = pty.name;
    const std::string typed = read_file(fixture_path("example.txt")).value_or("") + "\x1a";
    ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

    started_process tool = start_command(rombake_command({name, name}));
    std::string shown;
    char buffer[4096];
    for (int waited = 0; shown.find("END;\r\n") == std::string::npos && waited < 600; ++waited) {
        struct pollfd ready = {terminal, POLLIN, 0};
        if (poll(&ready, 1, 100) == 1) {
            const ssize_t count = read(terminal, buffer, sizeof buffer);
            if (count > 0) {
                shown.append(buffer, static_cast<std::size_t>(count));
            }
        }
    }
    const run_result run = finish_command(tool);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(shown, read_file(fixture_path("example.mif")));
}

// A terminal's end of file (Ctrl-D) ends the text for good: what is typed
// after it is not read.
TEST(command_line, a_terminal_is_read_up_to_its_first_end_of_file) {
    // Lines as typed, CR kept, without their echo. The text ends in a CR,
    // after which the stream looks for an LF: that look must not read past
    // the end of file either.
    pseudo_terminal pty;
    ASSERT_NO_FATAL_FAILURE(open_pseudo_terminal(pty, [](struct termios& mode) {
        mode.c_lflag = (mode.c_lflag | ICANON) & ~static_cast<tcflag_t>(ECHO);
        mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    }));
    struct termios mode{};
    ASSERT_EQ(tcgetattr(pty.line, &mode), 0);
    const std::string end_of_file(1, static_cast<char>(mode.c_cc[VEOF]));
    const std::string typed = "Hi\r" + end_of_file + end_of_file + "\nmore\n" + end_of_file;
    ASSERT_EQ(write(pty.terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    temp_dir dir;
    const run_result run = run_rombake({pty.name, dir.path("out.mif")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(dir.path("out.mif")), convert("Hi\r"));
}

TEST(command_line, held_files_are_refused_across_processes) {
    temp_dir dir;
    write_file(dir.path("in.txt"), "Hi\r\n");
    write_file(dir.path("busy.mif"), "busy");
    // Held the way another run holds its output while it writes.
    const int holder = open(dir.path("busy.mif").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(refused(run_rombake({dir.path("in.txt"), dir.path("busy.mif")}), dir.path("busy.mif"), "not opened"));
    EXPECT_EQ(read_file(dir.path("busy.mif")), "busy");
    EXPECT_TRUE(refused(run_rombake({dir.path("busy.mif"), dir.path("out.mif")}), dir.path("busy.mif"), "not found"));
    EXPECT_FALSE(exists(dir.path("out.mif")));
    close(holder);

    // Another reader does not stand in the way.
    const int reader = open(dir.path("in.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(reader, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(run_rombake({dir.path("in.txt"), dir.path("out.mif")}).status, 0);
    close(reader);
}

// Names that the kernel resolves to the input it holds open: its own
// descriptor through /dev/stdin and /proc.
TEST(command_line, input_named_as_output_through_the_kernel_is_left_unchanged) {
    temp_dir dir;
    const std::string text = "Hi\r\n";
    write_file(dir.path("in.txt"), text);
    // The input is also the tool's standard input, or, with that closed, is
    // opened as descriptor 0.
    for (const auto& [output, redirection] :
         {std::pair{std::string("/dev/stdin"), "<\"$0\""}, std::pair{std::string("/proc/self/fd/0"), "<\"$0\""},
          std::pair{dir.path("in.txt"), "<&-"}}) {
        const run_result run = run_command(
            rombake_command({dir.path("in.txt"), output},
                            {"/bin/sh", "-c", std::string("exec \"$@\" ") + redirection, dir.path("in.txt")}));
        EXPECT_TRUE(refused(run, output, "not opened")) << redirection;
        EXPECT_EQ(read_file(dir.path("in.txt")), text) << output;
    }
}

// Every other device may hold data, and is refused as the output while it
// is open as the input, under any node that leads to it.
TEST(command_line, a_device_that_may_hold_data_is_never_both_ends) {
    for (const std::string device : {"/dev/zero", "/dev/urandom"}) {
        EXPECT_TRUE(refused(run_rombake({device, device}), device, "not opened"));
    }
}

class unprivileged : public testing::Test {
protected:
    void SetUp() override {
        if (!why_no_unprivileged_user().empty()) {
            GTEST_SKIP() << why_no_unprivileged_user();
        }
        // Reachable and writable by the unprivileged user.
        ASSERT_EQ(chmod(dir.root().c_str(), 0777), 0);
    }
    temp_dir dir;
};

TEST_F(unprivileged, unreadable_input_is_not_found) {
    write_file(dir.path("secret.txt"), "Hi\r\n");
    ASSERT_EQ(chmod(dir.path("secret.txt").c_str(), 0200), 0);
    EXPECT_TRUE(refused(run_rombake_unprivileged({dir.path("secret.txt"), dir.path("out.mif")}), dir.path("secret.txt"),
                        "not found"));
    EXPECT_FALSE(exists(dir.path("out.mif")));
}

TEST_F(unprivileged, read_only_output_is_not_opened_and_kept) {
    write_file(dir.path("in.txt"), "Hi\r\n");
    write_file(dir.path("locked.mif"), "old");
    ASSERT_EQ(chmod(dir.path("locked.mif").c_str(), 0444), 0);
    EXPECT_TRUE(refused(run_rombake_unprivileged({dir.path("in.txt"), dir.path("locked.mif")}), dir.path("locked.mif"),
                        "not opened"));
    EXPECT_EQ(read_file(dir.path("locked.mif")), "old");

    // The same user converts where it may write.
    EXPECT_EQ(run_rombake_unprivileged({dir.path("in.txt"), dir.path("mine.mif")}).status, 0);
    struct stat status;
    ASSERT_EQ(stat(dir.path("mine.mif").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, geteuid() == 0 ? 65534u : geteuid());
}

} // namespace
