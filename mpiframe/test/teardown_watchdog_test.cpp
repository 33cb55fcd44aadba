// The bound on MPI's teardown, with a blocking or spinning call in place of
// MPI_Finalize.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "teardown_watchdog.h"
#include "whole_line.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A wait in the launcher's barrier: asleep.
[[noreturn]] void waitAsleep() {
    for (;;) pause();
}

// A rank that keeps polling for a peer.
[[noreturn]] void keepPolling() {
    std::atomic<unsigned long> n{0};
    for (;;) n.fetch_add(1, std::memory_order_relaxed);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

TEST(TeardownWatchdog, ATeardownThatEndsInTimeGoesOn) {
    auto start = Clock::now();
    { TeardownWatchdog watchdog(5s, 10s, 3, "not written"); }
    EXPECT_LT(secondsSince(start), 1.0) << "disarming waited for the limit";
    {
        TeardownWatchdog watchdog(200ms, 300ms, 3, "not written");
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(400ms);  // past the bound: still here
    SUCCEED();
}

// The line, the real status, standard output flushed; a process that polls
// ends at the busy limit, one that waits asleep at the bound.
TEST(TeardownWatchdog, AHangingTeardownEndsWithTheRealStatusAfterOneLine) {
    char path[] = "teardown_stdout_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Case {
        const char *what;
        bool polls;
        int status;
        double least, most;  // seconds the process lasts
    };
    for (const Case &c : {Case{"asleep", false, 0, 1.0, 5.0}, Case{"polling", true, 5, 0.1, 0.9}}) {
        auto start = Clock::now();
        EXPECT_EXIT(
            {
                if (!std::freopen(path, "w", stdout)) _exit(99);
                std::printf("master 0: elapsed time=1 sec");  // still in the buffer when the limit passes
                TeardownWatchdog watchdog(100ms, 1s, c.status, "tool: rank 1 on h2: cut");
                if (c.polls) keepPolling();
                waitAsleep();
            },
            testing::ExitedWithCode(c.status), "^tool: rank 1 on h2: cut\n$")
            << c.what;
        double lasted = secondsSince(start);
        EXPECT_GE(lasted, c.least) << c.what;
        EXPECT_LE(lasted, c.most) << c.what;
        std::FILE *f = std::fopen(path, "r");
        ASSERT_NE(f, nullptr);
        char text[64] = "";
        size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        EXPECT_EQ(std::string(text, n), "master 0: elapsed time=1 sec") << c.what << ": standard output not flushed";
    }
    unlink(path);
}

TEST(TeardownWatchdog, ItsLineNamesProgramRankHostBoundAndStatus) {
    EXPECT_EQ(teardownCutLine("regridder", 3, "hh2", 5000ms, 0),
              "regridder: rank 3 on hh2: MPI's teardown did not end within 5 s; ended with status 0");
    EXPECT_EQ(teardownCutLine("slabdist", 0, "", 2500ms, 1),
              "slabdist: rank 0 on an unknown host: MPI's teardown did not end within 2.5 s; ended with status 1");
    EXPECT_NE(teardownCutLine("x", 0, "h", teardownBound, 0).find(teardownCutText), std::string::npos);
    EXPECT_LT(teardownBusyLimit, teardownBound);
}

TEST(WholeLine, ALineAndItsNewlineGoInOneWrite) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    writeWholeLine(pipeEnds[1], "    slave 2: h2: hello");
    close(pipeEnds[1]);
    char text[64] = "";
    ssize_t n = read(pipeEnds[0], text, sizeof text);
    close(pipeEnds[0]);
    EXPECT_EQ(std::string(text, n > 0 ? static_cast<size_t>(n) : 0), "    slave 2: h2: hello\n");
}
