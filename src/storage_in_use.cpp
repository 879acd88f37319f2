#include "storage_in_use.h"

#include "mount_table.h"
#include "storage_devices.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/sysmacros.h>

namespace {

// The mount table as the loop search places paths in it: each mount's
// point, the device number that the table gives its file system, and
// whether it allows device nodes. Read once per output, and only where a
// loop device's path must be placed.
constexpr std::size_t most_mounts = 4096;
struct mount_place {
    std::uint64_t id;
    dev_t device;
    bool nodes;  // no nodev: a device node there opens
    bool served; // by a program or over the network: a look-up there may wait
    std::uint32_t at;
    std::uint32_t length;
};
struct mount_places {
    mount_place mounts[most_mounts];
    char text[std::size_t{1} << 18];
    std::size_t count;
    std::size_t used;
    bool whole;  // every line read and kept
    bool served; // some mount is
};

// One table: a run accounts for one output at a time.
mount_places places;

void keep_mount_line(void* context, char* line) {
    auto& table = *static_cast<mount_places*>(context);
    mount_point mount{};
    if (!read_mount_point(line, mount) || table.count == most_mounts ||
        table.used + mount.point_length + 1 > sizeof table.text) {
        table.whole = false;
        return;
    }
    char* const kept = table.text + table.used;
    unescape_mount_field(mount.point, mount.point + mount.point_length, kept);
    const std::size_t kept_length = std::strlen(kept);
    table.served = table.served || mount.served;
    table.mounts[table.count++] = {mount.id,
                                   mount.device,
                                   mount.nodes,
                                   mount.served,
                                   static_cast<std::uint32_t>(table.used),
                                   static_cast<std::uint32_t>(kept_length)};
    table.used += kept_length + 1;
}

// The mount that an absolute path lies in: the one of the longest mount
// point that the path starts with, up to a '/', and of those the last
// line, which is mounted over the others. nullptr where none is.
const mount_place* place(const char* path) {
    const mount_place* best = nullptr;
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < places.count; ++i) {
        const mount_place& one = places.mounts[i];
        const char* point = places.text + one.at;
        // The root's "/" is the empty prefix of every path.
        const std::size_t length = one.length == 1 && point[0] == '/' ? 0 : one.length;
        if (std::strncmp(path, point, length) == 0 && (path[length] == '/' || path[length] == '\0') &&
            (best == nullptr || length >= best_length)) {
            best = &one;
            best_length = length;
        }
    }
    return best;
}

struct loop_search {
    const storage_calls& calls;
    const identities& written; // by the output's walk
    const identities& met;     // everything that walk met
    bool& in_use;
    int fd;                    // the output's descriptor, or -1
    const struct stat& output; // the output's status
    bool placed;               // the mount table is read
    bool any_place;            // no file system can be ruled out
    bool device_written;       // a block device is among what is written
    dev_t file_systems[most_identities];
    std::size_t file_system_count;
};

// What the mount table says of the file systems that hold the files
// written: the output's by its mount id (btrfs gives a file another
// number than its mount's), the others by their number.
void place_what_is_written(loop_search& search) {
    const storage_calls& calls = search.calls;
    places.count = 0;
    places.used = 0;
    places.whole = true;
    places.served = false;
    if (!calls.each_line("/proc/self/mountinfo", &places, keep_mount_line)) {
        places.whole = false;
    }
    search.placed = true;
    search.any_place = !places.whole;
    const std::uint64_t output_mount = S_ISREG(search.output.st_mode) ? calls.mount_id(search.fd, nullptr) : 0;
    for (std::size_t i = 0; i < search.written.count && !search.any_place; ++i) {
        const identity& one = search.written.known[i];
        if (one.type == S_IFBLK) {
            continue;
        }
        bool known = false;
        for (std::size_t m = 0; m < places.count && !known; ++m) {
            const mount_place& mount = places.mounts[m];
            known = i == 0 && output_mount != 0 ? mount.id == output_mount : mount.device == one.device;
            if (known) {
                search.file_systems[search.file_system_count++] = mount.device;
            }
        }
        search.any_place = !known;
    }
}

// Whether a loop device whose backing file sysfs names so may lie on what
// is written, as the mount table places that name: in the file system of
// a file written, or where a device node may lie while a device is
// written, or where nothing can tell. Where served is true, only a mount
// that a program or the network serves can rule it out.
bool may_lie_on_what_is_written(const loop_search& search, const char* backing, bool served) {
    const mount_place* mount = backing[0] == '/' ? place(backing) : nullptr;
    if (search.any_place || mount == nullptr || (served && !mount->served) || (search.device_written && mount->nodes)) {
        return true;
    }
    for (std::size_t i = 0; i < search.file_system_count; ++i) {
        if (search.file_systems[i] == mount->device) {
            return true;
        }
    }
    return false;
}

// Whether the output's own name, as the kernel gives it, is not this one.
bool output_is_named_otherwise(const loop_search& search, const char* name) {
    path_buffer own;
    path_buffer link;
    if (search.fd < 0) {
        return false;
    }
    format(link, "/proc/self/fd/%d", search.fd);
    return search.calls.read_link(link, own, sizeof own) > 0 && std::strcmp(own, name) != 0;
}

// Whether a bound loop device that the output's walk did not pass through
// lies on what the output writes, as its driver says. The driver looks the
// backing file up, which waits on a stopped FUSE program: where the mount
// table has a mount that a program or the network serves, the backing
// file is first placed by the name that sysfs gives it, on the table's
// file systems, neither of which asks that file system, and one placed on
// such a mount that holds nothing written is not asked about. Where the
// driver cannot be asked (the node is another user's), the name is looked
// up; a file deleted, or in a folder that cannot be searched, is still
// placed by its name: on another file system, or (not deleted) at another
// name of an output of one name, it is not the output. Else, as where the
// name names nothing here, the loop device counts as if it lay on the
// output.
void check_loop(loop_search& search, dev_t device) {
    const storage_calls& calls = search.calls;
    if (search.in_use || contains(search.met, block_device(device))) {
        return;
    }
    if (!search.placed) {
        place_what_is_written(search);
    }
    path_buffer named;
    bool deleted = false;
    bool has_name = false;
    if (places.served) {
        has_name = backing_name(calls, device, named, deleted);
        if (has_name && !may_lie_on_what_is_written(search, named, true)) {
            return;
        }
    }
    struct loop_info64 info{};
    const loop_answer answer = ask_loop_driver_by_node(calls, device, info);
    if (answer != loop_answer::unaskable) {
        search.in_use = answer == loop_answer::bound && contains(search.written, backing_of(info));
        return;
    }
    if (!places.served) {
        has_name = backing_name(calls, device, named, deleted);
    }
    struct stat status;
    const bool named_here = has_name && !deleted && calls.status(named, &status) == 0;
    const bool unsearchable = has_name && !deleted && !named_here && errno == EACCES;
    if (has_name && deleted) {
        // Its name is gone, but not the mount it lay in.
        search.in_use = may_lie_on_what_is_written(search, named, false);
    } else if (named_here) {
        search.in_use =
            (!S_ISBLK(status.st_mode) && !S_ISREG(status.st_mode)) || contains(search.written, identity_of(status));
    } else if (unsearchable) {
        search.in_use = may_lie_on_what_is_written(search, named, false) &&
                        (!S_ISREG(search.output.st_mode) || search.output.st_nlink != 1 || search.device_written ||
                         !output_is_named_otherwise(search, named));
    } else {
        search.in_use = true;
    }
}

// Whether a block device is held by something, as the kernel says where a
// node of it opens: a file system, device-mapper, md, btrfs or swap.
bool is_held(const storage_calls& calls, dev_t device) {
    // Not by the loop name: the device may be any kind, and the kernel's
    // name and its number's name serve every kind.
    for (int way = kernel_name; way < node_names; ++way) {
        path_buffer node;
        if (device_node(calls, device, static_cast<node_name>(way), node)) {
            claim answer;
            do {
                answer = calls.claimed(node, device);
            } while (answer == claim::unaskable && errno == EINTR);
            if (answer != claim::unaskable) {
                return answer == claim::held;
            }
        }
    }
    return false;
}

// A line of /proc/partitions, "MAJOR MINOR KIB NAME", which lists the loop
// devices that are bound.
void check_partitions_line(void* context, char* line) {
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (std::sscanf(line, "%u %u", &major_number, &minor_number) == 2 && major_number == LOOP_MAJOR) {
        check_loop(*static_cast<loop_search*>(context), makedev(major_number, minor_number));
    }
}

// An entry of /sys/block, where /proc cannot be read.
void check_block_entry(void* context, const char* name) {
    auto& search = *static_cast<loop_search*>(context);
    path_buffer path;
    dev_t device = 0;
    if (std::strncmp(name, "loop", 4) != 0) {
        return;
    }
    format(path, "/sys/block/%s/dev", name);
    if (read_device_number(search.calls, path, device) && major(device) == LOOP_MAJOR) {
        check_loop(search, device);
    }
}

} // namespace

bool written_is_in_use(const identities& written, const identities& met, int fd, const struct stat& status,
                       const storage_calls& calls) {
    // A file that nothing else has open is what no loop device lies on;
    // only one that is may be, and then every bound loop device is asked.
    const bool may_be_under_a_loop = S_ISBLK(status.st_mode) || (S_ISREG(status.st_mode) && calls.open_elsewhere(fd));
    if (!may_be_under_a_loop) {
        return false;
    }
    bool in_use = false;
    // The output itself is claimed as it is opened; what it writes through
    // is asked here: a loop device over a mounted one is in use.
    // A partition's disk is not asked: another partition of it holds it.
    for (std::size_t i = 1; i < written.count && !in_use; ++i) {
        const identity& one = written.known[i];
        in_use = one.type == S_IFBLK && written.part[i].disk != one.device && is_held(calls, one.device);
    }
    bool device_written = false;
    for (std::size_t i = 0; i < written.count; ++i) {
        device_written = device_written || written.known[i].type == S_IFBLK;
    }
    loop_search search{calls, written, met, in_use, fd, status, false, false, device_written, {}, 0};
    if (!in_use && !calls.each_line("/proc/partitions", &search, check_partitions_line)) {
        calls.each_name("/sys/block", &search, check_block_entry);
    }
    return in_use;
}

int claim_block_device(const char* path, const struct stat& status, const storage_calls& calls) {
    int fd;
    do {
        fd = calls.open_exclusively(path, status.st_rdev);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool refuses_writes(int fd, const storage_calls& calls) { return calls.refuses_writes(fd); }
