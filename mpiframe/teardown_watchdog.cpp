#include "teardown_watchdog.h"

#include <unistd.h>

#include <cstdio>

#include "whole_line.h"

std::string teardownCutLine(const std::string &program, int rank, const std::string &host,
                            std::chrono::milliseconds bound, int status) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(bound.count()) / 1000.0);
    return program + ": rank " + std::to_string(rank) + " on " + (host.empty() ? "an unknown host" : host) + ": " +
           teardownCutText + " " + seconds + " s; ended with status " + std::to_string(status);
}

TeardownWatchdog::TeardownWatchdog(std::chrono::milliseconds busyLimit, std::chrono::milliseconds bound,
                                   int exitStatus, std::string cutLine)
    : status(exitStatus), line(std::move(cutLine)) {
    haveClock = pthread_getcpuclockid(pthread_self(), &watchedClock) == 0;
    thread = std::thread(&TeardownWatchdog::watch, this, busyLimit, bound);
}

TeardownWatchdog::~TeardownWatchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    disarmed.notify_one();
    thread.join();
}

double TeardownWatchdog::watchedCpuSeconds() const {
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
    if (watchedCpuSeconds() - cpuAtArming >= busySeconds / 10.0) cut();
    if (disarmedBy(armed + bound)) return;
    cut();
}

void TeardownWatchdog::cut() {
    std::fflush(stdout);
    writeWholeLine(2, line);
    _exit(status);
}
