// Linux's rules of what holds a file, what writing an output writes to,
// and what is in use, from the kernel's own accounts: a partition's
// `partition` mark and parent folder in sysfs, the loop driver's answer,
// slaves/, btrfs's devices, the mount table's sources and an overlay's
// layers. Things are known by identity, never by a path looked up again,
// except where the kernel gives only a path (a mount's source, an overlay's
// layers).
//
// One walk follows these links, to a depth of deepest_storage_walk devices
// and images. A question that the kernel leaves unanswered (a file of
// sysfs or /proc that cannot be read, a mount that nothing shows, a layer
// that names nothing, a loop device that cannot be asked) marks the list
// unanswered; a walk that would go deeper, or meets more than a list holds,
// marks it full. A full list refuses every output; an unanswered one, every
// output that something may lie on. The kernel is asked only through calls (storage_calls.h).
#pragma once

#include "identity.h"
#include "storage_calls.h"

#include <sys/stat.h>

// How many devices and images a walk goes through at most.
constexpr int deepest_storage_walk = 16;

// Adds the input and everything that holds it: a file's file system (its
// block device, or what one without a device is made of), a partition's
// whole disk, what a loop device lies on, a device's slaves, and so on
// down; an image file that a loop device lies on adds its own file system
// in turn. fd is the input's descriptor, or -1.
void add_what_holds(identities& found, int fd, const struct stat& status, const storage_calls& calls);

// What writing an output writes to: the output itself; for a block device,
// what it lies on where it is a loop device, its slaves, and for a
// partition what its disk lies on (a partition writes only its own part of
// the disk, but a loop device may lie over any part of what it lies on).
// Not the file systems that hold files. The verdict is writable, in use
// (written_is_in_use, storage_in_use.h) or cannot tell. fd is the output's
// descriptor, or -1.
struct output_account {
    identities written;
    output_verdict verdict;
};
void account_for_output(output_account& account, int fd, const struct stat& status, const storage_calls& calls);

// The one question of an output, opened for writing as fd from path: a
// block device is first claimed exclusively through path, as claimed (-1
// where it cannot be had), so that the kernel refuses it where a file
// system, device-mapper, md, btrfs or swap holds it; else claimed is fd.
// Then what it writes is walked and asked whether it is in use, and held
// against what holds each of the inputs.
output_verdict judge_output(int fd, const char* path, const struct stat& status, const open_input* inputs,
                            const storage_calls& calls, int& claimed);
