// The bound on MPI's teardown, with a blocking or spinning call in place of
// MPI_Finalize.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

// What a host's launcher process saw of a rank cut short in its teardown.
struct LauncherView {
    std::string received;  // the lines the rank sent
    bool finalizedBeforeExit = false;
    int status = -1;  // the rank's exit status, -1 when it was not a plain exit
    double lasted = 0.0;
};

// Forks a rank whose main thread polls (or waits for the launcher's answer,
// reading the connection) under a watchdog, and plays the launcher on the
// other end of the connection: it answers each line as the real one does
// when `answers`, else never.
LauncherView cutRankBeforeLauncher(bool rankWaitsForLauncher, bool answers) {
    LauncherView view;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return view;
    auto start = Clock::now();
    pid_t rank = fork();
    if (rank == 0) {
        close(ends[0]);
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 2);
        TeardownWatchdog watchdog(100ms, 1s, 7, "tool: rank 2 on h2: cut", ends[1]);
        if (rankWaitsForLauncher) {
            char c;
            for (;;) (void)!read(ends[1], &c, 1);
        }
        keepPolling();
    }
    close(ends[1]);
    std::string pending;
    for (;;) {
        char buffer[256];
        ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
            std::string line = pending.substr(0, eol + 1);
            view.received += line;
            if (!answers) continue;
            std::string answer = line == "cmd=barrier_in\n" ? "cmd=barrier_out\n" : "cmd=finalize_ack\n";
            if (line == "cmd=finalize\n") view.finalizedBeforeExit = waitpid(rank, nullptr, WNOHANG) == 0;
            (void)!write(ends[0], answer.data(), answer.size());
        }
    }
    int wstatus = 0;
    waitpid(rank, &wstatus, 0);
    view.lasted = secondsSince(start);
    if (WIFEXITED(wstatus)) view.status = WEXITSTATUS(wstatus);
    close(ends[0]);
    return view;
}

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

// A rank cut short leaves its launcher in order (barrier, then finalize)
// unless it is already waiting for the launcher's answer, where a second
// barrier line would be taken for another rank's; a launcher that does not
// answer delays the end by teardownLeaveLimit at most.
TEST(TeardownWatchdog, ARankCutShortLeavesTheLauncherInOrder) {
    struct Case {
        const char *what;
        bool waitsForLauncher, answers;
        const char *received;
        double least, most;
    };
    const double leave = std::chrono::duration<double>(teardownLeaveLimit).count();
    for (const Case &c : {Case{"polling", false, true, "cmd=barrier_in\ncmd=finalize\n", 0.1, 1.0},
                          Case{"waiting for the launcher", true, true, "", 1.0, 1.9},
                          Case{"polling, the launcher silent", false, false, "cmd=barrier_in\n", leave, leave + 0.9}}) {
        LauncherView view = cutRankBeforeLauncher(c.waitsForLauncher, c.answers);
        EXPECT_EQ(view.status, 7) << c.what;
        EXPECT_EQ(view.received, c.received) << c.what;
        if (c.answers && !c.waitsForLauncher) {
            EXPECT_TRUE(view.finalizedBeforeExit) << c.what << ": the rank ended before its finalize";
        }
        EXPECT_GE(view.lasted, c.least) << c.what;
        EXPECT_LE(view.lasted, c.most) << c.what;
    }
}

TEST(TeardownWatchdog, TheLauncherConnectionIsAnOpenSocketNamedInPmiFd) {
    int ends[2], pipeEnds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ASSERT_EQ(pipe(pipeEnds), 0);
    const char *saved = std::getenv("PMI_FD");
    std::string keep = saved ? saved : "";
    struct Case {
        std::string value;
        int expected;
    };
    for (const Case &c : std::vector<Case>{{std::to_string(ends[1]), ends[1]},
                                           {std::to_string(pipeEnds[0]), -1},
                                           {"999999", -1},
                                           {"6x", -1},
                                           {"-1", -1},
                                           {"", -1}}) {
        setenv("PMI_FD", c.value.c_str(), 1);
        EXPECT_EQ(launcherConnection(), c.expected) << "PMI_FD=" << c.value;
    }
    unsetenv("PMI_FD");
    EXPECT_EQ(launcherConnection(), -1) << "PMI_FD unset";
    if (saved) setenv("PMI_FD", keep.c_str(), 1);
    for (int fd : {ends[0], ends[1], pipeEnds[0], pipeEnds[1]}) close(fd);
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
