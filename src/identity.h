// What POSIX kernels know a file by, whatever name led there, and lists of
// such identities. Plain data, for the POSIX platform files.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// A device by its type and number, anything else by its file system and
// inode. A file system without a device of its own (a FUSE or network
// mount, btrfs, an overlay) is known by its number as a node of its own
// only inside the storage rules' walk, which never lists it as found,
// since no name opens it.
struct identity {
    mode_t type; // S_IFCHR or S_IFBLK for a device, S_IFDIR for such a file system, else 0
    dev_t device;
    ino_t inode;
};

inline bool operator==(const identity& a, const identity& b) {
    return a.type == b.type && a.device == b.device && a.inode == b.inode;
}

inline identity block_device(dev_t number) { return {S_IFBLK, number, 0}; }

inline identity file_identity(dev_t device, ino_t inode) { return {0, device, inode}; }

inline identity file_system_without_device(dev_t device) { return {S_IFDIR, device, 0}; }

// What a file's status says it is.
inline identity identity_of(const struct stat& status) {
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
        return {static_cast<mode_t>(status.st_mode & S_IFMT), status.st_rdev, 0};
    }
    return file_identity(status.st_dev, status.st_ino);
}

// Which part of a thing a walk reached: all of it, or only what lies within
// a partition of each disk that the walk went through a partition of on its
// way, the nearest first (past the fourth, more of it). Two parts overlap
// unless they lie in two partitions of one disk.
struct partition_of_disk {
    dev_t partition;
    dev_t disk;
};
constexpr std::size_t deepest_partitions = 4;
struct extent {
    partition_of_disk within[deepest_partitions];
    std::size_t count; // 0 for all of it
};
constexpr extent all_of_it = {};

// The part that lies within partition of disk, of all that part holds.
inline extent narrowed(extent part, dev_t partition, dev_t disk) {
    if (part.count < deepest_partitions) {
        part.within[part.count++] = {partition, disk};
    }
    return part;
}

// Whether the part lies within one of the disk's partitions.
inline bool within_a_partition_of(const extent& part, dev_t disk) {
    for (std::size_t i = 0; i < part.count; ++i) {
        if (part.within[i].disk == disk) {
            return true;
        }
    }
    return false;
}

inline bool overlap(const extent& a, const extent& b) {
    for (std::size_t i = 0; i < a.count; ++i) {
        for (std::size_t j = 0; j < b.count; ++j) {
            if (a.within[i].disk == b.within[j].disk && a.within[i].partition != b.within[j].partition) {
                return false;
            }
        }
    }
    return true;
}

inline bool operator==(const extent& a, const extent& b) {
    std::size_t i = 0;
    while (i < a.count && i < b.count && a.within[i].disk == b.within[i].disk &&
           a.within[i].partition == b.within[i].partition) {
        ++i;
    }
    return a.count == b.count && i == a.count;
}

// A file, and what holds it or what it writes to, each with the part of it
// that is held or written. A list that had no room for one more says so in
// full; one that lacks what a question of the kernel went unanswered on, in
// unanswered.
constexpr std::size_t most_identities = 64;
struct identities {
    identity known[most_identities];
    extent part[most_identities];
    std::size_t count;
    bool full;
    bool unanswered;
};

// The place of one in the list, or count where it is not there.
inline std::size_t find(const identities& found, const identity& one) {
    std::size_t i = 0;
    while (i < found.count && !(found.known[i] == one)) {
        ++i;
    }
    return i;
}

inline bool contains(const identities& found, const identity& one) { return find(found, one) < found.count; }

// Gives false where one was there already or there was no room for it. One
// met again in another part counts whole from then on.
inline bool add(identities& found, const identity& one, const extent& part = all_of_it) {
    const std::size_t at = find(found, one);
    if (at < found.count) {
        if (!(found.part[at] == part)) {
            found.part[at] = all_of_it;
        }
        return false;
    }
    if (found.count == most_identities) {
        found.full = true;
        return false;
    }
    found.known[found.count] = one;
    found.part[found.count++] = part;
    return true;
}

// Whether the two lists hold one thing in parts that overlap.
inline bool share_an_identity(const identities& a, const identities& b) {
    for (std::size_t i = 0; i < a.count; ++i) {
        const std::size_t at = find(b, a.known[i]);
        if (at < b.count && overlap(a.part[i], b.part[at])) {
            return true;
        }
    }
    return false;
}

// The inputs open in a run, each with what holds it.
struct open_input {
    const void* file;
    identities names;
    open_input* next;
};

// What the storage rules answer for an output, which only a writable one
// is opened as.
enum class output_verdict : unsigned char {
    writable,
    is_the_input,
    holds_the_input, // or lies on what holds it
    in_use,          // by a file system, a device stack, a loop device
    cannot_tell,     // a question of the kernel went unanswered
    read_only,
};
