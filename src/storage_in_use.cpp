#include "storage_in_use.h"

#include "mount_table.h"
#include "storage_devices.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/sysmacros.h>

namespace {

// The mount table as the loop search places paths in it: each mount's
// point, the device number that the table gives its file system, and
// whether it allows device nodes. Read once per output, and only where a
// loop device's path must be placed; it grows with the table.
struct mount_place {
    std::uint64_t id;
    dev_t device;
    bool nodes;  // no nodev: a device node there opens
    bool served; // by a program or over the network: a look-up there may wait
    std::size_t at;
    std::size_t length;
};
struct mount_places {
    mount_place* mounts;
    std::size_t count, room;
    char* text;
    std::size_t used, text_room;
    bool whole;  // every line read and kept
    bool served; // some mount is
    bool rooted; // some mount's point is "/": the table is of this process's root
};

bool make_room(void*& items, std::size_t& room, std::size_t needed, std::size_t size) {
    if (needed <= room) {
        return true;
    }
    const std::size_t more = needed * 2;
    void* grown = std::realloc(items, more * size);
    if (grown == nullptr) {
        return false;
    }
    items = grown;
    room = more;
    return true;
}

void keep_mount_line(void* context, char* line) {
    auto& table = *static_cast<mount_places*>(context);
    mount_record mount{};
    void* mounts = table.mounts;
    void* text = table.text;
    const bool kept = read_mount_line(line, mount) &&
                      make_room(mounts, table.room, table.count + 1, sizeof(mount_place)) &&
                      make_room(text, table.text_room, table.used + std::strlen(mount.point) + 1, 1);
    table.mounts = static_cast<mount_place*>(mounts);
    table.text = static_cast<char*>(text);
    if (!kept) {
        table.whole = false;
        return;
    }
    const std::size_t length = std::strlen(mount.point);
    std::memcpy(table.text + table.used, mount.point, length + 1);
    table.served = table.served || mount.served;
    table.rooted = table.rooted || std::strcmp(mount.point, "/") == 0;
    table.mounts[table.count++] = {mount.id, mount.device, mount.nodes, mount.served, table.used, length};
    table.used += length + 1;
}

struct loop_search {
    const storage_calls& calls;
    const identities& written; // by the output's walk
    const identities& met;     // everything that walk met
    output_verdict verdict;
    int fd;                    // the output's descriptor, or -1
    const struct stat& output; // the output's status
    bool placed;               // the mount table is read
    bool any_place;            // no name can be placed
    bool device_written;       // a block device is among what is written
    dev_t file_systems[most_identities];
    std::size_t file_system_count;
    mount_places places;
};

// What the mount table says of the file systems that hold the files
// written: the output's by its mount id (btrfs gives a file another
// number than its mount's), the others by their number. Where the table
// is not whole, or is not of this process's root (a chroot, whose table
// leaves out the mount that holds its root, while sysfs names a file from
// the mount namespace's root), no name can be placed.
void place_what_is_written(loop_search& search) {
    const storage_calls& calls = search.calls;
    mount_places& places = search.places;
    places.whole = true;
    places.whole = calls.each_line("/proc/self/mountinfo", &places, keep_mount_line) && places.whole;
    search.placed = true;
    search.any_place = !places.whole || !places.rooted;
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

// The length of a mount's point as a prefix of the path, up to a '/' (the
// root's "/" the empty prefix of every path), or -1 where it is none.
long prefix_length(const mount_places& places, const mount_place& mount, const char* path) {
    const char* point = places.text + mount.at;
    const std::size_t length = mount.length == 1 && point[0] == '/' ? 0 : mount.length;
    return std::strncmp(path, point, length) == 0 && (path[length] == '/' || path[length] == '\0')
               ? static_cast<long>(length)
               : -1;
}

// Whether a file of this name can lie only on what is not written: in any
// mount whose point it starts with, since a mount point's folder lies in
// the mount around it, which may hold the file beneath; where served is
// true, only in the mounts at the longest such point, however they are
// stacked there, each one served by a program or the network. None of
// them may be a file system written, or allow device nodes where a device
// is written.
bool lies_elsewhere(const loop_search& search, const char* name, bool served) {
    const mount_places& places = search.places;
    long longest = -1;
    for (std::size_t i = 0; i < places.count && !search.any_place && name[0] == '/'; ++i) {
        const long length = prefix_length(places, places.mounts[i], name);
        longest = length > longest ? length : longest;
    }
    for (std::size_t i = 0; i < places.count && longest >= 0; ++i) {
        const mount_place& mount = places.mounts[i];
        const long length = prefix_length(places, mount, name);
        if (length < 0 || (served && length != longest)) {
            continue;
        }
        if ((served && !mount.served) || (search.device_written && mount.nodes)) {
            return false;
        }
        for (std::size_t f = 0; f < search.file_system_count; ++f) {
            if (search.file_systems[f] == mount.device) {
                return false;
            }
        }
    }
    return longest >= 0;
}

constexpr char deleted_mark[] = " (deleted)";

// Where sysfs marks a name as a deleted file's, where the mark begins, else
// 0.
std::size_t deleted_at(const char* name) {
    const std::size_t length = std::strlen(name);
    const std::size_t mark = sizeof deleted_mark - 1;
    return length > mark && std::strcmp(name + length - mark, deleted_mark) == 0 ? length - mark : 0;
}

// A name that sysfs gives may carry the mark of a file deleted: read both
// ways, with and without it, as the file may be named so.
bool ruled_out(const loop_search& search, path_buffer& name, bool served) {
    const std::size_t deleted = deleted_at(name);
    if (!lies_elsewhere(search, name, served)) {
        return false;
    }
    if (deleted == 0) {
        return true;
    }
    name[deleted] = '\0';
    const bool elsewhere = lies_elsewhere(search, name, served);
    name[deleted] = deleted_mark[0];
    return elsewhere;
}

// The verdict on a loop device that lies on backing: in use where backing
// is written, or is a partition of a disk written over that partition's
// part (a loop device claims nothing, so that writing a disk whose
// partition one lies on is refused only here).
output_verdict lies_on(const loop_search& search, const identity& backing) {
    if (contains(search.written, backing)) {
        return output_verdict::in_use;
    }
    if (backing.type != S_IFBLK) {
        return output_verdict::writable;
    }
    path_buffer path;
    char mark[32];
    dev_t disk = 0;
    sys_path(path, backing.device, "/partition");
    errno = 0;
    if (!read_text(search.calls, path, mark, sizeof mark)) {
        return errno == ENOENT ? output_verdict::writable : output_verdict::cannot_tell;
    }
    sys_path(path, backing.device, "/../dev");
    if (!read_device_number(search.calls, path, disk)) {
        return output_verdict::cannot_tell;
    }
    const std::size_t at = find(search.written, block_device(disk));
    return at < search.written.count && overlap(search.written.part[at], narrowed(all_of_it, backing.device, disk))
               ? output_verdict::in_use
               : output_verdict::writable;
}

// Whether a bound loop device that the output's walk did not pass through
// lies on what the output writes, as its driver says: a name that sysfs
// gives may be another namespace's or a chroot's outside one, and rules
// nothing out where the driver can be asked. Where it cannot (the node is
// another user's), a name that can lie only on what is not written rules
// it out; else the user's own look-up of the name must give what it is, or
// nothing can tell. That look-up waits on a stopped FUSE program: a name
// that can lie only on mounts that a program or the network serves, and
// that hold nothing written, is not looked up.
void check_loop(loop_search& search, dev_t device) {
    const storage_calls& calls = search.calls;
    if (search.verdict != output_verdict::writable || contains(search.met, block_device(device))) {
        return;
    }
    struct loop_info64 info{};
    const loop_answer answer = ask_loop_driver(calls, device, -1, info);
    if (answer != loop_answer::unaskable) {
        if (answer == loop_answer::bound) {
            search.verdict = lies_on(search, backing_of(info));
        }
        return;
    }
    path_buffer named;
    if (!backing_name(calls, device, named)) {
        // sysfs shows a backing file while a loop device is bound, and a
        // size of 0 while it is not.
        path_buffer path;
        char size[32];
        sys_path(path, device, "/size");
        if (!read_text(calls, path, size, sizeof size) || std::strcmp(size, "0") != 0) {
            search.verdict = output_verdict::cannot_tell;
        }
        return;
    }
    if (!search.placed) {
        place_what_is_written(search);
    }
    if (search.places.served && ruled_out(search, named, true)) {
        return;
    }
    const std::size_t deleted = deleted_at(named);
    if (deleted != 0) {
        named[deleted] = '\0';
    }
    struct stat status;
    const bool found = calls.status(named, &status) == 0;
    // A name that names nothing here may be another namespace's, or one
    // under a mount detached since: where it seems to lie tells nothing.
    const bool placeable = found || errno == EACCES;
    if (deleted != 0) {
        named[deleted] = deleted_mark[0];
    }
    if (placeable && ruled_out(search, named, false)) {
        return;
    }
    if (deleted != 0 || !found || (!S_ISBLK(status.st_mode) && !S_ISREG(status.st_mode))) {
        search.verdict = output_verdict::cannot_tell;
    } else {
        search.verdict = lies_on(search, identity_of(status));
        // Where no name can be placed, one that names another file here may
        // be a chroot's outside one: it tells nothing.
        if (search.verdict == output_verdict::writable && search.any_place) {
            search.verdict = output_verdict::cannot_tell;
        }
    }
}

// Whether a block device is held by something, as the kernel says where a
// node of it opens: a file system, device-mapper, md, btrfs or swap.
claim held(const storage_calls& calls, dev_t device) {
    for (int way = major(device) == LOOP_MAJOR ? loop_name : kernel_name; way < node_names; ++way) {
        path_buffer node;
        if (device_node(calls, device, static_cast<node_name>(way), node)) {
            const claim answer = calls.claimed(node, device);
            if (answer != claim::unaskable) {
                return answer;
            }
        }
    }
    return claim::unaskable;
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

// An entry of /sys/block, where /proc cannot be read: loopN, as the kernel
// names each loop device, bound or not.
void check_block_entry(void* context, const char* name) {
    auto& search = *static_cast<loop_search*>(context);
    path_buffer path;
    dev_t device = 0;
    if (std::strncmp(name, "loop", 4) != 0 || name[4] == '\0' ||
        name[4 + std::strspn(name + 4, "0123456789")] != '\0') {
        return;
    }
    format(path, "/sys/block/%s/dev", name);
    if (!read_device_number(search.calls, path, device)) {
        search.verdict = output_verdict::cannot_tell;
    } else if (major(device) == LOOP_MAJOR) {
        check_loop(search, device);
    }
}

} // namespace

output_verdict written_is_in_use(const identities& written, const identities& through, const identities& met, int fd,
                                 const struct stat& status, const storage_calls& calls) {
    loop_search search{calls, written, met, output_verdict::writable, fd, status, false, false, false, {}, 0, {}};
    // A loop device over a mounted one is in use.
    for (std::size_t i = 0; i < through.count && search.verdict == output_verdict::writable; ++i) {
        const claim answer = held(calls, through.known[i].device);
        search.verdict = answer == claim::held        ? output_verdict::in_use
                         : answer == claim::unaskable ? output_verdict::cannot_tell
                                                      : search.verdict;
    }
    for (std::size_t i = 0; i < written.count; ++i) {
        search.device_written = search.device_written || written.known[i].type == S_IFBLK;
    }
    if (search.verdict == output_verdict::writable &&
        !calls.each_line("/proc/partitions", &search, check_partitions_line) &&
        !calls.each_name("/sys/block", &search, check_block_entry)) {
        search.verdict = output_verdict::cannot_tell;
    }
    std::free(search.places.mounts);
    std::free(search.places.text);
    return search.verdict;
}
