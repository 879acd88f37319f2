/* The floor for a run: the system calls a conversion needs and nothing
 * else. Opens, checks and locks both files as rombake does, reads the
 * input once and writes a prepared image of the given size in one call.
 * Usage: baseline input_file output_file image_size */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static char image[65536];
static char text[4096];

int main(int argc, char* argv[]) {
    if (argc < 4) {
        return 255;
    }
    size_t size = (size_t)strtoul(argv[3], NULL, 10);
    if (size > sizeof image) {
        size = sizeof image;
    }
    struct stat status;
    int in = open(argv[1], O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0 || fstat(in, &status) != 0 || flock(in, LOCK_SH | LOCK_NB) != 0) {
        return 255;
    }
    int out = open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (out < 0 || fstat(out, &status) != 0 || flock(out, LOCK_EX | LOCK_NB) != 0 || ftruncate(out, 0) != 0) {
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
