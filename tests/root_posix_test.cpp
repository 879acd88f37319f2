// What only root can set up: device nodes, bind mounts, loop devices and
// the file systems on them. Each fixture says in SetUp what it lacks here.
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const char* const losetup_path = "/sbin/losetup";
const char* const mkfs_path = "/sbin/mkfs.ext2";
const char* const mount_path = "/bin/mount";
const char* const umount_path = "/bin/umount";

class as_root : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root (device nodes, mounts and loop devices): run the suite as root";
        }
        if (access(mount_path, X_OK) != 0 || access(umount_path, X_OK) != 0) {
            GTEST_SKIP() << "mount is not installed (apt-get install mount)";
        }
        // A temporary folder on a file system mounted nodev cannot open them.
        const std::string probe = dir.path("null-node");
        struct stat null_device;
        ASSERT_EQ(stat("/dev/null", &null_device), 0);
        ASSERT_EQ(mknod(probe.c_str(), S_IFCHR | 0600, null_device.st_rdev), 0) << std::strerror(errno);
        const int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            GTEST_SKIP() << "the temporary folder " << dir.root() << " cannot hold device nodes (nodev): set TMPDIR";
        }
        close(fd);
        unlink(probe.c_str());
    }
    // A second node for a device, made in the test's own folder.
    std::string second_node(const std::string& device, const std::string& name) {
        struct stat status;
        if (stat(device.c_str(), &status) != 0) {
            ADD_FAILURE() << device << " is missing";
            return "";
        }
        std::string node = dir.path(name);
        if (mknod(node.c_str(), (status.st_mode & S_IFMT) | 0600, status.st_rdev) != 0) {
            ADD_FAILURE() << "mknod " << node << ": " << std::strerror(errno);
            return "";
        }
        return node;
    }
    temp_dir dir;
};

TEST_F(as_root, a_second_node_is_the_same_device) {
    const std::string zero = second_node("/dev/zero", "zero");
    const std::string null = second_node("/dev/null", "null");
    ASSERT_FALSE(zero.empty() || null.empty());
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

// The input under a bind mount is the input.
TEST_F(as_root, input_bound_over_the_output_is_left_unchanged) {
    const std::string text = "Hi\r\n";
    write_file(dir.path("in.txt"), text);
    write_file(dir.path("bound.txt"), "");
    const run_result bound = run_command({mount_path, "--bind", dir.path("in.txt"), dir.path("bound.txt")});
    ASSERT_EQ(bound.status, 0) << bound.err;
    const run_result run = run_rombake({dir.path("in.txt"), dir.path("bound.txt")});
    run_command({umount_path, dir.path("bound.txt")});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "file: " + dir.path("bound.txt") + " not opened\r\n");
    EXPECT_EQ(read_file(dir.path("in.txt")), text);
}

// Loop devices over files of the test's own, and file systems on them,
// unmounted and detached at the end.
class loop_devices : public as_root {
protected:
    void SetUp() override {
        as_root::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (access(losetup_path, X_OK) != 0) {
            GTEST_SKIP() << "losetup is not installed (apt-get install mount)";
        }
        if (access(mkfs_path, X_OK) != 0) {
            GTEST_SKIP() << "mkfs.ext2 is not installed (apt-get install e2fsprogs)";
        }
        if (access("/dev/loop-control", F_OK) != 0) {
            GTEST_SKIP() << "this kernel has no loop devices (no /dev/loop-control)";
        }
        std::string bytes(std::size_t{64} * 1024, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 7 + i / 251);
        }
        write_file(dir.path("disk.img"), bytes);
        watch(dir.path("disk.img"));
    }
    void TearDown() override {
        for (auto mount = mounted.rbegin(); mount != mounted.rend(); ++mount) {
            if (run_command({umount_path, *mount}).status != 0) {
                run_command({umount_path, "--lazy", *mount});
            }
        }
        for (auto device = attached.rbegin(); device != attached.rend(); ++device) {
            run_command({losetup_path, "--detach", *device});
        }
    }
    // The loop device now over file, or at node where one is given; empty,
    // with the failure reported, where none could be had.
    std::string attach(const std::string& file, const std::string& node = "", bool report = true) {
        const run_result run = node.empty() ? run_command({losetup_path, "--find", "--show", file})
                                            : run_command({losetup_path, node, file});
        if (run.status != 0 || (node.empty() && run.out.empty())) {
            if (report) {
                ADD_FAILURE() << "losetup " << node << " " << file << ": " << run.err;
            }
            return "";
        }
        attached.push_back(node.empty() ? run.out.substr(0, run.out.find('\n')) : node);
        return attached.back();
    }
    // A fresh ext2 file system in image, of 1 MiB.
    void make_file_system(const std::string& image) {
        write_file(image, "");
        ASSERT_EQ(truncate(image.c_str(), 1 << 20), 0);
        const run_result run = run_command({mkfs_path, "-q", "-F", image});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    // Mounts the file system on device at dir/mount_point. Without access
    // times, a refused run that reads a file there changes nothing in it.
    void mount(const std::string& device, const std::string& mount_point) {
        mkdir(mount_point.c_str(), 0755);
        const run_result run = run_command({mount_path, "-o", "noatime", device, mount_point});
        ASSERT_EQ(run.status, 0) << run.err;
        mounted.push_back(mount_point);
    }
    // Writes back what the mounted file systems hold, so that the images
    // under them show it now rather than when the kernel gets to it.
    void sync_mounts() {
        for (const std::string& mount_point : mounted) {
            const int fd = open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << mount_point;
            EXPECT_EQ(syncfs(fd), 0) << mount_point;
            close(fd);
        }
    }
    // Files that no refused run may change, with their contents now.
    void watch(const std::string& path) {
        sync_mounts();
        watched.emplace_back(path, read_file(path).value_or(""));
    }
    void expect_refused(const std::string& input, const std::string& output) {
        const run_result run = run_rombake({input, output});
        EXPECT_EQ(run.status, 255) << input << " " << output;
        EXPECT_EQ(run.out, "file: " + output + " not opened\r\n");
        sync_mounts();
        for (const auto& [path, bytes] : watched) {
            EXPECT_EQ(read_file(path), bytes) << input << " " << output << ": " << path;
        }
    }
    std::vector<std::pair<std::string, std::string>> watched;
    std::vector<std::string> attached;
    std::vector<std::string> mounted;
};

TEST_F(loop_devices, are_the_file_behind_them_in_either_order) {
    const std::string device = attach(dir.path("disk.img"));
    ASSERT_FALSE(device.empty());
    expect_refused(dir.path("disk.img"), device);
    expect_refused(device, dir.path("disk.img"));
}

TEST_F(loop_devices, on_one_file_are_one_file) {
    const std::string first = attach(dir.path("disk.img"));
    const std::string second = attach(dir.path("disk.img"));
    ASSERT_FALSE(first.empty() || second.empty());
    expect_refused(first, second);
    // A second node of a loop device is that device.
    const std::string node = second_node(first, "loop");
    ASSERT_FALSE(node.empty());
    expect_refused(node, first);
}

// A loop device over a loop device over the file is that file, and so is
// every device in the chain.
TEST_F(loop_devices, over_loop_devices_are_the_file_at_the_bottom) {
    const std::string lower = attach(dir.path("disk.img"));
    ASSERT_FALSE(lower.empty());
    const std::string upper = attach(lower);
    ASSERT_FALSE(upper.empty());
    const std::string top = attach(upper);
    ASSERT_FALSE(top.empty());
    for (const auto& [input, output] : {std::pair{dir.path("disk.img"), top}, std::pair{top, dir.path("disk.img")},
                                        std::pair{lower, upper}, std::pair{upper, lower}, std::pair{top, lower}}) {
        expect_refused(input, output);
    }
}

// The device that holds the input's file system, and the image file that
// device lies on, are the input too; another file there is not.
TEST_F(loop_devices, the_file_system_that_holds_the_input_is_no_output) {
    ASSERT_NO_FATAL_FAILURE(make_file_system(dir.path("fs.img")));
    const std::string device = attach(dir.path("fs.img"));
    ASSERT_FALSE(device.empty());
    ASSERT_NO_FATAL_FAILURE(mount(device, dir.path("mounted")));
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
    ASSERT_NO_FATAL_FAILURE(make_file_system(dir.path("fs.img")));
    // The first minor from 300 on that no other run holds: another may
    // attach the same minor between a look and the attach, so the attach
    // itself is the look.
    std::string device;
    for (unsigned minor_number = 300; device.empty() && minor_number < 364; ++minor_number) {
        const std::string node = dir.path("wide" + std::to_string(minor_number));
        ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(7, minor_number)), 0) << std::strerror(errno);
        device = attach(dir.path("fs.img"), node, false);
    }
    ASSERT_FALSE(device.empty()) << "no loop minor from 300 to 363 is free";
    ASSERT_NO_FATAL_FAILURE(mount(device, dir.path("mounted")));
    const std::string inner = dir.path("mounted/inner.img");
    write_file(inner, std::string(std::size_t{64} * 1024, 'i'));
    const std::string over_file = attach(inner);
    ASSERT_FALSE(over_file.empty());
    const std::string over_device = attach(device);
    ASSERT_FALSE(over_device.empty());
    watch(inner);
    watch(dir.path("fs.img"));
    expect_refused(over_file, inner);
    expect_refused(over_device, dir.path("fs.img"));
}

} // namespace
