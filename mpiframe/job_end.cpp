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
    if (line.empty()) return;
    std::string whole = line + "\n";
    std::fflush(stderr);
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

void jobAbort(int status, const std::string &line) {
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
    if (status == jobStatusFromErrno) status = errno != 0 ? errno : ENOMEM;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    jobEnd(status, line);
}
