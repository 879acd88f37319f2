#include "storage_linux.h"

#include "mount_table.h"
#include "storage_devices.h"
#include "storage_in_use.h"

#include <cerrno>
#include <cstring>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/sysmacros.h>

namespace {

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

// The file systems without a device of their own have major number 0.
identity file_system_of(dev_t device) {
    return major(device) != 0 ? block_device(device) : file_system_without_device(device);
}

// How a file system or a device can be asked about: an open descriptor, a
// path, or neither.
struct handle {
    int fd;
    const char* path;
};
constexpr handle no_handle = {-1, nullptr};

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
    if (read_device_number(list.w.calls, path, number)) {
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
        if (loop_backing(w.calls, device, fd, backing, named) == loop_answer::bound) {
            visit(w, backing_of_loop, backing, depth, {-1, named[0] != '\0' ? named : nullptr});
        }
        return;
    }
    path_buffer path;
    char mark[32];
    sys_path(path, device, "/partition");
    if (read_text(w.calls, path, mark, sizeof mark)) {
        dev_t disk = 0;
        sys_path(path, device, "/../dev");
        if (read_device_number(w.calls, path, disk)) {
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
        if (read_device_number(w.calls, path, device)) {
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

} // namespace

void add_what_holds(identities& found, int fd, const struct stat& status, const storage_calls& calls) {
    walk w{calls, false, found, {}};
    start(w, fd, status);
}

void account_for_output(output_account& account, int fd, const struct stat& status, const storage_calls& calls) {
    walk w{calls, true, account.written, {}};
    start(w, fd, status);
    account.in_use = written_is_in_use(account.written, w.seen, fd, status, calls);
}
