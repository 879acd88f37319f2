// POSIX has no share modes. Advisory whole-file locks stand in for them
// among cooperating processes: a shared lock on an input, an exclusive one
// on an output. flock locks belong to the open file, not the process, so
// closing another descriptor of the same file cannot drop them.
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Locks are advisory and some file systems have none, so the files open as
// input are also known by what identifies them, whatever name led there.
struct open_input {
    const platform_file* file;
    dev_t device;
    ino_t inode;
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

bool is_open_as_input(const struct stat& status) {
    for (const open_input* input = open_inputs; input != nullptr; input = input->next) {
        if (input->device == status.st_dev && input->inode == status.st_ino) {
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
    *input = {file, status.st_dev, status.st_ino, open_inputs};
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
    // A character device is neither truncated nor overwritten in place, so
    // it may be both ends (/dev/null, a terminal); a file, a block device or
    // a pipe may not.
    if (!S_ISCHR(status.st_mode) && is_open_as_input(status)) {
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
