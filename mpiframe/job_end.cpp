#include "job_end.h"

#include <mpi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "voutput.h"

namespace {

void (*releaseSlaves)() = nullptr;

// How long the launcher is given to pass the last lines on before an abort.
constexpr useconds_t abortPauseMicroseconds = 200 * 1000;

int resolved(int status) {
    if (status != jobStatusFromErrno) return status;
    return errno != 0 ? errno : 1;
}

// jobEnd with a printf-style line; the status is taken before the line is
// formatted, which may change errno.
[[noreturn]] void endFormatted(int status, const char *format, va_list args) {
    status = resolved(status);
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    jobEnd(status, line);
}

}  // namespace

bool jobMpiRunning() {
    int started = 0, finished = 0;
    MPI_Initialized(&started);
    if (started) MPI_Finalized(&finished);
    return started && !finished;
}

void jobErrorLine(const std::string &line) {
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    if (line.empty()) return;
    std::string whole = line + "\n";
    const char *p = whole.data();
    size_t left = whole.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void jobSetRelease(void (*release)()) { releaseSlaves = release; }

void jobEnd(int status, const std::string &line) {
    status = resolved(status);
    jobErrorLine(line);
    if (!jobMpiRunning()) std::exit(status);
    int rank = -1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank != 0 || !releaseSlaves) jobAbort(status);
    void (*release)() = releaseSlaves;
    releaseSlaves = nullptr;
    release();
    std::cout.flush();
    std::fflush(stdout);
    MPI_Finalize();
    std::exit(status);
}

void jobFail(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    endFormatted(status, format, args);
}

void jobAbort(int status, const std::string &line) {
    status = resolved(status);
    jobErrorLine(line);
    if (!jobMpiRunning()) std::exit(status);
    usleep(abortPauseMicroseconds);
    // MPI_Abort runs no exit handlers: outputs not yet committed go now.
    VOutputAbandonAll();
    MPI_Abort(MPI_COMM_WORLD, status);
    std::exit(status);  // MPI_Abort does not return; this keeps the contract if it did
}

void *jobAllocate(size_t bytes, int status, const char *format, ...) {
    errno = 0;
    void *p = std::calloc(bytes > 0 ? bytes : 1, 1);
    if (p) return p;
    va_list args;
    va_start(args, format);
    endFormatted(status, format, args);
}
