#include "storage_linux.h"

#include "mount_table.h"
#include "storage_devices.h"
#include "storage_in_use.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <new>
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
    identities seen;    // everything met, so that nothing is walked twice
    identities through; // the devices written through, but a disk within one of its partitions
    extent within;      // the part of what is met that the walk reaches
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
    // A disk written only within one of its partitions is held by another
    // partition of it, which does not make the output's part in use.
    if (w.output && to.type == S_IFBLK && (kind != disk_of_partition || !within_a_partition_of(w.within, to.device))) {
        add(w.through, to);
    }
    if (first) {
        expand(w, to, depth, how);
    }
}

// A question that the kernel left unanswered: what it would have told may
// hold anything.
void unanswered(walk& w) { w.found.unanswered = true; }

// What a mount's source names; a name that names nothing adds nothing.
void add_named(walk& w, const char* path, int depth) {
    struct stat status;
    if (w.calls.status(path, &status) != 0) {
        if (errno != ENOENT) {
            unanswered(w);
        }
    } else if (S_ISBLK(status.st_mode)) {
        visit(w, source_of_file_system, block_device(status.st_rdev), depth, no_handle);
    } else if (S_ISREG(status.st_mode)) {
        visit(w, source_of_file_system, file_identity(status.st_dev, status.st_ino), depth, {-1, path});
    }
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
    } else {
        unanswered(list.w);
    }
}

bool add_devices_in(walk& w, const char* folder, link_kind kind, int depth) {
    device_list list{w, folder, kind, depth};
    return w.calls.each_name(folder, &list, add_listed_device);
}

// What a block device lies on: a partition its disk (the kernel marks a
// partition by the file "partition" in its folder, whose parent is the
// disk's), a loop device its backing, anything else its slaves. Every
// block device has a folder in sysfs, and one that is no partition has
// slaves/ there, so that a device that shows neither is unanswered.
void expand_device(walk& w, dev_t device, int depth, int fd) {
    if (major(device) == LOOP_MAJOR) {
        struct loop_info64 info{};
        const loop_answer answer = ask_loop_driver(w.calls, device, fd, info);
        if (answer == loop_answer::unaskable) {
            unanswered(w);
        } else if (answer == loop_answer::bound) {
            visit(w, backing_of_loop, backing_of(info), depth, no_handle);
        }
        return;
    }
    path_buffer path;
    char mark[32];
    sys_path(path, device, "/partition");
    errno = 0;
    if (read_text(w.calls, path, mark, sizeof mark)) {
        dev_t disk = 0;
        sys_path(path, device, "/../dev");
        if (!read_device_number(w.calls, path, disk)) {
            unanswered(w);
            return;
        }
        // An extended partition, whose sysfs size is its table's sector or
        // two, writes the tables of the logical ones within it: it is the
        // whole disk's part.
        const extent outer = w.within;
        char size[32];
        sys_path(path, device, "/size");
        const bool extended =
            w.output && (!read_text(w.calls, path, size, sizeof size) || std::strtoull(size, nullptr, 10) <= 2);
        if (!extended) {
            w.within = narrowed(outer, device, disk);
        }
        visit(w, disk_of_partition, block_device(disk), depth, no_handle);
        w.within = outer;
        return;
    }
    sys_path(path, device, "/slaves");
    if (errno != ENOENT || !add_devices_in(w, path, slave_of_device, depth)) {
        unanswered(w);
    }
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

// A layer of an overlay: the file system of the folder it names. One
// named from the folder its mount was made in, which the table does not
// show, cannot be placed.
void add_layer(void* context, const char* layer) {
    const auto& search = *static_cast<layer_search*>(context);
    struct stat status;
    if (layer[0] != '/' || search.w.calls.status(layer, &status) != 0) {
        unanswered(search.w);
    } else {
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
        add_named(w, source, depth);
    }
}

struct mount_search {
    walk& w;
    dev_t device;
    std::uint64_t mount_id;
    int depth;
    bool found;
};

// One mount: where it is the file system sought, what its source and
// layers are.
void add_mount(void* context, const mount_record& mount) {
    auto& search = *static_cast<mount_search*>(context);
    if (mount.device != search.device && (search.mount_id == 0 || mount.id != search.mount_id)) {
        return;
    }
    search.found = true;
    if (std::strcmp(mount.type, "overlay") == 0) {
        layer_search layers{search.w, search.depth};
        if (mount.options == nullptr) {
            unanswered(search.w);
        } else {
            each_overlay_layer(mount.options, &layers, add_layer);
        }
    }
    add_source(search.w, mount.source, search.depth);
}

void add_mount_line(void* context, char* line) {
    mount_record mount{};
    if (read_mount_line(line, mount)) {
        add_mount(context, mount);
    }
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
    mount_search search{w, device, askable ? w.calls.mount_id(how.fd, how.path) : 0, depth, false};
    if (search.mount_id == 0 || !w.calls.own_mount(how.fd, how.path, &search, add_mount)) {
        if (!w.calls.each_line("/proc/self/mountinfo", &search, add_mount_line) || !search.found) {
            unanswered(w);
        }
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

// Whether something may lie on an output: a block device may hold
// anything, a file only what has it open, as a loop device holds its file.
bool may_lie_under(int fd, const struct stat& status, const storage_calls& calls) {
    return S_ISBLK(status.st_mode) || (S_ISREG(status.st_mode) && calls.open_elsewhere(fd));
}

// Each walk is one job of the kernel calls' bound (storage_calls.h), on
// state of its own: an abandoned job may run on after its caller is gone.
struct walk_job {
    const storage_calls& calls;
    int fd;
    struct stat status;
    output_account account;
};

void walk_input(void* context) {
    auto& job = *static_cast<walk_job*>(context);
    job.account.written = {};
    walk w{job.calls, false, job.account.written, {}, {}, {}};
    start(w, job.fd, job.status);
}

void walk_output(void* context) {
    auto& job = *static_cast<walk_job*>(context);
    job.account = {};
    account_for_output(job.account, job.fd, job.status, job.calls);
}

// The job's account where it was answered in time, else one of the file
// alone that nothing could tell more of.
output_account bounded_walk(void (*run)(void* context), int fd, const struct stat& status, const storage_calls& calls) {
    auto* job = static_cast<walk_job*>(std::malloc(sizeof(walk_job)));
    if (job != nullptr) {
        new (job) walk_job{calls, fd, status, {}};
        if (calls.bounded(run, job)) {
            const output_account answered = job->account;
            std::free(job);
            return answered;
        }
    }
    output_account unanswered{};
    add(unanswered.written, identity_of(status));
    unanswered.written.unanswered = true;
    unanswered.verdict = output_verdict::cannot_tell;
    return unanswered;
}

} // namespace

void add_what_holds(identities& found, int fd, const struct stat& status, const storage_calls& calls) {
    found = bounded_walk(walk_input, fd, status, calls).written;
}

void account_for_output(output_account& account, int fd, const struct stat& status, const storage_calls& calls) {
    walk w{calls, true, account.written, {}, {}, {}};
    start(w, fd, status);
    account.verdict = may_lie_under(fd, status, calls)
                          ? written_is_in_use(account.written, w.through, w.seen, fd, status, calls)
                          : output_verdict::writable;
    if (account.written.full || account.written.unanswered) {
        account.verdict = output_verdict::cannot_tell;
    }
}

output_verdict judge_output(int fd, const char* path, const struct stat& status, const open_input* inputs,
                            const storage_calls& calls, int& claimed) {
    claimed = fd;
    if (S_ISBLK(status.st_mode)) {
        claimed = calls.open_exclusively(path, status.st_rdev);
        if (claimed < 0) {
            return errno == EBUSY ? output_verdict::in_use : output_verdict::cannot_tell;
        }
    }
    // An input's walk cut short may lack what the two share; one that a
    // question went unanswered on, only what lies under a device or an
    // image. Then the output cannot be told, and its own walk, which may
    // wait as long again, need not run.
    bool cut_short = false;
    bool unanswered = false;
    for (const open_input* input = inputs; input != nullptr; input = input->next) {
        cut_short = cut_short || input->names.full;
        unanswered = unanswered || input->names.unanswered;
    }
    if (cut_short || (unanswered && may_lie_under(claimed, status, calls))) {
        return output_verdict::cannot_tell;
    }
    const output_account account = bounded_walk(walk_output, claimed, status, calls);
    for (const open_input* input = inputs; input != nullptr; input = input->next) {
        if (input->names.known[0] == account.written.known[0]) {
            return output_verdict::is_the_input;
        }
        if (share_an_identity(input->names, account.written)) {
            return output_verdict::holds_the_input;
        }
    }
    if (account.verdict == output_verdict::writable && S_ISBLK(status.st_mode) && calls.refuses_writes(claimed)) {
        return output_verdict::read_only;
    }
    return account.verdict;
}
