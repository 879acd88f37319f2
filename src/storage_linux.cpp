#include "storage_linux.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

const storage_roots system_storage_roots = {"/sys", "/dev", "/proc/self/mountinfo"};

namespace {

// sysfs and the loop driver print paths of up to a page.
constexpr std::size_t longest_path = 4096;

struct walk {
    identities& found;
    const storage_roots& roots;
    bool holders;                // the input's walk, which also takes file systems and whole disks
    unsigned long long mount_id; // of the input's own mount, where statx gave it, else 0
};

// Formats a path; false where it does not fit, so that no step is taken on
// a name cut short.
bool path_of(char (&path)[longest_path + 64], const char* format, ...) __attribute__((format(printf, 2, 3)));
bool path_of(char (&path)[longest_path + 64], const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(path, sizeof path, format, arguments);
    va_end(arguments);
    return length >= 0 && static_cast<std::size_t>(length) < sizeof path;
}

// The contents of a small file of sysfs, without its line end; false where
// it is missing or longer than text.
bool read_text(const char* path, char* text, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t length;
    do {
        length = read(fd, text, size);
    } while (length < 0 && errno == EINTR);
    close(fd);
    if (length <= 0 || static_cast<std::size_t>(length) == size) {
        return false;
    }
    if (text[length - 1] == '\n') {
        --length;
    }
    text[length] = '\0';
    return true;
}

// A device number as sysfs writes it: "MAJOR:MINOR".
bool read_device_number(const char* path, dev_t& device) {
    char text[32];
    unsigned major_number = 0;
    unsigned minor_number = 0;
    char end = 0;
    if (!read_text(path, text, sizeof text) || std::sscanf(text, "%u:%u%c", &major_number, &minor_number, &end) != 2) {
        return false;
    }
    device = makedev(major_number, minor_number);
    return true;
}

void add_block_device(walk& w, dev_t device, int depth);
void add_below(walk& w, dev_t device, int fd, int depth);
void add_file_and_holders(walk& w, dev_t device, ino_t inode, int depth);

bool too_deep(walk& w, int depth) {
    if (depth > deepest_storage_walk) {
        w.found.full = true;
        return true;
    }
    return false;
}

// What a file or device that a path names is, where the kernel gave only
// the path: a block device, or a file and what holds it. Gives the block
// device's number, or 0.
dev_t add_named(walk& w, const char* path, int depth) {
    struct stat status;
    if (stat(path, &status) != 0) {
        return 0;
    }
    if (S_ISBLK(status.st_mode)) {
        add_block_device(w, status.st_rdev, depth);
        return status.st_rdev;
    }
    if (S_ISREG(status.st_mode)) {
        add_file_and_holders(w, status.st_dev, status.st_ino, depth);
    }
    return 0;
}

// The answer of the loop driver, asked through one node of device: 1 where
// it answered, 0 where device is no bound loop device, -1 where the node
// cannot be opened or is another device's.
int ask_loop_driver(const char* node, dev_t device, struct loop_info64& info) {
    const int fd = open(node, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat status;
    int answer = -1;
    if (fstat(fd, &status) == 0 && S_ISBLK(status.st_mode) && status.st_rdev == device) {
        answer = ioctl(fd, LOOP_GET_STATUS64, &info) == 0 ? 1 : 0;
    }
    close(fd);
    return answer;
}

// What the backing of a loop device is, from the driver's answer.
void add_backing(walk& w, const struct loop_info64& info, int depth) {
    if (info.lo_rdevice != 0) {
        add_block_device(w, from_kernel_encoding(info.lo_rdevice), depth);
    } else {
        add_file_and_holders(w, from_kernel_encoding(info.lo_device), static_cast<ino_t>(info.lo_inode), depth);
    }
}

// A path in the device's own sysfs folder, or the folder where suffix is "".
bool sys_path(char (&path)[longest_path + 64], const walk& w, dev_t device, const char* suffix) {
    return path_of(path, "%s/dev/block/%u:%u%s", w.roots.sys, major(device), minor(device), suffix);
}

// The kernel's own link for a device number in sysfs, which says where the
// device sits: "../../devices/.../block/DISK" for a whole disk, one folder
// deeper for a partition, under "devices/virtual" for one that no hardware
// holds. Empty where sysfs is missing or has no such device.
void read_sys_link(const walk& w, dev_t device, char (&link)[longest_path]) {
    char folder[longest_path + 64];
    link[0] = '\0';
    if (sys_path(folder, w, device, "")) {
        const ssize_t length = readlink(folder, link, sizeof link - 1);
        link[length > 0 ? length : 0] = '\0';
    }
}

// What a loop device lies on, asked of the driver through a node of the
// device where one can be opened: its usual name first, then the name
// sysfs gives it, then udev's name for its number. Only where none can be
// opened, the path that sysfs prints, which may be stale or name another
// file where the backing file was renamed or lies outside this process's
// view.
void add_loop_backing(walk& w, dev_t device, int depth) {
    char node[longest_path + 64];
    char link[longest_path] = "";
    bool linked = false;
    struct loop_info64 info{};
    for (int candidate = 0; candidate < 3; ++candidate) {
        if (candidate == 1) {
            read_sys_link(w, device, link);
            linked = true;
        }
        const char* slash = std::strrchr(link, '/');
        const bool made = candidate == 0   ? path_of(node, "%s/loop%u", w.roots.dev, minor(device))
                          : candidate == 1 ? slash != nullptr && path_of(node, "%s/%s", w.roots.dev, slash + 1)
                                           : path_of(node, "%s/block/%u:%u", w.roots.dev, major(device), minor(device));
        if (!made) {
            continue;
        }
        const int answer = ask_loop_driver(node, device, info);
        if (answer == 1) {
            add_backing(w, info, depth);
        }
        if (answer >= 0) {
            return;
        }
    }
    char path[longest_path + 64];
    char backing[longest_path + 1];
    if (linked && link[0] != '\0' && sys_path(path, w, device, "/loop/backing_file") &&
        read_text(path, backing, sizeof backing)) {
        add_named(w, backing, depth);
    }
}

// The numbers of the devices whose sysfs folders, or links to them, are in
// folder, as slaves/ and btrfs's devices/ hold them. False where the folder
// is missing; more than numbers holds leaves the walk's list marked full.
bool read_devices_in(walk& w, const char* folder, dev_t (&numbers)[most_identities], std::size_t& count) {
    count = 0;
    DIR* devices = opendir(folder);
    if (devices == nullptr) {
        return false;
    }
    char path[longest_path + 64];
    while (const dirent* entry = readdir(devices)) {
        dev_t number = 0;
        if (entry->d_name[0] != '.' && path_of(path, "%s/%s/dev", folder, entry->d_name) &&
            read_device_number(path, number)) {
            if (count == most_identities) {
                w.found.full = true;
                break;
            }
            numbers[count++] = number;
        }
    }
    closedir(devices);
    return true;
}

// What a block device lies on, itself left out. Only what sysfs says the
// device is gets looked at: a whole disk that hardware holds lies on
// nothing.
void add_below(walk& w, dev_t device, int fd, int depth) {
    if (too_deep(w, depth)) {
        return;
    }
    if (major(device) == LOOP_MAJOR) {
        // The open device answers for itself.
        struct loop_info64 info{};
        if (fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
            add_backing(w, info, depth + 1);
        } else {
            add_loop_backing(w, device, depth + 1);
        }
        return;
    }
    char link[longest_path];
    read_sys_link(w, device, link);
    const char* block = std::strstr(link, "/block/");
    for (const char* later = block; later != nullptr; later = std::strstr(later + 1, "/block/")) {
        block = later;
    }
    if (block == nullptr) {
        return;
    }
    // A partition lies in its disk: for the input, the disk holds it; for
    // the output, what the disk lies on is written.
    if (std::strchr(block + 7, '/') != nullptr) {
        char path[longest_path + 64];
        dev_t disk = 0;
        if (sys_path(path, w, device, "/../dev") && read_device_number(path, disk)) {
            if (w.holders) {
                add_block_device(w, disk, depth + 1);
            } else {
                add_below(w, disk, -1, depth + 1);
            }
        }
        return;
    }
    // Device-mapper, md and the like, which no hardware holds, are made of
    // their slaves.
    char folder[longest_path + 64];
    dev_t slaves[most_identities];
    std::size_t count = 0;
    if (std::strstr(link, "/virtual/") != nullptr && sys_path(folder, w, device, "/slaves") &&
        read_devices_in(w, folder, slaves, count)) {
        for (std::size_t i = 0; i < count; ++i) {
            add_block_device(w, slaves[i], depth + 1);
        }
    }
}

void add_block_device(walk& w, dev_t device, int depth) {
    if (!too_deep(w, depth) && add(w.found, block_device(device))) {
        add_below(w, device, -1, depth);
    }
}

// The devices of a btrfs file system, one of which is known.
void add_btrfs_devices(walk& w, dev_t known, int depth) {
    char path[longest_path + 64];
    if (!path_of(path, "%s/fs/btrfs", w.roots.sys)) {
        return;
    }
    DIR* file_systems = opendir(path);
    if (file_systems == nullptr) {
        return;
    }
    while (const dirent* file_system = readdir(file_systems)) {
        char folder[longest_path + 64];
        if (file_system->d_name[0] == '.' ||
            !path_of(folder, "%s/fs/btrfs/%s/devices", w.roots.sys, file_system->d_name)) {
            continue;
        }
        // Its devices, where the known one is among them.
        dev_t numbers[most_identities];
        std::size_t count = 0;
        bool ours = false;
        if (!read_devices_in(w, folder, numbers, count)) {
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            ours = ours || numbers[i] == known;
        }
        for (std::size_t i = 0; ours && i < count; ++i) {
            add_block_device(w, numbers[i], depth);
        }
    }
    closedir(file_systems);
}

// Undoes the mount table's escapes (\040 for a space, \011, \012, \134) in
// place.
void unescape(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0'; ++out) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            *out = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 4;
        } else {
            *out = *in++;
        }
    }
    *out = '\0';
}

// A mount's source, where it names a device or a file. A name under /dev
// with no folder in it is looked up by the kernel's name for the device.
void add_source(walk& w, const char* source, int depth, dev_t& device) {
    char path[longest_path + 64];
    if (std::strncmp(source, "/dev/", 5) == 0 && std::strchr(source + 5, '/') == nullptr &&
        path_of(path, "%s/class/block/%s/dev", w.roots.sys, source + 5) && read_device_number(path, device)) {
        add_block_device(w, device, depth);
        return;
    }
    if (source[0] == '/') {
        device = add_named(w, source, depth);
    }
}

void add_file_system(walk& w, dev_t device, std::uint32_t type, int depth);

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

// The folders an overlay is made of, from its options: upperdir=PATH and
// lowerdir=PATH:PATH..., where a ':' in a path is written "\:".
void add_overlay_layers(walk& w, char* options, int depth) {
    for (char* option = options; option != nullptr && *option != '\0';) {
        char* end = option;
        while (*end != '\0' && *end != ',') {
            end += (*end == '\\' && end[1] != '\0') ? 2 : 1;
        }
        const char next = *end;
        *end = '\0';
        const bool layers = std::strncmp(option, "lowerdir=", 9) == 0 || std::strncmp(option, "upperdir=", 9) == 0;
        for (char* layer = option + 9; layers && *layer != '\0';) {
            char* stop = layer;
            char* out = layer;
            while (*stop != '\0' && *stop != ':') {
                if (*stop == '\\' && stop[1] != '\0') {
                    ++stop;
                }
                *out++ = *stop++;
            }
            const bool last = *stop == '\0';
            *out = '\0';
            struct stat status;
            if (stat(layer, &status) == 0) {
                add_file_system(w, status.st_dev, 0, depth);
            }
            layer = last ? stop : stop + 1;
        }
        option = next == '\0' ? nullptr : end + 1;
    }
}

// Whether a line of the mount table is the file system of device: by the
// number it shows, or by the input's own mount id. btrfs gives its files
// the number of their subvolume rather than the mount's, so its lines are
// also taken by what the mount point's own status says.
bool is_line_of(const walk& w, char* line, dev_t device, const char* type) {
    unsigned long long id = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    int consumed = 0;
    if (std::sscanf(line, "%llu %*s %u:%u %*s %n", &id, &major_number, &minor_number, &consumed) != 3) {
        return false;
    }
    if (makedev(major_number, minor_number) == device || (w.mount_id != 0 && id == w.mount_id)) {
        return true;
    }
    if (std::strcmp(type, "btrfs") != 0) {
        return false;
    }
    char* mount_point = line + consumed;
    char* end = std::strchr(mount_point, ' ');
    if (end == nullptr) {
        return false;
    }
    *end = '\0';
    unescape(mount_point);
    struct stat status;
    return stat(mount_point, &status) == 0 && status.st_dev == device;
}

// What a file system without a device of its own is made of, from its lines
// in the mount table.
void add_mount_sources(walk& w, dev_t device, int depth) {
    std::FILE* table = std::fopen(w.roots.mountinfo, "re");
    if (table == nullptr) {
        return;
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    while (getline(&line, &capacity, table) > 0) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [FIELDS...] - TYPE SOURCE SUPER_OPTIONS
        char* rest = std::strstr(line, " - ");
        if (rest == nullptr) {
            continue;
        }
        *rest = '\0';
        char* saved = nullptr;
        char* type = strtok_r(rest + 3, " \n", &saved);
        char* source = type != nullptr ? strtok_r(nullptr, " \n", &saved) : nullptr;
        char* options = source != nullptr ? strtok_r(nullptr, " \n", &saved) : nullptr;
        if (source == nullptr || !is_line_of(w, line, device, type)) {
            continue;
        }
        unescape(source);
        dev_t source_device = 0;
        add_source(w, source, depth, source_device);
        if (std::strcmp(type, "btrfs") == 0 && source_device != 0) {
            add_btrfs_devices(w, source_device, depth);
        }
        if (std::strcmp(type, "overlay") == 0 && options != nullptr) {
            unescape(options);
            add_overlay_layers(w, options, depth);
        }
    }
    std::free(line);
    std::fclose(table);
}

// A file system, by the device number that its files carry; type is its
// magic number where known, else 0.
void add_file_system(walk& w, dev_t device, std::uint32_t type, int depth) {
    if (too_deep(w, depth)) {
        return;
    }
    if (major(device) != 0) {
        add_block_device(w, device, depth);
        return;
    }
    // No file has inode 0: this one marks the file system as walked.
    if (!add(w.found, file_identity(device, 0))) {
        return;
    }
    if (!holds_only_memory(type)) {
        add_mount_sources(w, device, depth + 1);
    }
}

void add_file_and_holders(walk& w, dev_t device, ino_t inode, int depth) {
    if (!too_deep(w, depth) && add(w.found, file_identity(device, inode)) && w.holders) {
        add_file_system(w, device, 0, depth + 1);
    }
}

} // namespace

dev_t from_kernel_encoding(std::uint64_t encoded) {
    const auto major_number = static_cast<unsigned>((encoded & 0xfff00) >> 8);
    const auto minor_number = static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00));
    return makedev(major_number, minor_number);
}

void add_what_holds(identities& found, int fd, const struct stat& status, const storage_roots& roots) {
    walk w{found, roots, true, 0};
    add(found, identity_of(status));
    if (S_ISBLK(status.st_mode)) {
        add_below(w, status.st_rdev, fd, 1);
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        return;
    }
    // Only a file system without a device of its own needs its type, and
    // only one made of something needs its mount found.
    std::uint32_t type = 0;
    struct statfs file_system{};
    if (fd >= 0 && major(status.st_dev) == 0 && fstatfs(fd, &file_system) == 0) {
        type = static_cast<std::uint32_t>(file_system.f_type);
#ifdef STATX_MNT_ID
        struct statx mount{};
        if (!holds_only_memory(type) && statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &mount) == 0 &&
            (mount.stx_mask & STATX_MNT_ID) != 0) {
            // 0 where an emulator passes the mask on but not the id.
            w.mount_id = mount.stx_mnt_id;
        }
#endif
    }
    add_file_system(w, status.st_dev, type, 1);
}

void add_what_it_writes(identities& found, int fd, const struct stat& status, const storage_roots& roots) {
    walk w{found, roots, false, 0};
    add(found, identity_of(status));
    if (S_ISBLK(status.st_mode)) {
        add_below(w, status.st_rdev, fd, 1);
    }
}

bool is_read_only_device(int fd) {
    int read_only = 0;
    return ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0;
}
