// Linux's storage rules on a made-up machine: a small tree stands in for
// /sys, /dev and /proc, and the kernel's own answers (the loop driver,
// mount ids, file system types, btrfs ids, exclusive opens, leases) are
// set by hand, so that every branch runs as any user, on every Linux build.
#include "mount_table.h"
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
#include <initializer_list>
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

// What a mount's account and its line in the table must agree on.
std::string as_text(const mount_record& mount) {
    return std::to_string(mount.id) + " " + number(mount.device) + " " + mount.type + " " + mount.source;
}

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

bool fake_own_mount(int fd, const char* path, void* context, void (*mount)(void*, const mount_record&)) {
    const auto found = current->own_mounts.find(key(fd, path));
    mount_record record{};
    std::string text = found != current->own_mounts.end() ? found->second : "";
    if (!read_mount_line(text.data(), record)) {
        return false;
    }
    mount(context, record);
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
    calls.status = fake_status;
    calls.loop_status = fake_loop_status;
    calls.mount_id = fake_mount_id;
    calls.file_system_type = fake_file_system_type;
    calls.btrfs_id = fake_btrfs_id;
    calls.open_exclusively = fake_open_exclusively;
    calls.claimed = fake_claimed;
    calls.refuses_writes = fake_refuses_writes;
    calls.open_elsewhere = fake_open_elsewhere;
    calls.own_mount = fake_own_mount;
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

// The kernel's own 32-bit encoding of a device number, as the loop driver
// gives those of a backing file: MINOR's low 8 bits, then MAJOR's 12, then
// MINOR's upper 12.
std::uint64_t kernel_encoding(unsigned major_number, unsigned minor_number) {
    return (minor_number & 0xffu) | (static_cast<std::uint64_t>(major_number) << 8) |
           (static_cast<std::uint64_t>(minor_number & ~0xffu) << 12);
}

// The device numbers of the made-up machines, by the kernel's names.
const dev_t sda = makedev(8, 0);
const dev_t sda1 = makedev(8, 1);
const dev_t sda2 = makedev(8, 2);
const dev_t sda3 = makedev(8, 3);
const dev_t sda4 = makedev(8, 4);
const dev_t sdb = makedev(8, 16);
const dev_t sdb1 = makedev(8, 17);
const dev_t sdb2 = makedev(8, 18);
const dev_t sdc = makedev(8, 32);
const dev_t sdc1 = makedev(8, 33);
const dev_t sdd = makedev(8, 48);
const dev_t sdd1 = makedev(8, 49);
const dev_t sdd2 = makedev(8, 50);
const dev_t sdy = makedev(65, 16);
const dev_t vda = makedev(253, 0);
const dev_t tty1 = makedev(4, 1);
const dev_t md0 = makedev(9, 0);
const dev_t md1 = makedev(9, 1);
const dev_t dm0 = makedev(254, 0);
const dev_t dm3 = makedev(254, 3);
const dev_t dm7 = makedev(254, 7);
const dev_t vg_root = makedev(254, 9);
const dev_t loop0 = makedev(7, 0);
const dev_t loop1 = makedev(7, 1);
const dev_t loop2 = makedev(7, 2);
const dev_t loop3 = makedev(7, 3);
const dev_t loop4 = makedev(7, 4);
const dev_t loop5 = makedev(7, 5);
const dev_t loop6 = makedev(7, 6);
const dev_t loop7 = makedev(7, 7);
const dev_t loop8 = makedev(7, 8);
const dev_t loop9 = makedev(7, 9);
// Where each loop device has 16 numbers: loop1 is 7:16, loop2 7:32, and
// /dev/loop16 names loop16, 7:256.
const dev_t loop1_of_16 = makedev(7, 16);
const dev_t loop2_of_16 = makedev(7, 32);
const dev_t loop16_of_16 = makedev(7, 256);
const dev_t loop2p1 = makedev(259, 9);
const dev_t loop3p1 = makedev(259, 100);
const dev_t loop3p2 = makedev(259, 101);
const dev_t loop4p2 = makedev(259, 50);
const dev_t loop9p1 = makedev(259, 61);
const dev_t loop9p2 = makedev(259, 60);
// A file system without a device of its own.
dev_t anonymous(unsigned n) { return makedev(0, n); }

constexpr std::uint32_t fuse_magic = 0x65735546;
constexpr char btrfs_uuid[] = "0f1e2d3c-0000-4000-8000-00000000abcd";

// A made-up machine: its sysfs lays each device out as the kernel does, a
// folder with its number in dev, found through /sys/dev/block/MAJOR:MINOR
// and /sys/class/block/NAME; a partition is a folder inside its disk's
// that holds the file partition. One machine lives at a time.
class made_up {
public:
    made_up() {
        for (const char* folder : {"sys/dev/block", "sys/class/block", "sys/block", "dev", "proc/self", "images"}) {
            fs::create_directories(dir.path(folder));
        }
        write_file(dir.path("proc/self/mountinfo"), "");
        write_file(dir.path("proc/partitions"), "major minor  #blocks  name\n\n");
        kernel.root = dir.root();
        current = &kernel;
    }
    ~made_up() { current = nullptr; }
    made_up(const made_up&) = delete;
    made_up& operator=(const made_up&) = delete;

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
    // As the kernel lays a partition out: no slaves/ of its own.
    void partition(const std::string& place, dev_t device_number) {
        device(place, device_number);
        fs::remove(dir.path("sys/devices/" + place + "/slaves"));
        write_file(dir.path("sys/devices/" + place + "/partition"), "2\n");
        write_file(dir.path("sys/devices/" + place + "/size"), "4096\n");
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
        bind(device_number, backing);
        listed(name, device_number);
    }
    // A bound loop device whose driver this user cannot ask: sysfs alone
    // names its file.
    void unaskable_loop(const std::string& name, dev_t device_number, const std::string& named) {
        device("virtual/block/" + name, device_number);
        sysfs_backing(name, named);
        listed(name, device_number);
    }
    // What the loop driver says a device is bound to.
    void bind(dev_t device_number, const identity& backing) {
        struct loop_info64 info{};
        const auto encode = [](dev_t d) { return kernel_encoding(major(d), minor(d)); };
        if (backing.type == S_IFBLK) {
            info.lo_rdevice = encode(backing.device);
            info.lo_device = encode(anonymous(6));
        } else {
            info.lo_device = encode(backing.device);
            info.lo_inode = backing.inode;
        }
        kernel.bound[device_number] = info;
    }
    // A line of /proc/partitions, which lists the bound loop devices.
    void listed(const std::string& name, dev_t device_number) {
        append(dir.path("proc/partitions"), "   " + std::to_string(major(device_number)) + " " +
                                                std::to_string(minor(device_number)) + " 1024 " + name + "\n");
    }
    void sysfs_backing(const std::string& name, const std::string& path) {
        fs::create_directories(dir.path("sys/devices/virtual/block/" + name + "/loop"));
        write_file(dir.path("sys/devices/virtual/block/" + name + "/loop/backing_file"), path + "\n");
    }
    // btrfs's own folder of the devices it is made of.
    void btrfs(const std::string& uuid, const std::vector<std::string>& loop_names) {
        const std::string devices = dir.path("sys/fs/btrfs/" + uuid + "/devices");
        fs::create_directories(devices);
        for (const std::string& name : loop_names) {
            fs::create_symlink(dir.path("sys/devices/virtual/block/" + name), fs::path(devices) / name);
        }
    }
    void mount_line(const std::string& line) { append(dir.path("proc/self/mountinfo"), line + "\n"); }
    // A line of the mount table: ID PARENT MAJOR:MINOR ROOT and then rest.
    void mount(unsigned id, dev_t file_system, const std::string& rest) {
        mount_line(std::to_string(id) + " 1 " + number(file_system) + " / " + rest);
    }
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
    void folder_at(const std::string& path, dev_t device_number) {
        kernel.nodes[path] = node_status(S_IFDIR, device_number);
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
    identities holders_of_file(const identity& file) {
        struct stat status = node_status(S_IFREG, file.device);
        status.st_ino = file.inode;
        identities found{};
        add_what_holds(found, -1, status, fake_calls);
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
    std::size_t times_asked(const std::string& path) const {
        return static_cast<std::size_t>(std::count(kernel.asked.begin(), kernel.asked.end(), path));
    }
    bool asked(const std::string& path) const { return times_asked(path) != 0; }

    temp_dir dir;
    machine kernel;
};

bool refused(const output_account& account) { return account.verdict != output_verdict::writable; }

std::string sys(dev_t device, const std::string& suffix) { return "/sys/dev/block/" + number(device) + suffix; }

// What makes a case's machine.
using build_step = void (*)(made_up&);

TEST(storage, a_plain_disk_holds_its_files_and_nothing_else) {
    // Without sysfs, a device is still the device of its file system.
    for (const bool in_sysfs : {true, false}) {
        made_up m;
        if (in_sysfs) {
            m.device("virtio1/block/vda", vda);
        }
        const identities found = m.holders_of_a_file_on(vda);
        ASSERT_EQ(found.count, 2u) << in_sysfs;
        EXPECT_EQ(found.known[0], file_identity(vda, 2)) << in_sysfs;
        EXPECT_EQ(found.known[1], block_device(vda)) << in_sysfs;
        EXPECT_FALSE(found.full) << in_sysfs;
    }
}

// A partition is known by the kernel's mark and its disk by the folder
// around it, whatever the path to them looks like.
TEST(storage, a_partition_is_held_by_its_disk_on_every_kind_of_disk) {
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
    for (const auto& d : disks) {
        made_up m;
        const std::string disk_place = d.disk;
        const std::string name = disk_place.substr(disk_place.rfind('/') + 1);
        const dev_t disk = makedev(d.major_number, 0);
        const dev_t first = makedev(d.major_number, 1);
        const dev_t second = makedev(d.major_number, 2);
        m.device(disk_place, disk);
        m.partition(disk_place + "/" + (name + "p2"), second);
        m.partition(disk_place + "/" + (name + "p1"), first);
        const identities found = m.holders_of_a_file_on(second);
        EXPECT_TRUE(contains(found, block_device(disk))) << d.kind;
        EXPECT_EQ(found.count, 3u) << d.kind;
        // The partition as output writes its own part of its disk: not what
        // another partition holds, but the disk as the input.
        const output_account written = m.output_device(second);
        EXPECT_FALSE(share_an_identity(written.written, m.holders_of_a_file_on(first))) << d.kind;
        EXPECT_TRUE(share_an_identity(written.written, found)) << d.kind;
        EXPECT_TRUE(share_an_identity(written.written, m.holders_of_device(disk))) << d.kind;
    }
}

// A partition of a loop device writes part of what that lies on: not what
// another partition of it holds, but the image and the device as the input.
TEST(storage, a_partition_of_a_loop_device_writes_part_of_its_image) {
    made_up m;
    const identity image = file_identity(sda1, 300);
    m.loop("loop3", loop3, image);
    m.partition("virtual/block/loop3/loop3p1", loop3p1);
    m.partition("virtual/block/loop3/loop3p2", loop3p2);
    const output_account written = m.output_device(loop3p1);
    EXPECT_FALSE(refused(written));
    EXPECT_FALSE(share_an_identity(written.written, m.holders_of_a_file_on(loop3p2)));
    EXPECT_TRUE(share_an_identity(written.written, m.holders_of_a_file_on(loop3p1)));
    EXPECT_TRUE(share_an_identity(written.written, m.holders_of_device(loop3)));
    EXPECT_TRUE(share_an_identity(written.written, m.holders_of_file(image)));
}

// md0 over sdb1 (sdb2 beside it) and sdc, and dm-0 over md0.
void md_over_a_partition_and_a_disk(made_up& m) {
    m.device("block/sdb", sdb);
    m.partition("block/sdb/sdb1", sdb1);
    m.partition("block/sdb/sdb2", sdb2);
    m.device("block/sdc", sdc);
    m.device("virtual/block/md0", md0);
    m.slave("virtual/block/md0", "block/sdb/sdb1");
    m.slave("virtual/block/md0", "block/sdc");
    m.device("virtual/block/dm-0", dm0);
    m.slave("virtual/block/dm-0", "virtual/block/md0");
}

TEST(storage, device_mapper_and_md_are_held_by_their_slaves) {
    made_up m;
    md_over_a_partition_and_a_disk(m);
    const identities found = m.holders_of_a_file_on(dm0);
    EXPECT_EQ(found.count, 6u);
    for (const dev_t holder : {dm0, md0, sdb1, sdb, sdc}) {
        EXPECT_TRUE(contains(found, block_device(holder))) << number(holder);
    }
}

// Writing md0 writes its slaves, and a slave partition's disk only as far
// as the partition reaches.
TEST(storage, writing_md_writes_its_slaves_and_a_slave_partition_s_part) {
    made_up m;
    md_over_a_partition_and_a_disk(m);
    const output_account written = m.output_device(md0);
    EXPECT_EQ(written.written.count, 4u);
    EXPECT_TRUE(contains(written.written, block_device(sdb1)));
    EXPECT_TRUE(contains(written.written, block_device(sdc)));
    EXPECT_FALSE(share_an_identity(written.written, m.holders_of_a_file_on(sdb2)));
    EXPECT_TRUE(share_an_identity(written.written, m.holders_of_device(sdb)));
}

// Two partitions of one disk in one array: the disk is walked once.
TEST(storage, a_disk_met_twice_is_walked_once) {
    made_up m;
    m.device("block/sdd", sdd);
    m.partition("block/sdd/sdd1", sdd1);
    m.partition("block/sdd/sdd2", sdd2);
    m.device("virtual/block/md1", md1);
    m.slave("virtual/block/md1", "block/sdd/sdd1");
    m.slave("virtual/block/md1", "block/sdd/sdd2");
    EXPECT_EQ(m.holders_of_a_file_on(md1).count, 5u);
    EXPECT_EQ(m.times_asked(sys(sdd, "/slaves")), 1u);
}

// The loop driver is asked through the input's own descriptor (0 too, as
// where standard input was closed), else through a node: its usual name,
// the kernel's name for it, udev's name; sysfs's path only where none
// opens, and a node of another device is none. Here loop1 is 7:16, and
// /dev/loop16 names another device.
TEST(storage, a_loop_device_is_asked_through_what_opens_it) {
    const identity disk = file_identity(sda1, 1234);
    const struct {
        const char* way;
        int fd;
        const char* node;
        bool sysfs;
        bool found; // else the loop device lies on nothing known
    } ways[] = {
        {"its descriptor", 0, nullptr, false, true},
        {"its usual name", -1, "/dev/loop16", false, true},
        {"the kernel's name", -1, "/dev/loop1", false, true},
        {"udev's name", -1, "/dev/block/7:16", false, true}, // loop1_of_16
        // sysfs's name may be stale, or another namespace's: it tells nothing.
        {"sysfs, where no node opens", -1, nullptr, true, false},
        {"nothing at all", -1, nullptr, false, false},
    };
    for (const auto& way : ways) {
        made_up m;
        const identity named = m.file_at("/images/other.img", sda1, 4321);
        m.device("virtual/block/loop1", loop1_of_16);
        m.bind(loop1_of_16, disk);
        m.node("/dev/loop16", loop16_of_16);
        if (way.fd >= 0) {
            m.kernel.open_devices[way.fd] = loop1_of_16;
        }
        if (way.node != nullptr) {
            m.node(way.node, loop1_of_16);
        }
        if (way.sysfs) {
            m.sysfs_backing("loop1", "/images/other.img");
        }
        const identities found = m.holders_of_device(loop1_of_16, way.fd);
        EXPECT_EQ(std::set<std::string>(m.kernel.asked.begin(), m.kernel.asked.end()).size(), m.kernel.asked.size())
            << way.way << ": a name was looked at twice";
        if (!way.found) {
            EXPECT_TRUE(found.unanswered) << way.way;
            EXPECT_EQ(found.count, 1u) << way.way;
            EXPECT_FALSE(contains(found, named)) << way.way;
            continue;
        }
        // The loop device, its file, and the disk that holds the file.
        EXPECT_EQ(found.count, 3u) << way.way;
        EXPECT_TRUE(contains(found, disk)) << way.way;
        EXPECT_TRUE(contains(found, block_device(sda1))) << way.way;
    }
}

TEST(storage, an_unbound_loop_device_lies_on_nothing) {
    made_up m;
    m.device("virtual/block/loop1", loop1_of_16);
    m.node("/dev/loop1", loop1_of_16);
    EXPECT_EQ(m.holders_of_device(loop1_of_16).count, 1u);
}

// No signal handler of the tool's interrupts a call, so that an
// interrupted one is a question left unanswered, as any other failure: the
// partition's mark, its disk's number, its slaves, and a loop device's
// driver, each once.
TEST(storage, an_interrupted_read_is_unanswered) {
    for (const std::string& path :
         {sys(loop2p1, "/partition"), sys(loop2p1, "/../dev"), std::string("/dev/loop2"), std::string()}) {
        made_up m;
        m.loop("loop2", loop2_of_16, file_identity(sda1, 1234));
        m.partition("virtual/block/loop2/loop2p1", loop2p1);
        m.device("block/sda", sda);
        m.partition("block/sda/sda1", sda1);
        m.kernel.interrupted[path] = 1;
        EXPECT_EQ(m.holders_of_a_file_on(loop2p1).unanswered, !path.empty()) << path;
    }
}

// The chain is followed through 16 devices and images, the file system's
// device the first; one more leaves the list marked full.
TEST(storage, a_chain_is_followed_to_its_stated_depth) {
    constexpr int stated_depth = 16;
    for (int length : {stated_depth, stated_depth + 1}) {
        made_up m;
        std::vector<dev_t> chain;
        for (int i = 0; i < length; ++i) {
            chain.push_back(makedev(254, static_cast<unsigned>(i)));
            m.device("virtual/block/dm-" + std::to_string(i), chain.back());
            if (i > 0) {
                m.slave("virtual/block/dm-" + std::to_string(i - 1), "virtual/block/dm-" + std::to_string(i));
            }
        }
        const identities found = m.holders_of_a_file_on(chain.front());
        EXPECT_EQ(found.full, length > stated_depth) << length;
        for (int i = 0; i < stated_depth; ++i) {
            EXPECT_TRUE(contains(found, block_device(chain[static_cast<std::size_t>(i)]))) << length << " " << i;
        }
    }
}

TEST(storage, a_list_without_room_says_so) {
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
}

// So do more file systems without devices than a list holds, though none
// of them is added.
TEST(storage, more_layers_than_a_list_holds_fill_it) {
    made_up m;
    std::string layers;
    for (unsigned i = 0; i < most_identities + 1; ++i) {
        const std::string layer = "/layer" + std::to_string(i);
        m.folder_at(layer, anonymous(200 + i));
        layers += (i == 0 ? "" : ":") + layer;
    }
    m.mount(60, anonymous(199), "/merged rw - overlay overlay rw,lowerdir=" + layers);
    const identities found = m.holders_of_a_file_on(anonymous(199));
    EXPECT_TRUE(found.full);
    EXPECT_EQ(found.count, 1u);
}

// A device with more slaves than a list holds fills it.
TEST(storage, more_slaves_than_a_list_holds_fill_it) {
    made_up m;
    m.device("virtual/block/dm-7", dm7);
    for (unsigned i = 0; i < most_identities + 1; ++i) {
        m.device("block/sd" + std::to_string(i), makedev(8, 16 * i));
        m.slave("virtual/block/dm-7", "block/sd" + std::to_string(i));
    }
    EXPECT_TRUE(m.holders_of_a_file_on(dm7).full);
}

// A file system without a device of its own is made of what its line in
// the mount table names. The line is found by the mount id of the input's
// own descriptor, whatever number it shows (btrfs gives a file its
// subvolume's), and by the file system's number where there is no id, as
// under an emulator. A name under /dev is first the kernel's name: where
// the node was removed, or names another device since, the kernel's loop5
// is still loop5. A name that is no device node, though its end is a
// device's name, a relative source, a source gone and lines that are not
// the kernel's add nothing.
TEST(storage, an_anonymous_file_system_is_held_by_its_mount_s_source) {
    made_up m;
    const identity fuse_image = m.file_at("/images/fuse.img", sda1, 77);
    m.device("virtual/block/loop5", loop5);
    m.node("/dev/loop5", makedev(7, 50)); // another loop device now
    m.device("block/sdb", sdb);
    m.kernel.types["fd:4"] = fuse_magic;
    m.kernel.mount_ids["fd:4"] = 31;
    m.mount(31, anonymous(77), "/mnt/fuse rw - fuse.fuse2fs /images/fuse.img rw,user_id=0");
    m.mount(32, anonymous(41), "/mnt/by\\040number rw - ext4 /dev/loop5 rw");
    m.mount(33, anonymous(42), "/mnt/relative rw - fuse.sshfs host:folder rw");
    m.mount(34, anonymous(43), "/mnt/gone rw - fuse /images/gone.img rw");
    m.mount_line("garbage");
    m.mount_line("35 1 0:44 / /mnt/cut");
    m.mount(36, anonymous(45), "/mnt/share rw - fuse.sshfs host:sdb rw");
    m.mount(37, anonymous(46), "/mnt/beside rw - ext4 /dev_sdb rw");

    const identities by_id = m.holders_of_a_file_on(anonymous(40), 4);
    EXPECT_EQ(by_id.count, 3u);
    EXPECT_TRUE(contains(by_id, fuse_image));
    EXPECT_TRUE(contains(by_id, block_device(sda1)));
    const identities by_number = m.holders_of_a_file_on(anonymous(41));
    EXPECT_EQ(by_number.count, 2u);
    EXPECT_TRUE(contains(by_number, block_device(loop5)));
    for (const unsigned nothing : {42u, 43u, 44u, 45u, 46u}) {
        EXPECT_EQ(m.holders_of_a_file_on(anonymous(nothing)).count, 1u) << nothing;
    }
}

// A source that is a node in a folder of /dev, or one that the kernel does
// not know by that name, is looked up as named, and so is a file, with the
// mount table's escapes undone; a folder, a line cut short and an escape
// that is none add nothing.
TEST(storage, a_source_that_the_kernel_does_not_name_is_looked_up) {
    made_up m;
    m.node("/dev/mapper/vg-root", vg_root);
    m.node("/dev/sdy", sdy);
    m.folder_at("/images/folder", sda1);
    const identity odd = m.file_at("/images/a\\9z\\", sda3, 79);
    const identity spaced = m.file_at("/images/with space.img", sda4, 81);
    m.mount(50, anonymous(50), "/a rw - ext4 /dev/mapper/vg-root rw");
    m.mount(51, anonymous(51), "/b rw - ext4 /dev/sdy rw");
    m.mount(52, anonymous(52), "/c rw - none /images/folder rw");
    m.mount(53, anonymous(53), "/d rw - ext4");
    m.mount(54, anonymous(54), "/e rw - fuse /images/a\\9z\\ rw");
    m.mount(55, anonymous(55), "/f rw - fuse /images/with\\040space.img rw");
    const struct {
        unsigned file_system;
        identity holder;   // what the source names, if anything
        std::size_t count; // all that holds the file: itself, and what its source adds
    } sources[] = {
        {50, block_device(vg_root), 2},
        {51, block_device(sdy), 2},
        {52, identity{}, 1},
        {53, identity{}, 1},
        {54, odd, 3}, // and its disk
        {55, spaced, 3},
    };
    for (const auto& s : sources) {
        const identities found = m.holders_of_a_file_on(anonymous(s.file_system));
        EXPECT_EQ(found.count, s.count) << s.file_system;
        EXPECT_TRUE(s.count == 1 || contains(found, s.holder)) << s.file_system;
    }
}

// Where the kernel tells of the input's own mount alone, the mount table is
// not read, however long it is; where it does not, the table stands in.
TEST(storage, the_input_s_own_mount_is_asked_alone_where_the_kernel_can) {
    for (const bool alone : {true, false}) {
        made_up m;
        m.device("block/sdb", sdb);
        m.folder_at("/layers/low er", sdb);
        m.kernel.types["fd:4"] = OVERLAYFS_SUPER_MAGIC;
        m.kernel.mount_ids["fd:4"] = 60;
        if (alone) {
            m.kernel.own_mounts["fd:4"] =
                "60 1 " + number(anonymous(60)) + " / / rw - overlay over\\040lay lowerdir=/layers/low\\040er";
        } else {
            m.mount(60, anonymous(60), "/merged rw - overlay overlay rw,lowerdir=/layers/low\\040er");
        }
        EXPECT_TRUE(contains(m.holders_of_a_file_on(anonymous(60), 4), block_device(sdb))) << alone;
        EXPECT_EQ(m.asked("/proc/self/mountinfo"), !alone);
    }
}

// tmpfs and its like hold only memory: the mount table is not even read.
TEST(storage, a_file_system_of_memory_is_looked_up_nowhere) {
    for (const std::uint32_t type :
         std::initializer_list<std::uint32_t>{TMPFS_MAGIC, RAMFS_MAGIC, PROC_SUPER_MAGIC, SYSFS_MAGIC,
                                              DEVPTS_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, NFS_SUPER_MAGIC}) {
        made_up m;
        m.kernel.types["fd:5"] = type;
        m.node("/dev/sda1", sda1);
        m.mount(50, anonymous(50), "/memory rw - ext4 /dev/sda1 rw");
        EXPECT_EQ(m.holders_of_a_file_on(anonymous(50), 5).count, 1u) << type;
        EXPECT_FALSE(m.asked("/proc/self/mountinfo")) << type;
    }
}

// btrfs names its devices itself: none of another btrfs, and no line of
// the mount table, is read. Where it would not say, or sysfs has no folder
// for the id it gives, its line's source stands in. No mount point is
// looked up, where an unrelated mount could hang.
TEST(storage, btrfs_is_held_by_the_devices_it_names) {
    const struct {
        const char* what;
        const char* id; // nullptr: btrfs would not say
        bool named;     // the devices it names are found
    } cases[] = {
        {"named", btrfs_uuid, true},
        {"an id that sysfs has no folder for", "ffffffff-0000-4000-8000-00000000abcd", false},
        {"no id", nullptr, false},
    };
    for (const auto& c : cases) {
        made_up m;
        m.device("virtual/block/loop5", loop5);
        m.device("virtual/block/loop6", loop6);
        m.device("virtual/block/loop7", loop7);
        m.btrfs(btrfs_uuid, {"loop5", "loop6"});
        m.btrfs("another", {"loop7"});
        m.mount(22, anonymous(40), "/mnt/btrfs rw - btrfs /dev/loop7 rw,space_cache=v2");
        m.kernel.types["fd:6"] = BTRFS_SUPER_MAGIC;
        if (c.id != nullptr) {
            m.kernel.btrfs_ids["fd:6"] = c.id;
        }
        const identities found = m.holders_of_a_file_on(anonymous(40), 6);
        EXPECT_EQ(found.count, c.named ? 3u : 2u) << c.what;
        EXPECT_EQ(contains(found, block_device(loop5)), c.named) << c.what;
        EXPECT_EQ(contains(found, block_device(loop6)), c.named) << c.what;
        EXPECT_EQ(contains(found, block_device(loop7)), !c.named) << c.what;
        EXPECT_EQ(m.asked("/proc/self/mountinfo"), !c.named) << c.what;
        EXPECT_FALSE(m.asked("/sys/fs/btrfs/another/devices")) << c.what;
        EXPECT_FALSE(m.asked("/mnt/btrfs")) << c.what;
    }
}

// An overlay is held by the file system of every layer, as the kernel
// writes them: lowerdir's list, whose ':' in a name is "\072" (or "\:" by
// older kernels), and upperdir, workdir, lowerdir+= and datadir+= with one
// path each, ':' and all; a ',' or a space in a name is escaped.
TEST(storage, an_overlay_is_held_by_each_of_its_layers) {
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
    made_up m;
    const std::string options = std::string("rw,lowerdir=") + layers[0].written + ":" + layers[1].written + ":" +
                                layers[2].written + ",upperdir=" + layers[3].written + ",workdir=" + layers[4].written +
                                ",lowerdir+=" + layers[5].written + ",datadir+=" + layers[6].written +
                                ",redirect_dir=on";
    m.mount(40, anonymous(60), "/merged rw - overlay overlay " + options);
    for (unsigned i = 0; i < std::size(layers); ++i) {
        m.device("block/sd" + std::to_string(i), makedev(8, 16 * i));
        m.folder_at(layers[i].path, makedev(8, 16 * i));
    }
    const identities found = m.holders_of_a_file_on(anonymous(60));
    EXPECT_EQ(found.count, 1u + std::size(layers));
    for (unsigned i = 0; i < std::size(layers); ++i) {
        EXPECT_TRUE(contains(found, block_device(makedev(8, 16 * i)))) << layers[i].path;
    }
}

// A layer on a file system without a device is walked on through its own
// mount, found by its path.
TEST(storage, a_layer_without_a_device_is_held_by_its_own_mount) {
    made_up m;
    m.folder_at("/layers/nested", anonymous(61));
    m.kernel.mount_ids["/layers/nested"] = 41;
    const identity nested_image = m.file_at("/images/nested.img", sda2, 78);
    m.mount(41, anonymous(99), "/nested rw - fuse.fuse2fs /images/nested.img rw");
    m.mount(42, anonymous(62), "/second rw - overlay overlay rw,lowerdir=/layers/nested,upperdir=");
    EXPECT_TRUE(contains(m.holders_of_a_file_on(anonymous(62)), nested_image));
}

// Short names, a missing layer, a name longer than any path, and an overlay
// whose options are not shown: each leaves the walk unanswered, as does a
// relative layer, which names a folder from where the mount was made.
TEST(storage, an_overlay_s_missing_overlong_and_relative_layers_are_unanswered) {
    for (const std::string& unknown :
         {std::string("/missing"), "/" + std::string(5000, 'x'), std::string("relative")}) {
        made_up m;
        m.device("block/sda", sda);
        m.device("block/sdb", sdb);
        m.folder_at("/a", sda);
        m.folder_at("/b", sdb);
        m.folder_at("relative", sdb);
        m.mount(43, anonymous(63), "/third rw - overlay overlay rw,lowerdir=/a:" + unknown + ":/b");
        const identities found = m.holders_of_a_file_on(anonymous(63));
        EXPECT_EQ(found.count, 3u) << unknown.substr(0, 10);
        EXPECT_TRUE(contains(found, block_device(sda)) && contains(found, block_device(sdb))) << unknown.substr(0, 10);
        EXPECT_TRUE(found.unanswered) << unknown.substr(0, 10);
    }
    made_up m;
    m.mount(44, anonymous(64), "/fourth rw - overlay overlay");
    const identities found = m.holders_of_a_file_on(anonymous(64));
    EXPECT_EQ(found.count, 1u);
    EXPECT_TRUE(found.unanswered);
}

// Names at their edges: an escape that ends one, a name that starts with
// an escaped ':', the root, and a name as long as a
// path can be.
TEST(storage, an_overlay_s_layers_at_their_edges) {
    made_up m;
    const std::string edges[] = {"/edge ", "/:lead", "/", "/edge:", "/" + std::string(PATH_MAX - 2, 'y')};
    m.mount(45, anonymous(65),
            "/edges rw - overlay overlay rw,lowerdir=/edge\\040:/\\134:lead:/,upperdir=/edge\\072,workdir=" + edges[4]);
    for (unsigned i = 0; i < std::size(edges); ++i) {
        m.folder_at(edges[i], makedev(65, 16 * i));
    }
    const identities found = m.holders_of_a_file_on(anonymous(65));
    EXPECT_EQ(found.count, 1u + std::size(edges));
    for (unsigned i = 0; i < std::size(edges); ++i) {
        EXPECT_TRUE(contains(found, block_device(makedev(65, 16 * i)))) << edges[i].substr(0, 8);
    }
}

// A device number counts only as sysfs writes it, "MAJOR:MINOR" and maybe
// a line end; anything else, or more than a number can be, names nothing,
// and no other device either.
TEST(storage, a_device_number_is_read_strictly) {
    const struct {
        const char* text;
        bool counts;
    } numbers[] = {{"8:48\n", true}, {"8:48", true},        {"8:48 8:64\n", false},
                   {"", false},      {"eight:48\n", false}, {"8:48000000000000000000000000000000\n", false}};
    for (const auto& n : numbers) {
        made_up m;
        m.device("virtual/block/dm-0", dm0);
        fs::create_directories(m.dir.path("sys/devices/virtual/block/dm-0/slaves/sdd"));
        write_file(m.dir.path("sys/devices/virtual/block/dm-0/slaves/sdd/dev"), n.text);
        const identities found = m.holders_of_a_file_on(dm0);
        EXPECT_EQ(contains(found, block_device(sdd)), n.counts) << n.text;
        EXPECT_EQ(found.count, n.counts ? 3u : 2u) << n.text;
    }
}

// A partition whose disk's number cannot be read lies on nothing.
TEST(storage, a_partition_whose_disk_has_no_number_lies_on_nothing) {
    made_up m;
    m.device("virtual/block/dm-0", dm0);
    const dev_t odd = makedev(259, 40);
    m.partition("virtual/block/dm-0/odd", odd);
    fs::remove(m.dir.path("sys/devices/virtual/block/dm-0/dev"));
    EXPECT_EQ(m.holders_of_a_file_on(odd).count, 2u);
}

// What names nothing any more adds nothing, and nothing that cannot be
// read breaks the walk: a stale backing path, a slave whose number is
// unreadable, a loop device with neither node nor sysfs.
TEST(storage, a_stale_or_missing_name_adds_nothing) {
    made_up m;
    m.device("virtual/block/loop8", loop8);
    m.sysfs_backing("loop8", "/images/renamed-since.img");
    m.device("virtual/block/dm-3", dm3);
    fs::create_directories(m.dir.path("sys/devices/virtual/block/dm-3/slaves/sdz"));
    write_file(m.dir.path("sys/devices/virtual/block/dm-3/slaves/sdz/dev"), "");
    for (const dev_t holder : {loop8, dm3, loop9}) {
        const identities found = m.holders_of_a_file_on(holder);
        EXPECT_EQ(found.count, 2u) << number(holder);
        EXPECT_FALSE(found.full) << number(holder);
    }
}

// What one question of the in-use rule is to answer, on a machine of its
// own: build makes the machine, account asks about the output.
struct in_use_case {
    const char* what;
    build_step build;
    output_account (*account)(made_up&);
    bool refused;
};

void check_in_use(const in_use_case& c) {
    made_up m;
    c.build(m);
    EXPECT_EQ(refused(c.account(m)), c.refused) << c.what;
}

const identity live = file_identity(sda1, 101);
const identity other = file_identity(sda1, 102);
const identity unused = file_identity(sda1, 103);

// loop0 over the file live, loop1 over unused, loop2 over the disk sdb;
// descriptor 3 is one that another program has open too.
void three_loop_devices(made_up& m) {
    m.loop("loop0", loop0, live);
    m.loop("loop1", loop1, unused);
    m.device("block/sdb", sdb);
    m.loop("loop2", loop2, block_device(sdb));
    m.kernel.shared = {3};
}

// Without /proc, sysfs lists the loop devices: its entries named loop and
// numbered as one.
void three_loop_devices_without_proc(made_up& m) {
    three_loop_devices(m);
    fs::remove(m.dir.path("proc/partitions"));
    for (const char* name : {"loop0", "sdb", "loop-control", "loopy"}) {
        fs::create_directories(m.dir.path(std::string("sys/block/") + name));
    }
    write_file(m.dir.path("sys/block/loop0/dev"), number(loop0) + "\n");
    write_file(m.dir.path("sys/block/sdb/dev"), number(sdb) + "\n");
    write_file(m.dir.path("sys/block/loopy/dev"), number(sdb) + "\n");
}

// What a bound loop device lies on is in use, whether or not it holds the
// input; a block device is asked for without a lease.
TEST(storage, what_a_loop_device_lies_on_is_in_use) {
    const in_use_case cases[] = {
        {"a file under a loop device", three_loop_devices, [](made_up& m) { return m.output_file(live, 3); }, true},
        {"a file under none", three_loop_devices, [](made_up& m) { return m.output_file(other, 3); }, false},
        {"a disk under a loop device", three_loop_devices, [](made_up& m) { return m.output_device(sdb); }, true},
        {"a loop device that no other lies over", three_loop_devices, [](made_up& m) { return m.output_device(loop1); },
         false},
        {"a loop device beside another over its file",
         [](made_up& m) {
             three_loop_devices(m);
             m.loop("loop3", loop3, unused);
         },
         [](made_up& m) { return m.output_device(loop1); }, true},
        {"a file under a loop device that sysfs lists", three_loop_devices_without_proc,
         [](made_up& m) { return m.output_file(live, 3); }, true},
        {"a file under none that sysfs lists", three_loop_devices_without_proc,
         [](made_up& m) { return m.output_file(other, 3); }, false},
    };
    for (const auto& c : cases) {
        check_in_use(c);
    }
}

// An output that nothing else has open is not even looked for, and writing
// a file writes the file alone, though it lies in a loop device's file
// system.
TEST(storage, a_file_that_nothing_else_has_open_is_under_no_loop_device) {
    made_up m;
    three_loop_devices(m);
    const output_account account = m.output_file(live, 4);
    EXPECT_FALSE(refused(account));
    EXPECT_FALSE(m.asked("/proc/partitions"));
    EXPECT_EQ(m.output_file(file_identity(loop0, 5), 4).written.count, 1u);
}

// A character device is neither a file nor a device that a loop device can
// lie on.
TEST(storage, a_character_device_as_output_is_under_nothing) {
    made_up m;
    three_loop_devices(m);
    output_account terminal{};
    account_for_output(terminal, 3, node_status(S_IFCHR, tty1), fake_calls);
    EXPECT_FALSE(refused(terminal));
    EXPECT_EQ(terminal.written.count, 1u);
    EXPECT_TRUE(m.kernel.asked.empty());
}

// loop5 over the disk sdc.
void loop_over_sdc(made_up& m) {
    m.device("block/sdc", sdc);
    m.loop("loop5", loop5, block_device(sdc));
}

// A loop device lies on what the kernel may hold: writing it is writing a
// mounted file system where that holds what it lies on, as the kernel says
// through the kernel's name for it or udev's; of a device that no node
// opens for, or whose claim is interrupted, nothing can tell.
TEST(storage, what_an_output_writes_through_is_asked_whether_it_is_held) {
    const auto write_loop5 = [](made_up& m) { return m.output_device(loop5); };
    const in_use_case cases[] = {
        {"no node", loop_over_sdc, write_loop5, true},
        {"a node of a free disk",
         [](made_up& m) {
             loop_over_sdc(m);
             m.node("/dev/sdc", sdc);
         },
         write_loop5, false},
        {"the kernel's name of a held disk",
         [](made_up& m) {
             loop_over_sdc(m);
             m.node("/dev/sdc", sdc);
             m.kernel.busy = {"/dev/sdc"};
         },
         write_loop5, true},
        {"udev's name of a held disk",
         [](made_up& m) {
             loop_over_sdc(m);
             const std::string udev_name = "/dev/block/" + number(sdc);
             m.node(udev_name, sdc);
             m.kernel.busy = {udev_name};
         },
         write_loop5, true},
        {"a free disk, interrupted",
         [](made_up& m) {
             loop_over_sdc(m);
             m.node("/dev/sdc", sdc);
             m.kernel.interrupted["/dev/sdc"] = 1;
         },
         write_loop5, true},
    };
    for (const auto& c : cases) {
        check_in_use(c);
    }
}

// A bound loop device that cannot be asked may lie on the output: one that
// no node opens for and whose sysfs path names nothing here. Answered as
// unbound, it lies on nothing.
TEST(storage, a_loop_device_that_cannot_be_asked_counts_as_in_use) {
    for (const bool has_node : {false, true}) {
        made_up m;
        m.device("virtual/block/loop9", loop9);
        m.listed("loop9", loop9);
        if (has_node) {
            m.node("/dev/loop9", loop9);
        }
        m.kernel.shared = {3};
        EXPECT_EQ(refused(m.output_file(live, 3)), !has_node) << has_node;
    }
}

// Where one loop device lies on the output, the rest are not asked; lines
// of other devices are passed over.
TEST(storage, the_first_loop_device_on_the_output_ends_the_search) {
    made_up m;
    m.listed("sdb", sdb);
    m.loop("loop0", loop0, live);
    m.loop("loop1", loop1, live);
    m.kernel.shared = {3};
    EXPECT_TRUE(refused(m.output_file(live, 3)));
    EXPECT_TRUE(m.asked("/dev/loop0"));
    EXPECT_FALSE(m.asked("/dev/loop1"));
}

const identity disk_image = file_identity(sda1, 300);

// loop4 over an image, with the partition loop4p2; the disk sda with the
// partition sda2; the kernel holds both disks, as a mounted partition
// beside holds its disk.
void partitioned_disks(made_up& m) {
    m.loop("loop4", loop4, disk_image);
    m.partition("virtual/block/loop4/loop4p2", loop4p2);
    m.device("block/sda", sda);
    m.partition("block/sda/sda2", sda2);
    m.node("/dev/sda", sda);
    m.kernel.busy = {"/dev/sda", "/dev/loop4"};
}

// Those disks, and loop9 over sda2, with the partition loop9p2.
void partitioned_loop_over_sda2(made_up& m) {
    partitioned_disks(m);
    m.loop("loop9", loop9, block_device(sda2));
    m.partition("virtual/block/loop9/loop9p2", loop9p2);
    m.node("/dev/sda2", sda2);
}

// A loop device over the whole disk of a partition, or over its image,
// lies on the partition too; neither a mounted partition beside it, which
// holds the disk, nor the loop device that is the disk, makes it in use,
// nor, where the disk lies on another disk's partition, that other disk.
TEST(storage, a_loop_device_over_a_partition_s_disk_lies_on_the_partition) {
    const in_use_case cases[] = {
        {"a partition of a loop device over a held disk's partition",
         [](made_up& m) {
             partitioned_loop_over_sda2(m);
             m.kernel.busy.insert("/dev/loop9");
         },
         [](made_up& m) { return m.output_device(loop9p2); }, false},
        {"that held disk's partition, mounted",
         [](made_up& m) {
             partitioned_loop_over_sda2(m);
             m.kernel.busy.insert("/dev/sda2");
         },
         [](made_up& m) { return m.output_device(loop9p2); }, true},
        {"a loop device's partition, nothing over it", partitioned_disks,
         [](made_up& m) { return m.output_device(loop4p2); }, false},
        {"a disk's partition, nothing over it", partitioned_disks, [](made_up& m) { return m.output_device(sda2); },
         false},
        {"over the loop device that is the disk",
         [](made_up& m) {
             partitioned_disks(m);
             m.loop("loop9", loop9, block_device(loop4));
         },
         [](made_up& m) { return m.output_device(loop4p2); }, true},
        {"over the disk's image",
         [](made_up& m) {
             partitioned_disks(m);
             m.loop("loop9", loop9, disk_image);
         },
         [](made_up& m) { return m.output_device(loop4p2); }, true},
        {"over a real disk",
         [](made_up& m) {
             partitioned_disks(m);
             m.loop("loop9", loop9, block_device(sda));
         },
         [](made_up& m) { return m.output_device(sda2); }, true},
        {"the disk, a loop device over its partition",
         [](made_up& m) {
             partitioned_disks(m);
             m.loop("loop9", loop9, block_device(sda2));
         },
         [](made_up& m) { return m.output_device(sda); }, true},
        {"the disk, a loop device over its partition, whose mark cannot be read",
         [](made_up& m) {
             partitioned_disks(m);
             m.loop("loop9", loop9, block_device(sda2));
             m.kernel.interrupted[sys(sda2, "/partition")] = 1;
         },
         [](made_up& m) { return m.output_device(sda); }, true},
        {"another partition of the disk, a loop device over its partition",
         [](made_up& m) {
             partitioned_disks(m);
             m.partition("block/sda/sda3", sda3);
             m.loop("loop9", loop9, block_device(sda3));
         },
         [](made_up& m) { return m.output_device(sda2); }, false},
    };
    for (const auto& c : cases) {
        check_in_use(c);
    }
}

// An extended partition, whose sysfs size is the sector or two of its
// table, writes the tables of the logical partitions within it: it is the
// whole disk's part, refused where the input lies on a logical one or
// something holds the disk, as a mounted logical one does; a primary one
// beside a mounted logical one is not. One whose size sysfs does not show
// may be extended.
TEST(storage, an_extended_partition_writes_the_logical_ones_tables) {
    const struct {
        const char* what;
        dev_t output;
        bool disk_held;
        output_verdict verdict;
    } cases[] = {
        {"extended, input on the logical one", sda2, false, output_verdict::holds_the_input},
        {"extended, a logical one mounted", sda2, true, output_verdict::in_use},
        {"primary, input on the logical one", sda3, false, output_verdict::writable},
        {"primary, a logical one mounted", sda3, true, output_verdict::writable},
        {"of no size shown, input on the logical one", sda4, false, output_verdict::holds_the_input},
    };
    for (const auto& c : cases) {
        made_up m;
        m.device("block/sda", sda);
        m.node("/dev/sda", sda);
        m.partition("block/sda/sda2", sda2);
        write_file(m.dir.path("sys/devices/block/sda/sda2/size"), "2\n");
        m.partition("block/sda/sda3", sda3);
        m.partition("block/sda/sda5", makedev(8, 5));
        m.partition("block/sda/sda4", sda4);
        fs::remove(m.dir.path("sys/devices/block/sda/sda4/size"));
        m.device("block/sdb", sdb);
        if (c.disk_held) {
            m.kernel.busy = {"/dev/sda"};
        }
        open_input input{nullptr, m.holders_of_a_file_on(c.disk_held ? sdb : makedev(8, 5)), nullptr};
        int claimed = -1;
        EXPECT_EQ(judge_output(3, "/dev/out", node_status(S_IFBLK, c.output), &input, fake_calls, claimed), c.verdict)
            << c.what;
    }
}

// A part is told by every partition it lies within, one for each disk, to
// four; past that it holds more. One met again in another part counts
// whole.
TEST(storage, a_part_is_told_by_each_partition_it_lies_within) {
    const extent in_sda1 = narrowed(all_of_it, sda1, sda);
    const extent in_sda2 = narrowed(all_of_it, sda2, sda);
    const extent in_loop9p1 = narrowed(in_sda2, loop9p1, loop9);
    const extent in_loop9p2 = narrowed(in_sda2, loop9p2, loop9);
    extent deep = all_of_it;
    for (const dev_t disk : {loop1, loop2, loop3, loop4}) {
        deep = narrowed(deep, disk + 1, disk);
    }
    const struct {
        const char* what;
        extent a, b;
        bool overlap;
    } cases[] = {
        {"all of it", all_of_it, in_sda1, true},
        {"two partitions of one disk", in_sda1, in_sda2, false},
        {"one partition", in_sda1, in_sda1, true},
        {"two partitions of a disk within one of another", in_loop9p1, in_loop9p2, false},
        {"a partition of a disk within another's, and that other's", in_loop9p1, in_sda2, true},
        {"partitions of two disks", narrowed(all_of_it, loop9p1, loop9), in_sda1, true},
        {"a fifth partition, beyond what is held", narrowed(deep, sda1, sda), narrowed(deep, sda2, sda), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(overlap(c.a, c.b), c.overlap) << c.what;
        EXPECT_EQ(overlap(c.b, c.a), c.overlap) << c.what;
    }
    const struct {
        extent again;
        bool same;
    } met_again[] = {
        {in_loop9p1, true},
        {in_loop9p2, false},
        {in_sda2, false},
        {narrowed(in_sda1, loop9p1, loop9), false},
    };
    for (const auto& m : met_again) {
        identities found{};
        add(found, block_device(loop9), in_loop9p1);
        add(found, block_device(loop9), m.again);
        // Kept, it is still apart from loop9p2; whole, it is not.
        EXPECT_EQ(overlap(found.part[0], in_loop9p2), !m.same) << m.same;
        EXPECT_EQ(overlap(found.part[0], narrowed(all_of_it, sda1, sda)), !m.same) << m.same;
    }
}

// Partitions are told apart at each depth: loop9, with partitions of its
// own, lies on sda2, beside sda1 and sda3. Writing a partition of loop9
// writes within sda2 alone, and writing sda1 or sda3 nothing of loop9; sda2
// itself, or the whole of sda, holds both partitions of loop9. A loop device
// over sda1 makes a partition of loop9 in use no more than sda3.
TEST(storage, partitions_are_told_apart_at_each_depth) {
    const struct {
        const char* what;
        dev_t input; // the device of the input's file system
        dev_t output;
        output_verdict verdict;
    } cases[] = {
        {"input on sda1, output loop9p2", sda1, loop9p2, output_verdict::writable},
        {"input on loop9p1, output sda1", loop9p1, sda1, output_verdict::writable},
        {"input on loop9p1, output loop9p2", loop9p1, loop9p2, output_verdict::writable},
        {"input on loop9p1, output sda2", loop9p1, sda2, output_verdict::holds_the_input},
        {"input on loop9p1, output sda", loop9p1, sda, output_verdict::holds_the_input},
        {"input on sda1, output sda", sda1, sda, output_verdict::holds_the_input},
        {"a loop device over sda1, output loop9p2", 0, loop9p2, output_verdict::writable},
        {"a loop device over sda1, output sda", 0, sda, output_verdict::in_use},
    };
    for (const auto& c : cases) {
        made_up m;
        m.device("block/sda", sda);
        m.node("/dev/sda", sda);
        for (const auto& [name, number] : {std::pair{"sda1", sda1}, {"sda2", sda2}, {"sda3", sda3}}) {
            m.partition(std::string("block/sda/") + name, number);
            m.node(std::string("/dev/") + name, number);
        }
        m.loop("loop9", loop9, block_device(sda2));
        m.partition("virtual/block/loop9/loop9p1", loop9p1);
        m.partition("virtual/block/loop9/loop9p2", loop9p2);
        if (c.input == 0) {
            m.loop("loop8", loop8, block_device(sda1));
        }
        // sda is held by its partitions, as the kernel holds a disk whose
        // partition is claimed.
        m.kernel.busy = {"/dev/sda", "/dev/loop9"};
        open_input input{nullptr, c.input != 0 ? m.holders_of_a_file_on(c.input) : identities{}, nullptr};
        int claimed = -1;
        EXPECT_EQ(judge_output(3, "/dev/out", node_status(S_IFBLK, c.output), &input, fake_calls, claimed), c.verdict)
            << c.what;
    }
}

// The mount table of the next test: the root on sda1, a FUSE mount that
// allows no device nodes, a btrfs subvolume; the output is descriptor 3,
// which another program has open too, in the root's mount. loop1, whose
// node is another user's, is named on the FUSE mount.
void mounts_with_fuse(made_up& m) {
    m.mount(20, sda1, "/ rw,relatime - ext4 /dev/sda1 rw");
    m.mount(21, anonymous(30), "/dev rw,nosuid - devtmpfs udev rw");
    m.mount(40, anonymous(77), "/mnt/fuse rw,nosuid,relatime,nodev shared:5 - fuse.ext4 f.img rw,user_id=0");
    m.mount(41, anonymous(78), "/mnt/sub\\040vol rw,relatime - btrfs /dev/sdb rw,subvol=/a");
    m.kernel.shared = {3};
    m.kernel.mount_ids["fd:3"] = 20;
    m.unaskable_loop("loop1", loop1, "/mnt/fuse/disk.img");
}

// A loop device whose driver can be asked is asked, whatever name sysfs
// gives it, which may be another namespace's or a chroot's outside one.
// One whose driver cannot be asked is placed by that name on the mount
// table's file systems before it is looked up: one on a file system that
// holds nothing written (a FUSE mount, whose stopped program the look-up
// would wait on) is not looked up, whether the output is a file that
// another program has open or a device, which cannot lie on a nodev mount.
// One on the output's own file system, found by its mount id where btrfs
// gives the file a number of its own, is looked up.
TEST(storage, a_name_on_a_served_mount_is_not_looked_up) {
    const struct {
        const char* what;
        build_step build;
        output_account (*account)(made_up&);
        bool in_use;
        const char* asked;     // a node or a name asked about, or nullptr
        const char* not_asked; // and one that is not
    } cases[] = {
        {"a file", mounts_with_fuse, [](made_up& m) { return m.output_file(live, 3); }, false, nullptr,
         "/mnt/fuse/disk.img"},
        {"a device",
         [](made_up& m) {
             mounts_with_fuse(m);
             m.node("/dev/loop2", loop2);
             m.device("virtual/block/loop2", loop2);
         },
         [](made_up& m) { return m.output_device(loop2); }, false, nullptr, "/mnt/fuse/disk.img"},
        {"a driver that can be asked, named on the FUSE mount",
         [](made_up& m) {
             mounts_with_fuse(m);
             m.loop("loop3", loop3, live, "/mnt/fuse/other.img");
         },
         [](made_up& m) { return m.output_file(live, 3); }, true, "/dev/loop3", "/mnt/fuse/other.img"},
        {"a file on the output's own file system",
         [](made_up& m) {
             mounts_with_fuse(m);
             m.file_at("/data/out.mif", live.device, live.inode);
             m.unaskable_loop("loop3", loop3, "/data/out.mif");
         },
         [](made_up& m) { return m.output_file(live, 3); }, true, "/data/out.mif", "/mnt/fuse/disk.img"},
        {"a file in the output's btrfs subvolume",
         [](made_up& m) {
             mounts_with_fuse(m);
             m.file_at("/mnt/sub vol/x/out.mif", anonymous(79), 7);
             m.unaskable_loop("loop5", loop5, "/mnt/sub vol/x/out.mif");
             m.kernel.mount_ids["fd:3"] = 41;
         },
         [](made_up& m) { return m.output_file(file_identity(anonymous(79), 7), 3); }, true, "/mnt/sub vol/x/out.mif",
         "/mnt/fuse/disk.img"},
    };
    for (const auto& c : cases) {
        made_up m;
        c.build(m);
        EXPECT_EQ(refused(c.account(m)), c.in_use) << c.what;
        EXPECT_TRUE(c.asked == nullptr || m.asked(c.asked)) << c.what;
        EXPECT_TRUE(c.not_asked == nullptr || !m.asked(c.not_asked)) << c.what;
    }
}

// A loop device that cannot be asked (its node is another user's) is no
// reason to refuse an output where its name, read with and without a mark
// of one deleted, can lie only on other file systems: in every mount whose
// point it starts with, the root's too, since a mount point's folder lies
// in the mount around it; where a device is written, only on mounts that
// allow no device nodes. Else the user's own look-up of the name must give
// what it is; where it cannot (a folder that cannot be searched, a name that
// names nothing, a deleted file, a relative name), nothing can tell. In a
// chroot, whose table lacks the root's mount, while sysfs names the file
// from the mount namespace's root, no name can be placed.
TEST(storage, a_loop_device_that_cannot_be_asked_is_placed_by_its_name) {
    const identity out = file_identity(sdd1, 101);
    const struct {
        const char* name;
        bool device; // the output is a loop device, not the file
        output_verdict verdict;
        bool chroot = false;
    } cases[] = {
        {"/other/hidden/disk.img", false, output_verdict::writable},
        {"/other/hidden/disk.img", true, output_verdict::writable},
        {"/other/hidden/disk.img", false, output_verdict::cannot_tell, true},
        {"/nodes/hidden/disk.img", true, output_verdict::cannot_tell},
        {"/nodes/hidden/disk.img", false, output_verdict::writable},
        {"/data/hidden/disk.img", false, output_verdict::cannot_tell},
        {"/data/out.mif", false, output_verdict::cannot_tell},
        {"/data/hidden/disk.img (deleted)", false, output_verdict::cannot_tell},
        {"/other/hidden/disk.img (deleted)", false, output_verdict::writable},
        {"/data/elsewhere.img", false, output_verdict::cannot_tell}, // names nothing here
        {"/elsewhere.img", false, output_verdict::cannot_tell},      // as a detached mount's file
        {"/data/seen.img", false, output_verdict::writable},
        {"/data/seen.img", false, output_verdict::cannot_tell, true}, // may be the chroot's outside one
        {"/data/seen.img (deleted)", false, output_verdict::cannot_tell},
        {"/data/the-output.mif", false, output_verdict::in_use},
        {"relative.img", false, output_verdict::cannot_tell},
    };
    for (const auto& c : cases) {
        made_up m;
        if (!c.chroot) {
            m.mount(20, sda1, "/ rw,nodev,relatime - ext4 /dev/sda1 rw");
        }
        m.mount(30, sdb1, "/other rw,nodev,relatime - ext4 /dev/sdb1 rw");
        m.mount(31, sdc1, "/nodes rw,relatime - ext4 /dev/sdc1 rw");
        m.mount(40, sdd1, "/data rw,nodev,relatime - ext4 /dev/sdd1 rw");
        m.kernel.mount_ids["fd:3"] = 40;
        m.kernel.shared = {3};
        m.kernel.unsearchable = {"/data/hidden/disk.img", "/data/out.mif", "/other/hidden/disk.img",
                                 "/nodes/hidden/disk.img"};
        m.file_at("/data/seen.img", sdd1, 102);
        m.file_at("/data/the-output.mif", sdd1, 101);
        m.device("virtual/block/loop2", loop2);
        m.node("/dev/loop2", loop2);
        m.device("virtual/block/loop6", loop6);
        m.sysfs_backing("loop6", c.name);
        m.listed("loop6", loop6);
        const output_account account = c.device ? m.output_device(loop2) : m.output_file(out, 3);
        EXPECT_EQ(account.verdict, c.verdict)
            << c.name << (c.device ? " device" : " file") << (c.chroot ? " in a chroot" : "");
    }
}

// A file system without a device of its own is made of what its mount
// names, and where neither statmount nor the mount table tells of that
// mount (statmount refused, as by a seccomp filter or an older kernel, and
// /proc hidden; or a mount lazily unmounted, which the table no longer
// shows), the walk is unanswered, and an output that something else has
// open, as a loop device or a FUSE program holds its image, cannot be told
// from what holds the input. One that nothing else has open still is.
TEST(storage, a_mount_that_nothing_tells_of_leaves_the_input_s_walk_unanswered) {
    const struct {
        const char* what;
        build_step build;
        bool unanswered;
    } cases[] = {
        {"told by statmount", [](made_up& m) { m.kernel.own_mounts["fd:3"] = "31 1 0:77 / / rw - ext4 /dev/sda1 rw"; },
         false},
        {"told by the table", [](made_up& m) { m.mount(31, anonymous(77), "/merged rw - ext4 /dev/sda1 rw"); }, false},
        {"no statmount, no /proc", [](made_up& m) { fs::remove(m.dir.path("proc/self/mountinfo")); }, true},
        {"lazily unmounted", [](made_up& m) { m.mount(32, anonymous(78), "/other rw - ext4 /dev/sda1 rw"); }, true},
        {"a source that cannot be looked up",
         [](made_up& m) {
             m.mount(31, anonymous(77), "/merged rw - fuse.fuse2fs /hidden/image rw");
             m.kernel.unsearchable = {"/hidden/image"};
         },
         true},
    };
    for (const auto& c : cases) {
        made_up m;
        m.device("block/sda", sda);
        m.partition("block/sda/sda1", sda1);
        m.kernel.mount_ids["fd:3"] = 31;
        c.build(m);
        open_input input{nullptr, m.holders_of_a_file_on(anonymous(77), 3), nullptr};
        EXPECT_EQ(input.names.unanswered, c.unanswered) << c.what;
        EXPECT_EQ(contains(input.names, block_device(sda1)), !c.unanswered) << c.what;
        for (const bool shared : {false, true}) {
            m.kernel.shared = {};
            if (shared) {
                m.kernel.shared = {4};
            }
            int claimed = -1;
            const output_verdict verdict =
                judge_output(4, "/images/out.img", node_status(S_IFREG, sdb1), &input, fake_calls, claimed);
            EXPECT_EQ(verdict, shared && c.unanswered ? output_verdict::cannot_tell : output_verdict::writable)
                << c.what << (shared ? ", open elsewhere" : "");
        }
    }
}

// The in-use search answers only what it can tell: where a loop device
// cannot be asked and nothing rules it out (its name is placed only where
// the user's look-up finds it, or cannot search its folder), where the list of loop devices
// cannot be had, or where a line of the table cannot be read (which leaves
// no name placed), it cannot tell. An unaskable loop device that sysfs shows
// bound to nothing (a size of 0) lies on nothing; /sys/block's entries count
// only as the kernel names loop devices; a table of many mounts is read
// whole; a name of a folder is no file that a loop device lies on.
void unaskable(made_up& m, const char* name, bool hidden = false) {
    m.device("virtual/block/loop6", loop6);
    m.listed("loop6", loop6);
    if (name != nullptr) {
        m.sysfs_backing("loop6", name);
    }
    if (hidden) {
        m.kernel.unsearchable.insert(name);
    }
}

TEST(storage, the_in_use_search_cannot_tell_where_the_kernel_does_not_answer) {
    const struct {
        const char* what;
        build_step build;
        output_verdict verdict;
    } cases[] = {
        {"unaskable, unbound",
         [](made_up& m) {
             unaskable(m, nullptr);
             write_file(m.dir.path("sys/devices/virtual/block/loop6/size"), "0\n");
         },
         output_verdict::writable},
        {"unaskable, no size", [](made_up& m) { unaskable(m, nullptr); }, output_verdict::cannot_tell},
        {"unaskable, of a size",
         [](made_up& m) {
             unaskable(m, nullptr);
             write_file(m.dir.path("sys/devices/virtual/block/loop6/size"), "128\n");
         },
         output_verdict::cannot_tell},
        {"unaskable, on another file system", [](made_up& m) { unaskable(m, "/other/disk.img", true); },
         output_verdict::writable},
        {"unaskable, a short name elsewhere", [](made_up& m) { unaskable(m, "/o", true); }, output_verdict::writable},
        {"unaskable, a folder's name",
         [](made_up& m) {
             unaskable(m, "/data/folder");
             m.folder_at("/data/folder", sdd1);
         },
         output_verdict::cannot_tell},
        {"unaskable, beside a line that cannot be read",
         [](made_up& m) {
             unaskable(m, "/other/disk.img");
             m.mount_line("garbage");
         },
         output_verdict::cannot_tell},
        {"unaskable, no mount table",
         [](made_up& m) {
             unaskable(m, "/other/disk.img");
             fs::remove(m.dir.path("proc/self/mountinfo"));
         },
         output_verdict::cannot_tell},
        {"unaskable, a device node's name",
         [](made_up& m) {
             unaskable(m, "/data/node");
             m.node("/data/node", sdb);
         },
         output_verdict::writable},
        {"unaskable, the output's mount known by its id",
         [](made_up& m) {
             unaskable(m, "/other/disk.img", true);
             m.kernel.mount_ids["fd:3"] = 40;
         },
         output_verdict::writable},
        {"unaskable, beside many mounts",
         [](made_up& m) {
             unaskable(m, "/other/disk.img", true);
             for (unsigned i = 0; i < 600; ++i) {
                 m.mount(100 + i, anonymous(100 + i),
                         "/many/" + std::string(i % 50, 'm') + std::to_string(i) + " rw,nodev - tmpfs tmpfs rw");
             }
         },
         output_verdict::writable},
        {"neither /proc/partitions nor /sys/block",
         [](made_up& m) {
             fs::remove(m.dir.path("proc/partitions"));
             fs::remove(m.dir.path("sys/block"));
         },
         output_verdict::cannot_tell},
        {"/sys/block's loop devices, by their names",
         [](made_up& m) {
             fs::remove(m.dir.path("proc/partitions"));
             for (const char* name : {"loop", "loop7x", "loop8"}) {
                 fs::create_directories(m.dir.path(std::string("sys/block/") + name));
             }
             write_file(m.dir.path("sys/block/loop/dev"), "7:9\n");
             write_file(m.dir.path("sys/block/loop7x/dev"), "7:9\n");
             write_file(m.dir.path("sys/block/loop8/dev"), number(sdb) + "\n");
         },
         output_verdict::writable},
        {"/sys/block's loop device of no number",
         [](made_up& m) {
             fs::remove(m.dir.path("proc/partitions"));
             fs::create_directories(m.dir.path("sys/block/loop3"));
         },
         output_verdict::cannot_tell},
    };
    for (const auto& c : cases) {
        made_up m;
        m.mount(20, sda1, "/ rw,relatime - ext4 /dev/sda1 rw");
        m.mount(30, sdb1, "/other rw,nodev,relatime - ext4 /dev/sdb1 rw");
        m.mount(40, sdd1, "/data rw,relatime - ext4 /dev/sdd1 rw");
        m.kernel.shared = {3};
        c.build(m);
        EXPECT_EQ(m.output_file(file_identity(sdd1, 101), 3).verdict, c.verdict) << c.what;
    }
}

// Descriptor 0 is one like any other: the input's own where the input was
// opened as 0 (standard input closed).
TEST(storage, descriptor_0_is_asked_as_the_input_s) {
    made_up m;
    const identity fuse_image = m.file_at("/images/fuse.img", sda2, 77);
    m.kernel.types["fd:0"] = fuse_magic;
    m.kernel.mount_ids["fd:0"] = 31;
    m.mount(31, anonymous(77), "/mnt/fuse rw - fuse.fuse2fs /images/fuse.img rw");
    EXPECT_TRUE(contains(m.holders_of_a_file_on(anonymous(40), 0), fuse_image));
}

// And nothing the walk asks where it is not the input's, as where standard
// input is a loop device of its own.
TEST(storage, descriptor_0_is_asked_only_as_the_input_s) {
    made_up m;
    const identity disk = file_identity(sda1, 1234);
    const identity other_image = file_identity(sda1, 555);
    m.loop("loop1", loop1, disk);
    m.loop("loop9", loop9, other_image);
    m.kernel.open_devices[0] = loop9;
    m.kernel.shared = {3};
    const identities found = m.holders_of_a_file_on(loop1);
    EXPECT_TRUE(contains(found, disk));
    EXPECT_FALSE(contains(found, other_image));
    EXPECT_TRUE(refused(m.output_file(disk, 3)));
}

// What only a path names, a mount's source, is asked about through that
// path: here an image on a btrfs, which names its devices.
TEST(storage, what_only_a_path_names_is_asked_through_it) {
    made_up m;
    const char* image = "/images/on-btrfs.img";
    m.file_at(image, anonymous(45), 80);
    m.kernel.types[image] = BTRFS_SUPER_MAGIC;
    m.kernel.btrfs_ids[image] = btrfs_uuid;
    m.device("virtual/block/loop7", loop7);
    m.btrfs(btrfs_uuid, {"loop7"});
    m.mount(50, anonymous(46), "/mnt/image rw - erofs /images/on-btrfs.img ro");
    EXPECT_TRUE(contains(m.holders_of_a_file_on(anonymous(46)), block_device(loop7)));
}

// A character device or a pipe as the input is itself and nothing else.
TEST(storage, a_character_device_as_input_is_only_itself) {
    made_up m;
    for (const mode_t type : {mode_t{S_IFCHR}, mode_t{S_IFIFO}}) {
        identities found{};
        add_what_holds(found, 3, node_status(type, tty1), fake_calls);
        EXPECT_EQ(found.count, 1u) << type;
    }
    EXPECT_TRUE(m.kernel.asked.empty());
}

// The one question of an output: a device is claimed exclusively, and
// descriptor 0, as where standard input was closed, is a descriptor; an
// interrupted claim is no claim. A read-only device is not written; the
// input, and what holds it, are not written.
TEST(storage, an_output_is_judged_once) {
    const struct {
        const char* what;
        build_step build;
        dev_t input; // a device open as the input, or 0
        int claimed;
        output_verdict verdict;
    } cases[] = {
        {"free", [](made_up&) {}, 0, 99, output_verdict::writable},
        {"held", [](made_up& m) { m.kernel.busy = {"/dev/sdc"}; }, 0, -1, output_verdict::in_use},
        {"interrupted", [](made_up& m) { m.kernel.interrupted["/dev/sdc"] = 1; }, 0, -1, output_verdict::cannot_tell},
        {"given descriptor 0", [](made_up& m) { m.kernel.next_descriptor = 0; }, 0, 0, output_verdict::writable},
        {"read-only", [](made_up& m) { m.kernel.read_only = {99}; }, 0, 99, output_verdict::read_only},
        {"the input", [](made_up&) {}, sdc, 99, output_verdict::is_the_input},
        {"the disk of the input", [](made_up&) {}, sdc1, 99, output_verdict::holds_the_input},
    };
    for (const auto& c : cases) {
        made_up m;
        m.device("block/sdc", sdc);
        m.partition("block/sdc/sdc1", sdc1);
        c.build(m);
        int claimed = 5;
        open_input input{nullptr, c.input != 0 ? m.holders_of_device(c.input) : identities{}, nullptr};
        const open_input* inputs = c.input != 0 ? &input : nullptr;
        EXPECT_EQ(judge_output(5, "/dev/sdc", node_status(S_IFBLK, sdc), inputs, fake_calls, claimed), c.verdict)
            << c.what;
        EXPECT_EQ(claimed, c.claimed) << c.what;
    }
}

// A walk that the bound gave up tells nothing: the input is only itself,
// unanswered, and no output can be told, a device or a file.
TEST(storage, a_walk_given_up_tells_nothing) {
    made_up m;
    m.device("block/sdc", sdc);
    storage_calls calls = fake_calls;
    // Given up, the job's state is its own, and goes when it ends.
    calls.bounded = [](void (*)(void*), void* context) {
        std::free(context);
        return false;
    };
    identities found{};
    add_what_holds(found, 3, node_status(S_IFBLK, sdc), calls);
    EXPECT_EQ(found.count, 1u);
    EXPECT_TRUE(found.known[0] == block_device(sdc));
    EXPECT_TRUE(found.unanswered);
    int claimed = -1;
    EXPECT_EQ(judge_output(5, "/dev/sdc", node_status(S_IFBLK, sdc), nullptr, calls, claimed),
              output_verdict::cannot_tell);
    EXPECT_EQ(judge_output(4, "/images/out.img", node_status(S_IFREG, sdb1), nullptr, calls, claimed),
              output_verdict::cannot_tell);
    // Beside an input so left, an output that something may lie on is not
    // walked, which could wait as long again.
    calls.bounded = [](void (*)(void*), void* context) {
        ADD_FAILURE() << "walked";
        std::free(context);
        return false;
    };
    const open_input input{nullptr, found, nullptr};
    m.kernel.shared = {4};
    EXPECT_EQ(judge_output(5, "/dev/sdc", node_status(S_IFBLK, sdc), &input, calls, claimed),
              output_verdict::cannot_tell);
    EXPECT_EQ(judge_output(4, "/images/out.img", node_status(S_IFREG, sdb1), &input, calls, claimed),
              output_verdict::cannot_tell);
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
    const auto keep = [](void* context, const mount_record& mount) {
        *static_cast<std::string*>(context) = as_text(mount);
    };
    if (calls.own_mount(fd, nullptr, &own, keep)) {
        const std::string mount = own.substr(0, own.find(' '));
        EXPECT_EQ(mount, std::to_string(calls.mount_id(fd, nullptr)));
        std::string table_line;
        bool rooted = false;
        for (std::string line : split_lines(read_file("/proc/self/mountinfo").value_or(""))) {
            mount_record record{};
            if (read_mount_line(line.data(), record)) {
                rooted = rooted || std::string(record.point) == "/";
                table_line = std::to_string(record.id) == mount ? as_text(record) : table_line;
            }
        }
        std::string by_path;
        EXPECT_TRUE(calls.own_mount(-1, dir.path("file").c_str(), &by_path, keep));
        EXPECT_EQ(by_path, own);
        // In a plain chroot, whose table lacks its root's mount, the mount
        // may lie outside, where the table shows no line of it.
        EXPECT_TRUE(own == table_line || (!rooted && table_line.empty())) << own << "\n" << table_line;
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

// The loop driver writes device numbers in the kernel's own encoding.
TEST(storage_numbers, decode_from_the_kernel_encoding) {
    const struct {
        unsigned major_number;
        unsigned minor_number;
    } cases[] = {{0, 0},      {7, 0},     {7, 1},        {8, 17},      {1, 255},         {7, 256}, {7, 301},
                 {259, 0x33}, {254, 511}, {0xfff, 0xff}, {7, 0xfffff}, {0xabc, 0x12345}, {254, 0}, {16, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(from_kernel_encoding(kernel_encoding(c.major_number, c.minor_number)),
                  makedev(c.major_number, c.minor_number))
            << c.major_number << ":" << c.minor_number;
    }
}

} // namespace
