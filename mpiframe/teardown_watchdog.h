// teardown_watchdog.h - a bound on the time a process may spend in MPI's
// teardown once its work has ended, free of MPI so that it is tested alone.
//
// Over TCP with some latency between hosts, MPI_Finalize now and then never
// returns in one rank: it keeps polling for a peer to answer the closing of
// their connection while that peer has already gone on to the launcher's
// last barrier, where it no longer answers; the others wait for it there,
// asleep. Every output is committed and every slave has had its exit
// message by then, so nothing is lost by ending such processes with the
// status they would have returned. The one that polls goes first: were a
// waiting one to go first, its connection's end would let the poller reach
// the launcher's barrier, whose answer would then find a host's launcher
// process gone, and the launcher would fail the job.
//
// A process that ends without having left its host's launcher process (the
// launcher's barrier of all ranks, then its finalize) is taken by it for a
// failed one: the launcher kills the host's other ranks, and the ranks that
// wait in that barrier wait on until their own bound, to be ended there the
// same way; now and then the job then fails although every output is
// complete. So the poller, cut short, leaves the launcher in order itself,
// as MPI_Finalize would have: that completes the barrier, and the others end
// their teardown by themselves. A process cut short while it waits for the
// launcher's answer (it is in that barrier already) ends as it is.
#ifndef MPIFRAME_TEARDOWN_WATCHDOG_H
#define MPIFRAME_TEARDOWN_WATCHDOG_H

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// A process whose main thread keeps working in the teardown ends after
// teardownBusyLimit; one that waits asleep after teardownBound.
constexpr std::chrono::milliseconds teardownBusyLimit{3000};
constexpr std::chrono::milliseconds teardownBound{5000};
// How long a process cut short waits for the launcher's answers when it
// leaves the launcher.
constexpr std::chrono::milliseconds teardownLeaveLimit{1500};

// The line a process writes when its teardown was cut short, e.g.
// "regridder: rank 3 on hh2: MPI's teardown did not end within 5 s; ended with status 0".
// Every such line contains teardownCutText.
constexpr const char *teardownCutText = "MPI's teardown did not end within";
std::string teardownCutLine(const std::string &program, int rank, const std::string &host,
                            std::chrono::milliseconds bound, int status);

// This process's connection to its host's launcher process (the descriptor
// MPICH's launcher passes in PMI_FD), or -1 when there is none: PMI_FD
// unset, not a number, or not an open socket.
int launcherConnection();

// Whether thread `tid` of this process is blocked reading from `fd`; true
// also when that cannot be told, so that a caller that would then write on
// `fd` leaves it alone.
bool threadReadsFrom(pid_t tid, int fd);

// Leaves the launcher over `fd` as a process's MPI teardown does: the
// barrier of all ranks ("cmd=barrier_in"), then "cmd=finalize", each line
// waiting for its answer ("cmd=barrier_out", "cmd=finalize_ack"). True
// when both came within `limit` in all.
bool leaveLauncher(int fd, std::chrono::milliseconds limit);

// While it lives, a thread watches the thread that made it. When busyLimit
// passes and that thread has used at least a tenth of it on a processor,
// or when `bound` passes, before the watchdog is destroyed, the watching
// thread flushes standard output, writes `line` and a newline to standard
// error in one write and ends the process at once with `status` (no exit
// handlers: they would run beside the teardown that still holds the main
// thread). Destroying it in time disarms it. With a launcher connection
// (launcherConnection), a process whose watched thread is not reading from
// it leaves the launcher first (leaveLauncher, within teardownLeaveLimit):
// at once after the launcher's last answer, before the watched thread, which
// that barrier may release, can go on to speak to the launcher itself.
class TeardownWatchdog {
public:
    TeardownWatchdog(std::chrono::milliseconds busyLimit, std::chrono::milliseconds bound, int status,
                     std::string line, int launcherFd = -1);
    TeardownWatchdog(const TeardownWatchdog &) = delete;
    TeardownWatchdog &operator=(const TeardownWatchdog &) = delete;
    ~TeardownWatchdog();

private:
    void watch(std::chrono::milliseconds busyLimit, std::chrono::milliseconds bound);
    // Processor time of the watched thread, in seconds (0 when it cannot be read).
    double watchedCpuSeconds() const;
    // Waits until `until` or until disarmed; true when disarmed.
    bool disarmedBy(std::chrono::steady_clock::time_point until);
    [[noreturn]] void cut();
    // Whether the watched thread is waiting for the launcher's answer.
    bool watchedThreadWaitsForLauncher() const;

    const int status;
    const std::string line;
    const int launcher;
    const pid_t watchedThread;
    clockid_t watchedClock{};
    bool haveClock = false;
    std::mutex mutex;
    std::condition_variable disarmed;
    bool done = false;
    std::thread thread;
};

#endif
