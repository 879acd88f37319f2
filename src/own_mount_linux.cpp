// The kernel's account of one mount, by statmount(2).
#include "own_mount_linux.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef STATX_MNT_ID
namespace {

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

// Appends text with the mount table's escapes of a space, tab, line end and
// backslash; false where it does not fit.
bool append_escaped(char*& out, const char* end, const char* text) {
    for (; *text != '\0'; ++text) {
        const bool escaped = *text == ' ' || *text == '\t' || *text == '\n' || *text == '\\';
        if (end - out < (escaped ? 5 : 2)) {
            return false;
        }
        if (escaped) {
            out += std::snprintf(out, 5, "\\%03o", static_cast<unsigned char>(*text));
        } else {
            *out++ = *text;
        }
    }
    *out = '\0';
    return true;
}

} // namespace

bool kernel_own_mount_line(int fd, const char* path, void* context, void (*line)(void* context, char* text)) {
    struct statx mount{};
    const int found = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, statx_unique_mount_id, &mount)
                              : statx(AT_FDCWD, path, 0, statx_unique_mount_id, &mount);
    if (found != 0 || (mount.stx_mask & statx_unique_mount_id) == 0) {
        return false;
    }
    // The strings follow the fixed part: up to a few pages of options.
    static union {
        mount_answer answer;
        char bytes[std::size_t{1} << 16];
    } buffer;
    static char text[sizeof buffer.bytes + 256];
    const mount_request request{sizeof request, 0, mount.stx_mnt_id, needed_of_the_mount | mount_options};
    if (syscall(statmount_call, &request, &buffer, sizeof buffer, 0) != 0) {
        return false;
    }
    const mount_answer& answer = buffer.answer;
    if ((answer.mask & needed_of_the_mount) != needed_of_the_mount || answer.size > sizeof buffer) {
        return false;
    }
    const char* strings = buffer.bytes + sizeof answer;
    const char* options = (answer.mask & mount_options) != 0 ? strings + answer.options : "";
    char* const end = text + sizeof text;
    char* out = text + std::snprintf(text, sizeof text, "%u %u %u:%u / / rw - %s ", answer.id, answer.parent_id,
                                     answer.device_major, answer.device_minor, strings + answer.type);
    if (!append_escaped(out, end, strings + answer.source) ||
        static_cast<std::size_t>(std::snprintf(out, static_cast<std::size_t>(end - out), " %s", options)) >=
            static_cast<std::size_t>(end - out)) {
        return false;
    }
    line(context, text);
    return true;
}
#else
bool kernel_own_mount_line(int, const char*, void*, void (*)(void*, char*)) { return false; }
#endif
