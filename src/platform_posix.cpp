// POSIX has no share modes. Advisory whole-file locks stand in for them
// among cooperating processes: a shared lock on an input, an exclusive one
// on an output. flock locks belong to the open file, not the process, so
// closing another descriptor of the same file cannot drop them. Within the
// process, the inputs are known by what the kernel identifies them by, so
// that no name of an input opens it as the output.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#endif

namespace {

// What the kernel knows a file by, whatever name led there: a device by its
// type and number, anything else by its file system and inode.
struct identity {
    mode_t type; // S_IFCHR or S_IFBLK for a device, else 0
    dev_t device;
    ino_t inode;
};

bool operator==(const identity& a, const identity& b) {
    return a.type == b.type && a.device == b.device && a.inode == b.inode;
}

// How far a chain of loop devices over loop devices is followed.
constexpr int deepest_loop_chain = 8;

// A file has one identity. A loop device adds what it lies on, down the
// chain; an input adds the device of its file system and what that lies on.
struct identities {
    identity known[2 * (2 * deepest_loop_chain + 1)];
    std::size_t count;
};

void add(identities& found, const identity& known) {
    if (found.count < sizeof found.known / sizeof found.known[0]) {
        found.known[found.count++] = known;
    }
}

bool is_device(const struct stat& status) { return S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode); }

#ifdef __linux__
identity block_device(dev_t number) { return {S_IFBLK, number, 0}; }

// The kernel gives the backing file's devices in its own 32-bit encoding.
dev_t from_kernel_encoding(std::uint64_t encoded) {
    const auto major_number = static_cast<unsigned>((encoded & 0xfff00) >> 8);
    const auto minor_number = static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00));
    return makedev(major_number, minor_number);
}

// The status of the file that a loop block device lies on, given only its
// number: sysfs names it, for a partition of a loop device in the whole
// device's folder. False where the device is no loop device or sysfs is
// missing.
bool backing_file_of(dev_t device, struct stat& backing) {
    const char* const places[] = {"loop", "../loop"};
    for (const char* place : places) {
        char path[96];
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s/backing_file", major(device), minor(device), place);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        char name[4096];
        const ssize_t length = read(fd, name, sizeof name - 1);
        close(fd);
        if (length <= 1) {
            return false;
        }
        name[length - 1] = '\0'; // the line end
        return stat(name, &backing) == 0;
    }
    return false;
}

// Follows a loop block device down to what it lies on: a file, or another
// block device and what that one lies on. The first step asks the open
// device itself where there is one, which also answers for a partition of a
// loop device; the steps below it have only a number, and sysfs.
void add_what_it_lies_on(identities& found, int fd, dev_t device) {
    struct loop_info64 loop{};
    if (fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
        add(found, {0, from_kernel_encoding(loop.lo_device), static_cast<ino_t>(loop.lo_inode)});
        if (loop.lo_rdevice == 0) {
            return;
        }
        device = from_kernel_encoding(loop.lo_rdevice);
        add(found, block_device(device));
    }
    for (int depth = 0; depth < deepest_loop_chain; ++depth) {
        struct stat backing;
        if (!backing_file_of(device, backing)) {
            return;
        }
        if (!S_ISBLK(backing.st_mode)) {
            add(found, {0, backing.st_dev, backing.st_ino});
            return;
        }
        device = backing.st_rdev;
        add(found, block_device(device));
    }
}
#endif

identities identities_of(int fd, const struct stat& status) {
    identities found{};
    if (!is_device(status)) {
        add(found, {0, status.st_dev, status.st_ino});
        return found;
    }
    add(found, {static_cast<mode_t>(status.st_mode & S_IFMT), status.st_rdev, 0});
#ifdef __linux__
    if (S_ISBLK(status.st_mode)) {
        add_what_it_lies_on(found, fd, status.st_rdev);
    }
#else
    static_cast<void>(fd);
#endif
    return found;
}

// An input is also the block device that holds its file system, and what
// that device lies on, so that no slip of a name writes over the file
// system that the text is on. A file system without a device of its own
// (tmpfs, network and FUSE file systems) has an anonymous number, major 0.
identities identities_of_input(int fd, const struct stat& status) {
    identities found = identities_of(fd, status);
#ifdef __linux__
    if (major(status.st_dev) != 0) {
        add(found, block_device(status.st_dev));
        add_what_it_lies_on(found, -1, status.st_dev);
    }
#endif
    return found;
}

bool share_an_identity(const identities& a, const identities& b) {
    for (std::size_t i = 0; i < a.count; ++i) {
        for (std::size_t j = 0; j < b.count; ++j) {
            if (a.known[i] == b.known[j]) {
                return true;
            }
        }
    }
    return false;
}

// Locks are advisory and some file systems have none, so the files open as
// input are also known by their identities.
struct open_input {
    const platform_file* file;
    identities names;
    open_input* next;
};

open_input* open_inputs = nullptr;

int descriptor(const platform_file* file) { return static_cast<int>(file->handle); }

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Gives 0 when locked or when the file system has no locks to offer.
int lock_without_waiting(int fd, int operation) {
    while (flock(fd, operation | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return EBUSY;
        }
        if (errno != EINTR) {
            return 0;
        }
    }
    return 0;
}

// Reading and writing one terminal or the null device destroys nothing:
// they may be both ends. Every other device may hold data that writing
// overwrites: a tape, flash, a console's screen, memory.
bool may_be_both_ends(int fd, const struct stat& status) {
    if (!S_ISCHR(status.st_mode)) {
        return false;
    }
    if (isatty(fd) != 0) {
        return true;
    }
    struct stat null_device;
    return stat("/dev/null", &null_device) == 0 && S_ISCHR(null_device.st_mode) &&
           null_device.st_rdev == status.st_rdev;
}

bool is_open_as_input(const identities& names) {
    for (const open_input* input = open_inputs; input != nullptr; input = input->next) {
        if (share_an_identity(input->names, names)) {
            return true;
        }
    }
    return false;
}

int fail_closing(int fd, int error) {
    close(fd);
    return error;
}

} // namespace

int platform_open_input(platform_file* file, const char* path) {
    const int fd = open_retrying(path, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0) {
        return errno;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return fail_closing(fd, errno);
    }
    if (S_ISDIR(status.st_mode)) {
        return fail_closing(fd, EISDIR);
    }
    if (S_ISREG(status.st_mode)) {
        const int error = lock_without_waiting(fd, LOCK_SH);
        if (error != 0) {
            return fail_closing(fd, error);
        }
    }
    auto* input = static_cast<open_input*>(std::malloc(sizeof(open_input)));
    if (input == nullptr) {
        return fail_closing(fd, ENOMEM);
    }
    file->handle = fd;
    *input = {file, identities_of_input(fd, status), open_inputs};
    open_inputs = input;
    return 0;
}

int platform_open_output(platform_file* file, const char* path) {
    // No O_TRUNC: the file keeps its contents until every check has passed.
    const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        return errno;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return fail_closing(fd, errno);
    }
    if (!may_be_both_ends(fd, status) && is_open_as_input(identities_of(fd, status))) {
        return fail_closing(fd, EBUSY);
    }
    // Devices and pipes are neither locked nor truncated.
    if (S_ISREG(status.st_mode)) {
        const int error = lock_without_waiting(fd, LOCK_EX);
        if (error != 0) {
            return fail_closing(fd, error);
        }
        int truncated;
        do {
            truncated = ftruncate(fd, 0);
        } while (truncated != 0 && errno == EINTR);
        if (truncated != 0) {
            return fail_closing(fd, errno);
        }
    }
    file->handle = fd;
    return 0;
}

std::ptrdiff_t platform_read(platform_file* file, unsigned char* buffer, std::size_t size) {
    ssize_t count;
    do {
        count = read(descriptor(file), buffer, size);
    } while (count < 0 && errno == EINTR);
    return count;
}

int platform_write(platform_file* file, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = write(descriptor(file), data, size);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A write that stores nothing would only repeat itself.
        if (count <= 0) {
            return -1;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return 0;
}

int platform_close(platform_file* file) {
    for (open_input** link = &open_inputs; *link != nullptr; link = &(*link)->next) {
        if ((*link)->file == file) {
            open_input* input = *link;
            *link = input->next;
            std::free(input);
            break;
        }
    }
    // Linux releases the descriptor even when close is interrupted, so
    // EINTR is no failure and a retry could close someone else's file.
    if (close(descriptor(file)) != 0 && errno != EINTR) {
        return -1;
    }
    return 0;
}

void platform_start() {
    // Writing to a pipe that nobody reads, or past the file size limit,
    // would end the process by a signal, with no message and no status of
    // the run's own: ignored, these writes fail with EPIPE and EFBIG, and
    // the run reports them as any other write failure.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void platform_attach_standard_output(platform_file* file) { file->handle = STDOUT_FILENO; }

char** platform_arguments(int*, char** given) { return given; }
