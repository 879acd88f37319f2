#include "storage_linux.h"

#include "mount_table.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/sysmacros.h>

namespace {

// sysfs, the loop driver and the mount table give paths of up to a page.
constexpr std::size_t longest_path = 4096;
using path_buffer = char[longest_path + 64];

// The links a walk can take from one thing to what it lies on, and which
// walk takes each: the input's walk takes all; the output's takes no file
// system, since writing a file writes only the file. Past a partition's
// disk, both walks hold only the partition's part of what they meet.
enum link_kind : unsigned char {
    file_system_of_file,
    disk_of_partition,
    backing_of_loop,
    slave_of_device,
    source_of_file_system, // a mount's source, btrfs's devices, an overlay's layers
    link_kinds
};
// clang-format off
constexpr bool followed[link_kinds][2] = {
    //                            input  output
    /* file_system_of_file */     {true, false},
    /* disk_of_partition */       {true, true},
    /* backing_of_loop */         {true, true},
    /* slave_of_device */         {true, true},
    /* source_of_file_system */   {true, false},
};
// clang-format on

struct walk {
    const storage_calls& calls;
    bool output;
    identities& found;
    identities seen;     // everything met, so that nothing is walked twice
    extent within{0, 0}; // the part of what is met that the walk reaches
};

// A file system without a device of its own, as the walk meets it: never
// added to what is found, since no name opens it.
identity file_system(dev_t device) { return {S_IFDIR, device, 0}; }

identity file_system_of(dev_t device) { return major(device) != 0 ? block_device(device) : file_system(device); }

// How a file system or a device can be asked about: an open descriptor, a
// path, or neither.
struct handle {
    int fd;
    const char* path;
};
constexpr handle no_handle = {-1, nullptr};

void format(path_buffer& path, const char* format, ...) __attribute__((format(printf, 2, 3)));
// For paths whose parts are bounded (numbers, the kernel's names for
// devices and btrfs file systems, names in a sysfs folder), which always
// fit.
void format(path_buffer& path, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(path, sizeof path, format, arguments);
    va_end(arguments);
}

// A path in the device's own sysfs folder, or the folder where suffix is "".
void sys_path(path_buffer& path, dev_t device, const char* suffix) {
    format(path, "/sys/dev/block/%u:%u%s", major(device), minor(device), suffix);
}

// A small file's text without its line end; false where it is missing,
// empty or longer than text. An interrupted read is read again.
bool read_text(const walk& w, const char* path, char* text, std::size_t size) {
    long length;
    do {
        length = w.calls.read_small(path, text, size);
    } while (length < 0 && errno == EINTR);
    if (length <= 0 || static_cast<std::size_t>(length) >= size) {
        return false;
    }
    if (text[length - 1] == '\n') {
        --length;
    }
    text[length] = '\0';
    return true;
}

// A device number as sysfs writes it: "MAJOR:MINOR".
bool read_device_number(const walk& w, const char* path, dev_t& device) {
    char text[32];
    unsigned major_number = 0;
    unsigned minor_number = 0;
    char end = 0;
    if (!read_text(w, path, text, sizeof text) ||
        std::sscanf(text, "%u:%u%c", &major_number, &minor_number, &end) != 2) {
        return false;
    }
    device = makedev(major_number, minor_number);
    return true;
}

int ask_loop_driver(const walk& w, int fd, const char* node, dev_t device, struct loop_info64& info) {
    int answer;
    do {
        answer = w.calls.loop_status(fd, node, device, &info);
    } while (answer < 0 && errno == EINTR);
    return answer;
}

// The identity of what a loop device lies on, from the driver's answer.
identity backing_of(const struct loop_info64& info) {
    if (info.lo_rdevice != 0) {
        return block_device(from_kernel_encoding(info.lo_rdevice));
    }
    return file_identity(from_kernel_encoding(info.lo_device), static_cast<ino_t>(info.lo_inode));
}

void expand(walk& w, const identity& node, int depth, handle how);

// Takes one link of a kind to what it leads to, and walks on from there.
void visit(walk& w, link_kind kind, const identity& to, int depth, handle how) {
    if (!followed[kind][w.output ? 1 : 0]) {
        return;
    }
    // The depth counts what a user counts: devices and images.
    if (to.type != S_IFDIR && ++depth > deepest_storage_walk) {
        w.found.full = true;
        return;
    }
    const bool first = add(w.seen, to);
    if (w.seen.full) {
        w.found.full = true;
        return;
    }
    // Met again in another part, it counts whole.
    if (to.type != S_IFDIR) {
        add(w.found, to, w.within);
    }
    if (first) {
        expand(w, to, depth, how);
    }
}

// What sysfs names a path that a loop device's driver cannot be asked for.
bool add_named(walk& w, link_kind kind, const char* path, int depth) {
    struct stat status;
    if (w.calls.status(path, &status) != 0) {
        return false;
    }
    if (S_ISBLK(status.st_mode)) {
        visit(w, kind, block_device(status.st_rdev), depth, no_handle);
    } else if (S_ISREG(status.st_mode)) {
        visit(w, kind, file_identity(status.st_dev, status.st_ino), depth, {-1, path});
    }
    return true;
}

// A node of a device, by the nth way of naming one: a loop device's usual
// name, the kernel's name for the device, udev's name for its number.
bool device_node(const walk& w, dev_t device, int nth, path_buffer& node) {
    if (nth == 0) {
        format(node, "/dev/loop%u", minor(device));
        return true;
    }
    if (nth == 1) {
        path_buffer path;
        sys_path(path, device, "/uevent");
        // Read behind a line end of its own, so that every line starts with one.
        char event[512] = "\n";
        if (!read_text(w, path, event + 1, sizeof event - 1)) {
            return false;
        }
        const char* name = std::strstr(event, "\nDEVNAME=");
        if (name == nullptr) {
            return false;
        }
        name += 9;
        format(node, "/dev/%.*s", static_cast<int>(std::strcspn(name, "\n")), name);
        return true;
    }
    format(node, "/dev/block/%u:%u", major(device), minor(device));
    return true;
}

// What a loop device lies on, as its driver says: asked through fd where
// the device is open, else through a node of it; only where none opens, the
// path that sysfs prints, which may be stale or name another file where the
// backing file was renamed or lies outside this process's view. Gives 1
// with backing, 0 for an unbound loop device, -1 where no account of it
// could be had.
int loop_backing(const walk& w, dev_t device, int fd, identity& backing, path_buffer& named) {
    named[0] = '\0';
    struct loop_info64 info{};
    int answer = fd >= 0 ? ask_loop_driver(w, fd, nullptr, device, info) : -1;
    for (int nth = 0; answer < 0 && nth < 3; ++nth) {
        path_buffer node;
        if (device_node(w, device, nth, node)) {
            answer = ask_loop_driver(w, -1, node, device, info);
        }
    }
    if (answer >= 0) {
        if (answer == 1) {
            backing = backing_of(info);
        }
        return answer;
    }
    path_buffer path;
    struct stat status;
    sys_path(path, device, "/loop/backing_file");
    if (!read_text(w, path, named, sizeof named) || w.calls.status(named, &status) != 0 ||
        (!S_ISBLK(status.st_mode) && !S_ISREG(status.st_mode))) {
        named[0] = '\0';
        return -1;
    }
    backing = identity_of(status);
    return 1;
}

struct device_list {
    walk& w;
    const char* folder;
    link_kind kind;
    int depth;
};

// One entry of a folder of sysfs device folders (slaves/, btrfs's
// devices/): the device whose number it holds.
void add_listed_device(void* context, const char* name) {
    const auto& list = *static_cast<device_list*>(context);
    path_buffer path;
    dev_t number = 0;
    format(path, "%s/%s/dev", list.folder, name);
    if (read_device_number(list.w, path, number)) {
        visit(list.w, list.kind, block_device(number), list.depth, no_handle);
    }
}

bool add_devices_in(walk& w, const char* folder, link_kind kind, int depth) {
    device_list list{w, folder, kind, depth};
    return w.calls.each_name(folder, &list, add_listed_device);
}

// What a block device lies on: a partition its disk (the kernel marks a
// partition by the file "partition" in its folder, whose parent is the
// disk's), a loop device its backing, anything else its slaves.
void expand_device(walk& w, dev_t device, int depth, int fd) {
    if (major(device) == LOOP_MAJOR) {
        identity backing{};
        path_buffer named;
        if (loop_backing(w, device, fd, backing, named) == 1) {
            visit(w, backing_of_loop, backing, depth, {-1, named[0] != '\0' ? named : nullptr});
        }
        return;
    }
    path_buffer path;
    char mark[32];
    sys_path(path, device, "/partition");
    if (read_text(w, path, mark, sizeof mark)) {
        dev_t disk = 0;
        sys_path(path, device, "/../dev");
        if (read_device_number(w, path, disk)) {
            const extent outer = w.within;
            w.within = {device, disk};
            visit(w, disk_of_partition, block_device(disk), depth, no_handle);
            w.within = outer;
        }
        return;
    }
    sys_path(path, device, "/slaves");
    add_devices_in(w, path, slave_of_device, depth);
}

// Whether a file system of this type is made of nothing that could be an
// output: memory, the kernel's own views, a network share.
bool holds_only_memory(std::uint32_t type) {
    switch (type) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

struct layer_search {
    walk& w;
    int depth;
};

// A layer of an overlay: the file system of the folder it names.
void add_layer(void* context, const char* layer) {
    const auto& search = *static_cast<layer_search*>(context);
    struct stat status;
    if (layer[0] != '\0' && search.w.calls.status(layer, &status) == 0) {
        visit(search.w, source_of_file_system, file_system_of(status.st_dev), search.depth, {-1, layer});
    }
}

// A mount's source, where it names a device or a file. A name under /dev
// with no folder in it is first looked up by the kernel's name for the
// device, which holds where the node was removed or renamed.
void add_source(walk& w, const char* source, int depth) {
    path_buffer path;
    dev_t device = 0;
    // The kernel names a device by one short path component.
    if (std::strncmp(source, "/dev/", 5) == 0 && std::strlen(source + 5) < 256 &&
        std::strchr(source + 5, '/') == nullptr) {
        format(path, "/sys/class/block/%s/dev", source + 5);
        if (read_device_number(w, path, device)) {
            visit(w, source_of_file_system, block_device(device), depth, no_handle);
            return;
        }
    }
    if (source[0] == '/') {
        add_named(w, source_of_file_system, source, depth);
    }
}

struct mount_search {
    walk& w;
    dev_t device;
    std::uint64_t mount_id;
    int depth;
};

// One line of the mount table: where it is the file system sought, what
// its source and layers are.
void add_mount_line(void* context, char* line) {
    const auto& search = *static_cast<mount_search*>(context);
    mount_source mount{};
    if (!read_mount_source(line, mount) ||
        (mount.device != search.device && (search.mount_id == 0 || mount.id != search.mount_id))) {
        return;
    }
    if (std::strcmp(mount.type, "overlay") == 0 && mount.options != nullptr) {
        layer_search layers{search.w, search.depth};
        each_overlay_layer(mount.options, &layers, add_layer);
    }
    add_source(search.w, mount.source, search.depth);
}

// What a file system without a device of its own is made of: for btrfs,
// the devices that it names itself; for the others, and for btrfs where it
// would not say, what its mount names, as the kernel tells of that mount
// alone where it can, else what its lines in the mount table name, found by
// the mount id of its file where the kernel gives one, and by its device
// number.
void expand_file_system(walk& w, dev_t device, int depth, handle how) {
    const bool askable = how.fd >= 0 || how.path != nullptr;
    const std::uint32_t type = askable ? w.calls.file_system_type(how.fd, how.path) : 0;
    if (holds_only_memory(type)) {
        return;
    }
    char id[btrfs_id_size];
    path_buffer folder;
    if (type == BTRFS_SUPER_MAGIC && w.calls.btrfs_id(how.fd, how.path, id)) {
        format(folder, "/sys/fs/btrfs/%s/devices", id);
        if (add_devices_in(w, folder, source_of_file_system, depth)) {
            return;
        }
    }
    // The kernel's account of the one mount, where it gives one, costs the
    // same beside a thousand others; the table grows with them.
    mount_search search{w, device, askable ? w.calls.mount_id(how.fd, how.path) : 0, depth};
    if (search.mount_id == 0 || !w.calls.own_mount_line(how.fd, how.path, &search, add_mount_line)) {
        w.calls.each_line("/proc/self/mountinfo", &search, add_mount_line);
    }
}

void expand(walk& w, const identity& node, int depth, handle how) {
    if (node.type == S_IFBLK) {
        expand_device(w, node.device, depth, how.fd);
    } else if (node.type == S_IFDIR) {
        expand_file_system(w, node.device, depth, how);
    } else {
        const identity holder = file_system_of(node.device);
        visit(w, file_system_of_file, holder, depth, holder.type == S_IFBLK ? no_handle : how);
    }
}

// Starts a walk at what a descriptor is open on.
void start(walk& w, int fd, const struct stat& status) {
    const identity self = identity_of(status);
    add(w.found, self);
    add(w.seen, self);
    if (S_ISBLK(status.st_mode) || S_ISREG(status.st_mode)) {
        expand(w, self, 0, {fd, nullptr});
    }
}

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
    walk& w;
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
    const walk& w = search.w;
    places.count = 0;
    places.used = 0;
    places.whole = true;
    places.served = false;
    if (!w.calls.each_line("/proc/self/mountinfo", &places, keep_mount_line)) {
        places.whole = false;
    }
    search.placed = true;
    search.any_place = !places.whole;
    const std::uint64_t output_mount = S_ISREG(search.output.st_mode) ? w.calls.mount_id(search.fd, nullptr) : 0;
    for (std::size_t i = 0; i < w.found.count && !search.any_place; ++i) {
        const identity& one = w.found.known[i];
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
    return search.w.calls.read_link(link, own, sizeof own) > 0 && std::strcmp(own, name) != 0;
}

constexpr char deleted_mark[] = " (deleted)";

// The name that sysfs gives a loop device's backing file, without the mark
// of one deleted; false where there is none.
bool backing_name(const walk& w, dev_t device, path_buffer& named, bool& deleted) {
    path_buffer path;
    sys_path(path, device, "/loop/backing_file");
    if (!read_text(w, path, named, sizeof named)) {
        return false;
    }
    const std::size_t length = std::strlen(named);
    const std::size_t mark = sizeof deleted_mark - 1;
    deleted = length > mark && std::strcmp(named + length - mark, deleted_mark) == 0;
    if (deleted) {
        named[length - mark] = '\0';
    }
    return true;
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
    const walk& w = search.w;
    if (search.in_use || contains(w.seen, block_device(device))) {
        return;
    }
    if (!search.placed) {
        place_what_is_written(search);
    }
    path_buffer named;
    bool deleted = false;
    bool has_name = false;
    if (places.served) {
        has_name = backing_name(w, device, named, deleted);
        if (has_name && !may_lie_on_what_is_written(search, named, true)) {
            return;
        }
    }
    struct loop_info64 info{};
    int answer = -1;
    for (int nth = 0; answer < 0 && nth < 3; ++nth) {
        path_buffer node;
        if (device_node(w, device, nth, node)) {
            answer = ask_loop_driver(w, -1, node, device, info);
        }
    }
    if (answer >= 0) {
        search.in_use = answer == 1 && contains(w.found, backing_of(info));
        return;
    }
    if (!places.served) {
        has_name = backing_name(w, device, named, deleted);
    }
    struct stat status;
    const bool named_here = has_name && !deleted && w.calls.status(named, &status) == 0;
    const bool unsearchable = has_name && !deleted && !named_here && errno == EACCES;
    if (has_name && deleted) {
        // Its name is gone, but not the mount it lay in.
        search.in_use = may_lie_on_what_is_written(search, named, false);
    } else if (named_here) {
        search.in_use =
            (!S_ISBLK(status.st_mode) && !S_ISREG(status.st_mode)) || contains(w.found, identity_of(status));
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
bool is_held(const walk& w, dev_t device) {
    for (int nth = 1; nth < 3; ++nth) {
        path_buffer node;
        if (device_node(w, device, nth, node)) {
            int answer;
            do {
                answer = w.calls.claimed(node, device);
            } while (answer < 0 && errno == EINTR);
            if (answer >= 0) {
                return answer == 1;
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
    if (read_device_number(search.w, path, device) && major(device) == LOOP_MAJOR) {
        check_loop(search, device);
    }
}

} // namespace

dev_t from_kernel_encoding(std::uint64_t encoded) {
    const auto major_number = static_cast<unsigned>((encoded & 0xfff00) >> 8);
    const auto minor_number = static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00));
    return makedev(major_number, minor_number);
}

void add_what_holds(identities& found, int fd, const struct stat& status, const storage_calls& calls) {
    walk w{calls, false, found, {}};
    start(w, fd, status);
}

void account_for_output(output_account& account, int fd, const struct stat& status, const storage_calls& calls) {
    walk w{calls, true, account.written, {}};
    start(w, fd, status);
    // A file that nothing else has open is what no loop device lies on;
    // only one that is may be, and then every bound loop device is asked.
    const bool may_be_under_a_loop = S_ISBLK(status.st_mode) || (S_ISREG(status.st_mode) && calls.open_elsewhere(fd));
    if (!may_be_under_a_loop) {
        return;
    }
    // The output itself is claimed as it is opened; what it writes through
    // is asked here: a loop device over a mounted one is in use.
    // A partition's disk is not asked: another partition of it holds it.
    for (std::size_t i = 1; i < account.written.count && !account.in_use; ++i) {
        const identity& one = account.written.known[i];
        account.in_use = one.type == S_IFBLK && account.written.part[i].disk != one.device && is_held(w, one.device);
    }
    bool device_written = false;
    for (std::size_t i = 0; i < account.written.count; ++i) {
        device_written = device_written || account.written.known[i].type == S_IFBLK;
    }
    loop_search search{w, account.in_use, fd, status, false, false, device_written, {}, 0};
    if (!account.in_use && !calls.each_line("/proc/partitions", &search, check_partitions_line)) {
        calls.each_name("/sys/block", &search, check_block_entry);
    }
}

int claim_block_device(const char* path, const struct stat& status, const storage_calls& calls) {
    int fd;
    do {
        fd = calls.open_exclusively(path, status.st_rdev);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool refuses_writes(int fd, const storage_calls& calls) { return calls.refuses_writes(fd); }
