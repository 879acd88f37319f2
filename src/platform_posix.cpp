// POSIX has no share modes. Advisory whole-file locks stand in for them
// among cooperating processes: a shared lock on an input, an exclusive one
// on an output. flock locks belong to the open file, not the process, so
// closing another descriptor of the same file cannot drop them. Within the
// process, the inputs are known by what the kernel identifies them by, so
// that no name of an input opens it as the output.
#include "platform.h"

#include "identity.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The one place that differs on Linux, whose storage rules know more of
// what holds a file (storage_linux.h). Elsewhere a file is only itself.
#ifdef __linux__
#include "storage_in_use.h"
#include "storage_linux.h"

namespace {

void add_what_holds_input(identities& found, int fd, const struct stat& status) {
    add_what_holds(found, fd, status, kernel_storage_calls);
}

// Gives false where something in use lies on what the output writes.
bool add_what_output_writes(identities& found, int fd, const struct stat& status) {
    output_account account{};
    account_for_output(account, fd, status, kernel_storage_calls);
    found = account.written;
    return !account.in_use;
}

// A block device is written only where the kernel grants it exclusively:
// gives the descriptor to write, or -1 with errno.
int claim_device(int fd, const char* path, const struct stat& status) {
    const int claimed = claim_block_device(path, status, kernel_storage_calls);
    const int error = errno;
    close(fd);
    errno = error;
    return claimed;
}

bool output_refuses_writes(int fd, const struct stat& status) {
    return S_ISBLK(status.st_mode) && refuses_writes(fd, kernel_storage_calls);
}

} // namespace
#else
namespace {

void add_what_holds_input(identities& found, int, const struct stat& status) { add(found, identity_of(status)); }

bool add_what_output_writes(identities& found, int, const struct stat& status) {
    add(found, identity_of(status));
    return true;
}

int claim_device(int fd, const char*, const struct stat&) { return fd; }

bool output_refuses_writes(int, const struct stat&) { return false; }

} // namespace
#endif

namespace {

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

// Gives EBUSY where another holds a lock in the way, retrying an
// interrupted call, and 0 when locked. Every other error also gives 0:
// ENOLCK (NFS without its lock service), EINVAL and EOPNOTSUPP (a file
// system that has no locks at all), since a file that cannot be locked can
// still be read or written, and within the process the identities stand in.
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

// A list that ran out of room or depth may lack what the two share.
bool is_open_as_input(const identities& names) {
    for (const open_input* input = open_inputs; input != nullptr; input = input->next) {
        if (input->names.full || names.full || share_an_identity(input->names, names)) {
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
    *input = {file, {}, open_inputs};
    add_what_holds_input(input->names, fd, status);
    open_inputs = input;
    return 0;
}

int platform_open_output(platform_file* file, const char* path) {
    // No O_TRUNC: the file keeps its contents until every check has passed.
    int fd = open_retrying(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        return errno;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return fail_closing(fd, errno);
    }
    if (S_ISBLK(status.st_mode)) {
        fd = claim_device(fd, path, status);
        if (fd < 0) {
            return errno;
        }
    }
    identities names{};
    const bool unused = add_what_output_writes(names, fd, status);
    if (!may_be_both_ends(fd, status) && (!unused || is_open_as_input(names))) {
        return fail_closing(fd, EBUSY);
    }
    if (output_refuses_writes(fd, status)) {
        return fail_closing(fd, EROFS);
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
#ifdef __linux__
    // The output's check for other openers holds a lease for a moment, and
    // an opener then would end the process by SIGIO.
    std::signal(SIGIO, SIG_IGN);
#endif
}

void platform_attach_standard_output(platform_file* file) { file->handle = STDOUT_FILENO; }

char** platform_arguments(int*, char** given) { return given; }
