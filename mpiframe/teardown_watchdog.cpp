/*
 * Bounds a teardown with a second thread that sleeps on a condition variable through two deadlines
 * counted from the same start. At the first it ends the process only if the watched thread has
 * used enough processor time since arming, at the second regardless; the destructor's flag calls
 * both off. Before ending, it looks up the watched thread's current system call in /proc to decide
 * whether it may talk on the launcher's socket, where requests and answers then alternate line by
 * line.
 */
#include "teardown_watchdog.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "whole_line.h"

std::string teardownCutLine(const std::string &program, int rank, const std::string &host,
                            std::chrono::milliseconds bound, int status) {
    // %g drops trailing zeros: 5000 ms prints as "5", 1500 ms as "1.5".
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(bound.count()) / 1000.0);
    return program + ": rank " + std::to_string(rank) + " on " + (host.empty() ? "an unknown host" : host) + ": " +
           teardownCutText + " " + seconds + " s; ended with status " + std::to_string(status);
}

int launcherConnection() {
    const char *text = std::getenv("PMI_FD");
    // Digits only, so a sign or a space is refused; at most nine of them, so atoi cannot overflow
    // an int.
    if (!text || !*text || std::strspn(text, "0123456789") != std::strlen(text) || std::strlen(text) > 9) return -1;
    int fd = std::atoi(text);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    return fd;
}

bool threadReadsFrom(pid_t tid, int fd) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string call;
    // The file holds either the word "running" or the call's number followed by its arguments in
    // hexadecimal.
    if (!(file >> call)) return true;
    if (call == "running") return false;
    std::string firstArgument;
    if (!(file >> firstArgument)) return true;
    long number = std::strtol(call.c_str(), nullptr, 10);
    unsigned long argument = std::strtoul(firstArgument.c_str(), nullptr, 16);
    // poll and select take an array, not the descriptor: any of them may be a
    // wait for the launcher.
    if (number == SYS_ppoll || number == SYS_pselect6) return true;
#if defined(SYS_poll) && defined(SYS_select)
    if (number == SYS_poll || number == SYS_select) return true;
#endif
    bool reads = number == SYS_read || number == SYS_readv || number == SYS_recvfrom || number == SYS_recvmsg;
    return reads && argument == static_cast<unsigned long>(fd);
}

namespace {

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error return instead of SIGPIPE. A send
        // may take only part of the text, hence the loop.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads lines from `fd` until one that starts with `answer`, by `deadline`.
bool awaitLine(int fd, const std::string &answer, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also keeps a negative timeout from poll, which would wait without end.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char c;
        // One byte at a time, so that nothing after the newline is consumed: the next awaitLine on
        // this descriptor would miss it.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c != '\n') {
            line += c;
            continue;
        }
        // Only the start has to match, so an answer may carry more fields; other lines are
        // dropped.
        if (line.compare(0, answer.size(), answer) == 0) return true;
        line.clear();
    }
}

}  // namespace

bool leaveLauncher(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both waits share one deadline: if the barrier takes 1000 of 1500 ms, 500 are left for the
    // finalize.
    return writeAll(fd, "cmd=barrier_in\n") && awaitLine(fd, "cmd=barrier_out", deadline) &&
           writeAll(fd, "cmd=finalize\n") && awaitLine(fd, "cmd=finalize_ack", deadline);
}

TeardownWatchdog::TeardownWatchdog(std::chrono::milliseconds busyLimit, std::chrono::milliseconds bound,
                                   int exitStatus, std::string cutLine, int launcherFd)
    : status(exitStatus),
      line(std::move(cutLine)),
      launcher(launcherFd),
      watchedThread(static_cast<pid_t>(syscall(SYS_gettid))) {
    haveClock = pthread_getcpuclockid(pthread_self(), &watchedClock) == 0;
    // Started last, because watch reads the clock set just above.
    thread = std::thread(&TeardownWatchdog::watch, this, busyLimit, bound);
}

TeardownWatchdog::~TeardownWatchdog() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the watcher's
        // test of it and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    disarmed.notify_one();
    thread.join();
}

double TeardownWatchdog::watchedCpuSeconds() const {
    // An unreadable clock gives no busy time, which leaves only the longer bound to act.
    timespec t{};
    if (!haveClock || clock_gettime(watchedClock, &t) != 0) return 0.0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool TeardownWatchdog::disarmedBy(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex);
    return disarmed.wait_until(lock, until, [this] { return done; });
}

void TeardownWatchdog::watch(std::chrono::milliseconds busyLimit, std::chrono::milliseconds bound) {
    const auto armed = std::chrono::steady_clock::now();
    const double cpuAtArming = watchedCpuSeconds();
    if (disarmedBy(armed + busyLimit)) return;
    const double busySeconds = std::chrono::duration<double>(busyLimit).count();
    // With a busyLimit of 3000 ms the threshold is 0.3 s of processor time: a polling thread
    // passes it, a sleeping one does not.
    if (watchedCpuSeconds() - cpuAtArming >= busySeconds / 10.0) cut();
    // Counted from arming too: with 3000 and 5000 ms this waits 2000 ms more.
    if (disarmedBy(armed + bound)) return;
    cut();
}

void TeardownWatchdog::cut() {
    // _exit does not flush stdio, so buffered output would be lost without this.
    std::fflush(stdout);
    writeWholeLine(2, line);
    if (launcher >= 0 && !watchedThreadWaitsForLauncher()) {
        // The barrier releases the peers, whose teardown may in turn release
        // the watched thread: should it then write to the launcher, which
        // closes the connection on the finalize, it must not die of SIGPIPE
        // before this thread ends the process.
        std::signal(SIGPIPE, SIG_IGN);
        leaveLauncher(launcher, teardownLeaveLimit);
    }
    _exit(status);
}

bool TeardownWatchdog::watchedThreadWaitsForLauncher() const {
    // A thread that polls is caught outside a read now and then; one that
    // waits for the launcher's answer stays in it.
    for (int look = 0; look < 10; ++look) {
        // A single look outside such a read settles it; a thread that cannot be examined counts as
        // waiting, and the socket is left alone.
        if (!threadReadsFrom(watchedThread, launcher)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
