// The names that the storage rules try for a device or a mount's source,
// and the stated bound of what a walk lists, on a made-up machine whose
// every answer comes from a table. An exclusive open answers as the
// kernel's does: a node that something holds is busy before anything
// tells what device it is.
#include "mount_table.h"
#include "storage_linux.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <linux/loop.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

namespace {

struct machine {
    std::map<std::string, std::string> files;                // sysfs's and /proc's, by path
    std::map<std::string, std::vector<std::string>> folders; // what each_name lists
    std::map<std::string, struct stat> nodes;                // what stat gives
    std::map<dev_t, struct loop_info64> bound;               // loop devices and what they lie on
    std::set<std::string> busy;                              // nodes that an exclusive open finds held
};
machine* current = nullptr;

long read_small(const char* path, char* text, std::size_t size) {
    const auto found = current->files.find(path);
    if (found == current->files.end()) {
        errno = ENOENT;
        return -1;
    }
    return static_cast<long>(found->second.copy(text, size));
}

bool each_line(const char* path, void* context, void (*line)(void*, char*)) {
    const auto found = current->files.find(path);
    if (found == current->files.end()) {
        errno = ENOENT;
        return false;
    }
    std::istringstream lines(found->second);
    for (std::string text; std::getline(lines, text);) {
        line(context, text.data());
    }
    return true;
}

bool each_name(const char* path, void* context, void (*name)(void*, const char*)) {
    const auto found = current->folders.find(path);
    if (found == current->folders.end()) {
        errno = ENOENT;
        return false;
    }
    for (const std::string& entry : found->second) {
        name(context, entry.c_str());
    }
    return true;
}

int status(const char* path, struct stat* status) {
    const auto found = current->nodes.find(path);
    if (found == current->nodes.end()) {
        errno = ENOENT;
        return -1;
    }
    *status = found->second;
    return 0;
}

loop_answer loop_status(int, const char* node, dev_t device, struct loop_info64* info) {
    const auto found = node != nullptr ? current->nodes.find(node) : current->nodes.end();
    if (found == current->nodes.end() || !S_ISBLK(found->second.st_mode) || found->second.st_rdev != device) {
        errno = ENOENT;
        return loop_answer::unaskable;
    }
    const auto loop = current->bound.find(device);
    if (loop == current->bound.end()) {
        return loop_answer::unbound;
    }
    *info = loop->second;
    return loop_answer::bound;
}

claim claimed(const char* node, dev_t device) {
    const auto found = current->nodes.find(node);
    if (found == current->nodes.end()) {
        errno = ENOENT;
        return claim::unaskable;
    }
    if (current->busy.count(node) != 0) {
        return claim::held;
    }
    if (!S_ISBLK(found->second.st_mode) || found->second.st_rdev != device) {
        errno = ENODEV;
        return claim::unaskable;
    }
    return claim::free;
}

// Every call answered by the machine, none by the running kernel.
storage_calls machine_calls() {
    storage_calls calls{};
    calls.read_small = read_small;
    calls.each_line = each_line;
    calls.each_name = each_name;
    calls.status = status;
    calls.loop_status = loop_status;
    calls.mount_id = [](int, const char*) -> std::uint64_t { return 0; };
    calls.file_system_type = [](int, const char*) -> std::uint32_t { return 0; };
    calls.btrfs_id = [](int, const char*, char(&)[btrfs_id_size]) { return false; };
    calls.open_exclusively = [](const char*, dev_t) { return -1; };
    calls.claimed = claimed;
    calls.refuses_writes = [](int) { return false; };
    calls.open_elsewhere = [](int) { return false; };
    calls.own_mount = [](int, const char*, void*, void (*)(void*, const mount_record&)) { return false; };
    calls.bounded = [](void (*job)(void*), void* context) {
        job(context);
        return true;
    };
    return calls;
}
const storage_calls calls = machine_calls();

struct stat block_node(dev_t device) {
    struct stat node{};
    node.st_mode = S_IFBLK | 0660;
    node.st_rdev = device;
    return node;
}

struct stat file_on(dev_t file_system, ino_t inode) {
    struct stat file{};
    file.st_mode = S_IFREG | 0644;
    file.st_dev = file_system;
    file.st_ino = inode;
    file.st_nlink = 1;
    return file;
}

std::string sys(dev_t device, const std::string& rest) {
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + rest;
}

std::string number(dev_t device) { return std::to_string(major(device)) + ":" + std::to_string(minor(device)); }

class storage_names : public testing::Test {
protected:
    void SetUp() override { current = &kernel; }
    void TearDown() override { current = nullptr; }
    machine kernel;
};

// A loop device over a partition writes through the partition, which is
// asked whether it is held through the kernel's name for it, else udev's
// name for its number, and the first answer stands: not through /dev/loopN,
// which names whatever loop device has the partition's minor number, nor
// through another name once one has answered.
TEST_F(storage_names, a_device_is_asked_whether_it_is_held_by_its_own_names) {
    const dev_t loop = makedev(7, 3);
    const dev_t partition = makedev(8, 18);
    const dev_t disk = makedev(8, 16);
    kernel.nodes["/dev/loop3"] = block_node(loop);
    struct loop_info64 info{};
    info.lo_rdevice = (minor(partition) & 0xffu) | (major(partition) << 8);
    kernel.bound[loop] = info;
    kernel.files[sys(partition, "/partition")] = "2\n";
    kernel.files[sys(partition, "/size")] = "4096\n";
    kernel.files[sys(partition, "/../dev")] = number(disk) + "\n";
    kernel.folders[sys(disk, "/slaves")] = {};
    kernel.files["/proc/partitions"] = "major minor  #blocks  name\n\n   7        3     4096 loop3\n";
    // A mounted loop device of the partition's minor number.
    kernel.nodes["/dev/loop18"] = block_node(makedev(7, 18));
    const std::string with_name = "MAJOR=8\nMINOR=18\nDEVNAME=sdb2\n";
    const std::string without_name = "MAJOR=8\nMINOR=18\n";
    const struct {
        const char* names;
        std::string uevent; // the partition's
        dev_t numbered;     // what udev's name for the partition's number names
        std::set<std::string> busy;
        bool in_use;
    } cases[] = {
        // udev's name here a stale node of the held loop device.
        {"the kernel's name, free", with_name, makedev(7, 18), {"/dev/loop18", "/dev/block/8:18"}, false},
        {"the kernel's name, held", with_name, partition, {"/dev/loop18", "/dev/sdb2"}, true},
        {"no kernel's name; udev's, free", without_name, partition, {"/dev/loop18"}, false},
        {"no kernel's name; udev's, held", without_name, partition, {"/dev/loop18", "/dev/block/8:18"}, true},
    };
    kernel.nodes["/dev/sdb2"] = block_node(partition);
    for (const auto& c : cases) {
        kernel.files[sys(partition, "/uevent")] = c.uevent;
        kernel.nodes["/dev/block/8:18"] = block_node(c.numbered);
        kernel.busy = c.busy;
        output_account account{};
        account_for_output(account, -1, block_node(loop), calls);
        EXPECT_EQ(account.verdict != output_verdict::writable, c.in_use) << c.names;
        EXPECT_TRUE(contains(account.written, block_device(partition))) << c.names;
    }
}

// A mount's source is the kernel's name for a device only where it is one
// name under /dev; one in a folder of /dev is looked up as it is named,
// and one that is no absolute path is no file here.
TEST_F(storage_names, a_mount_s_source_is_read_as_the_kernel_names_it) {
    const dev_t partition = makedev(8, 17);
    kernel.files["/sys/class/block/sdb1/dev"] = number(partition) + "\n";
    // sysfs has the partition inside its disk's folder too.
    kernel.files["/sys/class/block/sdb/sdb1/dev"] = number(partition) + "\n";
    kernel.nodes["/dev/mapper/vg-root"] = block_node(makedev(254, 9));
    kernel.nodes["f.img"] = file_on(makedev(8, 1), 12);
    kernel.nodes["/images/f.img"] = file_on(makedev(8, 1), 13);
    const struct {
        const char* source;
        std::vector<identity> holders; // the file's, after the file itself
    } cases[] = {
        {"/dev/sdb1", {block_device(partition)}},
        {"/dev/sdb/sdb1", {}},
        {"/dev/mapper/vg-root", {block_device(makedev(254, 9))}},
        {"/images/f.img", {file_identity(makedev(8, 1), 13), block_device(makedev(8, 1))}},
        {"f.img", {}},
    };
    for (const auto& c : cases) {
        kernel.files["/proc/self/mountinfo"] = std::string("50 1 0:50 / /a rw - fuse ") + c.source + " rw\n";
        identities found{};
        add_what_holds(found, -1, file_on(makedev(0, 50), 2), calls);
        EXPECT_EQ(std::vector<identity>(found.known + 1, found.known + found.count), c.holders) << c.source;
    }
}

// The walk lists at most 64 things, the input among them: the input on a
// device-mapper device of 62 slaves fills the list, one slave more marks
// it full, and a full list refuses every output.
TEST_F(storage_names, a_walk_lists_the_stated_64_things_at_most) {
    const dev_t mapper = makedev(254, 0);
    for (const unsigned slaves : {62u, 63u}) {
        std::vector<std::string>& listed = kernel.folders[sys(mapper, "/slaves")];
        listed.clear();
        for (unsigned i = 0; i < slaves; ++i) {
            listed.push_back("sd" + std::to_string(i));
            kernel.files[sys(mapper, "/slaves/sd" + std::to_string(i) + "/dev")] = "8:" + std::to_string(16 * i) + "\n";
        }
        identities found{};
        add_what_holds(found, -1, file_on(mapper, 2), calls);
        EXPECT_EQ(found.full, slaves == 63) << slaves;
        EXPECT_EQ(found.count, 64u) << slaves;
    }
}

} // namespace
