// Every question that Linux's storage rules (storage_linux.h) ask of the
// kernel, and nothing else: the rules reach the system only through these
// calls, so that a test can answer them from a small made-up machine.
// kernel_storage_calls asks the running kernel. Paths are the system's own
// ("/sys/...", "/dev/...", "/proc/..."). A call that fails sets errno, and
// EINTR is handed back, not retried: the tool installs no handler that
// could interrupt a call, and the rules take it as any failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

struct loop_info64;
struct mount_record;

// What the loop driver says of a device.
enum class loop_answer : signed char {
    unaskable = -1, // no such node, another device, no loop device
    unbound = 0,
    bound = 1,
};

// What an exclusive open of a block device shows.
enum class claim : signed char {
    unaskable = -1, // the node could not be opened, or is another device
    free = 0,       // the claim was had, and let go at once
    held = 1,       // EBUSY: something holds the device
};

// btrfs names a file system in sysfs by its id, as a lower-case UUID.
constexpr std::size_t btrfs_id_size = 37;

struct storage_calls {
    // Reads up to size bytes of a small file: the count, or -1.
    long (*read_small)(const char* path, char* text, std::size_t size);
    // Calls line with each line of a file, its line end removed, in order;
    // false where it could not be read to its end.
    bool (*each_line)(const char* path, void* context, void (*line)(void* context, char* text));
    // Calls name with each entry of a folder but "." and ".."; false where
    // it could not be listed to its end.
    bool (*each_name)(const char* path, void* context, void (*name)(void* context, const char* entry));
    // stat(2), following links: 0 or -1.
    int (*status)(const char* path, struct stat* status);
    // The loop driver's account of a device: through fd where fd is not -1,
    // else through the block device node path, which must be device; info
    // holds the account where the answer is bound.
    loop_answer (*loop_status)(int fd, const char* node, dev_t device, struct loop_info64* info);
    // The id of the mount that fd is open in (or path lies in, where fd is
    // -1), as the mount table numbers its lines; 0 where the kernel gives
    // none.
    std::uint64_t (*mount_id)(int fd, const char* path);
    // The magic number of the file system of fd (or of path, where fd is
    // -1); 0 where it cannot be had.
    std::uint32_t (*file_system_type)(int fd, const char* path);
    // The id of the btrfs that fd (or path) is on; false where it is none or
    // the kernel would not say.
    bool (*btrfs_id)(int fd, const char* path, char (&id)[btrfs_id_size]);
    // Opens path for writing, exclusively, where it is still the block
    // device device: a descriptor, or -1 (EBUSY where the kernel finds it in
    // use).
    int (*open_exclusively)(const char* path, dev_t device);
    // Whether the block device at node, which must be device, is held by
    // something, as an exclusive open of it shows.
    claim (*claimed)(const char* node, dev_t device);
    // Whether the block device open as fd refuses writes.
    bool (*refuses_writes)(int fd);
    // Whether the regular file open as fd may be open anywhere else, as a
    // loop device holds what it lies on: true where a write lease cannot be
    // had, which from Linux 5.3 on any other opening prevents.
    bool (*open_elsewhere)(int fd);
    // Calls mount with the kernel's account of the mount that fd is open in
    // (or path lies in, where fd is -1), as statmount(2) gives it (its id,
    // device number, type, source and options; no mount point), without
    // reading the whole table; false where the kernel would not say.
    bool (*own_mount)(int fd, const char* path, void* context,
                      void (*mount)(void* context, const mount_record& record));
    // Runs job(context), which asks its questions through these calls, so
    // that none can hold the caller up: a question that may wait on a
    // program that serves a file system (a look-up by name, the loop
    // driver's look at its file) is asked where the job can be abandoned,
    // and is abandoned after about a second in which no question began.
    // job may be run twice, in full. context is the caller's where this
    // gives true; false where the job was given up, and then context, which
    // must come from malloc, is the job's, and is freed once it ends.
    bool (*bounded)(void (*job)(void* context), void* context);
};

extern const storage_calls kernel_storage_calls;
