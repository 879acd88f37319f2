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

// What a line says of a mount's file system. Read in place: source is
// unescaped within line; type and options point into line as written.
struct mount_source {
    std::uint64_t id;
    dev_t device;
    const char* type;
    const char* source;
    const char* options; // nullptr where the line has none
};
// false where the line has no id, device number, type or source.
bool read_mount_source(char* line, mount_source& mount);

// Calls layer with each layer of an overlay whose super options these are,
// unescaped, in order: each of lowerdir's list, then upperdir=, workdir=,
// lowerdir+= and datadir+= where given, an empty one too; a layer of a
// page or longer, unescaped, is skipped.
void each_overlay_layer(const char* options, void* context, void (*layer)(void* context, const char* path));

// What a line says of where a mount lies. point is the mount point as
// written (escaped), of point_length characters, within line.
struct mount_point {
    std::uint64_t id;
    dev_t device;
    const char* point;
    std::size_t point_length;
    bool nodes;  // no nodev: a device node there opens
    bool served; // by a program or over the network: a look-up there may wait
};
// false where the line is not one the kernel writes: its numbers, the
// fields' end mark or a type missing, or a device number out of range.
bool read_mount_point(char* line, mount_point& mount);
