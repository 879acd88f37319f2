/*
 * Turns a device number into sysfs paths and /dev names, and reads sysfs texts and the loop
 * driver's answer back into device numbers and identities. The sysfs readers all go through
 * read_text, so its size limit holds for each. ask_loop_driver takes its node names from
 * device_node, and backing_of reads the info that a bound answer filled in. Nothing is kept
 * between calls: results go into the caller's buffers.
 */
#include "storage_devices.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <linux/loop.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

void format(path_buffer& path, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(path, sizeof path, format, arguments);
    va_end(arguments);
}

void sys_path(path_buffer& path, dev_t device, const char* suffix) {
    format(path, "/sys/dev/block/%u:%u%s", major(device), minor(device), suffix);
}

bool read_text(const storage_calls& calls, const char* path, char* text, std::size_t size) {
    long length = calls.read_small(path, text, size);
    // A length equal to size is refused too: the text may be cut short, and the terminator needs
    // the last byte.
    if (length <= 0 || static_cast<std::size_t>(length) >= size) {
        return false;
    }
    if (text[length - 1] == '\n') {
        --length;
    }
    text[length] = '\0';
    return true;
}

bool read_device_number(const storage_calls& calls, const char* path, dev_t& device) {
    char text[32];
    unsigned major_number = 0;
    unsigned minor_number = 0;
    char end = 0;
    // The trailing %c catches leftovers: "7:0" converts two items and passes, "7:0x" converts
    // three and fails.
    if (!read_text(calls, path, text, sizeof text) ||
        std::sscanf(text, "%u:%u%c", &major_number, &minor_number, &end) != 2) {
        return false;
    }
    device = makedev(major_number, minor_number);
    return true;
}

loop_answer ask_loop_driver(const storage_calls& calls, dev_t device, int fd, struct loop_info64& info) {
    loop_answer answer = fd >= 0 ? calls.loop_status(fd, nullptr, device, &info) : loop_answer::unaskable;
    // Only unaskable moves on to the next name; any other answer is final.
    for (int way = loop_name; answer == loop_answer::unaskable && way < node_names; ++way) {
        path_buffer node;
        if (device_node(calls, device, static_cast<node_name>(way), node)) {
            answer = calls.loop_status(-1, node, device, &info);
        }
    }
    return answer;
}

identity backing_of(const struct loop_info64& info) {
    // A nonzero lo_rdevice means the backing is itself a block device; otherwise device and inode
    // identify a file.
    if (info.lo_rdevice != 0) {
        return block_device(from_kernel_encoding(info.lo_rdevice));
    }
    return file_identity(from_kernel_encoding(info.lo_device), static_cast<ino_t>(info.lo_inode));
}

bool device_node(const storage_calls& calls, dev_t device, node_name way, path_buffer& node) {
    if (way == loop_name) {
        format(node, "/dev/loop%u", minor(device));
        return true;
    }
    if (way == kernel_name) {
        path_buffer path;
        sys_path(path, device, "/uevent");
        // Read behind a line end of its own, so that every line starts with one.
        char event[512] = "\n";
        if (!read_text(calls, path, event + 1, sizeof event - 1)) {
            return false;
        }
        const char* name = std::strstr(event, "\nDEVNAME=");
        if (name == nullptr) {
            return false;
        }
        // Skips the nine characters of "\nDEVNAME=", line end included.
        name += 9;
        format(node, "/dev/%.*s", static_cast<int>(std::strcspn(name, "\n")), name);
        return true;
    }
    format(node, "/dev/block/%u:%u", major(device), minor(device));
    return true;
}

bool backing_name(const storage_calls& calls, dev_t device, path_buffer& named) {
    path_buffer path;
    sys_path(path, device, "/loop/backing_file");
    return read_text(calls, path, named, sizeof named);
}

dev_t from_kernel_encoding(std::uint64_t encoded) {
    // The major is bits 8 to 19; the minor is split around it, so 0x100803 gives major 8 and minor
    // 0x103, 259.
    const auto major_number = static_cast<unsigned>((encoded & 0xfff00) >> 8);
    const auto minor_number = static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00));
    return makedev(major_number, minor_number);
}
