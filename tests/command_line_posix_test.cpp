// The command line on POSIX: devices, /proc, pipes, locks and permissions.
#include "mif_reader.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

TEST(command_line, write_failure_is_reported) {
    const run_result run = run_rombake({fixture_path("example.txt"), "/dev/full"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "file: /dev/full not written\r\n");
    EXPECT_EQ(run.err, "");
}

TEST(command_line, read_failure_is_reported_and_the_image_so_far_kept) {
    temp_dir dir;
    const run_result run = run_rombake({"/proc/self/mem", dir.path("out.mif")});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "file: /proc/self/mem not read\r\n");
    EXPECT_EQ(run.err, "");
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

    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    std::thread writer([&] {
        const int fd = open(dir.path("fifo").c_str(), O_WRONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, "Hi\r", 3), 3);
        usleep(20000);
        EXPECT_EQ(write(fd, "\n\tA", 3), 3);
        close(fd);
    });
    const run_result piped = run_rombake({dir.path("fifo"), dir.path("fifo.mif")});
    writer.join();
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

    run_result run{-1, "", ""};
    std::thread converter([&] { run = run_rombake({name, name}); });
    std::string shown;
    char buffer[4096];
    for (int waited = 0; shown.find("END;\r\n") == std::string::npos && waited < 100; ++waited) {
        struct pollfd ready = {terminal, POLLIN, 0};
        if (poll(&ready, 1, 100) == 1) {
            const ssize_t count = read(terminal, buffer, sizeof buffer);
            if (count > 0) {
                shown.append(buffer, static_cast<std::size_t>(count));
            }
        }
    }
    converter.join();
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
    run_result run = run_rombake({dir.path("in.txt"), dir.path("busy.mif")});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "file: " + dir.path("busy.mif") + " not opened\r\n");
    EXPECT_EQ(read_file(dir.path("busy.mif")), "busy");
    run = run_rombake({dir.path("busy.mif"), dir.path("out.mif")});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "file: " + dir.path("busy.mif") + " not found\r\n");
    EXPECT_FALSE(exists(dir.path("out.mif")));
    close(holder);

    // Another reader does not stand in the way.
    const int reader = open(dir.path("in.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(reader, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(run_rombake({dir.path("in.txt"), dir.path("out.mif")}).status, 0);
    close(reader);
}

// Names that the kernel resolves to the input it holds open: its own
// descriptor through /dev/stdin and /proc, and the file under a bind mount.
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
        EXPECT_EQ(run.status, 255) << output << " " << redirection;
        EXPECT_EQ(run.out, "file: " + output + " not opened\r\n");
        EXPECT_EQ(read_file(dir.path("in.txt")), text) << output;
    }

    write_file(dir.path("bound.txt"), "");
    const run_result bound = run_command({"/bin/mount", "--bind", dir.path("in.txt"), dir.path("bound.txt")});
    if (bound.status != 0) {
        GTEST_SKIP() << "cannot bind-mount here (mount needs root): " << bound.err;
    }
    const run_result run = run_rombake({dir.path("in.txt"), dir.path("bound.txt")});
    run_command({"/bin/umount", dir.path("bound.txt")});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "file: " + dir.path("bound.txt") + " not opened\r\n");
    EXPECT_EQ(read_file(dir.path("in.txt")), text);
}

// Every other device may hold data, and is refused as the output while it
// is open as the input, under any node that leads to it.
TEST(command_line, a_device_that_may_hold_data_is_never_both_ends) {
    for (const std::string device : {"/dev/zero", "/dev/urandom"}) {
        const run_result run = run_rombake({device, device});
        EXPECT_EQ(run.status, 255) << device;
        EXPECT_EQ(run.out, "file: " + device + " not opened\r\n");
    }
}

// A second node for a device, made in the test's own folder. Empty where
// this machine cannot make or open one, with the reason in why_not.
std::string second_node(const temp_dir& dir, const std::string& device, const std::string& name, std::string& why_not) {
    struct stat status;
    if (stat(device.c_str(), &status) != 0) {
        why_not = device + " is missing";
        return "";
    }
    std::string node = dir.path(name);
    if (mknod(node.c_str(), (status.st_mode & S_IFMT) | 0600, status.st_rdev) != 0) {
        why_not = "cannot make a device node here (mknod needs root): " + std::string(std::strerror(errno));
        return "";
    }
    const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why_not = "cannot open a device node in " + dir.root() + ": " + std::string(std::strerror(errno));
        return "";
    }
    close(fd);
    return node;
}

TEST(command_line, a_second_node_is_the_same_device) {
    temp_dir dir;
    std::string why_not;
    const std::string zero = second_node(dir, "/dev/zero", "zero", why_not);
    const std::string null = second_node(dir, "/dev/null", "null", why_not);
    if (zero.empty() || null.empty()) {
        GTEST_SKIP() << why_not;
    }
    for (const auto& [input, output] :
         {std::pair{std::string("/dev/zero"), zero}, std::pair{zero, std::string("/dev/zero")}}) {
        const run_result run = run_rombake({input, output});
        EXPECT_EQ(run.status, 255) << input << " " << output;
        EXPECT_EQ(run.out, "file: " + output + " not opened\r\n");
    }
    // The null device stays the null device under another node.
    for (const auto& [input, output] :
         {std::pair{std::string("/dev/null"), null}, std::pair{null, std::string("/dev/null")}}) {
        const run_result run = run_rombake({input, output});
        EXPECT_EQ(run.status, 0) << input << " " << output;
        EXPECT_EQ(run.out, "");
    }
}

const char* const losetup_path = "/sbin/losetup";
const char* const mkfs_path = "/sbin/mkfs.ext2";

// Loop devices over files of the test's own, and file systems on them,
// unmounted and detached at the end.
class loop_devices : public testing::Test {
protected:
    void SetUp() override {
        std::string bytes(std::size_t{64} * 1024, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 7 + i / 251);
        }
        write_file(dir.path("disk.img"), bytes);
        watch(dir.path("disk.img"));
    }
    void TearDown() override {
        for (auto mount = mounted.rbegin(); mount != mounted.rend(); ++mount) {
            run_command({"/bin/umount", "--lazy", *mount});
        }
        for (auto device = attached.rbegin(); device != attached.rend(); ++device) {
            run_command({losetup_path, "--detach", *device});
        }
    }
    // The loop device now over file, or at node where one is given. Empty
    // where this machine has none to give, with the reason in why_not.
    std::string attach(const std::string& file, const std::string& node = "") {
        if (geteuid() != 0) {
            why_not = "loop devices need root";
            return "";
        }
        if (access(losetup_path, X_OK) != 0) {
            why_not = "losetup is not installed (apt-get install mount)";
            return "";
        }
        const run_result run = node.empty() ? run_command({losetup_path, "--find", "--show", file})
                                            : run_command({losetup_path, node, file});
        if (run.status != 0 || (node.empty() && run.out.empty())) {
            why_not = "no free loop device: " + run.err;
            return "";
        }
        attached.push_back(node.empty() ? run.out.substr(0, run.out.find('\n')) : node);
        return attached.back();
    }
    // An ext2 file system of its own on a loop device, mounted at
    // dir/mount_point. Gives the device, or empty with the reason in why_not.
    std::string mount_file_system(const std::string& image, const std::string& mount_point,
                                  const std::string& node = "") {
        if (access(mkfs_path, X_OK) != 0) {
            why_not = "mkfs.ext2 is not installed (apt-get install e2fsprogs)";
            return "";
        }
        write_file(image, "");
        if (truncate(image.c_str(), 1 << 20) != 0 || run_command({mkfs_path, "-q", "-F", image}).status != 0) {
            why_not = "cannot make a file system in " + image;
            return "";
        }
        std::string device = attach(image, node);
        if (device.empty()) {
            return "";
        }
        mkdir(mount_point.c_str(), 0755);
        const run_result run = run_command({"/bin/mount", device, mount_point});
        if (run.status != 0) {
            why_not = "cannot mount an ext2 file system here: " + run.err;
            return "";
        }
        mounted.push_back(mount_point);
        return device;
    }
    // Files that no refused run may change, with their contents now.
    void watch(const std::string& path) { watched.emplace_back(path, read_file(path).value_or("")); }
    void expect_refused(const std::string& input, const std::string& output) {
        const run_result run = run_rombake({input, output});
        EXPECT_EQ(run.status, 255) << input << " " << output;
        EXPECT_EQ(run.out, "file: " + output + " not opened\r\n");
        for (const auto& [path, bytes] : watched) {
            EXPECT_EQ(read_file(path), bytes) << input << " " << output << ": " << path;
        }
    }
    temp_dir dir;
    std::vector<std::pair<std::string, std::string>> watched;
    std::vector<std::string> attached;
    std::vector<std::string> mounted;
    std::string why_not;
};

TEST_F(loop_devices, are_the_file_behind_them_in_either_order) {
    const std::string device = attach(dir.path("disk.img"));
    if (device.empty()) {
        GTEST_SKIP() << why_not;
    }
    expect_refused(dir.path("disk.img"), device);
    expect_refused(device, dir.path("disk.img"));
}

TEST_F(loop_devices, on_one_file_are_one_file) {
    const std::string first = attach(dir.path("disk.img"));
    const std::string second = attach(dir.path("disk.img"));
    if (first.empty() || second.empty()) {
        GTEST_SKIP() << why_not;
    }
    expect_refused(first, second);
    // A second node of a loop device is that device.
    std::string node_why_not;
    const std::string node = second_node(dir, first, "loop", node_why_not);
    if (node.empty()) {
        GTEST_SKIP() << node_why_not;
    }
    expect_refused(node, first);
}

// A loop device over a loop device over the file is that file, and so is
// every device in the chain.
TEST_F(loop_devices, over_loop_devices_are_the_file_at_the_bottom) {
    const std::string lower = attach(dir.path("disk.img"));
    const std::string upper = lower.empty() ? "" : attach(lower);
    const std::string top = upper.empty() ? "" : attach(upper);
    if (top.empty()) {
        GTEST_SKIP() << why_not;
    }
    for (const auto& [input, output] : {std::pair{dir.path("disk.img"), top}, std::pair{top, dir.path("disk.img")},
                                        std::pair{lower, upper}, std::pair{upper, lower}, std::pair{top, lower}}) {
        expect_refused(input, output);
    }
}

// The device that holds the input's file system, and the image file that
// device lies on, are the input too; another file there is not.
TEST_F(loop_devices, the_file_system_that_holds_the_input_is_no_output) {
    const std::string device = mount_file_system(dir.path("fs.img"), dir.path("mounted"));
    if (device.empty()) {
        GTEST_SKIP() << why_not;
    }
    const std::string text = dir.path("mounted/t.txt");
    write_file(text, "Hi\r\n");
    watch(dir.path("fs.img"));
    expect_refused(text, dir.path("fs.img"));
    expect_refused(text, device);
    const run_result run = run_rombake({text, dir.path("mounted/t.mif")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(dir.path("mounted/t.mif")), convert("Hi\r\n"));
}

// Device numbers of more than 8 bits pass through the kernel's encoding:
// a loop device at minor 300 or above holds a file system, a second loop
// device lies on a file there, and a third on the first device.
TEST_F(loop_devices, with_wide_numbers_are_what_they_lie_on) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "loop devices need root";
    }
    // The first minor from 300 on that no loop device uses yet.
    std::string device;
    for (unsigned minor_number = 300; device.empty() && minor_number < 332; ++minor_number) {
        const std::string node = dir.path("wide" + std::to_string(minor_number));
        if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, minor_number)) != 0) {
            GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
        }
        device = mount_file_system(dir.path("fs.img"), dir.path("mounted"), node);
        if (device.empty() && why_not.rfind("no free", 0) != 0) {
            break;
        }
    }
    const std::string inner = device.empty() ? "" : dir.path("mounted/inner.img");
    if (!inner.empty()) {
        write_file(inner, std::string(std::size_t{64} * 1024, 'i'));
    }
    const std::string over_file = inner.empty() ? "" : attach(inner);
    const std::string over_device = over_file.empty() ? "" : attach(device);
    if (over_device.empty()) {
        GTEST_SKIP() << why_not;
    }
    watch(inner);
    watch(dir.path("fs.img"));
    expect_refused(over_file, inner);
    expect_refused(over_device, dir.path("fs.img"));
}

class unprivileged : public testing::Test {
protected:
    void SetUp() override {
        // Reachable and writable by the unprivileged user.
        ASSERT_EQ(chmod(dir.root().c_str(), 0777), 0);
    }
    run_result run(const std::vector<std::string>& arguments) {
        std::string why_not;
        std::optional<run_result> result = run_rombake_unprivileged(arguments, why_not);
        if (!result.has_value()) {
            skipped = why_not;
            return {-1, "", ""};
        }
        return *result;
    }
    temp_dir dir;
    std::string skipped;
};

TEST_F(unprivileged, unreadable_input_is_not_found) {
    write_file(dir.path("secret.txt"), "Hi\r\n");
    ASSERT_EQ(chmod(dir.path("secret.txt").c_str(), 0200), 0);
    const run_result result = run({dir.path("secret.txt"), dir.path("out.mif")});
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "file: " + dir.path("secret.txt") + " not found\r\n");
    EXPECT_FALSE(exists(dir.path("out.mif")));
}

TEST_F(unprivileged, read_only_output_is_not_opened_and_kept) {
    write_file(dir.path("in.txt"), "Hi\r\n");
    write_file(dir.path("locked.mif"), "old");
    ASSERT_EQ(chmod(dir.path("locked.mif").c_str(), 0444), 0);
    const run_result result = run({dir.path("in.txt"), dir.path("locked.mif")});
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "file: " + dir.path("locked.mif") + " not opened\r\n");
    EXPECT_EQ(read_file(dir.path("locked.mif")), "old");

    // The same user converts where it may write.
    EXPECT_EQ(run({dir.path("in.txt"), dir.path("mine.mif")}).status, 0);
    struct stat status;
    ASSERT_EQ(stat(dir.path("mine.mif").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, geteuid() == 0 ? 65534u : geteuid());
}

} // namespace
