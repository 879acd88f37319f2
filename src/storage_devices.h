// What the kernel's own files and the loop driver say of one block device,
// asked through the storage calls (storage_calls.h): the storage rules'
// readers of sysfs, of device nodes' names and of the driver's answer.
// Each bounds what it reads.
#pragma once

#include "identity.h"
#include "storage_calls.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct loop_info64;

// sysfs, the loop driver and the mount table give paths of up to a page.
constexpr std::size_t longest_path = 4096;
using path_buffer = char[longest_path + 64];

// Writes a path whose parts are bounded (numbers, the kernel's names for
// devices and btrfs file systems, names in a sysfs folder), which always
// fits.
void format(path_buffer& path, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A path in the device's own sysfs folder, or the folder where suffix is "".
void sys_path(path_buffer& path, dev_t device, const char* suffix);

// A small file's text without its line end; false where it is missing,
// empty or longer than text.
bool read_text(const storage_calls& calls, const char* path, char* text, std::size_t size);

// A device number as sysfs writes it: "MAJOR:MINOR", maybe a line end.
bool read_device_number(const storage_calls& calls, const char* path, dev_t& device);

// The ways of naming a device's node, in the order they are tried.
enum node_name : unsigned char {
    loop_name,   // /dev/loopN, a loop device's usual name
    kernel_name, // /dev/ and the kernel's name for the device
    number_name, // /dev/block/MAJOR:MINOR, udev's name for its number
    node_names
};

// The identity of what a loop device lies on, from the driver's answer.
identity backing_of(const struct loop_info64& info);

// A node of a device, named the given way; false where sysfs does not give
// the kernel's name.
bool device_node(const storage_calls& calls, dev_t device, node_name way, path_buffer& node);

// The loop driver's answer for a device: asked through fd where it is
// open, else through the first of its nodes, by each way of naming one,
// that can be asked.
loop_answer ask_loop_driver(const storage_calls& calls, dev_t device, int fd, struct loop_info64& info);

// The name that sysfs gives a loop device's backing file, as sysfs gives
// it (" (deleted)" added where it is); false where there is none.
bool backing_name(const storage_calls& calls, dev_t device, path_buffer& named);

// A device number in the kernel's own 32-bit encoding, as the loop driver
// gives those of a backing file.
dev_t from_kernel_encoding(std::uint64_t encoded);
