/* Times two commands over many runs, alternating them so that both see the
 * same machine, and prints each one's median wall time and their ratio.
 * Usage: interleave runs command_a... -- command_b... */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

/* Gives the wall time of one run in microseconds, from before the spawn until the child has been
   waited for. A command that cannot start, dies by a signal or exits nonzero ends the whole
   program, so no failed run enters a median. */
static double run_once(char** argv) {
    struct timespec start, end;
    pid_t pid;
    int status;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0 || waitpid(pid, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "interleave: %s failed\n", argv[0]);
        exit(1);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    /* The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000000 - 800000 = 200000. */
    return (double)(end.tv_sec - start.tv_sec) * 1e6 + (double)(end.tv_nsec - start.tv_nsec) / 1e3;
}

static int compare(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char* argv[]) {
    int split = 2;
    while (split < argc && strcmp(argv[split], "--") != 0) {
        ++split;
    }
    const int runs = argc > 1 ? atoi(argv[1]) : 0;
    /* A split of 2 means command_a is empty; argc - 1 or more means "--" is absent or nothing
       follows it. */
    if (runs < 1 || split >= argc - 1 || split == 2) {
        fprintf(stderr, "usage: interleave runs command_a... -- command_b...\n");
        return 2;
    }
    /* Ends command_a's argument list where "--" stood; command_b's ends at argv[argc], already
       null. */
    argv[split] = NULL;
    char** a = argv + 2;
    char** b = argv + split + 1;
    double* times_a = malloc(sizeof(double) * (size_t)runs);
    double* times_b = malloc(sizeof(double) * (size_t)runs);
    for (int i = 0; i < 20; ++i) { /* warm the caches first */
        run_once(a);
        run_once(b);
    }
    for (int i = 0; i < runs; ++i) {
        times_a[i] = run_once(a);
        times_b[i] = run_once(b);
    }
    qsort(times_a, (size_t)runs, sizeof(double), compare);
    qsort(times_b, (size_t)runs, sizeof(double), compare);
    /* With an even count this is the upper middle value: the third smallest of 4. */
    const double median_a = times_a[runs / 2], median_b = times_b[runs / 2];
    printf("%.1f %.1f %.3f\n", median_a, median_b, median_a / median_b);
    return 0;
}
