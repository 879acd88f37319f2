// What POSIX kernels know a file by, whatever name led there, and lists of
// such identities. Plain data, for the POSIX platform files.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// A device by its type and number, anything else by its file system and
// inode.
struct identity {
    mode_t type; // S_IFCHR or S_IFBLK for a device, else 0
    dev_t device;
    ino_t inode;
};

inline bool operator==(const identity& a, const identity& b) {
    return a.type == b.type && a.device == b.device && a.inode == b.inode;
}

inline identity block_device(dev_t number) { return {S_IFBLK, number, 0}; }

inline identity file_identity(dev_t device, ino_t inode) { return {0, device, inode}; }

// What a file's status says it is.
inline identity identity_of(const struct stat& status) {
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
        return {static_cast<mode_t>(status.st_mode & S_IFMT), status.st_rdev, 0};
    }
    return file_identity(status.st_dev, status.st_ino);
}

// A file, and what holds it or what it writes to. A list that had no room
// for one more says so in full, and its owner then knows it is incomplete.
constexpr std::size_t most_identities = 64;
struct identities {
    identity known[most_identities];
    std::size_t count;
    bool full;
};

inline bool contains(const identities& found, const identity& one) {
    for (std::size_t i = 0; i < found.count; ++i) {
        if (found.known[i] == one) {
            return true;
        }
    }
    return false;
}

// Gives false where one was there already or there was no room for it.
inline bool add(identities& found, const identity& one) {
    if (contains(found, one)) {
        return false;
    }
    if (found.count == most_identities) {
        found.full = true;
        return false;
    }
    found.known[found.count++] = one;
    return true;
}

inline bool share_an_identity(const identities& a, const identities& b) {
    for (std::size_t i = 0; i < a.count; ++i) {
        if (contains(b, a.known[i])) {
            return true;
        }
    }
    return false;
}
