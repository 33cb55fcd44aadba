/*
 * fail_pwrite.c - preloaded into a job's processes (LD_PRELOAD): pwrite
 * fails with ENOSPC in the process whose launcher rank (PMI_RANK,
 * PMIX_RANK or OMPI_COMM_WORLD_RANK) is FAIL_PWRITE_RANK, and works as
 * usual in every other.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int failing(void) {
    const char *wanted = getenv("FAIL_PWRITE_RANK");
    const char *rank = getenv("PMI_RANK");
    if (!rank) rank = getenv("PMIX_RANK");
    if (!rank) rank = getenv("OMPI_COMM_WORLD_RANK");
    return wanted && rank && strcmp(wanted, rank) == 0;
}

typedef ssize_t (*pwrite_function)(int, const void *, size_t, off_t);

static ssize_t forward(const char *name, int fd, const void *buf, size_t count, off_t offset) {
    if (failing()) {
        errno = ENOSPC;
        return -1;
    }
    pwrite_function real = (pwrite_function)dlsym(RTLD_NEXT, name);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
    return forward("pwrite", fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset) {
    return forward("pwrite64", fd, buf, count, offset);
}
