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
// what holds a file and what is in use (storage_linux.h). Elsewhere a file
// is only itself.
#ifdef __linux__
#include "storage_linux.h"

namespace {

void add_what_holds_input(identities& found, int fd, const struct stat& status) {
    add_what_holds(found, fd, status, kernel_storage_calls);
}

output_verdict judge(int fd, const char* path, const struct stat& status, const open_input* inputs, int& claimed) {
    return judge_output(fd, path, status, inputs, kernel_storage_calls, claimed);
}

} // namespace
#else
namespace {

void add_what_holds_input(identities& found, int, const struct stat& status) { add(found, identity_of(status)); }

output_verdict judge(int fd, const char*, const struct stat& status, const open_input* inputs, int& claimed) {
    claimed = fd;
    for (const open_input* input = inputs; input != nullptr; input = input->next) {
        if (input->names.known[0] == identity_of(status)) {
            return output_verdict::is_the_input;
        }
    }
    return output_verdict::writable;
}

} // namespace
#endif

namespace {

// Locks are advisory and some file systems have none, so the files open as
// input are also known by their identities.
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
    if (!may_be_both_ends(fd, status)) {
        int claimed = fd;
        const output_verdict verdict = judge(fd, path, status, open_inputs, claimed);
        if (claimed != fd) {
            close(fd);
            fd = claimed;
        }
        if (fd < 0) {
            return EBUSY;
        }
        if (verdict != output_verdict::writable) {
            return fail_closing(fd, verdict == output_verdict::read_only ? EROFS : EBUSY);
        }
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
