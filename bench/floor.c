/* The floor for a run of rombake itself: the minimal converter (baseline.c)
 * plus the system calls that rombake's own rules make on the way, in the
 * same order: the signals it ignores, the questions sysfs and the loop
 * driver answer about what holds the input, and the lease that tells
 * whether anything else has the output open. It asks them as rombake does
 * for a file on a disk, a partition, device-mapper or md, a loop device
 * and a memory file system; elsewhere (a file system that the mount table
 * describes, an output that something else holds) it makes fewer, and
 * bench/run says so. Its answers change nothing: the image is a prepared
 * one of the given size, written in one call.
 * Usage: floor input_file output_file image_size */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static char image[65536];
static char text[4096];

/* Devices already asked about, as rombake walks each once. */
static dev_t seen[64];
static int seen_count;

static int first_time(dev_t device) {
    for (int i = 0; i < seen_count; ++i) {
        if (seen[i] == device) {
            return 0;
        }
    }
    if (seen_count == (int)(sizeof seen / sizeof *seen)) {
        return 0;
    }
    seen[seen_count++] = device;
    return 1;
}

static int read_small(const char* path, char* into, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t length = read(fd, into, size);
    close(fd);
    if (length <= 0 || (size_t)length >= size) {
        return -1;
    }
    into[length] = '\0';
    return 0;
}

static int read_device_number(const char* path, dev_t* device) {
    char number[32];
    unsigned major_number;
    unsigned minor_number;
    if (read_small(path, number, sizeof number) != 0 || sscanf(number, "%u:%u", &major_number, &minor_number) != 2) {
        return -1;
    }
    *device = makedev(major_number, minor_number);
    return 0;
}

static void ask_device(dev_t device, int depth);

static void ask_file_on(dev_t device, int depth) {
    if (major(device) != 0) {
        ask_device(device, depth);
    }
}

static dev_t from_kernel_encoding(unsigned long long encoded) {
    return makedev((unsigned)((encoded & 0xfff00) >> 8), (unsigned)((encoded & 0xff) | ((encoded >> 12) & 0xfff00)));
}

static void ask_device(dev_t device, int depth) {
    char path[4160];
    if (depth > 16 || !first_time(device)) {
        return;
    }
    if (major(device) == 7) {
        struct loop_info64 info;
        struct stat status;
        snprintf(path, sizeof path, "/dev/loop%u", minor(device));
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            return;
        }
        int bound = fstat(fd, &status) == 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
        close(fd);
        if (bound && info.lo_rdevice != 0) {
            ask_device(from_kernel_encoding(info.lo_rdevice), depth + 1);
        } else if (bound) {
            ask_file_on(from_kernel_encoding(info.lo_device), depth + 1);
        }
        return;
    }
    char mark[32];
    snprintf(path, sizeof path, "/sys/dev/block/%u:%u/partition", major(device), minor(device));
    if (read_small(path, mark, sizeof mark) == 0) {
        dev_t disk;
        snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../dev", major(device), minor(device));
        if (read_device_number(path, &disk) == 0) {
            ask_device(disk, depth + 1);
        }
        return;
    }
    snprintf(path, sizeof path, "/sys/dev/block/%u:%u/slaves", major(device), minor(device));
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    static char entries[64][256];
    int count = 0;
    _Alignas(struct dirent64) char listing[4096];
    ssize_t length;
    while ((length = getdents64(fd, listing, sizeof listing)) > 0) {
        for (ssize_t at = 0; at < length;) {
            const struct dirent64* entry = (const struct dirent64*)(listing + at);
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 && count < 64) {
                snprintf(entries[count++], sizeof entries[0], "%s", entry->d_name);
            }
            at += entry->d_reclen;
        }
    }
    close(fd);
    for (int i = 0; i < count; ++i) {
        char slave[4160 + 256];
        dev_t number;
        snprintf(slave, sizeof slave, "%.4159s/%.255s/dev", path, entries[i]);
        if (read_device_number(slave, &number) == 0) {
            ask_device(number, depth + 1);
        }
    }
}

int main(int argc, char* argv[]) {
    if (argc < 4) {
        return 255;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGIO, SIG_IGN);
    size_t size = (size_t)strtoul(argv[3], NULL, 10);
    if (size > sizeof image) {
        size = sizeof image;
    }
    struct stat status;
    int in = open(argv[1], O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0 || fstat(in, &status) != 0 || flock(in, LOCK_SH | LOCK_NB) != 0) {
        return 255;
    }
    if (major(status.st_dev) != 0) {
        ask_device(status.st_dev, 1);
    } else {
        struct statfs file_system;
        fstatfs(in, &file_system);
    }
    int out = open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (out < 0 || fstat(out, &status) != 0) {
        return 255;
    }
    if (fcntl(out, F_SETLEASE, F_WRLCK) == 0) {
        fcntl(out, F_SETLEASE, F_UNLCK);
    }
    if (flock(out, LOCK_EX | LOCK_NB) != 0 || ftruncate(out, 0) != 0) {
        return 255;
    }
    if (read(in, text, sizeof text) < 0) {
        return 255;
    }
    close(in);
    memset(image, 'x', size);
    if (write(out, image, size) != (ssize_t)size || close(out) != 0) {
        return 255;
    }
    return 0;
}
