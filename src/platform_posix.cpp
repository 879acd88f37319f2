// POSIX has no share modes. Advisory whole-file locks stand in for them
// among cooperating processes: a shared lock on an input, an exclusive one
// on an output. flock locks belong to the open file, not the process, so
// closing another descriptor of the same file cannot drop them. Within the
// process, the inputs are known by what the kernel identifies them by, so
// that no name of an input opens it as the output.
#include "platform.h"

#include <cerrno>
#include <cstdint>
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

// A file has one identity, a loop device two: its own and its backing file's.
struct identities {
    identity known[2];
    std::size_t count;
};

bool is_device(const struct stat& status) { return S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode); }

#ifdef __linux__
// The kernel gives the backing file's device in its own 32-bit encoding.
dev_t from_kernel_encoding(std::uint64_t encoded) {
    const auto major_number = static_cast<unsigned>((encoded & 0xfff00) >> 8);
    const auto minor_number = static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00));
    return makedev(major_number, minor_number);
}
#endif

identities identities_of(int fd, const struct stat& status) {
    identities found{};
    if (!is_device(status)) {
        found.known[found.count++] = {0, status.st_dev, status.st_ino};
        return found;
    }
    found.known[found.count++] = {static_cast<mode_t>(status.st_mode & S_IFMT), status.st_rdev, 0};
#ifdef __linux__
    // Not a loop device, or a kernel without the call: it stays one device.
    struct loop_info64 loop{};
    if (S_ISBLK(status.st_mode) && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
        found.known[found.count++] = {0, from_kernel_encoding(loop.lo_device), static_cast<ino_t>(loop.lo_inode)};
    }
#else
    static_cast<void>(fd);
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
    *input = {file, identities_of(fd, status), open_inputs};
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

void platform_attach_standard_output(platform_file* file) { file->handle = STDOUT_FILENO; }

char** platform_arguments(int*, char** given) { return given; }
