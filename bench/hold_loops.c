/* Binds a free loop device over each file named, prints each device's name,
 * then holds them until its parent ends: the devices detach themselves once
 * it is gone, however the benchmark ends.
 * Usage: hold_loops file... (as root) */
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        return 1;
    }
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        perror("hold_loops: /dev/loop-control");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        int bound = -1;
        for (int attempt = 0; attempt < 100 && bound < 0; ++attempt) {
            const int number = ioctl(control, LOOP_CTL_GET_FREE);
            char node[32];
            snprintf(node, sizeof node, "/dev/loop%d", number);
            const int file = open(argv[i], O_RDWR | O_CLOEXEC);
            const int device = number < 0 || file < 0 ? -1 : open(node, O_RDWR | O_CLOEXEC);
            struct loop_config config;
            memset(&config, 0, sizeof config);
            config.fd = (unsigned)file;
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (device >= 0 && ioctl(device, LOOP_CONFIGURE, &config) == 0) {
                bound = device;
                printf("%s\n", node);
            } else if (device >= 0) {
                close(device);
            }
            if (file >= 0) {
                close(file);
            }
            if (number < 0 || file < 0) {
                break;
            }
        }
        if (bound < 0) {
            fprintf(stderr, "hold_loops: cannot bind a loop device over %s\n", argv[i]);
            return 1;
        }
    }
    fflush(stdout);
    fclose(stdout);
    pause();
    return 0;
}
