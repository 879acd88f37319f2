// Linux's storage rules on small trees that stand in for /sys, /dev and the
// mount table: they run as any user, on every Linux build.
#include "storage_linux.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string number(dev_t device) { return std::to_string(major(device)) + ":" + std::to_string(minor(device)); }

// A tree of sysfs's shape: each device a folder with its number in dev, found
// through a link in dev/block, as the kernel lays them out.
class storage : public testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"sys/dev/block", "sys/class/block", "sys/devices/virtual/block", "dev"}) {
            fs::create_directories(dir.path(folder));
        }
        write_file(dir.path("mountinfo"), "");
    }
    storage_roots roots() {
        sys = dir.path("sys");
        dev = dir.path("dev");
        mountinfo = dir.path("mountinfo");
        return {sys.c_str(), dev.c_str(), mountinfo.c_str()};
    }
    // A device at sys/devices/PLACE, PLACE a folder path ending in its name.
    void device(const std::string& place, dev_t device_number) {
        const std::string folder = dir.path("sys/devices/" + place);
        fs::create_directories(folder + "/slaves");
        write_file(folder + "/dev", number(device_number) + "\n");
        fs::create_symlink("../../devices/" + place, dir.path("sys/dev/block/" + number(device_number)));
        const std::string name = place.substr(place.rfind('/') + 1);
        fs::create_symlink("../../devices/" + place, dir.path("sys/class/block/" + name));
    }
    void partition(const std::string& place, dev_t device_number) {
        device(place, device_number);
        write_file(dir.path("sys/devices/" + place + "/partition"), "1\n");
    }
    void slave(const std::string& place, const std::string& slave_place) {
        const std::string name = slave_place.substr(slave_place.rfind('/') + 1);
        fs::create_symlink(dir.path("sys/devices/" + slave_place),
                           dir.path("sys/devices/" + place + "/slaves/" + name));
    }
    void loop_backing(const std::string& place, const std::string& backing) {
        fs::create_directories(dir.path("sys/devices/" + place + "/loop"));
        write_file(dir.path("sys/devices/" + place + "/loop/backing_file"), backing + "\n");
    }
    // What holds a regular file whose file system has this device number.
    identities holders_of_a_file_on(dev_t file_system, int fd = -1) {
        struct stat status{};
        status.st_mode = S_IFREG | 0644;
        status.st_dev = file_system;
        status.st_ino = 12;
        identities found{};
        add_what_holds(found, fd, status, roots());
        return found;
    }
    struct stat status_of(const std::string& path) {
        struct stat status{};
        EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
        return status;
    }
    identity file(const std::string& path) {
        const struct stat status = status_of(path);
        return file_identity(status.st_dev, status.st_ino);
    }
    temp_dir dir;
    std::string sys, dev, mountinfo;
};

const dev_t plain_disk = makedev(253, 0);

TEST_F(storage, a_plain_disk_holds_its_files_and_nothing_else) {
    device("virtual/block/vda", plain_disk);
    const identities found = holders_of_a_file_on(plain_disk);
    ASSERT_EQ(found.count, 2u);
    EXPECT_EQ(found.known[0], file_identity(plain_disk, 12));
    EXPECT_EQ(found.known[1], block_device(plain_disk));
    EXPECT_FALSE(found.full);
}

// A device that sysfs does not show is still the device of its file system.
TEST_F(storage, a_ram_disk_or_a_device_without_sysfs_is_still_a_holder) {
    for (const dev_t disk : {makedev(1, 0), makedev(8, 17), makedev(259, 3)}) {
        const identities found = holders_of_a_file_on(disk);
        EXPECT_TRUE(contains(found, block_device(disk))) << number(disk);
        EXPECT_EQ(found.count, 2u) << number(disk);
    }
}

TEST_F(storage, a_partition_is_held_by_its_disk_and_writes_only_itself) {
    device("block/sda", makedev(8, 0));
    partition("block/sda/sda1", makedev(8, 1));
    const identities found = holders_of_a_file_on(makedev(8, 1));
    EXPECT_TRUE(contains(found, block_device(makedev(8, 1))));
    EXPECT_TRUE(contains(found, block_device(makedev(8, 0))));

    struct stat status{};
    status.st_mode = S_IFBLK | 0660;
    status.st_rdev = makedev(8, 1);
    identities written{};
    add_what_it_writes(written, -1, status, roots());
    ASSERT_EQ(written.count, 1u);
    EXPECT_EQ(written.known[0], block_device(makedev(8, 1)));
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
    for (const dev_t holder : {makedev(254, 0), makedev(9, 0), makedev(8, 17), makedev(8, 16), makedev(8, 32)}) {
        EXPECT_TRUE(contains(found, block_device(holder))) << number(holder);
    }
    // Writing the md device writes its slaves, and the disk of a partition
    // among them only where it is written.
    struct stat status{};
    status.st_mode = S_IFBLK | 0660;
    status.st_rdev = makedev(9, 0);
    identities written{};
    add_what_it_writes(written, -1, status, roots());
    EXPECT_TRUE(contains(written, block_device(makedev(8, 17))));
    EXPECT_TRUE(contains(written, block_device(makedev(8, 32))));
    EXPECT_FALSE(contains(written, block_device(makedev(8, 16))));
}

// Without a node of the loop device to ask, the path that sysfs prints
// names the file it lies on; that file is held by its own file system.
TEST_F(storage, a_loop_device_is_held_by_its_file_and_what_holds_that) {
    write_file(dir.path("disk.img"), "");
    device("virtual/block/loop3", makedev(7, 3));
    loop_backing("virtual/block/loop3", dir.path("disk.img"));
    // A partition of it, as a partitioned loop device has.
    partition("virtual/block/loop3/loop3p1", makedev(259, 8));
    const identities found = holders_of_a_file_on(makedev(259, 8));
    EXPECT_TRUE(contains(found, block_device(makedev(259, 8))));
    EXPECT_TRUE(contains(found, block_device(makedev(7, 3))));
    EXPECT_TRUE(contains(found, file(dir.path("disk.img"))));
    EXPECT_TRUE(contains(found, block_device(status_of(dir.path("disk.img")).st_dev)));

    // Writing the partition writes the file, not the disk device.
    struct stat status{};
    status.st_mode = S_IFBLK | 0660;
    status.st_rdev = makedev(259, 8);
    identities written{};
    add_what_it_writes(written, -1, status, roots());
    EXPECT_TRUE(contains(written, file(dir.path("disk.img"))));
    EXPECT_FALSE(contains(written, block_device(makedev(7, 3))));
    // Nor the file system that holds the file.
    EXPECT_FALSE(contains(written, block_device(status_of(dir.path("disk.img")).st_dev)));
}

// A node that is no block device, or another device's, answers nothing:
// sysfs is asked instead.
TEST_F(storage, a_node_of_another_kind_is_not_asked) {
    write_file(dir.path("disk.img"), "");
    write_file(dir.path("dev/loop4"), "");
    device("virtual/block/loop4", makedev(7, 4));
    loop_backing("virtual/block/loop4", dir.path("disk.img"));
    EXPECT_TRUE(contains(holders_of_a_file_on(makedev(7, 4)), file(dir.path("disk.img"))));
}

// The chain is followed for the 16 steps that the README states, the file
// system's device the first; a longer one leaves the list marked full.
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
        if (length == stated_depth) {
            EXPECT_FALSE(found.full);
            for (const dev_t link : chain) {
                EXPECT_TRUE(contains(found, block_device(link))) << number(link);
            }
        } else {
            EXPECT_TRUE(found.full);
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

    // A device with more slaves than a list holds fills it.
    device("virtual/block/dm-7", makedev(254, 7));
    for (unsigned i = 0; i < most_identities + 1; ++i) {
        device("block/sd" + std::to_string(i), makedev(8, 16 * i));
        slave("virtual/block/dm-7", "block/sd" + std::to_string(i));
    }
    EXPECT_TRUE(holders_of_a_file_on(makedev(254, 7)).full);
}

// A file system without a device of its own is made of what its line in
// the mount table names, found by its device number.
TEST_F(storage, an_anonymous_file_system_is_held_by_its_sources) {
    const dev_t here = status_of(dir.root()).st_dev;
    write_file(dir.path("image.img"), "");
    // One layer with a space in its name, on a file system of its own where
    // there is one, so that it shows only where its name was read right.
    struct stat shm{};
    const bool elsewhere = stat("/dev/shm", &shm) == 0 && shm.st_dev != here;
    const std::string lower = elsewhere ? "/dev/shm/rombake-" + std::to_string(getpid()) : dir.path("lower");
    const std::string lower_one = lower + " one";
    fs::create_directories(lower_one);
    fs::create_directories(dir.path("lower:two"));
    fs::create_directories(dir.path("upper"));
    device("virtual/block/loop5", makedev(7, 5));
    device("virtual/block/loop6", makedev(7, 6));
    loop_backing("virtual/block/loop5", dir.path("image.img"));
    for (const char* name : {"loop5", "loop6"}) {
        fs::create_directories(dir.path("sys/fs/btrfs/0f1e-uuid/devices"));
        fs::create_symlink(dir.path(std::string("sys/devices/virtual/block/") + name),
                           dir.path(std::string("sys/fs/btrfs/0f1e-uuid/devices/") + name));
    }
    device("virtual/block/loop7", makedev(7, 7));
    fs::create_directories(dir.path("sys/fs/btrfs/another/devices"));
    fs::create_symlink(dir.path("sys/devices/virtual/block/loop7"), dir.path("sys/fs/btrfs/another/devices/loop7"));
    const std::string root = dir.root();
    write_file(dir.path("mountinfo"),
               "22 1 0:40 / /mnt/btrfs rw,relatime shared:1 - btrfs /dev/loop5 rw,space_cache=v2\n"
               "23 1 0:41 / /mnt/fuse rw - fuse.fuse2fs " +
                   root +
                   "/image.img rw,user_id=0\n"
                   "24 1 0:42 / /mnt/merged rw - overlay overlay rw,lowerdir=" +
                   lower + "\\040one:" + root + "/lower\\134:two,upperdir=" + root + "/upper,workdir=" + root +
                   "/work\n"
                   "25 1 0:43 / /mnt/none rw - proc proc rw\n");

    const identities btrfs = holders_of_a_file_on(makedev(0, 40));
    EXPECT_TRUE(contains(btrfs, block_device(makedev(7, 5))));
    EXPECT_TRUE(contains(btrfs, block_device(makedev(7, 6))));
    EXPECT_FALSE(contains(btrfs, block_device(makedev(7, 7))));
    EXPECT_TRUE(contains(btrfs, file(dir.path("image.img"))));

    const identities fuse = holders_of_a_file_on(makedev(0, 41));
    EXPECT_TRUE(contains(fuse, file(dir.path("image.img"))));
    EXPECT_TRUE(contains(fuse, block_device(here)) || major(here) == 0);

    // The overlay's layers all lie here, whose device holds them.
    const identities overlay = holders_of_a_file_on(makedev(0, 42));
    // A file system without a device shows as walked by its number alone.
    const auto walked = [&](dev_t device_number) {
        return contains(overlay,
                        major(device_number) != 0 ? block_device(device_number) : file_identity(device_number, 0));
    };
    EXPECT_TRUE(walked(here));
    if (elsewhere) {
        EXPECT_TRUE(walked(shm.st_dev));
        fs::remove(lower_one);
    }

    const identities proc = holders_of_a_file_on(makedev(0, 43));
    EXPECT_EQ(proc.count, 2u);
}

// btrfs gives a file the number of its subvolume, which its mount's line
// does not show: the line is found by the mount that statx names.
TEST_F(storage, the_input_s_own_mount_is_found_by_its_id) {
    write_file(dir.path("in.txt"), "");
    write_file(dir.path("image.img"), "");
    const int fd = open(dir.path("in.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Linux 5.8 and later give the id; an emulator may give none.
    struct statx mount{};
    const bool has_id = statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &mount) == 0 &&
                        (mount.stx_mask & STATX_MNT_ID) != 0 && mount.stx_mnt_id != 0;
    write_file(dir.path("mountinfo"), std::to_string(has_id ? mount.stx_mnt_id : 1) + " 1 0:99 / /nowhere rw - btrfs " +
                                          dir.path("image.img") + " rw\n");
    const identities found = holders_of_a_file_on(makedev(0, 98), fd);
    close(fd);
    EXPECT_EQ(contains(found, file(dir.path("image.img"))), has_id);
    // Without the descriptor, only the number counts.
    EXPECT_FALSE(contains(holders_of_a_file_on(makedev(0, 98)), file(dir.path("image.img"))));
}

// tmpfs and its like hold only memory: their lines are not even read.
TEST_F(storage, a_file_system_of_memory_is_looked_up_nowhere) {
    const std::string memory = "/dev/shm";
    struct stat shm{};
    if (stat(memory.c_str(), &shm) != 0 || major(shm.st_dev) != 0) {
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    }
    const std::string in_memory = memory + "/rombake-storage-test-" + std::to_string(getpid());
    write_file(in_memory, "");
    write_file(dir.path("bait.img"), "");
    write_file(dir.path("mountinfo"),
               "30 1 " + number(shm.st_dev) + " / /dev/shm rw - tmpfs " + dir.path("bait.img") + " rw\n");
    const int fd = open(in_memory.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const identities found = holders_of_a_file_on(shm.st_dev, fd);
    close(fd);
    unlink(in_memory.c_str());
    EXPECT_FALSE(contains(found, file(dir.path("bait.img"))));
    // Without the descriptor that says it is tmpfs, the line is read.
    EXPECT_TRUE(contains(holders_of_a_file_on(shm.st_dev), file(dir.path("bait.img"))));
}

// What names nothing any more adds nothing: a stale backing path in sysfs,
// a mount source that is gone, a number that cannot be read.
TEST_F(storage, a_stale_name_adds_nothing) {
    device("virtual/block/loop8", makedev(7, 8));
    loop_backing("virtual/block/loop8", dir.path("renamed-since.img"));
    device("virtual/block/dm-3", makedev(254, 3));
    fs::create_directories(dir.path("sys/devices/virtual/block/dm-3/slaves/sdz"));
    write_file(dir.path("sys/devices/virtual/block/dm-3/slaves/sdz/dev"), "");
    fs::create_directories(dir.path("sys/fs/btrfs/features"));
    write_file(dir.path("mountinfo"), "22 1 0:40 / /mnt rw - btrfs " + dir.path("gone.img") + " rw\n");
    for (const dev_t holder : {makedev(7, 8), makedev(254, 3), makedev(0, 40)}) {
        const identities found = holders_of_a_file_on(holder);
        EXPECT_EQ(found.count, 2u) << number(holder);
        EXPECT_FALSE(found.full) << number(holder);
    }
}

// A device as the input is held by what it lies on, as its file system
// would be; it has no file system of its own to add.
TEST_F(storage, a_device_as_input_is_held_by_what_it_lies_on) {
    device("block/sda", makedev(8, 0));
    partition("block/sda/sda1", makedev(8, 1));
    struct stat status{};
    status.st_mode = S_IFBLK | 0660;
    status.st_rdev = makedev(8, 1);
    status.st_dev = makedev(0, 5);
    identities found{};
    add_what_holds(found, -1, status, roots());
    ASSERT_EQ(found.count, 2u);
    EXPECT_EQ(found.known[0], block_device(makedev(8, 1)));
    EXPECT_EQ(found.known[1], block_device(makedev(8, 0)));
    // Neither a file nor a character device refuses writes as a block
    // device can.
    for (const char* path : {"/dev/null", "/proc/self/exe"}) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        EXPECT_FALSE(is_read_only_device(fd)) << path;
        close(fd);
    }
}

TEST_F(storage, a_walk_leaves_no_descriptor_open) {
    write_file(dir.path("disk.img"), "");
    device("block/sda", makedev(8, 0));
    partition("block/sda/sda1", makedev(8, 1));
    device("virtual/block/loop3", makedev(7, 3));
    loop_backing("virtual/block/loop3", dir.path("disk.img"));
    write_file(dir.path("dev/loop3"), "");
    write_file(dir.path("mountinfo"), "22 1 0:40 / /mnt rw - btrfs /dev/loop3 rw\n");
    const int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(before);
    for (const dev_t device_number : {makedev(8, 1), makedev(7, 3), makedev(0, 40)}) {
        holders_of_a_file_on(device_number);
    }
    const int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(after);
    EXPECT_EQ(after, before);
}

// The loop driver writes device numbers in the kernel's own encoding:
// MINOR's low 8 bits, then MAJOR's 12, then MINOR's upper 12.
TEST(storage_numbers, decode_from_the_kernel_encoding) {
    const struct {
        unsigned major_number;
        unsigned minor_number;
    } cases[] = {{0, 0},   {7, 0},      {7, 1},     {8, 17},       {1, 255},     {7, 256},
                 {7, 301}, {259, 0x33}, {254, 511}, {0xfff, 0xff}, {7, 0xfffff}, {0xabc, 0x12345}};
    for (const auto& c : cases) {
        const std::uint64_t encoded = (c.minor_number & 0xffu) | (static_cast<std::uint64_t>(c.major_number) << 8) |
                                      (static_cast<std::uint64_t>(c.minor_number & ~0xffu) << 12);
        EXPECT_EQ(from_kernel_encoding(encoded), makedev(c.major_number, c.minor_number))
            << c.major_number << ":" << c.minor_number;
    }
}

} // namespace
