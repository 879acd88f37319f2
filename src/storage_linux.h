// Linux's accounts of what holds a file: the devices under a file system,
// what a loop device lies on, a partition's disk, the devices under a
// device-mapper or md device. Everything is known by identity, never by a
// path looked up again, except where the kernel gives only a path (a mount's
// source, an overlay's layers, the backing file that sysfs prints when no
// node of a loop device can be opened). The roots it reads are parameters,
// so that a small tree can stand in for them.
#pragma once

#include "identity.h"

#include <cstdint>
#include <sys/stat.h>

struct storage_roots {
    const char* sys;       // sysfs: "/sys"
    const char* dev;       // device nodes: "/dev"
    const char* mountinfo; // the mount table: "/proc/self/mountinfo"
};

extern const storage_roots system_storage_roots;

// How many steps a walk takes at most from a file to what holds it, or from
// an output to what it writes to; a walk that would go deeper marks its
// list full, as one that runs out of room does.
constexpr int deepest_storage_walk = 16;

// Adds the input and everything that holds it: a regular file's file system
// (its block device, or the devices and files that a file system without
// one is made from), and for every block device among these, its whole disk
// where it is a partition, what it lies on where it is a loop device, and
// its slaves where it is a device-mapper or md device, and so on down; an
// image file that a loop device lies on adds its own file system in turn.
// fd is the input's descriptor, or -1.
void add_what_holds(identities& found, int fd, const struct stat& status, const storage_roots& roots);

// Adds the output and what writing it writes to: for a block device, what
// it lies on where it is a loop device, its slaves, and for a partition
// what its disk lies on (a partition writes only its own part of the disk,
// but a loop device may be over any part of what it lies on). Not the file
// systems that hold files. fd is the output's descriptor, or -1.
void add_what_it_writes(identities& found, int fd, const struct stat& status, const storage_roots& roots);

// Whether fd is a block device that refuses writes.
bool is_read_only_device(int fd);

// A device number in the kernel's own 32-bit encoding, as the loop driver
// gives those of a backing file.
dev_t from_kernel_encoding(std::uint64_t encoded);
