/*
 * Gives a root test a private mount namespace and loop devices bound over files. The namespace
 * comes first: attach_loop makes its nodes in the tmpfs that enter_room mounts over the folder,
 * and leave_room detaches that again. To attach, the kernel is asked for a free number, sysfs
 * supplies the device number for a node, and configure binds the file through it. Failures travel
 * as text, empty meaning success; errno alone tells a device lost to another process from the
 * rest.
 */
#include "root_room.h"

#include "mount_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Reads errno itself, so it must run before a close or another call that may change it.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Each mount point this process sees, made private one by one, for a root
// that no mount call can name.
void make_each_mount_private() {
    std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) {
        return;
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    while (getline(&line, &capacity, table) > 0) {
        char mount_point[4096];
        // The fifth field is the mount point; the four skipped ones do not count, hence 1. The
        // width of 4095 leaves room for the ending NUL.
        if (std::sscanf(line, "%*s %*s %*s %*s %4095s", mount_point) == 1) {
            // The kernel writes a space in a path as \040, and mount needs the real name.
            unescape_mount_field(mount_point, mount_point + std::strlen(mount_point), mount_point);
            mount(nullptr, mount_point, nullptr, MS_PRIVATE, nullptr);
        }
    }
    std::free(line);
    std::fclose(table);
}

held_loop configure(const std::string& node, const std::string& backing, bool read_only, unsigned long long offset = 0,
                    unsigned long long size = 0) {
    held_loop loop;
    loop.node = node;
    const int file = open(backing.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (file < 0) {
        loop.error = failed("open " + backing);
        return loop;
    }
    loop.fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (loop.fd < 0) {
        loop.error = failed("open " + node);
        close(file);
        return loop;
    }
    struct loop_config config{};
    config.fd = static_cast<unsigned>(file);
    // Set in the one call that binds it, so that no moment is left in which
    // the device is bound but would stay so when the test is killed.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
    config.info.lo_offset = offset;
    config.info.lo_sizelimit = size;
    // The structure starts zeroed and its last byte is never written, so a path cut to fit still
    // ends in NUL.
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), backing.c_str(), LO_NAME_SIZE - 1);
    const int bound = ioctl(loop.fd, LOOP_CONFIGURE, &config);
    // What the caller asks of errno is why the binding failed.
    const int error = errno;
    if (bound != 0) {
        loop.error = failed("bind " + node + " over " + backing);
        close(loop.fd);
        loop.fd = -1;
    }
    // Once bound, the driver keeps its own reference to the file. loop.fd stays open instead, as
    // closing the last descriptor would unbind the device.
    close(file);
    errno = error;
    return loop;
}

} // namespace

std::string enter_room(const std::string& folder) {
    if (unshare(CLONE_NEWNS) != 0) {
        return failed("cannot make a mount namespace of its own (unshare)");
    }
    // Must come after unshare, to change only this namespace's copy, and before the tmpfs, which a
    // shared parent would pass on to other namespaces.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno != EINVAL) {
            return failed("cannot make the mounts of its own namespace private");
        }
        make_each_mount_private();
    }
    // MS_NODEV is left out, or the nodes made here could not be opened as devices.
    if (mount("rombake-test", folder.c_str(), "tmpfs", 0, "mode=0700") != 0) {
        return failed("cannot mount a tmpfs over " + folder);
    }
    return "";
}

// A lazy unmount, so files still open there do not make it fail. The process stays in its
// namespace.
void leave_room(const std::string& folder) { umount2(folder.c_str(), MNT_DETACH); }

held_loop attach_loop(const std::string& folder, const std::string& backing, bool read_only, unsigned long long offset,
                      unsigned long long size) {
    held_loop loop;
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        loop.error = failed("open /dev/loop-control");
        return loop;
    }
    // Another process may bind the free device first: then the next.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            loop.error = failed("no free loop device");
            break;
        }
        const std::string name = "loop" + std::to_string(number);
        loop.error = make_block_node(folder, name);
        if (!loop.error.empty()) {
            break;
        }
        std::string node = folder;
        node += "/";
        node += name;
        loop = configure(node, backing, read_only, offset, size);
        // errno counts only where no descriptor came back. If loop3 was taken meanwhile, EBUSY
        // leads to another round with a new number; after 100 rounds the last error is returned.
        if (loop.fd >= 0 || errno != EBUSY) {
            break;
        }
    }
    close(control);
    return loop;
}

std::string make_block_node(const std::string& folder, const std::string& name) {
    const std::string numbers = "/sys/class/block/" + name + "/dev";
    std::FILE* file = std::fopen(numbers.c_str(), "re");
    if (file == nullptr) {
        return failed("open " + numbers);
    }
    unsigned major_number = 0;
    unsigned minor_number = 0;
    // A line of 7:3 gives major 7 and minor 3; fewer than two numbers is a failure.
    const bool read = std::fscanf(file, "%u:%u", &major_number, &minor_number) == 2;
    std::fclose(file);
    if (!read) {
        return numbers + " holds no device number";
    }
    const std::string node = folder + "/" + name;
    // The node of an earlier attempt at the same device stays usable.
    if (mknod(node.c_str(), S_IFBLK | 0600, makedev(major_number, minor_number)) != 0 && errno != EEXIST) {
        return failed("mknod " + node);
    }
    return "";
}

// The caller chose the device, so a busy one is reported at once and no other is tried. The whole
// file is bound, writable.
held_loop attach_loop_at(const std::string& node, const std::string& backing) {
    return configure(node, backing, false);
}
