// The storage rules' questions, asked of the running Linux kernel.
#include "storage_calls.h"

#include "mount_table.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Where a question may wait on a program that serves a file system (a
// look-up by name, the loop driver's look at its file), which a stopped
// program makes wait for as long as it stays stopped, and which after a
// signal ends only on a fatal one: such a question is asked only on a
// thread that the run can abandon (bounded, below).
enum class asking : unsigned char {
    anywhere,   // outside a bounded job
    first_pass, // a bounded job in place, where it is refused
    abandonable,
};
thread_local asking here = asking::anywhere;
bool refused_in_place = false;
std::atomic<unsigned long> questions_begun{0};

void began() { questions_begun.fetch_add(1, std::memory_order_relaxed); }

// Whether a question that may wait is refused here: in a job's first pass,
// after which the job is asked again where it can be abandoned.
bool refused() {
    began();
    if (here == asking::first_pass) {
        refused_in_place = true;
        errno = EAGAIN;
    }
    return here == asking::first_pass;
}

// Keeps errno across a close, which may set its own.
int close_keeping_errno(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

long read_small(const char* path, char* text, std::size_t size) {
    began();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const ssize_t length = read(fd, text, size);
    if (length < 0) {
        return close_keeping_errno(fd);
    }
    close(fd);
    return length;
}

bool each_line(const char* path, void* context, void (*line)(void* context, char* text)) {
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    // /proc gives up to a page a read, and stdio would ask for 1 KiB.
    char buffer[16384];
    std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
    char* text = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&text, &capacity, file)) > 0) {
        if (text[length - 1] == '\n') {
            text[length - 1] = '\0';
        }
        line(context, text);
        // A long table is read on the job's thread too: each line is progress.
        began();
    }
    const bool whole = std::ferror(file) == 0;
    std::free(text);
    std::fclose(file);
    return whole;
}

bool each_name(const char* path, void* context, void (*name)(void* context, const char* entry)) {
    began();
    // Read straight into a buffer of its own: opendir's would cost an
    // allocation on every run, for the one small folder most runs list.
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    alignas(dirent64) char entries[4096];
    ssize_t length;
    while ((length = getdents64(fd, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < length;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                name(context, entry->d_name);
            }
            at += entry->d_reclen;
        }
    }
    if (length < 0) {
        close_keeping_errno(fd);
        return false;
    }
    close(fd);
    return true;
}

int status(const char* path, struct stat* status) { return refused() ? -1 : stat(path, status); }

loop_answer loop_status(int fd, const char* node, dev_t device, struct loop_info64* info) {
    if (refused()) {
        return loop_answer::unaskable;
    }
    const bool own = fd < 0;
    if (own) {
        fd = open(node, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            return loop_answer::unaskable;
        }
        struct stat opened;
        if (fstat(fd, &opened) != 0 || !S_ISBLK(opened.st_mode) || opened.st_rdev != device) {
            close_keeping_errno(fd);
            return loop_answer::unaskable;
        }
    }
    loop_answer answer = loop_answer::bound;
    if (ioctl(fd, LOOP_GET_STATUS64, info) != 0) {
        // The loop driver's way of saying that nothing is bound.
        answer = errno == ENXIO ? loop_answer::unbound : loop_answer::unaskable;
    }
    if (own) {
        close_keeping_errno(fd);
    }
    return answer;
}

std::uint64_t mount_id(int fd, const char* path) {
    if (fd < 0 && refused()) {
        return 0;
    }
#ifdef STATX_MNT_ID
    struct statx mount{};
    const int result =
        fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &mount) : statx(AT_FDCWD, path, 0, STATX_MNT_ID, &mount);
    if (result == 0 && (mount.stx_mask & STATX_MNT_ID) != 0 && mount.stx_mnt_id != 0) {
        return mount.stx_mnt_id;
    }
#endif
    // Where statx gives none (a kernel before 5.8, or an emulator such as
    // qemu-user that does not hand the field on), /proc gives it.
    const int asked = fd >= 0 ? fd : open(path, O_PATH | O_CLOEXEC);
    if (asked < 0) {
        return 0;
    }
    char name[40];
    std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", asked);
    char text[256];
    const long length = read_small(name, text, sizeof text - 1);
    if (fd < 0) {
        close_keeping_errno(asked);
    }
    text[length > 0 ? length : 0] = '\0';
    const char* const at = std::strstr(text, "\nmnt_id:");
    return at == nullptr ? 0 : std::strtoull(at + 8, nullptr, 10);
}

std::uint32_t file_system_type(int fd, const char* path) {
    if (fd < 0 && refused()) {
        return 0;
    }
    struct statfs file_system{};
    const int result = fd >= 0 ? fstatfs(fd, &file_system) : statfs(path, &file_system);
    return result == 0 ? static_cast<std::uint32_t>(file_system.f_type) : 0;
}

bool btrfs_id(int fd, const char* path, char (&id)[btrfs_id_size]) {
    if (fd < 0 && refused()) {
        return false;
    }
    const bool own = fd < 0;
    if (own) {
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            return false;
        }
    }
    struct btrfs_ioctl_fs_info_args info{};
    const bool answered = ioctl(fd, BTRFS_IOC_FS_INFO, &info) == 0;
    if (own) {
        close_keeping_errno(fd);
    }
    if (!answered) {
        return false;
    }
    const unsigned char* u = info.fsid;
    std::snprintf(id, sizeof id, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                  u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return true;
}

int open_exclusively(const char* path, dev_t device) {
    // O_EXCL without O_CREAT is Linux's exclusive claim of a block device.
    const int fd = open(path, O_WRONLY | O_EXCL | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
        return close_keeping_errno(fd);
    }
    if (!S_ISBLK(opened.st_mode) || opened.st_rdev != device) {
        // The name was moved to another file between the two opens.
        errno = EBUSY;
        return close_keeping_errno(fd);
    }
    return fd;
}

claim claimed(const char* node, dev_t device) {
    const int fd = open(node, O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return errno == EBUSY ? claim::held : claim::unaskable;
    }
    struct stat opened;
    const bool same = fstat(fd, &opened) == 0 && S_ISBLK(opened.st_mode) && opened.st_rdev == device;
    close(fd);
    if (!same) {
        errno = ENODEV;
        return claim::unaskable;
    }
    return claim::free;
}

bool refuses_writes(int fd) {
    int read_only = 0;
    return ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0;
}

bool open_elsewhere(int fd) {
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        return true;
    }
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
}

#ifdef STATX_MNT_ID
// statmount(2) and what it answers, which the C library's headers may not
// have yet: the same number on every architecture.
constexpr long statmount_call = 457;
constexpr unsigned statx_unique_mount_id = 0x4000;
struct mount_request {
    std::uint32_t size;
    std::uint32_t spare;
    std::uint64_t mount_id;
    std::uint64_t asked;
};
struct mount_answer {
    std::uint32_t size;
    std::uint32_t options;
    std::uint64_t mask;
    std::uint32_t device_major;
    std::uint32_t device_minor;
    std::uint64_t magic;
    std::uint32_t flags;
    std::uint32_t type;
    std::uint64_t unique_id;
    std::uint64_t unique_parent_id;
    std::uint32_t id;
    std::uint32_t parent_id;
    std::uint64_t unused_basic[5];
    std::uint32_t root;
    std::uint32_t point;
    std::uint64_t name_space;
    std::uint32_t subtype;
    std::uint32_t source;
    std::uint32_t unused[96];
};
static_assert(sizeof(mount_answer) == 512, "statmount's fixed part");
// Device, ids, type and source, which every answer must hold, and options,
// which one of a file system that shows none lacks.
constexpr std::uint64_t needed_of_the_mount = 0x1 | 0x2 | 0x20 | 0x200;
constexpr std::uint64_t mount_options = 0x80;
// The strings follow the fixed part: up to a few pages of options.
constexpr std::size_t statmount_room = std::size_t{60} * 1024;

bool own_mount(int fd, const char* path, void* context, void (*mount)(void* context, const mount_record& record)) {
    if (fd < 0 && refused()) {
        return false;
    }
    struct statx asked{};
    const int found = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, statx_unique_mount_id, &asked)
                              : statx(AT_FDCWD, path, 0, statx_unique_mount_id, &asked);
    if (found != 0 || (asked.stx_mask & statx_unique_mount_id) == 0) {
        return false;
    }
    auto* const answer = static_cast<mount_answer*>(std::malloc(statmount_room));
    const mount_request request{sizeof request, 0, asked.stx_mnt_id, needed_of_the_mount | mount_options};
    const bool told = answer != nullptr && syscall(statmount_call, &request, answer, statmount_room, 0) == 0 &&
                      (answer->mask & needed_of_the_mount) == needed_of_the_mount && answer->size <= statmount_room;
    if (told) {
        const char* const strings = reinterpret_cast<const char*>(answer + 1);
        const char* const type = strings + answer->type;
        mount(context,
              {answer->id, makedev(answer->device_major, answer->device_minor), "", type, strings + answer->source,
               (answer->mask & mount_options) != 0 ? strings + answer->options : nullptr, true, is_served(type)});
    }
    std::free(answer);
    return told;
}
#else
bool own_mount(int, const char*, void*, void (*)(void*, const mount_record&)) { return false; }
#endif

struct bounded_job {
    void (*job)(void* context);
    void* context;
    sem_t done;
    // By the job's end or its giving up, whichever comes first; an int, as a
    // byte's exchange needs libatomic on some targets (riscv64).
    std::atomic<int> settled;
};

void* run_abandonably(void* argument) {
    auto* run = static_cast<bounded_job*>(argument);
    here = asking::abandonable;
    run->job(run->context);
    if (!run->settled.exchange(1)) {
        sem_post(&run->done);
        return nullptr;
    }
    // Given up, it ran on what is now its own.
    std::free(run->context);
    sem_destroy(&run->done);
    std::free(run);
    return nullptr;
}

bool bounded(void (*job)(void* context), void* context) {
    // Most runs ask nothing that may wait, and need no thread.
    here = asking::first_pass;
    refused_in_place = false;
    job(context);
    here = asking::anywhere;
    if (!refused_in_place) {
        return true;
    }
    // From malloc, as the tool uses no C++ runtime. A job that cannot be
    // run where it can be abandoned is given up at once.
    void* const room = std::malloc(sizeof(bounded_job));
    pthread_t thread;
    if (room == nullptr) {
        std::free(context);
        return false;
    }
    auto* const run = new (room) bounded_job{job, context, {}, {0}};
    if (sem_init(&run->done, 0, 0) != 0) {
        std::free(run);
        std::free(context);
        return false;
    }
    // A stack of its own far smaller than the default 8 MiB, so that a run
    // under a tight address-space limit still has room for it.
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, std::size_t{1} << 20);
    const bool started = pthread_create(&thread, &small, run_abandonably, run) == 0;
    pthread_attr_destroy(&small);
    if (!started) {
        sem_destroy(&run->done);
        std::free(run);
        std::free(context);
        return false;
    }
    pthread_detach(thread);
    // Given up after about a second in which no question began: a slow
    // machine or an emulator still makes progress.
    unsigned long seen = questions_begun.load(std::memory_order_relaxed);
    bool ended = false;
    for (int idle = 0; idle < 4 && !ended;) {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += 250000000;
        deadline.tv_sec += deadline.tv_nsec / 1000000000;
        deadline.tv_nsec %= 1000000000;
        ended = sem_clockwait(&run->done, CLOCK_MONOTONIC, &deadline) == 0;
        const unsigned long now = questions_begun.load(std::memory_order_relaxed);
        idle = now == seen ? idle + 1 : 0;
        seen = now;
    }
    if (!ended) {
        if (!run->settled.exchange(1)) {
            return false;
        }
        // It ended just now: its post is there or on its way.
        sem_wait(&run->done);
    }
    sem_destroy(&run->done);
    std::free(run);
    return true;
}

// Set one by one by name, since two calls of one type swapped by position
// would compile; constexpr, so that it is ready before any other file's
// statics copy it.
constexpr storage_calls kernel_calls() {
    storage_calls calls{};
    calls.read_small = read_small;
    calls.each_line = each_line;
    calls.each_name = each_name;
    calls.status = status;
    calls.loop_status = loop_status;
    calls.mount_id = mount_id;
    calls.file_system_type = file_system_type;
    calls.btrfs_id = btrfs_id;
    calls.open_exclusively = open_exclusively;
    calls.claimed = claimed;
    calls.refuses_writes = refuses_writes;
    calls.open_elsewhere = open_elsewhere;
    calls.own_mount = own_mount;
    calls.bounded = bounded;
    return calls;
}

} // namespace

constexpr storage_calls kernel_storage_calls = kernel_calls();
