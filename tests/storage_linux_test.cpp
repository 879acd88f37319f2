// Linux's storage rules on a made-up machine: a small tree stands in for
// /sys, /dev and /proc, and the kernel's own answers (the loop driver,
// mount ids, file system types, btrfs ids, exclusive opens, leases) are
// set by hand, so that every branch runs as any user, on every Linux build.
#include "storage_devices.h"
#include "storage_in_use.h"
#include "storage_linux.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <linux/loop.h>
#include <linux/magic.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string number(dev_t device) { return std::to_string(major(device)) + ":" + std::to_string(minor(device)); }

// What the kernel of the made-up machine answers. Paths name the machine's
// own files, which lie under root; what only the kernel knows is in maps.
struct machine {
    std::string root;
    std::map<std::string, struct stat> nodes;       // status that a file cannot have here: device nodes, layers
    std::map<dev_t, struct loop_info64> bound;      // bound loop devices
    std::map<int, dev_t> open_devices;              // descriptors open on a device
    std::map<std::string, int> interrupted;         // reads that are interrupted this many times first
    std::map<std::string, std::uint64_t> mount_ids; // by path, or "fd:N"
    std::map<std::string, std::uint32_t> types;     // likewise
    std::map<std::string, std::string> btrfs_ids;   // likewise
    std::set<std::string> busy;                     // block devices that an exclusive open finds in use
    std::set<int> read_only, shared;                // descriptors of read-only devices, of files open elsewhere
    std::set<std::string> unsearchable;             // paths whose lookup this user may not make
    std::map<std::string, std::string> own_mounts;  // the kernel's line of one mount, by path or "fd:N"
    int next_descriptor = 99;                       // what the next exclusive open gives
    std::vector<std::string> asked;                 // every path the rules looked at, in order
};
machine* current = nullptr;

std::string real(const char* path) { return current->root + path; }
std::string key(int fd, const char* path) { return fd >= 0 ? "fd:" + std::to_string(fd) : std::string(path); }

bool interrupt(const char* path) {
    auto found = current->interrupted.find(path);
    if (found == current->interrupted.end() || found->second == 0) {
        return false;
    }
    --found->second;
    errno = EINTR;
    return true;
}

// The value of a call that succeeded, which leaves errno at EINTR, as a
// real one may leave it from an earlier failure: only a failure is retried.
template <typename T>
T succeeded(T value) {
    errno = EINTR;
    return value;
}

long fake_read_small(const char* path, char* text, std::size_t size) {
    current->asked.push_back(path);
    if (interrupt(path)) {
        return -1;
    }
    const long length = kernel_storage_calls.read_small(real(path).c_str(), text, size);
    return length < 0 ? length : succeeded(length);
}

bool fake_each_line(const char* path, void* context, void (*line)(void*, char*)) {
    current->asked.push_back(path);
    return kernel_storage_calls.each_line(real(path).c_str(), context, line);
}

bool fake_each_name(const char* path, void* context, void (*name)(void*, const char*)) {
    current->asked.push_back(path);
    return kernel_storage_calls.each_name(real(path).c_str(), context, name);
}

long fake_read_link(const char* path, char* target, std::size_t size) {
    current->asked.push_back(path);
    return kernel_storage_calls.read_link(real(path).c_str(), target, size);
}

int fake_status(const char* path, struct stat* status) {
    current->asked.push_back(path);
    if (current->unsearchable.count(path) != 0) {
        errno = EACCES;
        return -1;
    }
    const auto node = current->nodes.find(path);
    if (node != current->nodes.end()) {
        *status = node->second;
        return 0;
    }
    return stat(real(path).c_str(), status);
}

loop_answer fake_loop_status(int fd, const char* node, dev_t device, struct loop_info64* info) {
    if (fd >= 0) {
        const auto open = current->open_devices.find(fd);
        if (open == current->open_devices.end()) {
            errno = ENOTTY;
            return loop_answer::unaskable;
        }
        device = open->second;
    } else {
        current->asked.push_back(node);
        if (interrupt(node)) {
            return loop_answer::unaskable;
        }
        const auto found = current->nodes.find(node);
        if (found == current->nodes.end() || !S_ISBLK(found->second.st_mode) || found->second.st_rdev != device) {
            errno = ENOENT;
            return loop_answer::unaskable;
        }
    }
    const auto loop = current->bound.find(device);
    if (loop != current->bound.end()) {
        *info = loop->second;
        return succeeded(loop_answer::bound);
    }
    if (major(device) == 7) {
        return succeeded(loop_answer::unbound);
    }
    errno = ENOTTY;
    return loop_answer::unaskable;
}

std::uint64_t fake_mount_id(int fd, const char* path) {
    const auto found = current->mount_ids.find(key(fd, path));
    return found == current->mount_ids.end() ? 0 : found->second;
}

std::uint32_t fake_file_system_type(int fd, const char* path) {
    const auto found = current->types.find(key(fd, path));
    return found == current->types.end() ? 0 : found->second;
}

bool fake_btrfs_id(int fd, const char* path, char (&id)[btrfs_id_size]) {
    const auto found = current->btrfs_ids.find(key(fd, path));
    if (found == current->btrfs_ids.end()) {
        return false;
    }
    std::snprintf(id, sizeof id, "%s", found->second.c_str());
    return true;
}

int fake_open_exclusively(const char* path, dev_t) {
    if (interrupt(path)) {
        return -1;
    }
    if (current->busy.count(path) != 0) {
        errno = EBUSY;
        return -1;
    }
    return succeeded(current->next_descriptor++);
}

claim fake_claimed(const char* node, dev_t device) {
    current->asked.push_back(node);
    if (interrupt(node)) {
        return claim::unaskable;
    }
    const auto found = current->nodes.find(node);
    if (found == current->nodes.end() || found->second.st_rdev != device) {
        errno = ENOENT;
        return claim::unaskable;
    }
    return succeeded(current->busy.count(node) != 0 ? claim::held : claim::free);
}

bool fake_refuses_writes(int fd) { return current->read_only.count(fd) != 0; }

bool fake_open_elsewhere(int fd) { return current->shared.count(fd) != 0; }

bool fake_own_mount_line(int fd, const char* path, void* context, void (*line)(void*, char*)) {
    const auto found = current->own_mounts.find(key(fd, path));
    if (found == current->own_mounts.end()) {
        return false;
    }
    std::string text = found->second;
    line(context, text.data());
    return true;
}

// The kernel's calls, with those that the made-up machine answers replaced
// one by one by name: its files are read under its root, and what only a
// kernel knows is answered from its maps.
storage_calls machine_calls() {
    storage_calls calls = kernel_storage_calls;
    calls.read_small = fake_read_small;
    calls.each_line = fake_each_line;
    calls.each_name = fake_each_name;
    calls.read_link = fake_read_link;
    calls.status = fake_status;
    calls.loop_status = fake_loop_status;
    calls.mount_id = fake_mount_id;
    calls.file_system_type = fake_file_system_type;
    calls.btrfs_id = fake_btrfs_id;
    calls.open_exclusively = fake_open_exclusively;
    calls.claimed = fake_claimed;
    calls.refuses_writes = fake_refuses_writes;
    calls.open_elsewhere = fake_open_elsewhere;
    calls.own_mount_line = fake_own_mount_line;
    return calls;
}
const storage_calls fake_calls = machine_calls();

struct stat node_status(mode_t type, dev_t device) {
    struct stat status{};
    status.st_mode = type | 0660;
    if (type == S_IFBLK) {
        status.st_rdev = device;
    } else {
        status.st_dev = device;
        status.st_ino = 2;
    }
    return status;
}

// The machine's sysfs lays each device out as the kernel does: a folder
// with its number in dev, found through /sys/dev/block/MAJOR:MINOR and
// /sys/class/block/NAME; a partition is a folder inside its disk's that
// holds the file partition.
class storage : public testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"sys/dev/block", "sys/class/block", "sys/block", "dev", "proc/self", "images"}) {
            fs::create_directories(dir.path(folder));
        }
        write_file(dir.path("proc/self/mountinfo"), "");
        write_file(dir.path("proc/partitions"), "major minor  #blocks  name\n\n");
        kernel.root = dir.root();
        current = &kernel;
    }
    void TearDown() override { current = nullptr; }

    // A device at /sys/devices/PLACE, PLACE a folder path ending in its name.
    void device(const std::string& place, dev_t device_number) {
        const std::string folder = dir.path("sys/devices/" + place);
        const std::string name = place.substr(place.rfind('/') + 1);
        fs::create_directories(folder + "/slaves");
        write_file(folder + "/dev", number(device_number) + "\n");
        write_file(folder + "/uevent", "MAJOR=" + std::to_string(major(device_number)) +
                                           "\nMINOR=" + std::to_string(minor(device_number)) + "\nDEVNAME=" + name +
                                           "\nDEVTYPE=disk\n");
        fs::create_symlink("../../devices/" + place, dir.path("sys/dev/block/" + number(device_number)));
        fs::create_symlink("../../devices/" + place, dir.path("sys/class/block/" + name));
    }
    void partition(const std::string& place, dev_t device_number) {
        device(place, device_number);
        write_file(dir.path("sys/devices/" + place + "/partition"), "2\n");
    }
    void slave(const std::string& place, const std::string& slave_place) {
        const std::string name = slave_place.substr(slave_place.rfind('/') + 1);
        fs::create_symlink(dir.path("sys/devices/" + slave_place),
                           dir.path("sys/devices/" + place + "/slaves/" + name));
    }
    // A node in the machine's /dev.
    void node(const std::string& path, dev_t device_number) {
        kernel.nodes[path] = node_status(S_IFBLK, device_number);
    }
    // A loop device, bound to a file (by identity) or a block device.
    void loop(const std::string& name, dev_t device_number, const identity& backing, const std::string& named = "") {
        device("virtual/block/" + name, device_number);
        if (!named.empty()) {
            sysfs_backing(name, named);
        }
        node("/dev/" + name, device_number);
        struct loop_info64 info{};
        const auto encode = [](dev_t d) {
            return (minor(d) & 0xffu) | (static_cast<std::uint64_t>(major(d)) << 8) |
                   (static_cast<std::uint64_t>(minor(d) & ~0xffu) << 12);
        };
        if (backing.type == S_IFBLK) {
            info.lo_rdevice = encode(backing.device);
            info.lo_device = encode(makedev(0, 6));
        } else {
            info.lo_device = encode(backing.device);
            info.lo_inode = backing.inode;
        }
        kernel.bound[device_number] = info;
        append(dir.path("proc/partitions"), "   7 " + std::to_string(minor(device_number)) + " 1024 " + name + "\n");
    }
    void sysfs_backing(const std::string& name, const std::string& path) {
        fs::create_directories(dir.path("sys/devices/virtual/block/" + name + "/loop"));
        write_file(dir.path("sys/devices/virtual/block/" + name + "/loop/backing_file"), path + "\n");
    }
    void mount_line(const std::string& line) { append(dir.path("proc/self/mountinfo"), line + "\n"); }
    void append(const std::string& path, const std::string& text) {
        write_file(path, read_file(path).value_or("") + text);
    }
    // A regular file of the machine at path, on the file system device.
    identity file_at(const std::string& path, dev_t device_number, ino_t inode) {
        struct stat status = node_status(S_IFREG, device_number);
        status.st_ino = inode;
        kernel.nodes[path] = status;
        return file_identity(device_number, inode);
    }

    // What holds a regular file whose file system has this device number.
    identities holders_of_a_file_on(dev_t file_system, int fd = -1) {
        identities found{};
        add_what_holds(found, fd, node_status(S_IFREG, file_system), fake_calls);
        return found;
    }
    identities holders_of_device(dev_t device_number, int fd = -1) {
        identities found{};
        add_what_holds(found, fd, node_status(S_IFBLK, device_number), fake_calls);
        return found;
    }
    output_account output_device(dev_t device_number, int fd = -1) {
        output_account account{};
        account_for_output(account, fd, node_status(S_IFBLK, device_number), fake_calls);
        return account;
    }
    output_account output_file(const identity& file, int fd, nlink_t links = 1) {
        struct stat status = node_status(S_IFREG, file.device);
        status.st_ino = file.inode;
        status.st_nlink = links;
        output_account account{};
        account_for_output(account, fd, status, fake_calls);
        return account;
    }
    bool asked(const std::string& path) const {
        for (const std::string& one : kernel.asked) {
            if (one == path) {
                return true;
            }
        }
        return false;
    }

    temp_dir dir;
    machine kernel;
};

TEST_F(storage, a_plain_disk_holds_its_files_and_nothing_else) {
    device("virtio1/block/vda", makedev(254, 0));
    const identities found = holders_of_a_file_on(makedev(254, 0));
    ASSERT_EQ(found.count, 2u);
    EXPECT_EQ(found.known[0], file_identity(makedev(254, 0), 2));
    EXPECT_EQ(found.known[1], block_device(makedev(254, 0)));
    EXPECT_FALSE(found.full);
    // Without sysfs, a device is still the device of its file system.
    const identities bare = holders_of_a_file_on(makedev(1, 0));
    EXPECT_EQ(bare.count, 2u);
    EXPECT_TRUE(contains(bare, block_device(makedev(1, 0))));
}

// A partition is known by the kernel's mark and its disk by the folder
// around it, whatever the path to them looks like.
TEST_F(storage, a_partition_is_held_by_its_disk_on_every_kind_of_disk) {
    const struct {
        const char* kind;
        const char* disk;
        unsigned major_number;
    } disks[] = {
        {"SATA", "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", 8},
        {"virtio", "pci0000:00/0000:00:04.0/virtio1/block/vda", 253},
        {"MMC", "platform/fe340000.mmc/mmc_host/mmc0/mmc0:0001/block/mmcblk0", 179},
        {"NVMe", "pci0000:00/0000:00:01.1/0000:01:00.0/nvme/nvme0/nvme0n1", 259},
        {"NVMe multipath", "virtual/nvme-subsystem/nvme-subsys1/nvme1n1", 260},
    };
    unsigned minor_number = 0;
    for (const auto& d : disks) {
        const std::string disk_place = d.disk;
        const std::string name = disk_place.substr(disk_place.rfind('/') + 1);
        const dev_t disk = makedev(d.major_number, minor_number);
        const dev_t part = makedev(d.major_number, minor_number + 2);
        const dev_t first = makedev(d.major_number, minor_number + 1);
        minor_number += 16;
        device(disk_place, disk);
        partition(disk_place + "/" + (name + "p2"), part);
        partition(disk_place + "/" + (name + "p1"), first);
        const identities found = holders_of_a_file_on(part);
        EXPECT_TRUE(contains(found, block_device(disk))) << d.kind;
        EXPECT_EQ(found.count, 3u) << d.kind;
        // The partition as output writes its own part of its disk: not what
        // another partition holds, but the disk as the input.
        const output_account written = output_device(part);
        EXPECT_FALSE(share_an_identity(written.written, holders_of_a_file_on(first))) << d.kind;
        EXPECT_TRUE(share_an_identity(written.written, found)) << d.kind;
        EXPECT_TRUE(share_an_identity(written.written, holders_of_device(disk))) << d.kind;
    }
    // A partition of a loop device writes part of what that lies on: not
    // what another partition of it holds, but the image and the device as
    // the input.
    const identity image = file_identity(makedev(8, 1), 300);
    loop("loop3", makedev(7, 3), image);
    partition("virtual/block/loop3/loop3p1", makedev(259, 100));
    partition("virtual/block/loop3/loop3p2", makedev(259, 101));
    const output_account part_of_image = output_device(makedev(259, 100));
    EXPECT_FALSE(part_of_image.in_use);
    EXPECT_FALSE(share_an_identity(part_of_image.written, holders_of_a_file_on(makedev(259, 101))));
    EXPECT_TRUE(share_an_identity(part_of_image.written, holders_of_a_file_on(makedev(259, 100))));
    EXPECT_TRUE(share_an_identity(part_of_image.written, holders_of_device(makedev(7, 3))));
    struct stat image_status = node_status(S_IFREG, image.device);
    image_status.st_ino = image.inode;
    identities image_as_input{};
    add_what_holds(image_as_input, -1, image_status, fake_calls);
    EXPECT_TRUE(share_an_identity(part_of_image.written, image_as_input));
}

TEST_F(storage, device_mapper_and_md_are_held_by_their_slaves) {
    device("block/sdb", makedev(8, 16));
    partition("block/sdb/sdb1", makedev(8, 17));
    device("block/sdc", makedev(8, 32));
    device("virtual/block/md0", makedev(9, 0));
    slave("virtual/block/md0", "block/sdb/sdb1");
    slave("virtual/block/md0", "block/sdc");
    device("virtual/block/dm-0", makedev(254, 0));
    slave("virtual/block/dm-0", "virtual/block/md0");
    const identities found = holders_of_a_file_on(makedev(254, 0));
    EXPECT_EQ(found.count, 6u);
    for (const dev_t holder : {makedev(254, 0), makedev(9, 0), makedev(8, 17), makedev(8, 16), makedev(8, 32)}) {
        EXPECT_TRUE(contains(found, block_device(holder))) << number(holder);
    }
    // Writing md0 writes its slaves, and a slave partition's disk only as
    // far as the partition reaches.
    partition("block/sdb/sdb2", makedev(8, 18));
    const output_account written = output_device(makedev(9, 0));
    EXPECT_EQ(written.written.count, 4u);
    EXPECT_TRUE(contains(written.written, block_device(makedev(8, 17))));
    EXPECT_TRUE(contains(written.written, block_device(makedev(8, 32))));
    EXPECT_FALSE(share_an_identity(written.written, holders_of_a_file_on(makedev(8, 18))));
    EXPECT_TRUE(share_an_identity(written.written, holders_of_device(makedev(8, 16))));

    // Two partitions of one disk in one array: the disk is walked once.
    device("block/sdd", makedev(8, 48));
    partition("block/sdd/sdd1", makedev(8, 49));
    partition("block/sdd/sdd2", makedev(8, 50));
    device("virtual/block/md1", makedev(9, 1));
    slave("virtual/block/md1", "block/sdd/sdd1");
    slave("virtual/block/md1", "block/sdd/sdd2");
    kernel.asked.clear();
    EXPECT_EQ(holders_of_a_file_on(makedev(9, 1)).count, 5u);
    EXPECT_EQ(std::count(kernel.asked.begin(), kernel.asked.end(), "/sys/dev/block/8:48/slaves"), 1);
}

// The loop driver is asked through the input's own descriptor (0 too, as
// where standard input was closed), else through a node: its usual name,
// the kernel's name for it, udev's name; sysfs's path only where none
// opens, and a node of another device is none. An unbound loop device lies
// on nothing.
TEST_F(storage, a_loop_device_is_asked_through_what_opens_it) {
    const identity disk = file_identity(makedev(8, 1), 1234);
    const identity named = file_at("/images/other.img", makedev(8, 1), 4321);
    const dev_t loop1 = makedev(7, 16); // loop1 where each loop device has 16 numbers
    loop("loop1", loop1, disk);
    const struct {
        const char* way;
        int fd;
        const char* node;
        bool sysfs;
        identity expected;
    } ways[] = {
        {"its descriptor", 0, nullptr, false, disk},
        {"its usual name", -1, "/dev/loop16", false, disk},
        {"the kernel's name", -1, "/dev/loop1", false, disk},
        {"udev's name", -1, "/dev/block/7:16", false, disk},
        {"sysfs, where no node opens", -1, nullptr, true, named},
        {"nothing at all", -1, nullptr, false, identity{}},
    };
    for (const auto& way : ways) {
        kernel.nodes.erase("/dev/loop1");
        kernel.nodes.erase("/dev/block/7:16");
        kernel.open_devices.clear();
        fs::remove_all(dir.path("sys/devices/virtual/block/loop1/loop"));
        node("/dev/loop16", makedev(7, 256));
        if (way.fd >= 0) {
            kernel.open_devices[way.fd] = loop1;
        }
        if (way.node != nullptr) {
            node(way.node, loop1);
        }
        if (way.sysfs) {
            sysfs_backing("loop1", "/images/other.img");
        }
        kernel.asked.clear();
        const identities found = holders_of_device(loop1, way.fd);
        EXPECT_EQ(std::set<std::string>(kernel.asked.begin(), kernel.asked.end()).size(), kernel.asked.size())
            << way.way << ": a name was looked at twice";
        if (way.expected.device == 0) {
            EXPECT_EQ(found.count, 1u) << way.way;
            continue;
        }
        // The loop device, its file, and the disk that holds the file.
        EXPECT_EQ(found.count, 3u) << way.way;
        EXPECT_TRUE(contains(found, way.expected)) << way.way;
        EXPECT_TRUE(contains(found, block_device(makedev(8, 1)))) << way.way;
    }
    kernel.bound.erase(loop1);
    node("/dev/loop1", loop1);
    EXPECT_EQ(holders_of_device(loop1).count, 1u);

    // Where sysfs alone answers, its path may name a device, or something
    // that no loop device can lie on. Without DEVNAME, the kernel's name is
    // not known.
    kernel.nodes.erase("/dev/loop1");
    write_file(dir.path("sys/devices/virtual/block/loop1/uevent"), "MAJOR=7\nMINOR=16\n");
    node("/dev/loop1", loop1);
    sysfs_backing("loop1", "/dev/sdq");
    node("/dev/sdq", makedev(65, 0));
    const identities on_device = holders_of_device(loop1);
    EXPECT_EQ(on_device.count, 2u);
    EXPECT_TRUE(contains(on_device, block_device(makedev(65, 0))));
    kernel.nodes["/dev/sdq"] = node_status(S_IFCHR, makedev(65, 0));
    EXPECT_EQ(holders_of_device(loop1).count, 1u);
}

// An interrupted read is read again: once interrupted, the partition's
// mark, its disk's number and the kernel's name for a loop device still
// count.
TEST_F(storage, an_interrupted_read_is_read_again) {
    const identity disk = file_identity(makedev(8, 1), 1234);
    const dev_t loop2 = makedev(7, 32);
    loop("loop2", loop2, disk);
    kernel.nodes.erase("/dev/loop2");
    node("/dev/loop2", loop2);
    partition("virtual/block/loop2/loop2p1", makedev(259, 9));
    for (const char* path : {"/sys/dev/block/259:9/partition", "/sys/dev/block/259:9/../dev",
                             "/sys/dev/block/7:32/uevent", "/dev/loop2"}) {
        kernel.interrupted[path] = 1;
    }
    const identities found = holders_of_a_file_on(makedev(259, 9));
    EXPECT_TRUE(contains(found, block_device(loop2)));
    EXPECT_TRUE(contains(found, disk));
    for (const auto& left : kernel.interrupted) {
        EXPECT_EQ(left.second, 0) << left.first << " was not read";
    }
}

// The chain is followed through 16 devices and images, the file system's
// device the first; one more leaves the list marked full.
TEST_F(storage, a_chain_is_followed_to_its_stated_depth) {
    constexpr int stated_depth = 16;
    for (int length : {stated_depth, stated_depth + 1}) {
        std::vector<dev_t> chain;
        for (int i = 0; i < length; ++i) {
            chain.push_back(makedev(254, static_cast<unsigned>(100 * length + i)));
            device("virtual/block/dm-" + std::to_string(100 * length + i), chain.back());
            if (i > 0) {
                slave("virtual/block/dm-" + std::to_string(100 * length + i - 1),
                      "virtual/block/dm-" + std::to_string(100 * length + i));
            }
        }
        const identities found = holders_of_a_file_on(chain.front());
        EXPECT_EQ(found.full, length > stated_depth) << length;
        for (int i = 0; i < stated_depth; ++i) {
            EXPECT_TRUE(contains(found, block_device(chain[static_cast<std::size_t>(i)]))) << length << " " << i;
        }
    }
}

TEST_F(storage, a_list_without_room_says_so) {
    identities found{};
    for (std::size_t i = 0; i < most_identities; ++i) {
        EXPECT_TRUE(add(found, block_device(makedev(254, static_cast<unsigned>(i)))));
    }
    EXPECT_FALSE(found.full);
    EXPECT_FALSE(add(found, block_device(makedev(254, 9999))));
    EXPECT_TRUE(found.full);
    EXPECT_EQ(found.count, most_identities);
    // One already there is no new one.
    identities again{};
    EXPECT_TRUE(add(again, block_device(1)));
    EXPECT_FALSE(add(again, block_device(1)));
    EXPECT_FALSE(again.full);

    // So do more file systems without devices than a list holds, though
    // none of them is added.
    std::string layers;
    for (unsigned i = 0; i < most_identities + 1; ++i) {
        const std::string layer = "/layer" + std::to_string(i);
        kernel.nodes[layer] = node_status(S_IFDIR, makedev(0, 200 + i));
        layers += (i == 0 ? "" : ":") + layer;
    }
    mount_line("60 1 0:199 / /merged rw - overlay overlay rw,lowerdir=" + layers);
    const identities anonymous = holders_of_a_file_on(makedev(0, 199));
    EXPECT_TRUE(anonymous.full);
    EXPECT_EQ(anonymous.count, 1u);

    // A device with more slaves than a list holds fills it.
    device("virtual/block/dm-7", makedev(254, 7));
    for (unsigned i = 0; i < most_identities + 1; ++i) {
        device("block/sd" + std::to_string(i), makedev(8, 16 * i));
        slave("virtual/block/dm-7", "block/sd" + std::to_string(i));
    }
    EXPECT_TRUE(holders_of_a_file_on(makedev(254, 7)).full);
}

// A file system without a device of its own is made of what its line in
// the mount table names. The line is found by the mount id of the input's
// own descriptor, whatever number it shows (btrfs gives a file its
// subvolume's), and by the file system's number where there is no id, as
// under an emulator.
TEST_F(storage, an_anonymous_file_system_is_held_by_its_mount_s_source) {
    const identity fuse_image = file_at("/images/fuse.img", makedev(8, 1), 77);
    device("virtual/block/loop5", makedev(7, 5));
    kernel.types["fd:4"] = 0x65735546; // FUSE
    kernel.mount_ids["fd:4"] = 31;
    mount_line("31 1 0:77 / /mnt/fuse rw - fuse.fuse2fs /images/fuse.img rw,user_id=0");
    mount_line("32 1 0:41 / /mnt/by\\040number rw - ext4 /dev/loop5 rw");
    mount_line("33 1 0:42 / /mnt/relative rw - fuse.sshfs host:folder rw");
    mount_line("34 1 0:43 / /mnt/gone rw - fuse /images/gone.img rw");
    mount_line("garbage");
    mount_line("35 1 0:44 / /mnt/cut");
    // A name that is no device node, though its end is a device's name.
    device("block/sdb", makedev(8, 16));
    mount_line("36 1 0:45 / /mnt/share rw - fuse.sshfs host:sdb rw");
    mount_line("37 1 0:46 / /mnt/beside rw - ext4 /dev_sdb rw");

    const identities by_id = holders_of_a_file_on(makedev(0, 40), 4);
    EXPECT_TRUE(contains(by_id, fuse_image));
    EXPECT_TRUE(contains(by_id, block_device(fuse_image.device)));
    EXPECT_EQ(by_id.count, 3u);
    // Without the descriptor's id, only the number counts: the removed
    // node /dev/loop5 is the kernel's loop5.
    const identities by_number = holders_of_a_file_on(makedev(0, 41));
    EXPECT_TRUE(contains(by_number, block_device(makedev(7, 5))));
    EXPECT_FALSE(contains(by_number, fuse_image));
    // Nor is a node of that name that now names another device.
    node("/dev/loop5", makedev(7, 50));
    EXPECT_FALSE(contains(holders_of_a_file_on(makedev(0, 41)), block_device(makedev(7, 50))));
    for (const unsigned nothing : {42u, 43u, 44u, 45u, 46u}) {
        EXPECT_EQ(holders_of_a_file_on(makedev(0, nothing)).count, 1u) << nothing;
    }

    // A source that is a node in a folder of /dev, or one that the kernel
    // does not know by that name, is looked up as named; a folder, a line
    // cut short and an escape that is none add nothing.
    node("/dev/mapper/vg-root", makedev(254, 9));
    node("/dev/sdy", makedev(65, 16));
    kernel.nodes["/images/folder"] = node_status(S_IFDIR, makedev(8, 1));
    file_at("/images/a\\9z\\", makedev(8, 3), 79);
    mount_line("50 1 0:50 / /a rw - ext4 /dev/mapper/vg-root rw");
    mount_line("51 1 0:51 / /b rw - ext4 /dev/sdy rw");
    mount_line("52 1 0:52 / /c rw - none /images/folder rw");
    mount_line("53 1 0:53 / /d rw - ext4");
    mount_line("54 1 0:54 / /e rw - fuse /images/a\\9z\\ rw");
    file_at("/images/with space.img", makedev(8, 4), 81);
    mount_line("55 1 0:55 / /f rw - fuse /images/with\\040space.img rw");
    EXPECT_TRUE(contains(holders_of_a_file_on(makedev(0, 50)), block_device(makedev(254, 9))));
    EXPECT_TRUE(contains(holders_of_a_file_on(makedev(0, 51)), block_device(makedev(65, 16))));
    EXPECT_EQ(holders_of_a_file_on(makedev(0, 52)).count, 1u);
    EXPECT_EQ(holders_of_a_file_on(makedev(0, 53)).count, 1u);
    EXPECT_TRUE(contains(holders_of_a_file_on(makedev(0, 54)), file_identity(makedev(8, 3), 79)));
    EXPECT_TRUE(contains(holders_of_a_file_on(makedev(0, 55)), file_identity(makedev(8, 4), 81)));
}

// Where the kernel tells of the input's own mount alone, the mount table is
// not read, however long it is; where it does not, the table stands in.
TEST_F(storage, the_input_s_own_mount_is_asked_alone_where_the_kernel_can) {
    device("block/sdb", makedev(8, 16));
    kernel.nodes["/layers/low er"] = node_status(S_IFDIR, makedev(8, 16));
    kernel.types["fd:4"] = OVERLAYFS_SUPER_MAGIC;
    kernel.mount_ids["fd:4"] = 60;
    kernel.own_mounts["fd:4"] = "60 1 0:60 / / rw - overlay over\\040lay lowerdir=/layers/low\\040er";
    EXPECT_TRUE(contains(holders_of_a_file_on(makedev(0, 60), 4), block_device(makedev(8, 16))));
    EXPECT_FALSE(asked("/proc/self/mountinfo"));
    kernel.own_mounts.clear();
    mount_line("60 1 0:60 / /merged rw - overlay overlay rw,lowerdir=/layers/low\\040er");
    EXPECT_TRUE(contains(holders_of_a_file_on(makedev(0, 60), 4), block_device(makedev(8, 16))));
    EXPECT_TRUE(asked("/proc/self/mountinfo"));
}

// tmpfs and its like hold only memory: the mount table is not even read.
TEST_F(storage, a_file_system_of_memory_is_looked_up_nowhere) {
    const std::uint32_t memories[] = {TMPFS_MAGIC,        RAMFS_MAGIC,         PROC_SUPER_MAGIC, SYSFS_MAGIC,
                                      DEVPTS_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, NFS_SUPER_MAGIC};
    for (const std::uint32_t type : memories) {
        kernel.asked.clear();
        kernel.types["fd:5"] = type;
        EXPECT_EQ(holders_of_a_file_on(makedev(0, 50), 5).count, 1u) << type;
        EXPECT_FALSE(asked("/proc/self/mountinfo")) << type;
    }
}

// btrfs names its devices itself: none of another btrfs, and no line of
// the mount table, is read. Where it would not say, its line's source
// stands in.
TEST_F(storage, btrfs_is_held_by_the_devices_it_names) {
    device("virtual/block/loop5", makedev(7, 5));
    device("virtual/block/loop6", makedev(7, 6));
    device("virtual/block/loop7", makedev(7, 7));
    for (const char* name : {"loop5", "loop6"}) {
        fs::create_directories(dir.path("sys/fs/btrfs/0f1e2d3c-0000-4000-8000-00000000abcd/devices"));
        fs::create_symlink(dir.path(std::string("sys/devices/virtual/block/") + name),
                           dir.path(std::string("sys/fs/btrfs/0f1e2d3c-0000-4000-8000-00000000abcd/devices/") + name));
    }
    fs::create_directories(dir.path("sys/fs/btrfs/another/devices"));
    fs::create_symlink(dir.path("sys/devices/virtual/block/loop7"), dir.path("sys/fs/btrfs/another/devices/loop7"));
    mount_line("22 1 0:40 / /mnt/btrfs rw - btrfs /dev/loop7 rw,space_cache=v2");
    kernel.types["fd:6"] = BTRFS_SUPER_MAGIC;
    kernel.btrfs_ids["fd:6"] = "0f1e2d3c-0000-4000-8000-00000000abcd";

    const identities found = holders_of_a_file_on(makedev(0, 40), 6);
    EXPECT_EQ(found.count, 3u);
    EXPECT_TRUE(contains(found, block_device(makedev(7, 5))));
    EXPECT_TRUE(contains(found, block_device(makedev(7, 6))));
    EXPECT_FALSE(asked("/proc/self/mountinfo"));
    EXPECT_FALSE(asked("/sys/fs/btrfs/another/devices"));
    EXPECT_FALSE(asked("/mnt/btrfs"));

    // Where sysfs has no folder for it, nor does btrfs name them.
    kernel.btrfs_ids["fd:6"] = "ffffffff-0000-4000-8000-00000000abcd";
    EXPECT_TRUE(contains(holders_of_a_file_on(makedev(0, 40), 6), block_device(makedev(7, 7))));
    kernel.btrfs_ids.clear();
    const identities unnamed = holders_of_a_file_on(makedev(0, 40), 6);
    EXPECT_TRUE(contains(unnamed, block_device(makedev(7, 7))));
    EXPECT_FALSE(contains(unnamed, block_device(makedev(7, 5))));
    // No mount point is looked up, where an unrelated mount could hang.
    EXPECT_FALSE(asked("/mnt/btrfs"));
}

// An overlay is held by the file system of every layer, as the kernel
// writes them: lowerdir's list, whose ':' in a name is "\072" (or "\:" by
// older kernels), and upperdir, workdir, lowerdir+= and datadir+= with one
// path each, ':' and all; a ',' or a space in a name is escaped.
TEST_F(storage, an_overlay_is_held_by_each_of_its_layers) {
    const struct {
        const char* written; // as in the mount table
        const char* path;    // the layer it names
    } layers[] = {
        {"/layers/lower\\040one", "/layers/lower one"},
        {"/layers/lower\\072two", "/layers/lower:two"},
        {"/layers/lower\\134:three", "/layers/lower:three"},
        {"/layers/up:per", "/layers/up:per"},
        {"/layers/wo\\054rk", "/layers/wo,rk"},
        {"/layers/add:ed", "/layers/add:ed"},
        {"/layers/da:ta", "/layers/da:ta"},
    };
    std::string options = std::string("rw,lowerdir=") + layers[0].written + ":" + layers[1].written + ":" +
                          layers[2].written + ",upperdir=" + layers[3].written + ",workdir=" + layers[4].written +
                          ",lowerdir+=" + layers[5].written + ",datadir+=" + layers[6].written + ",redirect_dir=on";
    mount_line("40 1 0:60 / /merged rw - overlay overlay " + options);
    unsigned disk = 0;
    for (const auto& layer : layers) {
        device("block/sd" + std::to_string(disk), makedev(8, 16 * disk));
        kernel.nodes[layer.path] = node_status(S_IFDIR, makedev(8, 16 * disk));
        ++disk;
    }
    // A layer on a file system without a device is walked on through its
    // own mount, found by its path.
    kernel.nodes["/layers/nested"] = node_status(S_IFDIR, makedev(0, 61));
    kernel.mount_ids["/layers/nested"] = 41;
    const identity nested_image = file_at("/images/nested.img", makedev(8, 2), 78);
    mount_line("41 1 0:99 / /nested rw - fuse.fuse2fs /images/nested.img rw");
    mount_line("42 1 0:62 / /second rw - overlay overlay rw,lowerdir=/layers/nested,upperdir=");

    const identities found = holders_of_a_file_on(makedev(0, 60));
    EXPECT_EQ(found.count, 1u + std::size(layers));
    for (unsigned i = 0; i < disk; ++i) {
        EXPECT_TRUE(contains(found, block_device(makedev(8, 16 * i)))) << layers[i].path;
    }
    EXPECT_TRUE(contains(holders_of_a_file_on(makedev(0, 62)), nested_image));

    // Short names, a missing layer, a name longer than any path, and an
    // overlay whose options are not shown.
    kernel.nodes["/a"] = node_status(S_IFDIR, makedev(8, 0));
    kernel.nodes["/b"] = node_status(S_IFDIR, makedev(8, 16));
    mount_line("43 1 0:63 / /third rw - overlay overlay rw,lowerdir=/a:/b:/missing:/" + std::string(5000, 'x'));
    mount_line("44 1 0:64 / /fourth rw - overlay overlay");
    const identities short_names = holders_of_a_file_on(makedev(0, 63));
    EXPECT_EQ(short_names.count, 3u);
    EXPECT_TRUE(contains(short_names, block_device(makedev(8, 16))));
    EXPECT_EQ(holders_of_a_file_on(makedev(0, 64)).count, 1u);

    // Names at their edges: an escape that ends one, a relative name that
    // starts with an older kernel's "\:", the root, and a name as long as
    // a path can be.
    const std::string edges[] = {"/edge ", ":lead", "/", "/edge:", "/" + std::string(PATH_MAX - 2, 'y')};
    mount_line(
        "45 1 0:65 / /edges rw - overlay overlay rw,lowerdir=/edge\\040:\\134:lead:/,upperdir=/edge\\072,workdir=" +
        edges[4]);
    for (unsigned i = 0; i < std::size(edges); ++i) {
        kernel.nodes[edges[i]] = node_status(S_IFDIR, makedev(65, 16 * i));
    }
    const identities at_edges = holders_of_a_file_on(makedev(0, 65));
    for (unsigned i = 0; i < std::size(edges); ++i) {
        EXPECT_TRUE(contains(at_edges, block_device(makedev(65, 16 * i)))) << edges[i].substr(0, 8);
    }
}

// A device number counts only as sysfs writes it, "MAJOR:MINOR" and maybe
// a line end; anything else, or more than a number can be, names nothing.
TEST_F(storage, a_device_number_is_read_strictly) {
    const struct {
        const char* text;
        bool counts;
    } numbers[] = {{"8:48\n", true}, {"8:48", true},        {"8:48 8:64\n", false},
                   {"", false},      {"eight:48\n", false}, {"8:48000000000000000000000000000000\n", false}};
    unsigned i = 0;
    for (const auto& n : numbers) {
        const std::string dm = "virtual/block/dm-" + std::to_string(i);
        device(dm, makedev(254, i));
        fs::create_directories(dir.path("sys/devices/" + dm + "/slaves/sdd"));
        write_file(dir.path("sys/devices/" + dm + "/slaves/sdd/dev"), n.text);
        EXPECT_EQ(contains(holders_of_a_file_on(makedev(254, i)), block_device(makedev(8, 48))), n.counts) << n.text;
        ++i;
    }
    // A partition whose disk's number cannot be read lies on nothing.
    partition("virtual/block/dm-0/odd", makedev(259, 40));
    fs::remove(dir.path("sys/devices/virtual/block/dm-0/dev"));
    EXPECT_EQ(holders_of_a_file_on(makedev(259, 40)).count, 2u);
}

// What names nothing any more adds nothing, and nothing that cannot be
// read breaks the walk: a stale backing path, a slave whose number is
// unreadable, a loop device with neither node nor sysfs.
TEST_F(storage, a_stale_or_missing_name_adds_nothing) {
    device("virtual/block/loop8", makedev(7, 8));
    sysfs_backing("loop8", "/images/renamed-since.img");
    device("virtual/block/dm-3", makedev(254, 3));
    fs::create_directories(dir.path("sys/devices/virtual/block/dm-3/slaves/sdz"));
    write_file(dir.path("sys/devices/virtual/block/dm-3/slaves/sdz/dev"), "");
    for (const dev_t holder : {makedev(7, 8), makedev(254, 3), makedev(7, 9)}) {
        const identities found = holders_of_a_file_on(holder);
        EXPECT_EQ(found.count, 2u) << number(holder);
        EXPECT_FALSE(found.full) << number(holder);
    }
}

// What a bound loop device lies on is in use, whether or not it holds the
// input; an output that nothing else has open is not even looked for.
TEST_F(storage, what_a_loop_device_lies_on_is_in_use) {
    const identity live = file_identity(makedev(8, 1), 101);
    const identity other = file_identity(makedev(8, 1), 102);
    const identity unused = file_identity(makedev(8, 1), 103);
    loop("loop0", makedev(7, 0), live);
    loop("loop1", makedev(7, 1), unused);
    device("block/sdb", makedev(8, 16));
    loop("loop2", makedev(7, 2), block_device(makedev(8, 16)));

    kernel.shared = {3};
    EXPECT_TRUE(output_file(live, 3).in_use);
    EXPECT_FALSE(output_file(other, 3).in_use);
    kernel.asked.clear();
    EXPECT_FALSE(output_file(live, 4).in_use);
    EXPECT_FALSE(asked("/proc/partitions"));
    // A block device is asked for without a lease.
    EXPECT_TRUE(output_device(makedev(8, 16)).in_use);
    // A loop device is free to write where no other lies on what it does.
    EXPECT_FALSE(output_device(makedev(7, 1)).in_use);
    loop("loop3", makedev(7, 3), unused);
    EXPECT_TRUE(output_device(makedev(7, 1)).in_use);
    // Writing a file writes the file alone, though it lies in a loop
    // device's file system.
    EXPECT_EQ(output_file(file_identity(makedev(7, 0), 5), 4).written.count, 1u);
    // Without /proc, sysfs lists the loop devices.
    fs::remove(dir.path("proc/partitions"));
    for (const char* name : {"loop0", "sdb", "loop-control"}) {
        fs::create_directories(dir.path(std::string("sys/block/") + name));
    }
    write_file(dir.path("sys/block/loop0/dev"), "7:0\n");
    write_file(dir.path("sys/block/sdb/dev"), "8:16\n");
    fs::create_directories(dir.path("sys/block/loopy"));
    write_file(dir.path("sys/block/loopy/dev"), "8:16\n");
    EXPECT_TRUE(output_file(live, 3).in_use);
    EXPECT_FALSE(output_file(other, 3).in_use);

    // A character device is neither a file nor a device that a loop device
    // can lie on.
    kernel.asked.clear();
    output_account terminal{};
    account_for_output(terminal, 3, node_status(S_IFCHR, makedev(4, 1)), fake_calls);
    EXPECT_FALSE(terminal.in_use);
    EXPECT_EQ(terminal.written.count, 1u);
    EXPECT_TRUE(kernel.asked.empty());
}

// A loop device lies on what the kernel may hold: writing it is writing a
// mounted file system where that holds what it lies on, as the kernel says
// through the kernel's name for it or udev's; a device that no node opens
// for is not known to be held.
TEST_F(storage, what_an_output_writes_through_is_asked_whether_it_is_held) {
    device("block/sdc", makedev(8, 32));
    loop("loop5", makedev(7, 5), block_device(makedev(8, 32)));
    EXPECT_FALSE(output_device(makedev(7, 5)).in_use);
    node("/dev/sdc", makedev(8, 32));
    EXPECT_FALSE(output_device(makedev(7, 5)).in_use);
    kernel.busy = {"/dev/sdc"};
    EXPECT_TRUE(output_device(makedev(7, 5)).in_use);
    kernel.nodes.erase("/dev/sdc");
    node("/dev/block/8:32", makedev(8, 32));
    kernel.busy = {"/dev/block/8:32"};
    kernel.interrupted["/dev/block/8:32"] = 1;
    EXPECT_TRUE(output_device(makedev(7, 5)).in_use);
}

// A bound loop device that cannot be asked may lie on the output: one that
// no node opens for and whose sysfs path names nothing here.
TEST_F(storage, a_loop_device_that_cannot_be_asked_counts_as_in_use) {
    const identity output = file_identity(makedev(8, 1), 101);
    device("virtual/block/loop9", makedev(7, 9));
    append(dir.path("proc/partitions"), "   7        9     1024 loop9\n");
    kernel.shared = {3};
    EXPECT_TRUE(output_file(output, 3).in_use);
    // Answered as unbound, it lies on nothing.
    node("/dev/loop9", makedev(7, 9));
    EXPECT_FALSE(output_file(output, 3).in_use);
}

// Where one loop device lies on the output, the rest are not asked; lines
// of other devices are passed over.
TEST_F(storage, the_first_loop_device_on_the_output_ends_the_search) {
    const identity live = file_identity(makedev(8, 1), 101);
    append(dir.path("proc/partitions"), "   8       16  1048576 sdb\n");
    loop("loop0", makedev(7, 0), live);
    loop("loop1", makedev(7, 1), live);
    kernel.shared = {3};
    EXPECT_TRUE(output_file(live, 3).in_use);
    EXPECT_TRUE(asked("/dev/loop0"));
    EXPECT_FALSE(asked("/dev/loop1"));
}

// A loop device over the whole disk of a partition, or over its image,
// lies on the partition too; neither a mounted partition beside it, which
// holds the disk, nor the loop device that is the disk, makes it in use.
TEST_F(storage, a_loop_device_over_a_partition_s_disk_lies_on_the_partition) {
    const identity image = file_identity(makedev(8, 1), 300);
    loop("loop4", makedev(7, 4), image);
    partition("virtual/block/loop4/loop4p2", makedev(259, 50));
    device("block/sda", makedev(8, 0));
    partition("block/sda/sda2", makedev(8, 2));
    node("/dev/sda", makedev(8, 0));
    kernel.busy = {"/dev/sda", "/dev/loop4"};
    EXPECT_FALSE(output_device(makedev(259, 50)).in_use);
    EXPECT_FALSE(output_device(makedev(8, 2)).in_use);
    const struct {
        const char* over;
        identity backing;
        dev_t output;
    } cases[] = {
        {"the loop device that is the disk", block_device(makedev(7, 4)), makedev(259, 50)},
        {"the disk's image", image, makedev(259, 50)},
        {"a real disk", block_device(makedev(8, 0)), makedev(8, 2)},
    };
    unsigned minor_number = 9;
    for (const auto& c : cases) {
        const dev_t over = makedev(7, minor_number);
        loop("loop" + std::to_string(minor_number++), over, c.backing);
        EXPECT_TRUE(output_device(c.output).in_use) << c.over;
        kernel.bound.erase(over);
    }
}

// A loop device is placed by the name that sysfs gives its backing file, on
// the mount table's file systems, before its driver is asked: one on a
// file system that holds nothing written (a FUSE mount, whose stopped
// program the driver would wait on) is not asked, whether the output is a
// file that another program has open or a device. One on the output's own
// file system, found by its mount id, is asked.
TEST_F(storage, a_loop_device_on_another_file_system_is_not_asked) {
    mount_line("20 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw");
    mount_line("21 20 0:30 / /dev rw,nosuid - devtmpfs udev rw");
    mount_line("40 20 0:77 / /mnt/fuse rw,nosuid,relatime,nodev shared:5 - fuse.ext4 f.img rw,user_id=0");
    mount_line("41 20 0:78 / /mnt/sub\\040vol rw,relatime - btrfs /dev/sdb rw,subvol=/a");
    const identity output = file_identity(makedev(8, 1), 101);
    const identity on_fuse = file_identity(makedev(0, 77), 5);
    loop("loop1", makedev(7, 1), on_fuse, "/mnt/fuse/disk.img");
    kernel.shared = {3};
    kernel.mount_ids["fd:3"] = 20;
    EXPECT_FALSE(output_file(output, 3).in_use);
    EXPECT_FALSE(asked("/dev/loop1"));
    // A device as the output: a device node cannot lie on a nodev mount.
    kernel.nodes["/dev/loop2"] = node_status(S_IFBLK, makedev(7, 2));
    device("virtual/block/loop2", makedev(7, 2));
    EXPECT_FALSE(output_device(makedev(7, 2)).in_use);
    EXPECT_FALSE(asked("/dev/loop1"));

    // The output's own file system is asked about, by its mount id where
    // btrfs gives the file a number of its own; there the driver answers.
    loop("loop3", makedev(7, 3), output, "/data/out.mif");
    EXPECT_TRUE(output_file(output, 3).in_use);
    EXPECT_TRUE(asked("/dev/loop3"));
    kernel.bound.erase(makedev(7, 3));
    fs::remove_all(dir.path("sys/devices/virtual/block/loop3/loop"));
    const identity in_subvolume = file_identity(makedev(0, 79), 7);
    loop("loop5", makedev(7, 5), in_subvolume, "/mnt/sub vol/x/out.mif");
    kernel.mount_ids["fd:3"] = 41;
    kernel.asked.clear();
    EXPECT_TRUE(output_file(in_subvolume, 3).in_use);
    EXPECT_TRUE(asked("/dev/loop5"));
    EXPECT_FALSE(asked("/dev/loop1"));
}

// A loop device that cannot be asked (its node is another user's) is no
// reason to refuse an output that it cannot lie on: one on another file
// system, or on the output's at another name while the output has one
// name. Where nothing can tell, the output is refused.
TEST_F(storage, a_loop_device_that_cannot_be_asked_is_placed_by_its_name) {
    mount_line("20 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw");
    mount_line("30 20 8:17 / /other rw,nodev,relatime - ext4 /dev/sdb1 rw");
    mount_line("31 20 8:33 / /nodes rw,relatime - ext4 /dev/sdc1 rw");
    fs::create_directories(dir.path("proc/self/fd"));
    fs::create_symlink("/data/out.mif", dir.path("proc/self/fd/3"));
    kernel.mount_ids["fd:3"] = 20;
    kernel.shared = {3};
    kernel.unsearchable = {"/data/hidden/disk.img", "/data/out.mif", "/other/hidden/disk.img",
                           "/nodes/hidden/disk.img"};
    const identity output = file_identity(makedev(8, 1), 101);
    const struct {
        const char* name;
        nlink_t links;
        bool device; // the output is a loop device, not the file
        bool in_use;
    } cases[] = {
        {"/other/hidden/disk.img", 1, false, false},
        {"/other/hidden/disk.img", 1, true, false},
        {"/nodes/hidden/disk.img", 1, true, true},
        {"/data/hidden/disk.img", 1, false, false},
        {"/data/hidden/disk.img", 2, false, true},
        {"/data/out.mif", 1, false, true},
        {"/data/hidden/disk.img (deleted)", 1, false, true},
        {"/other/hidden/disk.img (deleted)", 1, false, false},
        {"/data/elsewhere.img", 1, false, true}, // names nothing here
        {"relative.img", 1, false, true},
    };
    device("virtual/block/loop2", makedev(7, 2));
    kernel.nodes["/dev/loop2"] = node_status(S_IFBLK, makedev(7, 2));
    for (const auto& c : cases) {
        device("virtual/block/loop6", makedev(7, 6));
        sysfs_backing("loop6", c.name);
        append(dir.path("proc/partitions"), "   7        6     1024 loop6\n");
        const output_account account = c.device ? output_device(makedev(7, 2)) : output_file(output, 3, c.links);
        EXPECT_EQ(account.in_use, c.in_use) << c.name << " " << c.links << (c.device ? " device" : " file");
        fs::remove_all(dir.path("sys/devices/virtual/block/loop6"));
        fs::remove(dir.path("sys/dev/block/7:6"));
        fs::remove(dir.path("sys/class/block/loop6"));
        write_file(dir.path("proc/partitions"), "major minor  #blocks  name\n\n");
    }
}

// Descriptor 0 is one like any other: the input's own where the input was
// opened as 0 (standard input closed), and nothing the walk asks where it
// is not, as where standard input is a loop device of its own.
TEST_F(storage, descriptor_0_is_asked_only_as_the_input_s) {
    const identity fuse_image = file_at("/images/fuse.img", makedev(8, 2), 77);
    kernel.types["fd:0"] = 0x65735546; // FUSE
    kernel.mount_ids["fd:0"] = 31;
    mount_line("31 1 0:77 / /mnt/fuse rw - fuse.fuse2fs /images/fuse.img rw");
    EXPECT_TRUE(contains(holders_of_a_file_on(makedev(0, 40), 0), fuse_image));

    kernel.types.clear();
    const identity disk = file_identity(makedev(8, 1), 1234);
    const identity other_image = file_identity(makedev(8, 1), 555);
    loop("loop1", makedev(7, 1), disk);
    loop("loop9", makedev(7, 9), other_image);
    kernel.open_devices[0] = makedev(7, 9);
    const identities found = holders_of_a_file_on(makedev(7, 1));
    EXPECT_TRUE(contains(found, disk));
    EXPECT_FALSE(contains(found, other_image));
    kernel.shared = {3};
    EXPECT_TRUE(output_file(disk, 3).in_use);
}

// What only a path names, sysfs's backing path of a loop device without a
// node or a mount's source, is asked about through that path: here an
// image on a btrfs, which names its devices.
TEST_F(storage, what_only_a_path_names_is_asked_through_it) {
    const char* image = "/images/on-btrfs.img";
    file_at(image, makedev(0, 45), 80);
    kernel.types[image] = BTRFS_SUPER_MAGIC;
    kernel.btrfs_ids[image] = "0f1e2d3c-0000-4000-8000-00000000abcd";
    device("virtual/block/loop7", makedev(7, 7));
    fs::create_directories(dir.path("sys/fs/btrfs/0f1e2d3c-0000-4000-8000-00000000abcd/devices"));
    fs::create_symlink(dir.path("sys/devices/virtual/block/loop7"),
                       dir.path("sys/fs/btrfs/0f1e2d3c-0000-4000-8000-00000000abcd/devices/loop7"));
    device("virtual/block/loop8", makedev(7, 8));
    sysfs_backing("loop8", image);
    mount_line("50 1 0:46 / /mnt/image rw - erofs /images/on-btrfs.img ro");
    EXPECT_TRUE(contains(holders_of_device(makedev(7, 8)), block_device(makedev(7, 7))));
    EXPECT_TRUE(contains(holders_of_a_file_on(makedev(0, 46)), block_device(makedev(7, 7))));
}

// A character device or a pipe as the input is itself and nothing else.
TEST_F(storage, a_character_device_as_input_is_only_itself) {
    for (const mode_t type : {mode_t{S_IFCHR}, mode_t{S_IFIFO}}) {
        identities found{};
        add_what_holds(found, 3, node_status(type, makedev(4, 1)), fake_calls);
        EXPECT_EQ(found.count, 1u) << type;
    }
    EXPECT_TRUE(kernel.asked.empty());
}

TEST_F(storage, a_device_is_claimed_exclusively) {
    kernel.busy = {"/dev/sdb"};
    errno = 0;
    EXPECT_EQ(claim_block_device("/dev/sdb", node_status(S_IFBLK, makedev(8, 16)), fake_calls), -1);
    EXPECT_EQ(errno, EBUSY);
    kernel.interrupted["/dev/sdc"] = 2;
    EXPECT_EQ(claim_block_device("/dev/sdc", node_status(S_IFBLK, makedev(8, 32)), fake_calls), 99);
    // Descriptor 0, as where standard input was closed, is a descriptor.
    kernel.next_descriptor = 0;
    EXPECT_EQ(claim_block_device("/dev/sdc", node_status(S_IFBLK, makedev(8, 32)), fake_calls), 0);
    kernel.read_only = {7};
    EXPECT_TRUE(refuses_writes(7, fake_calls));
    EXPECT_FALSE(refuses_writes(8, fake_calls));
}

// The kernel's own calls, as far as any user can try them.
TEST(kernel_storage_calls_test, answer_for_what_any_user_has) {
    temp_dir dir;
    write_file(dir.path("file"), "line one\nline two");
    fs::create_directories(dir.path("folder/a"));
    write_file(dir.path("folder/b"), "");
    fs::create_symlink("file", dir.path("link"));
    const storage_calls& calls = kernel_storage_calls;
    const int before = lowest_free_descriptor();

    char text[64];
    EXPECT_EQ(calls.read_small(dir.path("file").c_str(), text, sizeof text), 17);
    EXPECT_EQ(calls.read_small(dir.path("missing").c_str(), text, sizeof text), -1);
    EXPECT_EQ(calls.read_small(dir.path("folder").c_str(), text, sizeof text), -1);
    std::vector<std::string> seen;
    const auto collect = [](void* context, char* line) {
        static_cast<std::vector<std::string>*>(context)->push_back(line);
    };
    EXPECT_TRUE(calls.each_line(dir.path("file").c_str(), &seen, collect));
    EXPECT_EQ(seen, (std::vector<std::string>{"line one", "line two"}));
    EXPECT_FALSE(calls.each_line(dir.path("missing").c_str(), &seen, collect));
    std::set<std::string> names;
    EXPECT_TRUE(calls.each_name(dir.path("folder").c_str(), &names, [](void* context, const char* name) {
        static_cast<std::set<std::string>*>(context)->insert(name);
    }));
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
    EXPECT_FALSE(calls.each_name(dir.path("file").c_str(), &names, [](void*, const char*) {}));
    char target[8];
    EXPECT_EQ(calls.read_link(dir.path("link").c_str(), target, sizeof target), 4);
    EXPECT_STREQ(target, "file");

    // A file is no loop device, no btrfs and no block device.
    struct loop_info64 info{};
    const int fd = open(dir.path("file").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(calls.loop_status(fd, nullptr, 0, &info), loop_answer::unaskable);
    EXPECT_EQ(calls.loop_status(-1, dir.path("file").c_str(), 0, &info), loop_answer::unaskable);
    EXPECT_EQ(calls.loop_status(-1, "/dev/null", makedev(1, 3), &info), loop_answer::unaskable);
    char id[btrfs_id_size];
    struct stat status{};
    ASSERT_EQ(fstat(fd, &status), 0);
    if (calls.file_system_type(fd, nullptr) != BTRFS_SUPER_MAGIC) {
        EXPECT_FALSE(calls.btrfs_id(fd, nullptr, id));
        EXPECT_FALSE(calls.btrfs_id(-1, dir.path("file").c_str(), id));
    }
    EXPECT_EQ(calls.file_system_type(fd, nullptr), calls.file_system_type(-1, dir.path("file").c_str()));
    EXPECT_EQ(calls.mount_id(fd, nullptr), calls.mount_id(-1, dir.path("file").c_str()));
    // Where the kernel tells of one mount alone, it tells what the mount
    // table's line of that mount says: id, device, type and source.
    std::string own;
    const auto keep = [](void* context, char* line) { *static_cast<std::string*>(context) = line; };
    if (calls.own_mount_line(fd, nullptr, &own, keep)) {
        const std::string mount = own.substr(0, own.find(' '));
        EXPECT_EQ(mount, std::to_string(calls.mount_id(fd, nullptr)));
        std::string table_line;
        for (const std::string& line : split_lines(read_file("/proc/self/mountinfo").value_or(""))) {
            if (line.compare(0, mount.size() + 1, mount + " ") == 0) {
                table_line = line;
            }
        }
        const auto fields = [](const std::string& line) {
            const std::size_t dash = line.find(" - ");
            const std::size_t source_end = line.find(' ', line.find(' ', dash + 3) + 1);
            const std::size_t device = line.find(' ', line.find(' ') + 1) + 1;
            return line.substr(device, line.find(' ', device) - device) + line.substr(dash, source_end - dash);
        };
        EXPECT_EQ(fields(own), fields(table_line)) << own << "\n" << table_line;
        std::string by_path;
        EXPECT_TRUE(calls.own_mount_line(-1, dir.path("file").c_str(), &by_path, keep));
        EXPECT_EQ(by_path, own);
    }
    EXPECT_EQ(calls.open_exclusively(dir.path("file").c_str(), status.st_rdev), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_FALSE(calls.refuses_writes(fd));
    EXPECT_EQ(calls.claimed(dir.path("file").c_str(), status.st_rdev), claim::unaskable);
    EXPECT_EQ(calls.claimed(dir.path("missing").c_str(), 0), claim::unaskable);
    // Opened once more, the file is open elsewhere; a file system without
    // leases says nothing either way.
    const bool leases = !calls.open_elsewhere(fd);
    const int again = open(dir.path("file").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(calls.open_elsewhere(fd));
    close(again);
    EXPECT_EQ(!calls.open_elsewhere(fd), leases);
    close(fd);

    EXPECT_EQ(lowest_free_descriptor(), before);
}

// The loop driver writes device numbers in the kernel's own encoding:
// MINOR's low 8 bits, then MAJOR's 12, then MINOR's upper 12.
TEST(storage_numbers, decode_from_the_kernel_encoding) {
    const struct {
        unsigned major_number;
        unsigned minor_number;
    } cases[] = {{0, 0},      {7, 0},     {7, 1},        {8, 17},      {1, 255},         {7, 256}, {7, 301},
                 {259, 0x33}, {254, 511}, {0xfff, 0xff}, {7, 0xfffff}, {0xabc, 0x12345}, {254, 0}, {16, 2}};
    for (const auto& c : cases) {
        const std::uint64_t encoded = (c.minor_number & 0xffu) | (static_cast<std::uint64_t>(c.major_number) << 8) |
                                      (static_cast<std::uint64_t>(c.minor_number & ~0xffu) << 12);
        EXPECT_EQ(from_kernel_encoding(encoded), makedev(c.major_number, c.minor_number))
            << c.major_number << ":" << c.minor_number;
    }
}

} // namespace
