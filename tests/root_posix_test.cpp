// What only root can set up: device nodes, bind mounts, loop devices and
// the file systems on them. Each fixture says in SetUp what it lacks here.
#include "identity.h"
#include "mount_table.h"
#include "root_room.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/loop.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Whether the running kernel offers a file system of this type.
bool kernel_has(const std::string& type) {
    const std::string listed = read_file("/proc/filesystems").value_or("");
    return listed.find("\t" + type + "\n") != std::string::npos;
}

const char* const mkfs_path = "/sbin/mkfs.ext2";
const char* const mkfs_ext4_path = "/sbin/mkfs.ext4";
const char* const mkfs_btrfs_path = "/sbin/mkfs.btrfs";
const char* const mount_path = "/bin/mount";
const char* const umount_path = "/bin/umount";

bool has_fuse() {
    return kernel_has("fuse") && access("/dev/fuse", F_OK) == 0 && access("/usr/bin/fuse2fs", X_OK) == 0 &&
           access(setpriv_path, X_OK) == 0;
}
const char* const why_no_fuse =
    "needs FUSE in the kernel, /dev/fuse, fuse2fs (apt-get install fuse2fs) and setpriv (util-linux)";

bool has_btrfs() { return kernel_has("btrfs") && access(mkfs_btrfs_path, X_OK) == 0; }

class as_root : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root (device nodes, mounts and loop devices): run the suite as root";
        }
        if (access(mount_path, X_OK) != 0 || access(umount_path, X_OK) != 0) {
            GTEST_SKIP() << "mount is not installed (apt-get install mount)";
        }
        // Whatever the temporary folder allows, and whatever ends the test.
        const std::string why = enter_room(dir.root());
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        in_room = true;
    }
    void TearDown() override {
        if (in_room) {
            leave_room(dir.root());
        }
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
    bool in_room = false;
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
// unmounted at the end; each loop device detaches with its last descriptor.
class loop_devices : public as_root {
protected:
    void SetUp() override {
        as_root::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (access(mkfs_path, X_OK) != 0) {
            GTEST_SKIP() << "mkfs.ext2 is not installed (apt-get install e2fsprogs)";
        }
        if (access("/dev/loop-control", F_OK) != 0) {
            GTEST_SKIP() << "this kernel has no loop devices (no /dev/loop-control)";
        }
        // Held shared for the test, and made exclusive where it stops a
        // FUSE program (stop_alone).
        const std::string base = fs::path(dir.root()).parent_path().string();
        gate = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_TRUE(gate >= 0 && flock(gate, LOCK_SH) == 0) << "cannot lock " << base;
        std::string bytes(std::size_t{64} * 1024, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 7 + i / 251);
        }
        write_file(dir.path("disk.img"), bytes);
        watch(dir.path("disk.img"));
    }
    void TearDown() override {
        // Each detaches itself with its last descriptor, or with the unmount
        // of what is mounted from it; first, so that none is left over a
        // file whose FUSE program has gone: the loop driver answers for such
        // a one with an error, to every run on the machine that asks.
        for (auto loop = loop_fds.rbegin(); loop != loop_fds.rend(); ++loop) {
            close(*loop);
        }
        mounted.insert(mounted.end(), fuse_mounted.begin(), fuse_mounted.end());
        for (auto mount = mounted.rbegin(); mount != mounted.rend(); ++mount) {
            if (run_command({umount_path, *mount}).status != 0) {
                run_command({umount_path, "--lazy", *mount});
            }
        }
        for (started_process& daemon : daemons) {
            if (daemon.id > 0) {
                kill(static_cast<pid_t>(daemon.id), SIGTERM);
            }
            finish_command(daemon);
        }
        if (gate >= 0) {
            close(gate);
        }
        as_root::TearDown();
    }
    // A FUSE program stopped under a loop device makes every run on the
    // machine that asks that loop device give up its question, in any mount
    // namespace: a test stops one only while no other loop test runs, in
    // any suite. The lock is the temporary folder's own, held shared by
    // every test.
    void stop_alone() { EXPECT_EQ(flock(gate, LOCK_EX), 0) << "cannot lock the temporary folder"; }
    // A free loop device now over file, read-only where asked; empty, with
    // the failure reported, where none could be had.
    std::string attach(const std::string& file, bool read_only = false) {
        return kept(attach_loop(dir.root(), file, read_only), true);
    }
    // A free loop device now over size bytes of file from offset on.
    std::string attach_range(const std::string& file, unsigned long long offset, unsigned long long size) {
        return kept(attach_loop(dir.root(), file, false, offset, size), true);
    }
    // An image of 8 MiB with two partitions, of 2 and 4 MiB from 1 and 3 MiB
    // on, on a loop device whose partitions partx adds: gives the device,
    // empty with the failure reported where that failed.
    std::string partitioned(const std::string& image) {
        write_file(image, "");
        if (truncate(image.c_str(), 8 << 20) != 0) {
            ADD_FAILURE() << "truncate " << image;
            return "";
        }
        const run_result table = run_command(
            {"/bin/sh", "-c",
             "printf 'start=2048, size=4096, type=83\\nstart=6144, size=8192, type=83\\n' | /sbin/sfdisk -q \"$0\"",
             image});
        if (table.status != 0) {
            ADD_FAILURE() << table.err;
            return "";
        }
        std::string device = attach(image);
        return device.empty() || !add_partitions(device, 2) ? "" : device;
    }
    // partx adds the partitions of the loop device at node, for a kernel
    // that reads no table itself, and each of the first count gets a node
    // beside it, nodep1 and on; false, with the failure reported, if not.
    bool add_partitions(const std::string& node, int count) {
        const run_result added = run_command({"/usr/bin/partx", "--add", node});
        if (added.status != 0) {
            ADD_FAILURE() << added.err;
            return false;
        }
        for (int n = 1; n <= count; ++n) {
            const std::string error =
                make_block_node(dir.root(), node.substr(node.rfind('/') + 1) + "p" + std::to_string(n));
            if (!error.empty()) {
                ADD_FAILURE() << error;
                return false;
            }
        }
        return true;
    }
    std::string kept(const held_loop& loop, bool report) {
        if (loop.fd < 0) {
            if (report) {
                ADD_FAILURE() << loop.error;
            }
            return "";
        }
        loop_fds.push_back(loop.fd);
        return loop.node;
    }
    // A fresh ext2 file system in image, of 1 MiB.
    void make_file_system(const std::string& image) {
        write_file(image, "");
        ASSERT_EQ(truncate(image.c_str(), 1 << 20), 0);
        const run_result run = run_command({mkfs_path, "-q", "-F", image});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    // Writes a file into the root of an unmounted ext2 image.
    void put_file(const std::string& image, const std::string& name, const std::string& bytes) {
        ASSERT_EQ(access("/sbin/debugfs", X_OK), 0) << "debugfs is not installed (apt-get install e2fsprogs)";
        write_file(dir.path("put." + name), bytes);
        const run_result put =
            run_command({"/sbin/debugfs", "-w", "-R", "write " + dir.path("put." + name) + " " + name, image});
        ASSERT_EQ(put.status, 0) << put.err;
    }
    // Mounts the file system on device at mount_point. Without access
    // times, a refused run that reads a file there changes nothing in it.
    void mount(const std::string& device, const std::string& mount_point, const std::string& options = "",
               const std::string& type = "") {
        mkdir(mount_point.c_str(), 0755);
        std::vector<std::string> command{mount_path, "-o", "noatime" + (options.empty() ? "" : "," + options)};
        if (!type.empty()) {
            command.insert(command.end(), {"-t", type});
        }
        command.insert(command.end(), {device, mount_point});
        const run_result run = run_command(command);
        ASSERT_EQ(run.status, 0) << run.err;
        mounted.push_back(mount_point);
    }
    // An ext2 file system in image, on a loop device, mounted at
    // mount_point; gives the device.
    std::string mounted_image(const std::string& image, const std::string& mount_point) {
        make_file_system(image);
        const std::string device = attach(image);
        if (!device.empty()) {
            mount(device, mount_point);
        }
        return device;
    }
    // A btrfs of 128 MiB in image, on a loop device, mounted at mount_point;
    // gives the device.
    std::string mounted_btrfs(const std::string& image, const std::string& mount_point) {
        write_file(image, "");
        if (truncate(image.c_str(), 128 << 20) != 0) {
            ADD_FAILURE() << "truncate " << image;
            return "";
        }
        const run_result made = run_command({mkfs_btrfs_path, "-q", image});
        if (made.status != 0) {
            ADD_FAILURE() << "mkfs.btrfs " << image << ": " << made.err;
            return "";
        }
        const std::string device = attach(image);
        if (!device.empty()) {
            mount(device, mount_point);
        }
        return device;
    }
    // Writes back what the mounted file systems hold, so that the images
    // under them show it now rather than when the kernel gets to it.
    void sync_mounts() {
        // Innermost first: what it writes back lands in the ones around it.
        for (auto mount_point = mounted.rbegin(); mount_point != mounted.rend(); ++mount_point) {
            const int fd = open(mount_point->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << *mount_point;
            EXPECT_EQ(syncfs(fd), 0) << *mount_point;
            close(fd);
        }
    }
    // Files that no refused run may change, with their contents now. The
    // mounted file systems are made read-only first, innermost first: that
    // writes back all they hold, and a file system that stays writable may
    // still write to what it lies on of its own accord (its superblock).
    void watch(const std::string& path) {
        for (auto mount_point = mounted.rbegin(); mount_point != mounted.rend(); ++mount_point) {
            struct statvfs status{};
            ASSERT_EQ(statvfs(mount_point->c_str(), &status), 0) << *mount_point;
            if ((status.f_flag & ST_RDONLY) == 0) {
                const run_result run = run_command({mount_path, "-o", "remount,ro", *mount_point});
                ASSERT_EQ(run.status, 0) << *mount_point << ": " << run.err;
            }
        }
        sync_mounts();
        watched.emplace_back(path, read_file(path).value_or(""));
    }
    // Makes a mounted file system writable again, once nothing is watched.
    void thaw(const std::string& mount_point) {
        watched.clear();
        const run_result run = run_command({mount_path, "-o", "remount,rw", mount_point});
        ASSERT_EQ(run.status, 0) << mount_point << ": " << run.err;
    }
    // A refused run, started behind starter where one is given.
    void expect_refused(const std::string& input, const std::string& output,
                        const std::vector<std::string>& starter = {}) {
        const run_result run = run_command(rombake_command({input, output}, starter));
        EXPECT_EQ(run.status, 255) << input << " " << output;
        EXPECT_EQ(run.out, "file: " + output + " not opened\r\n");
        sync_mounts();
        // Images are large: only whether they changed is shown.
        for (const auto& [path, bytes] : watched) {
            EXPECT_TRUE(read_file(path) == bytes) << input << " " << output << " changed " << path;
        }
    }
    // Loop devices over disk.img, each over the one before; the last is
    // empty where one could not be had.
    std::vector<std::string> loop_chain(int length) {
        std::vector<std::string> chain{attach(dir.path("disk.img"))};
        for (int i = 1; i < length && !chain.back().empty(); ++i) {
            chain.push_back(attach(chain.back()));
        }
        return chain;
    }
    // image's ext2 mounted read-only at mount_point by fuse2fs, run in the
    // foreground as the test's child, which the kernel ends with the test:
    // a daemon would keep the test's mount namespace, and the mount, alive
    // after a killed test. daemons.back() is its process.
    void mount_fuse(const std::string& image, const std::string& mount_point, const std::string& options = "") {
        mkdir(mount_point.c_str(), 0755);
        struct stat folder;
        ASSERT_EQ(stat(mount_point.c_str(), &folder), 0);
        daemons.push_back(start_command({setpriv_path, "--pdeathsig", "KILL", "/usr/bin/fuse2fs", image, mount_point,
                                         "-f", "-o", "ro,fakeroot" + options}));
        // Left out of what watch() makes read-only: a FUSE mount takes no
        // remount.
        fuse_mounted.push_back(mount_point);
        struct stat now = folder;
        for (int wait = 0; wait < 1000 && now.st_dev == folder.st_dev; ++wait) {
            usleep(10000);
            ASSERT_EQ(stat(mount_point.c_str(), &now), 0);
        }
        ASSERT_NE(now.st_dev, folder.st_dev) << "fuse2fs did not mount " << image << " within 10 s";
    }
    void expect_converted(const std::string& input, const std::string& output, const std::string& text) {
        const run_result run = run_rombake({input, output});
        EXPECT_EQ(run.status, 0) << input << " " << output << ": " << run.out;
        EXPECT_EQ(read_file(output), convert(text)) << input << " " << output;
    }
    std::vector<std::pair<std::string, std::string>> watched;
    std::vector<int> loop_fds;
    std::vector<started_process> daemons;
    int gate = -1;
    std::vector<std::string> mounted;
    std::vector<std::string> fuse_mounted;
};

TEST_F(loop_devices, are_the_file_behind_them_in_either_order) {
    const std::string device = attach(dir.path("disk.img"));
    ASSERT_FALSE(device.empty());
    expect_refused(dir.path("disk.img"), device);
    expect_refused(device, dir.path("disk.img"));
    // A file anywhere else is no part of the device.
    expect_converted(device, dir.path("elsewhere.mif"), read_file(dir.path("disk.img")).value_or(""));
}

// A device that refuses writes is not opened for them.
TEST_F(loop_devices, a_read_only_device_is_not_opened_as_output) {
    const std::string device = attach(dir.path("disk.img"), true);
    ASSERT_FALSE(device.empty());
    write_file(dir.path("in.txt"), "Hi\r\n");
    expect_refused(dir.path("in.txt"), device);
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
    const std::string device = mounted_image(dir.path("fs.img"), dir.path("mounted"));
    ASSERT_FALSE(device.empty());
    ASSERT_FALSE(HasFatalFailure());
    const std::string text = dir.path("mounted/t.txt");
    write_file(text, "Hi\r\n");
    watch(dir.path("fs.img"));
    expect_refused(text, dir.path("fs.img"));
    expect_refused(text, device);
    ASSERT_NO_FATAL_FAILURE(thaw(dir.path("mounted")));
    const run_result run = run_rombake({text, dir.path("mounted/t.mif")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(dir.path("mounted/t.mif")), convert("Hi\r\n"));
}

// Device numbers of more than 8 bits pass through the kernel's encoding:
// a loop device at minor 300 or above holds a file system, a second loop
// device lies on a file there, and a third on the first device.
TEST_F(loop_devices, with_wide_numbers_are_what_they_lie_on) {
    ASSERT_NO_FATAL_FAILURE(make_file_system(dir.path("fs.img")));
    // The first loop device from 300 on that this run can claim, of the
    // thousands there may be: the driver adds one at a number that none has
    // (EEXIST where one has), and the bind is refused where another run, in
    // any suite, holds it, so each try is a claim and no look can go stale.
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    ASSERT_GE(control, 0) << std::strerror(errno);
    std::string device;
    std::string why;
    for (int number = 300; device.empty() && number < 300 + 4096; ++number) {
        const std::string name = "loop" + std::to_string(number);
        if (ioctl(control, LOOP_CTL_ADD, number) < 0 && errno != EEXIST) {
            why = "add " + name + ": " + std::strerror(errno);
            continue;
        }
        why = make_block_node(dir.root(), name);
        if (why.empty()) {
            const held_loop loop = attach_loop_at(dir.path(name), dir.path("fs.img"));
            why = loop.error;
            device = kept(loop, false);
        }
    }
    close(control);
    ASSERT_FALSE(device.empty()) << "no loop device from 300 to 4395 could be bound: " << why;
    ASSERT_NO_FATAL_FAILURE(mount(device, dir.path("mounted")));
    const std::string inner = dir.path("mounted/inner.img");
    write_file(inner, std::string(std::size_t{64} * 1024, 'i'));
    // Read-only, so that the file system it lies in can be made read-only.
    const std::string over_file = attach(inner, true);
    ASSERT_FALSE(over_file.empty());
    const std::string over_device = attach(device);
    ASSERT_FALSE(over_device.empty());
    watch(inner);
    watch(dir.path("fs.img"));
    expect_refused(over_file, inner);
    expect_refused(over_device, dir.path("fs.img"));
}

// The input's image lies in a file system on another image: both images,
// and both devices, hold the input.
TEST_F(loop_devices, a_nested_image_is_held_by_every_image_around_it) {
    const std::string outer = mounted_image(dir.path("outer.img"), dir.path("outer"));
    ASSERT_FALSE(outer.empty() || HasFatalFailure());
    // The inner image read-only, so that the outer file system can be made
    // read-only around it.
    ASSERT_NO_FATAL_FAILURE(make_file_system(dir.path("outer/inner.img")));
    ASSERT_NO_FATAL_FAILURE(put_file(dir.path("outer/inner.img"), "t.txt", "Hi\r\n"));
    const std::string inner = attach(dir.path("outer/inner.img"), true);
    ASSERT_FALSE(inner.empty());
    ASSERT_NO_FATAL_FAILURE(mount(inner, dir.path("inner"), "ro"));
    const std::string text = dir.path("inner/t.txt");
    watch(dir.path("outer.img"));
    watch(dir.path("outer/inner.img"));
    for (const std::string& output : {dir.path("outer.img"), outer, dir.path("outer/inner.img"), inner}) {
        expect_refused(text, output);
    }
    ASSERT_NO_FATAL_FAILURE(thaw(dir.path("outer")));
    expect_converted(text, dir.path("outer/beside.mif"), "Hi\r\n");
}

// The loop driver knows its file by device and inode, whatever it is called
// now: renamed, linked again and its first name removed, or removed and held
// open, named only through /proc.
TEST_F(loop_devices, an_image_is_known_under_any_name_it_has_now) {
    const std::string device = mounted_image(dir.path("fs.img"), dir.path("mounted"));
    ASSERT_FALSE(device.empty() || HasFatalFailure());
    const std::string text = dir.path("mounted/t.txt");
    write_file(text, "Hi\r\n");
    ASSERT_EQ(rename(dir.path("fs.img").c_str(), dir.path("moved.img").c_str()), 0);
    watch(dir.path("moved.img"));
    expect_refused(text, dir.path("moved.img"));
    ASSERT_EQ(link(dir.path("moved.img").c_str(), dir.path("linked.img").c_str()), 0);
    ASSERT_EQ(unlink(dir.path("moved.img").c_str()), 0);
    watched.clear();
    watch(dir.path("linked.img"));
    expect_refused(text, dir.path("linked.img"));
    const int held = open(dir.path("linked.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(unlink(dir.path("linked.img").c_str()), 0);
    const std::string through_proc = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(held);
    watched.clear();
    watch(through_proc);
    expect_refused(text, through_proc);
    close(held);
}

// Where the process sees no sysfs, as in many containers, the driver is
// still asked through the device's node.
TEST_F(loop_devices, an_image_is_known_without_sysfs) {
    if (access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "unshare is not installed (apt-get install util-linux)";
    }
    const std::string device = mounted_image(dir.path("fs.img"), dir.path("mounted"));
    ASSERT_FALSE(device.empty() || HasFatalFailure());
    const std::string text = dir.path("mounted/t.txt");
    write_file(text, "Hi\r\n");
    watch(dir.path("fs.img"));
    // The tmpfs hides /sys in a mount namespace of the tool's own; /sys is
    // made private there first, so that nothing reaches the machine's own.
    // A chroot's root is no mount point whose propagation unshare can set.
    const std::string hide_sysfs =
        "mount --make-rprivate /sys && mount -t tmpfs none /sys && [ ! -e /sys/dev ] && exec \"$@\"";
    const std::vector<std::string> without_sysfs{"/usr/bin/unshare", "--mount", "--propagation", "unchanged",
                                                 "/bin/sh",          "-c",      hide_sysfs,      "sh"};
    expect_refused(text, dir.path("fs.img"), without_sysfs);
    expect_refused(text, device, without_sysfs);
}

// What the tool's standard input is answers for nothing: a device known
// only by its number is asked through a node of its own.
TEST_F(loop_devices, standard_input_answers_for_no_other_device) {
    const std::string device = mounted_image(dir.path("fs.img"), dir.path("mounted"));
    ASSERT_FALSE(device.empty() || HasFatalFailure());
    const std::string other = attach(dir.path("disk.img"));
    ASSERT_FALSE(other.empty());
    const std::string text = dir.path("mounted/t.txt");
    write_file(text, "Hi\r\n");
    write_file(dir.path("unrelated.img"), "");
    const std::string beside = attach(dir.path("unrelated.img"));
    ASSERT_FALSE(beside.empty());
    // Standard input is a loop device over disk.img; the output is the
    // unrelated file, which nothing holds.
    const run_result run =
        run_command(rombake_command({text, dir.path("out.mif")}, {"/bin/sh", "-c", "exec \"$@\" <" + other, "sh"}));
    EXPECT_EQ(run.status, 0) << run.out;
    expect_refused(text, dir.path("fs.img"), {"/bin/sh", "-c", "exec \"$@\" <" + other, "sh"});
}

// A chain of a dozen loop devices, deeper than any fixed limit of old.
TEST_F(loop_devices, a_deep_chain_is_followed_to_its_bottom) {
    const std::vector<std::string> chain = loop_chain(12);
    ASSERT_FALSE(chain.back().empty());
    expect_refused(chain.back(), dir.path("disk.img"));
    expect_refused(chain.back(), chain.front());
    expect_refused(chain.front(), chain.back());
}

// Past the stated depth, what is left out could be anything: every output
// is refused, even one that nothing holds.
TEST_F(loop_devices, past_the_stated_depth_every_output_is_refused) {
    const std::vector<std::string> chain = loop_chain(18);
    ASSERT_FALSE(chain.back().empty());
    expect_refused(chain.back(), dir.path("unrelated.mif"));
    // Within it, the same output converts.
    expect_converted(chain[2], dir.path("unrelated.mif"), read_file(dir.path("disk.img")).value_or(""));
}

// A partition of a loop device lies in the device, and so in the image.
TEST_F(loop_devices, a_partition_of_a_loop_device_is_its_image) {
    if (access("/sbin/sfdisk", X_OK) != 0 || access("/usr/bin/partx", X_OK) != 0) {
        GTEST_SKIP() << "needs sfdisk (apt-get install fdisk) and partx (util-linux)";
    }
    write_file(dir.path("parted.img"), "");
    ASSERT_EQ(truncate(dir.path("parted.img").c_str(), 4 << 20), 0);
    const run_result table =
        run_command({"/bin/sh", "-c", "echo 'start=2048, type=83' | /sbin/sfdisk -q \"$0\"", dir.path("parted.img")});
    ASSERT_EQ(table.status, 0) << table.err;
    const std::string device = attach(dir.path("parted.img"));
    ASSERT_FALSE(device.empty());
    ASSERT_TRUE(add_partitions(device, 1));
    const std::string partition = device + "p1";
    const run_result made = run_command({mkfs_path, "-q", "-F", partition});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_NO_FATAL_FAILURE(mount(partition, dir.path("mounted")));
    const std::string text = dir.path("mounted/t.txt");
    write_file(text, "Hi\r\n");
    watch(dir.path("parted.img"));
    for (const std::string& output : {dir.path("parted.img"), device, partition}) {
        expect_refused(text, output);
    }
}

// An overlay whose layers lie on an image is held by that image.
TEST_F(loop_devices, an_overlay_is_held_by_what_its_layers_lie_on) {
    if (!kernel_has("overlay")) {
        GTEST_SKIP() << "this kernel has no overlay file system";
    }
    const std::string device = mounted_image(dir.path("fs.img"), dir.path("layers"));
    ASSERT_FALSE(device.empty() || HasFatalFailure());
    // Two lower layers and no upper one: an overlay that writes nothing, so
    // that the image under it can be watched.
    for (const char* layer : {"layers/lower", "layers/lower2", "merged"}) {
        mkdir(dir.path(layer).c_str(), 0755);
    }
    write_file(dir.path("layers/lower/t.txt"), "Hi\r\n");
    ASSERT_NO_FATAL_FAILURE(mount("overlay", dir.path("merged"),
                                  "lowerdir=" + dir.path("layers/lower") + ":" + dir.path("layers/lower2"), "overlay"));
    watch(dir.path("fs.img"));
    expect_refused(dir.path("merged/t.txt"), dir.path("fs.img"));
    expect_refused(dir.path("merged/t.txt"), device);
}

// btrfs gives its files a device number of no device: what holds them is
// the devices it is made of.
TEST_F(loop_devices, btrfs_is_held_by_its_devices) {
    if (!has_btrfs()) {
        GTEST_SKIP() << "needs btrfs in the kernel and mkfs.btrfs (apt-get install btrfs-progs)";
    }
    const std::string device = mounted_btrfs(dir.path("btrfs.img"), dir.path("mounted"));
    ASSERT_FALSE(device.empty() || HasFatalFailure());
    const std::string text = dir.path("mounted/t.txt");
    write_file(text, "Hi\r\n");
    struct stat status;
    ASSERT_EQ(stat(text.c_str(), &status), 0);
    EXPECT_EQ(major(status.st_dev), 0u);
    watch(dir.path("btrfs.img"));
    expect_refused(text, dir.path("btrfs.img"));
    expect_refused(text, device);
    ASSERT_NO_FATAL_FAILURE(thaw(dir.path("mounted")));
    expect_converted(text, dir.path("mounted/t.mif"), "Hi\r\n");
}

// A FUSE file system mounted straight from an image file is held by it.
// Mounted read-only, since fuse2fs writes the image back when it likes.
TEST_F(loop_devices, a_fuse_mount_of_an_image_is_held_by_it) {
    if (!has_fuse()) {
        GTEST_SKIP() << why_no_fuse;
    }
    ASSERT_NO_FATAL_FAILURE(make_file_system(dir.path("fs.img")));
    ASSERT_NO_FATAL_FAILURE(put_file(dir.path("fs.img"), "t.txt", "Hi\r\n"));
    ASSERT_NO_FATAL_FAILURE(mount_fuse(dir.path("fs.img"), dir.path("mounted")));
    watch(dir.path("fs.img"));
    expect_refused(dir.path("mounted/t.txt"), dir.path("fs.img"));
    expect_converted(dir.path("mounted/t.txt"), dir.path("beside.mif"), "Hi\r\n");
}

// An overlay whose layers lie on two file systems gives its files device
// numbers of its own, which no line of the mount table shows: its line is
// found by the mount id of the input, and the FUSE mount under it, and the
// image that mount is made from, by that of its layer.
TEST_F(loop_devices, an_overlay_on_a_fuse_mount_is_held_by_the_fuse_image) {
    if (!has_fuse() || !kernel_has("overlay")) {
        GTEST_SKIP() << why_no_fuse << ", and the overlay file system in the kernel";
    }
    ASSERT_NO_FATAL_FAILURE(make_file_system(dir.path("fuse.img")));
    ASSERT_NO_FATAL_FAILURE(put_file(dir.path("fuse.img"), "t.txt", "Hi\r\n"));
    ASSERT_NO_FATAL_FAILURE(mount_fuse(dir.path("fuse.img"), dir.path("fuse")));
    for (const char* folder : {"lower", "merged"}) {
        mkdir(dir.path(folder).c_str(), 0755);
    }
    // Two lower layers and no upper one: an overlay that writes nothing.
    ASSERT_NO_FATAL_FAILURE(
        mount("overlay", dir.path("merged"), "lowerdir=" + dir.path("fuse") + ":" + dir.path("lower"), "overlay"));
    const std::string text = dir.path("merged/t.txt");
    struct stat input{};
    struct stat overlay{};
    ASSERT_EQ(stat(text.c_str(), &input), 0);
    ASSERT_EQ(stat(dir.path("merged").c_str(), &overlay), 0);
    EXPECT_NE(input.st_dev, overlay.st_dev) << "the overlay gives its files its own device number";
    watch(dir.path("fuse.img"));
    expect_refused(text, dir.path("fuse.img"));
    expect_converted(text, dir.path("beside.mif"), "Hi\r\n");
}

// An overlay's layers are read as the kernel reads them: a needless '\\'
// dropped ("e\\a" is "ea"); a relative layer, named from the folder that
// the mount was made in, which the table does not show, leaves nothing to
// tell. Either way the FUSE image under the layer holds the input.
TEST_F(loop_devices, an_overlay_s_layers_are_read_as_the_kernel_reads_them) {
    if (!has_fuse() || !kernel_has("overlay")) {
        GTEST_SKIP() << why_no_fuse << ", and the overlay file system in the kernel";
    }
    ASSERT_NO_FATAL_FAILURE(make_file_system(dir.path("fuse.img")));
    write_file(dir.path("put.t.txt"), "Hi\r\n");
    for (const std::string& request : {std::string("mkdir ea"), "write " + dir.path("put.t.txt") + " ea/t.txt"}) {
        const run_result put = run_command({"/sbin/debugfs", "-w", "-R", request, dir.path("fuse.img")});
        ASSERT_EQ(put.status, 0) << put.err;
    }
    ASSERT_NO_FATAL_FAILURE(mount_fuse(dir.path("fuse.img"), dir.path("fuse")));
    mkdir(dir.path("lower").c_str(), 0755);
    const struct {
        const char* merged;
        std::string lowerdir;
    } overlays[] = {
        {"needless", dir.path("fuse/e\\a") + ":" + dir.path("lower")},
        {"relative", "fuse/ea:lower"},
    };
    for (const auto& overlay : overlays) {
        const std::string merged = dir.path(overlay.merged);
        mkdir(merged.c_str(), 0755);
        const run_result made = run_command({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.root(), mount_path, "-t",
                                             "overlay", "overlay", "-o", "lowerdir=" + overlay.lowerdir, merged});
        ASSERT_EQ(made.status, 0) << made.err;
        mounted.push_back(merged);
    }
    watch(dir.path("fuse.img"));
    for (const auto& overlay : overlays) {
        expect_refused(dir.path(std::string(overlay.merged) + "/t.txt"), dir.path("fuse.img"));
    }
}

// A btrfs input needs no other mount looked up: not even an unrelated btrfs
// under a FUSE mount whose program has stopped, where any lookup would wait
// for as long as it stays stopped, holds the run up.
TEST_F(loop_devices, a_hung_mount_elsewhere_holds_up_no_run) {
    if (!has_fuse() || !has_btrfs()) {
        GTEST_SKIP() << why_no_fuse << ", and btrfs in the kernel and mkfs.btrfs (apt-get install btrfs-progs)";
    }
    ASSERT_FALSE(mounted_btrfs(dir.path("input.img"), dir.path("input")).empty() || HasFatalFailure());
    write_file(dir.path("input/t.txt"), "Hi\r\n");
    ASSERT_NO_FATAL_FAILURE(make_file_system(dir.path("fuse.img")));
    const run_result folder = run_command({"/sbin/debugfs", "-w", "-R", "mkdir inner", dir.path("fuse.img")});
    ASSERT_EQ(folder.status, 0) << folder.err;
    // Nothing cached: every lookup through it asks the stopped program.
    ASSERT_NO_FATAL_FAILURE(mount_fuse(dir.path("fuse.img"), dir.path("fuse"), ",entry_timeout=0,attr_timeout=0"));
    ASSERT_FALSE(mounted_btrfs(dir.path("other.img"), dir.path("fuse/inner")).empty() || HasFatalFailure());
    const auto fuse_program = static_cast<pid_t>(daemons.back().id);
    ASSERT_EQ(kill(fuse_program, SIGSTOP), 0);
    // A run that hangs is ended, so that the program can go on and the
    // test end.
    const run_result run = run_command(
        rombake_command({dir.path("input/t.txt"), dir.path("out.mif")}, {"/usr/bin/timeout", "-s", "KILL", "20"}));
    kill(fuse_program, SIGCONT);
    EXPECT_EQ(run.status, 0) << "after " << run.seconds << " s: " << run.out;
    EXPECT_EQ(read_file(dir.path("out.mif")), convert("Hi\r\n"));
}

// What a mounted file system uses is no output, whether or not it holds the
// input: ext4's journal on a device of its own, as seen from a file in that
// ext4 and from one elsewhere, and an image mounted through a loop device
// that holds nothing of the input.
TEST_F(loop_devices, what_a_mounted_file_system_uses_is_no_output) {
    if (access(mkfs_ext4_path, X_OK) != 0) {
        GTEST_SKIP() << "mkfs.ext4 is not installed (apt-get install e2fsprogs)";
    }
    const std::string journal_image = dir.path("journal.img");
    write_file(journal_image, "");
    ASSERT_EQ(truncate(journal_image.c_str(), 8 << 20), 0);
    const run_result journal_made =
        run_command({mkfs_ext4_path, "-q", "-F", "-b", "4096", "-O", "journal_dev", journal_image});
    ASSERT_EQ(journal_made.status, 0) << journal_made.err;
    const std::string journal = attach(journal_image);
    ASSERT_FALSE(journal.empty());
    write_file(dir.path("ext4.img"), "");
    ASSERT_EQ(truncate(dir.path("ext4.img").c_str(), 32 << 20), 0);
    const run_result made =
        run_command({mkfs_ext4_path, "-q", "-F", "-b", "4096", "-J", "device=" + journal, dir.path("ext4.img")});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string ext4 = attach(dir.path("ext4.img"));
    ASSERT_FALSE(ext4.empty());
    ASSERT_NO_FATAL_FAILURE(mount(ext4, dir.path("ext4")));
    const std::string other = mounted_image(dir.path("other.img"), dir.path("other"));
    ASSERT_FALSE(other.empty() || HasFatalFailure());
    const std::string inside = dir.path("ext4/t.txt");
    const std::string elsewhere = dir.path("in.txt");
    write_file(inside, "Hi\r\n");
    write_file(elsewhere, "Hi\r\n");
    for (const char* image : {"journal.img", "ext4.img", "other.img"}) {
        watch(dir.path(image));
    }
    for (const auto& [input, output] : {std::pair{inside, journal}, std::pair{inside, journal_image},
                                        std::pair{elsewhere, journal}, std::pair{elsewhere, journal_image},
                                        std::pair{elsewhere, dir.path("other.img")}, std::pair{elsewhere, other}}) {
        expect_refused(input, output);
    }
}

// A loop device over a mounted one writes that file system: it is in use,
// though nothing holds the loop device itself.
TEST_F(loop_devices, a_loop_device_over_a_mounted_one_is_no_output) {
    const std::string under = mounted_image(dir.path("fs.img"), dir.path("mounted"));
    ASSERT_FALSE(under.empty() || HasFatalFailure());
    const std::string over = attach(under);
    ASSERT_FALSE(over.empty());
    write_file(dir.path("in.txt"), "Hi\r\n");
    watch(dir.path("fs.img"));
    expect_refused(dir.path("in.txt"), over);
}

// A question that fails is no answer: with no descriptor left to open
// /proc/partitions, /sys/block or a loop device's node, a mounted image is
// refused, whether or not it holds the input; with /sys hidden, a loop
// device over a mounted one is asked about through the node of the one
// under it. What nothing uses still converts with no descriptor to spare.
TEST_F(loop_devices, a_question_that_fails_refuses_the_output) {
    if (access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "unshare is not installed (apt-get install util-linux)";
    }
    const std::string under = mounted_image(dir.path("fs.img"), dir.path("mounted"));
    ASSERT_FALSE(under.empty() || HasFatalFailure());
    const std::string over = attach(under);
    ASSERT_FALSE(over.empty());
    write_file(dir.path("mounted/t.txt"), "Hi\r\n");
    write_file(dir.path("in.txt"), "Hi\r\n");
    watch(dir.path("fs.img"));
    // The input and the output take descriptors 3 and 4, whatever the test
    // process leaves open.
    const std::vector<std::string> few_descriptors{
        "/bin/sh", "-c", "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- && ulimit -n 5 && exec \"$@\"", "sh"};
    const std::vector<std::string> without_sysfs{
        "/usr/bin/unshare",
        "--mount",
        "--propagation",
        "unchanged",
        "/bin/sh",
        "-c",
        "mount --make-rprivate /sys && mount -t tmpfs none /sys && [ ! -e /sys/dev ] && exec \"$@\"",
        "sh"};
    const struct {
        std::string input, output;
        const std::vector<std::string>& starter;
    } cases[] = {
        {dir.path("in.txt"), dir.path("fs.img"), few_descriptors},
        {dir.path("mounted/t.txt"), dir.path("fs.img"), few_descriptors},
        {dir.path("in.txt"), over, without_sysfs},
    };
    for (const auto& c : cases) {
        expect_refused(c.input, c.output, c.starter);
    }
    const run_result run = run_command(rombake_command({dir.path("in.txt"), dir.path("beside.mif")}, few_descriptors));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read_file(dir.path("beside.mif")), convert("Hi\r\n"));
}

// Where a FUSE mount is in the table, a loop device's name rules it out
// before its driver is asked only where it can lie on nothing else: read
// with and without the mark of a file deleted (a file named as the FUSE
// mount point, marked so; a file whose first name was unlinked and made a
// FUSE mount point), and on each mount stacked where it lies,
// whatever order the table lists them in (a tmpfs made before the FUSE
// mount and moved over it). Each such loop device is asked, and the file
// it lies on refused.
TEST_F(loop_devices, a_fuse_mount_beside_a_loop_device_s_name_rules_it_out_only_where_nothing_else_can_hold_it) {
    if (!has_fuse()) {
        GTEST_SKIP() << why_no_fuse;
    }
    ASSERT_NO_FATAL_FAILURE(make_file_system(dir.path("fuse.img")));
    ASSERT_NO_FATAL_FAILURE(mount("tmpfs", dir.path("early"), "", "tmpfs"));
    ASSERT_NO_FATAL_FAILURE(mount_fuse(dir.path("fuse.img"), dir.path("fuse")));
    const run_result moved = run_command({mount_path, "--move", dir.path("early"), dir.path("fuse")});
    ASSERT_EQ(moved.status, 0) << moved.err;
    mounted.back() = dir.path("fuse");
    const std::string bytes(std::size_t{64} * 1024, 'x');
    const std::string named_deleted = dir.path("fuse (deleted)");
    const std::string on_top = dir.path("fuse/disk.img");
    write_file(named_deleted, bytes);
    write_file(on_top, bytes);
    write_file(dir.path("in.txt"), "Hi\r\n");
    // Read-only loop devices: nothing but a run writes the files. No
    // remount makes them read-only below: the table's FUSE line is not the
    // top one at that point.
    for (const std::string& file : {named_deleted, on_top}) {
        ASSERT_FALSE(attach(file, true).empty()) << file;
    }
    // A file linked again, its first name unlinked, and a FUSE mount made
    // at that name: sysfs names it "... (deleted)".
    const std::string relinked = dir.path("relinked.img");
    write_file(dir.path("first.img"), bytes);
    ASSERT_FALSE(attach(dir.path("first.img"), true).empty());
    ASSERT_EQ(link(dir.path("first.img").c_str(), relinked.c_str()), 0);
    ASSERT_EQ(unlink(dir.path("first.img").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(mount_fuse(dir.path("fuse.img"), dir.path("first.img")));
    for (const std::string& file : {named_deleted, on_top, relinked}) {
        expect_refused(dir.path("in.txt"), file);
        EXPECT_TRUE(read_file(file) == bytes) << file;
    }
}

// Where no node of a loop device opens and sysfs's path to what it lies on
// names nothing here, as in a container, the loop device cannot be asked,
// and what it may lie on is no output.
TEST_F(loop_devices, an_image_whose_loop_device_cannot_be_asked_is_no_output) {
    if (access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "unshare is not installed (apt-get install util-linux)";
    }
    mkdir(dir.path("hidden").c_str(), 0755);
    mkdir(dir.path("view").c_str(), 0755);
    const std::string device = mounted_image(dir.path("hidden/fs.img"), dir.path("mounted"));
    ASSERT_FALSE(device.empty() || HasFatalFailure());
    write_file(dir.path("in.txt"), "Hi\r\n");
    watch(dir.path("hidden/fs.img"));
    // In a mount namespace of the tool's own: no /dev, and the image only
    // under another name, its folder covered.
    const std::string hide = "mount -t tmpfs none /dev && mount --bind " + dir.path("hidden") + " " + dir.path("view") +
                             " && mount -t tmpfs none " + dir.path("hidden") + " && exec \"$@\"";
    expect_refused(dir.path("in.txt"), dir.path("view/fs.img"),
                   {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", hide, "sh"});
}

// An image under a stack whose way the mount table does not show: an
// overlay lazily unmounted while its file is open as the input, which is
// then reached through /proc; an overlay whose layers' mount point another
// mount covers.
TEST_F(loop_devices, an_image_under_a_stack_that_the_mount_table_hides_is_no_output) {
    if (!kernel_has("overlay")) {
        GTEST_SKIP() << "this kernel has no overlay file system";
    }
    for (const bool lazily : {true, false}) {
        const std::string name = lazily ? "lazy" : "covered";
        const std::string image = dir.path(name + ".img");
        const std::string layers = dir.path(name + "-layers");
        const std::string merged = dir.path(name + "-merged");
        ASSERT_FALSE(mounted_image(image, layers).empty() || HasFatalFailure());
        // Two lower layers and no upper one: an overlay that writes nothing.
        for (const std::string& folder : {layers + "/lower", layers + "/lower2", merged}) {
            mkdir(folder.c_str(), 0755);
        }
        write_file(layers + "/lower/t.txt", "Hi\r\n");
        std::string lower = "lowerdir=" + layers;
        lower += "/lower:" + layers + "/lower2";
        ASSERT_NO_FATAL_FAILURE(mount("overlay", merged, lower, "overlay"));
        // The image read-only below before the stack hides it.
        watch(image);
        if (lazily) {
            const int open_input = open((merged + "/t.txt").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(open_input, 0);
            const run_result detached = run_command({umount_path, "--lazy", merged});
            ASSERT_EQ(detached.status, 0) << detached.err;
            mounted.pop_back();
            expect_refused("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(open_input), image);
            close(open_input);
        } else {
            ASSERT_NO_FATAL_FAILURE(mount("tmpfs", layers, "", "tmpfs"));
            expect_refused(merged + "/t.txt", image);
        }
    }
}

// What nothing uses still converts: an unused loop device, whose own
// backing is what writing it writes, and a file that another process
// merely has open (this one).
TEST_F(loop_devices, what_nothing_uses_still_converts) {
    const std::string device = attach(dir.path("disk.img"));
    ASSERT_FALSE(device.empty());
    write_file(dir.path("in.txt"), "Hi\r\n");
    const run_result run = run_rombake({dir.path("in.txt"), device});
    EXPECT_EQ(run.status, 0) << run.out;
    // Read through the device: what it holds may not have reached the file.
    const std::string image = convert("Hi\r\n");
    EXPECT_EQ(read_file(device).value_or("").substr(0, image.size()), image);
    write_file(dir.path("open.mif"), "old");
    const int held_open = open(dir.path("open.mif").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held_open, 0);
    expect_converted(dir.path("in.txt"), dir.path("open.mif"), "Hi\r\n");
    close(held_open);
}

// A btrfs that holds nothing of the input changes nothing for a btrfs
// input, however many devices it has: here more than a list of what holds
// the input can hold.
TEST_F(loop_devices, an_unrelated_btrfs_of_many_devices_changes_nothing) {
    if (!has_btrfs()) {
        GTEST_SKIP() << "needs btrfs in the kernel and mkfs.btrfs (apt-get install btrfs-progs)";
    }
    std::vector<std::string> make{mkfs_btrfs_path, "-q", "-f", "-m", "single", "-d", "single"};
    for (std::size_t i = 0; i < most_identities + 8; ++i) {
        // Sparse, of the least size that mkfs.btrfs takes for each device.
        const std::string image = dir.path("many" + std::to_string(i) + ".img");
        write_file(image, "");
        ASSERT_EQ(truncate(image.c_str(), 48 << 20), 0);
        make.push_back(attach(image));
        ASSERT_FALSE(make.back().empty());
    }
    const run_result made = run_command(make);
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_NO_FATAL_FAILURE(mount(make.back(), dir.path("many")));
    ASSERT_FALSE(mounted_btrfs(dir.path("btrfs.img"), dir.path("mounted")).empty() || HasFatalFailure());
    const std::string text = dir.path("mounted/t.txt");
    write_file(text, "Hi\r\n");
    expect_converted(text, dir.path("beside.mif"), "Hi\r\n");
    expect_converted(text, dir.path("mounted/t.mif"), "Hi\r\n");
}

bool has_partx() { return access("/sbin/sfdisk", X_OK) == 0 && access("/usr/bin/partx", X_OK) == 0; }

// Partition 2 of a loop device converts beside a mounted partition 1 that
// holds the input, as on a real disk: that partition holds the disk, and
// the disk's image, only in its own part. A loop device over the whole
// disk, or over partition 2's range of it, whose file system is mounted,
// makes partition 2 in use, though nothing holds partition 2 itself, for
// any input.
TEST_F(loop_devices, a_loop_device_over_a_partition_s_disk_makes_it_in_use) {
    if (!has_partx()) {
        GTEST_SKIP() << "needs sfdisk (apt-get install fdisk) and partx (util-linux)";
    }
    for (const bool ranged : {false, true}) {
        const std::string name = ranged ? "ranged" : "whole";
        const std::string image = dir.path(name + ".img");
        const std::string disk = partitioned(image);
        ASSERT_FALSE(disk.empty() || HasFatalFailure());
        const run_result made = run_command({mkfs_path, "-q", "-F", disk + "p1"});
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_NO_FATAL_FAILURE(mount(disk + "p1", dir.path(name + "-p1")));
        const std::string text = dir.path(name + "-p1/t.txt");
        write_file(text, "Hi\r\n");
        const run_result run = run_rombake({text, disk + "p2"});
        EXPECT_EQ(run.status, 0) << run.out;
        const std::string converted = convert("Hi\r\n");
        EXPECT_EQ(read_file(disk + "p2").value_or("").substr(0, converted.size()), converted);

        const run_result made_p2 = run_command({mkfs_path, "-q", "-F", disk + "p2"});
        ASSERT_EQ(made_p2.status, 0) << made_p2.err;
        std::string over = ranged ? attach_range(disk, 6144ULL * 512, 8192ULL * 512) : attach(disk);
        ASSERT_FALSE(over.empty());
        if (!ranged) {
            ASSERT_TRUE(add_partitions(over, 2));
            over += "p2";
        }
        ASSERT_NO_FATAL_FAILURE(mount(over, dir.path(name + "-over")));
        watch(image);
        // An input that nothing here holds: only what lies on partition 2
        // can refuse it.
        write_file(dir.path("in.txt"), "Hi\r\n");
        expect_refused(dir.path("in.txt"), disk + "p2");
    }
}

// An extended partition holds the tables of the logical ones within it:
// it is refused where a logical one holds the input, or is mounted while
// the input lies elsewhere. The primary one beside them converts.
TEST_F(loop_devices, an_extended_partition_is_no_output_while_a_logical_one_is_used) {
    if (!has_partx()) {
        GTEST_SKIP() << "needs sfdisk (apt-get install fdisk) and partx (util-linux)";
    }
    const std::string image = dir.path("extended.img");
    write_file(image, "");
    ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
    const run_result table =
        run_command({"/bin/sh", "-c",
                     "printf 'label: dos\\nstart=2048, size=2048, type=83\\nstart=4096, size=10240, type=5\\n"
                     "start=6144, size=4096, type=83\\n' | /sbin/sfdisk -q \"$0\"",
                     image});
    ASSERT_EQ(table.status, 0) << table.err;
    const std::string disk = attach(image);
    ASSERT_FALSE(disk.empty());
    ASSERT_TRUE(add_partitions(disk, 2));
    const std::string name = disk.substr(disk.rfind('/') + 1);
    const std::string error = make_block_node(dir.root(), name + "p5");
    ASSERT_TRUE(error.empty()) << error;
    const run_result made = run_command({mkfs_path, "-q", "-F", disk + "p5"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_NO_FATAL_FAILURE(mount(disk + "p5", dir.path("logical")));
    const std::string text = dir.path("logical/t.txt");
    write_file(text, "Hi\r\n");
    write_file(dir.path("in.txt"), "Hi\r\n");
    watch(image);
    expect_refused(text, disk + "p2");
    expect_refused(dir.path("in.txt"), disk + "p2");
    const run_result run = run_rombake({text, disk + "p1"});
    EXPECT_EQ(run.status, 0) << run.out;
}

// A free partition of a loop device that lies on another disk's partition
// converts, as on a plain file, beside the loop device's other partition
// that holds the input, and beside the other disk's mounted partition,
// which holds that disk, and holds the input too: each walk holds, on each
// disk, the part of the partition it went through.
TEST_F(loop_devices, a_free_partition_of_a_loop_device_on_a_partition_converts) {
    if (!has_partx()) {
        GTEST_SKIP() << "needs sfdisk (apt-get install fdisk) and partx (util-linux)";
    }
    const std::string disk = partitioned(dir.path("outer.img"));
    ASSERT_FALSE(disk.empty() || HasFatalFailure());
    const run_result table = run_command(
        {"/bin/sh", "-c",
         "printf 'start=2048, size=2048, type=83\\nstart=4096, size=2048, type=83\\n' | /sbin/sfdisk -q \"$0\"",
         disk + "p2"});
    ASSERT_EQ(table.status, 0) << table.err;
    const std::string inner = attach(disk + "p2");
    ASSERT_FALSE(inner.empty());
    ASSERT_TRUE(add_partitions(inner, 2));
    const run_result made = run_command({mkfs_path, "-q", "-F", inner + "p1"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_NO_FATAL_FAILURE(mount(inner + "p1", dir.path("inner-p1")));
    const run_result beside = run_command({mkfs_path, "-q", "-F", disk + "p1"});
    ASSERT_EQ(beside.status, 0) << beside.err;
    ASSERT_NO_FATAL_FAILURE(mount(disk + "p1", dir.path("outer-p1")));
    const std::string text = dir.path("inner-p1/t.txt");
    write_file(text, "Hi\r\n");
    // Whether the partition under it is held is asked through its node in
    // /dev; a static /dev without partitions' nodes, as a chroot's, cannot
    // tell, and refuses.
    struct stat outer{};
    ASSERT_EQ(stat((disk + "p2").c_str(), &outer), 0);
    struct stat node{};
    const std::string by_number =
        "/dev/block/" + std::to_string(major(outer.st_rdev)) + ":" + std::to_string(minor(outer.st_rdev));
    if (stat(("/dev/" + disk.substr(disk.rfind('/') + 1) + "p2").c_str(), &node) == 0 ||
        stat(by_number.c_str(), &node) == 0) {
        const run_result run = run_rombake({text, inner + "p2"});
        EXPECT_EQ(run.status, 0) << run.out;
        const std::string converted = convert("Hi\r\n");
        EXPECT_EQ(read_file(inner + "p2").value_or("").substr(0, converted.size()), converted);
        // Nor does the other disk's partition beside it hold any of it.
        write_file(dir.path("outer-p1/t.txt"), "Hi\r\n");
        const run_result beside_input = run_rombake({dir.path("outer-p1/t.txt"), inner + "p2"});
        EXPECT_EQ(beside_input.status, 0) << beside_input.out;
    } else {
        expect_refused(text, inner + "p2");
    }
    expect_refused(text, inner);
    expect_refused(text, disk + "p2");
}

// Writing a disk writes each of its partitions: a loop device over one of
// them, which claims nothing, makes the disk in use, as one over the disk
// itself does, though no file system is mounted anywhere.
TEST_F(loop_devices, a_loop_device_over_a_partition_makes_its_disk_in_use) {
    if (!has_partx()) {
        GTEST_SKIP() << "needs sfdisk (apt-get install fdisk) and partx (util-linux)";
    }
    const std::string image = dir.path("parted.img");
    const std::string disk = partitioned(image);
    ASSERT_FALSE(disk.empty() || HasFatalFailure());
    ASSERT_FALSE(attach(disk + "p1").empty());
    write_file(dir.path("in.txt"), "Hi\r\n");
    watch(image);
    expect_refused(dir.path("in.txt"), disk);
}

// A FUSE program that has stopped under a loop device holds up no run. The
// loop driver, which root asks whatever name sysfs gives the file, waits on
// it: the question is given up in about a second and the run goes on
// without its answer. An output that is a free device, or a file that
// another program has open, either of which the loop device might lie on,
// is refused, before the FUSE mount is lazily unmounted and after; the
// input that loop device (its own walk asks the driver) converts into a new
// file, which nothing can lie on.
TEST_F(loop_devices, a_stopped_fuse_program_holds_up_no_run) {
    if (!has_fuse()) {
        GTEST_SKIP() << why_no_fuse;
    }
    std::string text = "Hi\r\n";
    text.resize(4096, '\0');
    ASSERT_NO_FATAL_FAILURE(make_file_system(dir.path("fuse.img")));
    ASSERT_NO_FATAL_FAILURE(put_file(dir.path("fuse.img"), "inner.img", text));
    // Nothing cached: every look-up through it asks the stopped program.
    ASSERT_NO_FATAL_FAILURE(mount_fuse(dir.path("fuse.img"), dir.path("fuse"), ",entry_timeout=0,attr_timeout=0"));
    const std::string loop = attach(dir.path("fuse/inner.img"), true);
    ASSERT_FALSE(loop.empty());
    // Read while the program runs, and held in memory, so that a run that
    // reads the device finds it there under any memory pressure: a read that
    // reaches the stopped program would wait.
    ASSERT_EQ(read_file(loop).value_or(""), text);
    const int pinned = open(loop.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(pinned, 0);
    loop_fds.push_back(pinned);
    void* const cached = mmap(nullptr, text.size(), PROT_READ, MAP_SHARED, pinned, 0);
    ASSERT_NE(cached, MAP_FAILED);
    ASSERT_EQ(mlock(cached, text.size()), 0) << std::strerror(errno);
    const std::string device = attach(dir.path("disk.img"));
    ASSERT_FALSE(device.empty());
    const std::string in = dir.path("in.txt");
    write_file(in, "Hi\r\n");
    std::vector<int> held_open;
    for (const char* name : {"open.mif", "held.mif"}) {
        write_file(dir.path(name), "old");
        held_open.push_back(open(dir.path(name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held_open.back(), 0);
    }
    const struct {
        std::string input;
        std::string output;
        int status;
        bool unmounted; // the FUSE mount lazily unmounted before
    } cases[] = {
        {in, device, 255, false},
        {in, dir.path("open.mif"), 255, false},
        {loop, dir.path("out.mif"), 0, false},
        {loop, dir.path("held.mif"), 255, false},
        {in, dir.path("held.mif"), 255, true},
    };
    const auto fuse_program = static_cast<pid_t>(daemons.back().id);
    stop_alone();
    ASSERT_EQ(kill(fuse_program, SIGSTOP), 0);
    // A leak check at the end would wait for a thread that was given up,
    // which only the program's going on ends; a run that waits is ended.
    const std::vector<std::string> ended{
        "/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/timeout", "-s", "KILL", "20"};
    std::vector<run_result> runs;
    run_result detached{};
    for (const auto& c : cases) {
        if (c.unmounted && !fuse_mounted.empty()) {
            detached = run_command({umount_path, "--lazy", dir.path("fuse")});
            fuse_mounted.clear();
        }
        runs.push_back(run_command(rombake_command({c.input, c.output}, ended)));
    }
    kill(fuse_program, SIGCONT);
    munmap(cached, text.size());
    for (const int fd : held_open) {
        close(fd);
    }
    EXPECT_EQ(detached.status, 0) << detached.err;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(runs[i].status, c.status) << c.input << " " << c.output << " after " << runs[i].seconds << " s";
        EXPECT_LT(runs[i].seconds, 10.0) << c.input << " " << c.output;
    }
    EXPECT_TRUE(read_file(device) == read_file(dir.path("disk.img"))) << "the free device was written";
    EXPECT_EQ(read_file(dir.path("open.mif")), "old");
    EXPECT_EQ(read_file(dir.path("out.mif")), convert(text));
    EXPECT_EQ(read_file(dir.path("held.mif")), "old");
}

// In a chroot on a mount of its own, whose table shows its root, sysfs
// names a file that lies outside from the mount namespace's root: here a
// loop device's file, which a FUSE mount in the chroot at that outside path
// would place on the FUSE mount, though it is the output, bound into the
// chroot. Root's run there places no name and asks the loop driver.
TEST_F(loop_devices, in_a_chroot_a_name_from_outside_places_nothing) {
    if (!has_fuse()) {
        GTEST_SKIP() << why_no_fuse;
    }
    const std::string root = dir.path("root");
    ASSERT_NO_FATAL_FAILURE(mount("tmpfs", root, "mode=0755", "tmpfs"));
    ASSERT_EQ(mkdir(dir.path("outer").c_str(), 0755), 0);
    const std::string image = dir.path("outer/out.img");
    write_file(image, std::string(std::size_t{64} * 1024, 'x'));
    const std::string loop = attach(image);
    ASSERT_FALSE(loop.empty());
    ASSERT_NO_FATAL_FAILURE(make_file_system(dir.path("fuse.img")));
    ASSERT_EQ(run_command({"/bin/mkdir", "-p", root + dir.path("outer"), root + "/proc", root + "/sys", root + "/dev",
                           root + "/usr"})
                  .status,
              0);
    ASSERT_NO_FATAL_FAILURE(mount_fuse(dir.path("fuse.img"), root + dir.path("outer")));
    // The tool and what it is linked with, whichever build it is.
    ASSERT_NO_FATAL_FAILURE(mount("/usr", root + "/usr", "bind,ro"));
    for (const char* link : {"bin", "lib", "lib64", "lib32", "libx32"}) {
        ASSERT_EQ(symlink((std::string("usr/") + link).c_str(), (root + "/" + link).c_str()), 0) << link;
    }
    ASSERT_TRUE(fs::copy_file(ROMBAKE_EXECUTABLE, root + "/rombake"));
    ASSERT_NO_FATAL_FAILURE(mount("proc", root + "/proc", "", "proc"));
    ASSERT_NO_FATAL_FAILURE(mount("sysfs", root + "/sys", "", "sysfs"));
    const std::string name = loop.substr(loop.rfind('/') + 1);
    ASSERT_EQ(make_block_node(root + "/dev", name), "");
    // The test's own loop device alone, as in its mount namespace.
    struct stat device{};
    ASSERT_EQ(stat(loop.c_str(), &device), 0);
    write_file(dir.path("partitions"),
               "major minor  #blocks  name\n\n   7 " + std::to_string(minor(device.st_rdev)) + " 64 " + name + "\n");
    ASSERT_NO_FATAL_FAILURE(mount(dir.path("partitions"), root + "/proc/partitions", "bind"));
    write_file(root + "/out.img", "");
    ASSERT_NO_FATAL_FAILURE(mount(image, root + "/out.img", "bind"));
    write_file(root + "/in.txt", "Hi\r\n");
    std::vector<std::string> command = rombake_command({"/in.txt", "/out.img"}, {"/usr/sbin/chroot", root});
    std::replace(command.begin(), command.end(), std::string(ROMBAKE_EXECUTABLE), std::string("/rombake"));
    const std::string before = read_file(image).value_or("");
    const run_result run = run_command(command);
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    EXPECT_EQ(run.out, "file: /out.img not opened\r\n");
    EXPECT_TRUE(read_file(image) == before) << "the loop device's file was overwritten";
}

// A question that may wait is asked on a thread of a small stack of its
// own, so that a run under a tight address-space limit (ulimit -v, as some
// build farms set) still converts beside a bound loop device; with the
// default 8 MiB stack it was refused.
#ifdef ROMBAKE_TIGHT_LIMITS_TESTED
TEST_F(loop_devices, a_run_under_a_tight_address_space_limit_asks_what_it_must) {
    ASSERT_FALSE(attach(dir.path("disk.img")).empty());
    write_file(dir.path("in.txt"), "Hi\r\n");
    write_file(dir.path("open.mif"), "old");
    const int held_open = open(dir.path("open.mif").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held_open, 0);
    const run_result run =
        run_command(rombake_command({dir.path("in.txt"), dir.path("open.mif")}, {"/usr/bin/prlimit", "--as=8192000"}));
    close(held_open);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file(dir.path("open.mif")), convert("Hi\r\n"));
}
#endif

// sysfs names a loop device's file from the reader's root where the file's
// mount lies under it, and else from the root of the mount namespace that
// the mount is in. So in a chroot, a process in another mount namespace than
// the file's mount, as the tool is in the test's (one of its own), is given
// the name from outside, which names nothing there: the tool cannot place
// it. Whether the name that such a process reads is the file's here:
bool sysfs_names_it_here(const std::string& loop, const std::string& file) {
    const run_result read = run_command({"/usr/bin/unshare", "--mount", "--propagation", "unchanged", "/bin/cat",
                                         "/sys/block/" + loop.substr(loop.rfind('/') + 1) + "/loop/backing_file"});
    std::string name = read.out;
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    struct stat named{};
    struct stat real{};
    return read.status == 0 && stat(name.c_str(), &named) == 0 && stat(file.c_str(), &real) == 0 &&
           named.st_dev == real.st_dev && named.st_ino == real.st_ino;
}

// Whether this process's mount table shows the mount of its root: in a
// plain chroot it does not, as that mount's point lies outside, and no name
// that sysfs gives can then be placed.
bool table_shows_the_root() {
    std::string table = read_file("/proc/self/mountinfo").value_or("");
    std::replace(table.begin(), table.end(), '\n', '\0');
    for (std::size_t at = 0; at < table.size(); at += std::strlen(table.data() + at) + 1) {
        mount_record mount{};
        if (read_mount_line(table.data() + at, mount) && std::strcmp(mount.point, "/") == 0) {
            return true;
        }
    }
    return false;
}

// User 65534 cannot ask the loop driver about root's loop devices. One whose
// file's name lies only on other file systems than the output's, in every
// mount whose point it starts with, is no reason to refuse the output, though
// its folder is one that the user cannot search: neither for the user's own
// file that another program has open, nor for root's file that the user may
// write (a write lease needs its owner). Where the name may lie on the
// output's file system and the user's look-up of it fails, nothing can tell
// and the output is refused: a file in a folder that the user cannot search,
// as where root binds the user's folder into one of its own and attaches a
// loop device to the user's file there, and a deleted file. The tool sees the
// test's own loop devices alone: in a mount namespace of its own,
// /proc/partitions lists them and no other. In a plain chroot no name is
// placed (table_shows_the_root): every output beside such a loop device is
// refused.
TEST_F(loop_devices, a_loop_device_that_a_user_cannot_ask_refuses_no_output_it_cannot_lie_on) {
    if (!why_no_unprivileged_user().empty()) {
        GTEST_SKIP() << why_no_unprivileged_user();
    }
    if (access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "unshare is not installed (apt-get install util-linux)";
    }
    ASSERT_EQ(chmod(dir.root().c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(mount("tmpfs", dir.path("other"), "mode=0755", "tmpfs"));
    ASSERT_NO_FATAL_FAILURE(mount("tmpfs", dir.path("mine"), "mode=0755", "tmpfs"));
    const std::string bytes(std::size_t{64} * 1024, 'x');
    for (const std::string& folder : {dir.path("other/hidden"), dir.path("mine/hidden")}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    }
    write_file(dir.path("other/hidden/disk.img"), bytes);
    std::vector<std::string> loops{attach(dir.path("other/hidden/disk.img"))};
    ASSERT_FALSE(loops[0].empty());
    const bool names_placed =
        table_shows_the_root() && sysfs_names_it_here(loops[0], dir.path("other/hidden/disk.img"));
    const std::string copy = dir.path("rombake");
    ASSERT_TRUE(fs::copy_file(ROMBAKE_EXECUTABLE, copy));
    const std::string input = dir.path("in.txt");
    const std::string own = dir.path("mine/own.mif");
    const std::string roots = dir.path("mine/roots.mif");
    write_file(input, "Hi\r\n");
    write_file(own, "old");
    write_file(roots, "old");
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(roots.c_str(), 0666), 0);
    const int held_open = open(own.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held_open, 0);
    const auto run_as_user = [&](const std::string& output) {
        std::string listed = "major minor  #blocks  name\n\n";
        for (const std::string& loop : loops) {
            struct stat status{};
            EXPECT_EQ(stat(loop.c_str(), &status), 0) << loop;
            listed +=
                "   7 " + std::to_string(minor(status.st_rdev)) + " 64 " + loop.substr(loop.rfind('/') + 1) + "\n";
        }
        write_file(dir.path("partitions"), listed);
        const std::string alone = "mount --make-rprivate /proc && mount --bind \"$0\" /proc/partitions && exec \"$@\"";
        std::vector<std::string> command =
            rombake_command({input, output},
                            {"/usr/bin/unshare", "--mount", "--propagation", "unchanged", "/bin/sh", "-c", alone,
                             dir.path("partitions"), setpriv_path, "--reuid=65534", "--regid=65534", "--clear-groups"});
        std::replace(command.begin(), command.end(), std::string(ROMBAKE_EXECUTABLE), copy);
        return run_command(command);
    };
    const auto expect_refused_as_user = [&](const std::string& output, const std::string& why) {
        write_file(output, "old");
        const run_result run = run_as_user(output);
        EXPECT_EQ(run.status, 255) << why;
        EXPECT_EQ(run.out, "file: " + output + " not opened\r\n") << why;
        EXPECT_EQ(read_file(output), "old") << why;
    };
    for (const std::string& output : {own, roots}) {
        if (names_placed) {
            const run_result run = run_as_user(output);
            EXPECT_EQ(run.status, 0) << output << ": " << run.out << run.err;
            EXPECT_EQ(read_file(output), convert("Hi\r\n")) << output;
        } else {
            expect_refused_as_user(output, "in a chroot, whose table does not show its root's mount");
        }
    }
    // The user's own folder, bound by root into its own 0700 folder, where a
    // loop device lies on the user's file: one file of one link, two names.
    ASSERT_EQ(mkdir(dir.path("mine/pub").c_str(), 0755), 0);
    const std::string users = dir.path("mine/pub/u.img");
    write_file(users, bytes);
    ASSERT_EQ(chown(dir.path("mine/pub").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir(dir.path("mine/hidden/view").c_str(), 0755), 0);
    const run_result bound = run_command({mount_path, "--bind", dir.path("mine/pub"), dir.path("mine/hidden/view")});
    ASSERT_EQ(bound.status, 0) << bound.err;
    mounted.push_back(dir.path("mine/hidden/view"));
    loops.push_back(attach(dir.path("mine/hidden/view/u.img")));
    ASSERT_FALSE(loops.back().empty());
    expect_refused_as_user(users, "the user's file under root's loop device, bound into root's folder");
    ASSERT_EQ(link(own.c_str(), dir.path("mine/second-name.mif").c_str()), 0);
    expect_refused_as_user(own, "an output of two names beside it");
    ASSERT_EQ(unlink(dir.path("mine/second-name.mif").c_str()), 0);
    loops.pop_back();
    write_file(dir.path("mine/hidden/gone.img"), bytes);
    loops.push_back(attach(dir.path("mine/hidden/gone.img")));
    ASSERT_FALSE(loops.back().empty());
    ASSERT_EQ(unlink(dir.path("mine/hidden/gone.img").c_str()), 0);
    expect_refused_as_user(own, "a loop device over a deleted file");
    close(held_open);
}

} // namespace
