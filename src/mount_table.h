// The kernel's mount table (/proc/self/mountinfo), read a line at a time:
// ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [FIELDS...] - TYPE SOURCE SUPER_OPTIONS
// and an overlay's layers from its super options. The kernel escapes a
// space, tab, line end and backslash in a field as octal ("\040", "\134");
// an overlay's options also a ',' ("\054") and, in lowerdir's list, a ':'
// ("\072", or "\:" by older kernels). Nothing here asks the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Undoes the octal escapes of a field from in up to stop (or a NUL) into
// out, which may be in itself: out never grows past in.
void unescape_mount_field(const char* in, const char* stop, char* out);

// One mount, as a line of the table or statmount(2) gives it: strings
// unescaped, but for options, the super options as written (nullptr where
// none are given).
struct mount_record {
    std::uint64_t id;
    dev_t device;
    const char* point;
    const char* type;
    const char* source;
    const char* options;
    bool nodes;  // no nodev: a device node there opens
    bool served; // by a program or over the network: a look-up there may wait
};

// Whether a file system of this type is served by a program or over the
// network.
bool is_served(const char* type);

// Reads a line in place: false where it is not one the kernel writes (its
// numbers, the fields' end mark, a type or a source missing, or a device
// number out of range).
bool read_mount_line(char* line, mount_record& mount);

// Calls layer with each layer of an overlay whose super options these are,
// unescaped, in order: each of lowerdir's list, then upperdir=, workdir=,
// lowerdir+= and datadir+= where given; one that is empty, or of a page or
// longer, as "".
void each_overlay_layer(const char* options, void* context, void (*layer)(void* context, const char* path));
