#include "job_end.h"

#include <linux/sockios.h>
#include <mpi.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "host_watch.h"
#include "teardown_watchdog.h"
#include "voutput.h"
#include "whole_line.h"

namespace {

void (*releaseSlaves)() = nullptr;

// An abort makes the launcher drop whatever it has not yet read from a
// process's output pipes, the error line with it. Before aborting, the
// process waits until the launcher has read all it wrote (at most
// drainLimitMicroseconds: a reader that never reads must not hang the job),
// then gives the launcher abortPauseMicroseconds to pass the lines on.
constexpr useconds_t abortPauseMicroseconds = 200 * 1000;
constexpr long drainLimitMicroseconds = 10 * 1000 * 1000;
constexpr useconds_t drainStepMicroseconds = 10 * 1000;

// The bytes written to `fd` that its reader has not taken yet (0 when that
// cannot be told, as for a file).
int unreadBytes(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    int pending = 0;
    if (S_ISFIFO(st.st_mode)) {
        if (ioctl(fd, FIONREAD, &pending) != 0) return 0;
    } else if (S_ISSOCK(st.st_mode)) {
        if (ioctl(fd, SIOCOUTQ, &pending) != 0) return 0;
    }
    return pending;
}

void waitForOutputRead() {
    for (long waited = 0; waited < drainLimitMicroseconds; waited += drainStepMicroseconds) {
        if (unreadBytes(1) <= 0 && unreadBytes(2) <= 0) return;
        usleep(drainStepMicroseconds);
    }
}

// A slave's end on a Ctrl-C. Ignoring it left the slave working on while
// the master ended, to fail on its next message or write with an error line
// of its own (or inside the transport). Instead the slave gives the master
// (interrupted too) time to remove its outputs and end, and ends with one
// line, unless the launcher has ended it first. The handler may run on any
// thread: a failure the main thread meets meanwhile is the interrupt's.
constexpr long interruptGraceNanoseconds = 300L * 1000 * 1000;
char interruptLine[256];
size_t interruptLineLength = 0;
volatile sig_atomic_t slaveInterrupted = 0;

extern "C" void onSlaveInterrupt(int) {
    slaveInterrupted = 1;
    struct timespec grace = {0, interruptGraceNanoseconds};
    while (nanosleep(&grace, &grace) != 0 && errno == EINTR) {
    }
    ssize_t ignored = ::write(2, interruptLine, interruptLineLength);
    (void)ignored;
    _exit(128 + SIGINT);
}

// In an interrupted slave, leaves the end to the handler.
void awaitInterruptEnd() {
    if (!slaveInterrupted) return;
    for (;;) pause();
}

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
    if (!line.empty()) writeWholeLine(2, line);
}

// The status of a process in MPI's teardown, for exitDuringTeardown; -1
// outside it.
namespace {

std::atomic<int> teardownStatus{-1};

// MPI may end a process that is in its teardown when a peer's connection
// drops, as it does when that peer's teardown was cut short: the outputs
// are committed by then, so the process ends with the status it would have
// returned.
void exitDuringTeardown() {
    if (teardownStatus < 0) return;
    std::fflush(stdout);
    _exit(teardownStatus);
}

}  // namespace

void jobFinalize(int status) {
    if (!jobMpiRunning()) return;
    jobStopWatchingHosts();
    static const bool handlerSet = std::atexit(exitDuringTeardown) == 0;
    (void)handlerSet;
    std::cout.flush();
    std::fflush(stdout);
    int rank = -1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    char host[256] = "";
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    host[sizeof host - 1] = '\0';
    TeardownWatchdog watchdog(teardownBusyLimit, teardownBound, status,
                              teardownCutLine(program_invocation_short_name, rank, host, teardownBound, status),
                              launcherConnection());
    teardownStatus = status;
    // A host's launcher process hangs up on the ranks still there when
    // another rank of the job has ended: in the teardown that is no failure.
    std::signal(SIGHUP, SIG_IGN);
    // Every rank comes here once its messages are done: meeting before the
    // teardown makes the ranks close their connections together, which
    // leaves the teardown's wait for a peer (teardown_watchdog.h) about five
    // times rarer over links with latency.
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_Finalize();
    jobEndHostWatch();
    teardownStatus = -1;
}

void jobSetRelease(void (*release)()) { releaseSlaves = release; }

void jobLeaveInterruptsToMaster() {
    int rank = 0;
    if (!jobMpiRunning() || MPI_Comm_rank(MPI_COMM_WORLD, &rank) != MPI_SUCCESS || rank == 0) return;
    interruptLineLength = static_cast<size_t>(
        std::snprintf(interruptLine, sizeof interruptLine, "%s: slave %d: interrupted\n",
                      program_invocation_short_name, rank));
    if (interruptLineLength >= sizeof interruptLine) interruptLineLength = sizeof interruptLine - 1;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSlaveInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

void jobEnd(int status, const std::string &line) {
    status = resolved(status);
    awaitInterruptEnd();
    jobErrorLine(line);
    if (!jobMpiRunning()) std::exit(status);
    int rank = -1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank != 0 || !releaseSlaves) jobAbort(status);
    void (*release)() = releaseSlaves;
    releaseSlaves = nullptr;
    release();
    jobFinalize(status);
    std::exit(status);
}

void jobFail(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    endFormatted(status, format, args);
}

void jobAbort(int status, const std::string &line) {
    status = resolved(status);
    awaitInterruptEnd();
    jobErrorLine(line);
    if (!jobMpiRunning()) std::exit(status);
    waitForOutputRead();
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
