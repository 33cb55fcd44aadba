/*
 * syscall_shim.c - preloaded into the processes of a test (LD_PRELOAD) to
 * make some calls fail or take their time:
 * - FAIL_PWRITE_RANK=R: pwrite fails with ENOSPC in the process whose
 *   launcher rank (PMI_RANK, PMIX_RANK or OMPI_COMM_WORLD_RANK) is R;
 * - FAIL_JOIN_RANK=R: in the process of launcher rank R, opening another
 *   process's descriptor through /proc/PID/fd/N for writing only (as a
 *   staged output is joined; MPI's shared memory opens them otherwise)
 *   fails with ENOENT, as it
 *   does on another host, so that the process cannot join a staged output;
 * - SLOW_RENAME_MS=N: every rename waits up to N milliseconds first (a
 *   different time each), so that what happens between two renames is
 *   seen by other processes, in any order.
 * Everything else works as usual.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static void *real(const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) errno = ENOSYS;
    return f;
}

static int is_rank(const char *variable) {
    const char *wanted = getenv(variable);
    const char *rank = getenv("PMI_RANK");
    if (!rank) rank = getenv("PMIX_RANK");
    if (!rank) rank = getenv("OMPI_COMM_WORLD_RANK");
    return wanted && rank && strcmp(wanted, rank) == 0;
}

static int failing_rank(void) { return is_rank("FAIL_PWRITE_RANK"); }

/* Whether path is another process's descriptor in /proc, in the rank of
   FAIL_JOIN_RANK. */
static int refused_join(const char *path, int flags) {
    if (!path || (flags & O_ACCMODE) != O_WRONLY || strncmp(path, "/proc/", 6) != 0 || !strstr(path, "/fd/") || !is_rank("FAIL_JOIN_RANK")) return 0;
    char own[32];
    snprintf(own, sizeof own, "/proc/%ld/", (long)getpid());
    return strncmp(path, own, strlen(own)) != 0;
}

typedef int (*open_function)(const char *, int, ...);

static int forward_open(const char *name, const char *path, int flags, mode_t mode) {
    if (refused_join(path, flags)) {
        errno = ENOENT;
        return -1;
    }
    open_function f = (open_function)real(name);
    return f ? f(path, flags, mode) : -1;
}

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    return forward_open("open", path, flags, mode);
}

/* The same function under its large-file name (one and the same on 64-bit
   systems). */
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

typedef ssize_t (*pwrite_function)(int, const void *, size_t, off_t);

static ssize_t forward_pwrite(const char *name, int fd, const void *buf, size_t count, off_t offset) {
    if (failing_rank()) {
        errno = ENOSPC;
        return -1;
    }
    pwrite_function f = (pwrite_function)real(name);
    return f ? f(fd, buf, count, offset) : -1;
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
    return forward_pwrite("pwrite", fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset) {
    return forward_pwrite("pwrite64", fd, buf, count, offset);
}

static void slow_rename(void) {
    const char *text = getenv("SLOW_RENAME_MS");
    long ms = text ? strtol(text, NULL, 10) : 0;
    if (ms <= 0) return;
    static unsigned long state = 0;
    if (!state) state = (unsigned long)getpid() * 2654435761UL + (unsigned long)time(NULL);
    state = state * 6364136223846793005UL + 1442695040888963407UL;
    long wait = (long)((state >> 33) % (unsigned long)(ms + 1));
    struct timespec pause = {wait / 1000, (wait % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

int rename(const char *from, const char *to) {
    slow_rename();
    int (*f)(const char *, const char *) = (int (*)(const char *, const char *))real("rename");
    return f ? f(from, to) : -1;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    slow_rename();
    int (*f)(int, const char *, int, const char *) = (int (*)(int, const char *, int, const char *))real("renameat");
    return f ? f(from_dir, from, to_dir, to) : -1;
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
    slow_rename();
    int (*f)(int, const char *, int, const char *, unsigned int) =
        (int (*)(int, const char *, int, const char *, unsigned int))real("renameat2");
    return f ? f(from_dir, from, to_dir, to, flags) : -1;
}
