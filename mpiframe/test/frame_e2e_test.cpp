#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "scene_fixture.h"

namespace {

int countOf(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(ProcessFrame, ThreeProcessesPrintTheirLinesAndEndWithZero) {
    scenetest::CommandResult r = scenetest::runCommand(scenetest::mpiexec(3) + " " FRAME_PROBE);
    ASSERT_EQ(r.status, 0) << r.output;
    // Three memory-check pairs per process; the first pair of every process shows rank 0.
    EXPECT_EQ(countOf(r.output, ": memory check OK."), 9) << r.output;
    EXPECT_EQ(countOf(r.output, ": leaks NOT OK."), 9);
    // Process 0 prints three such lines of its own, and the other two processes each add their
    // first one under rank 0.
    EXPECT_GE(countOf(r.output, "process 0: memory check OK."), 3 + 2);
    EXPECT_EQ(countOf(r.output, ": hello"), 3);
    EXPECT_EQ(countOf(r.output, "master: ORVELAN_ENV = "), 1);
    // One answer from each of the two slaves.
    EXPECT_EQ(countOf(r.output, "operation=1"), 2);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex("master 0: elapsed time=[0-9.e+-]+ sec \\([0-9.e+-]+ min\\)")));
    // The elapsed-time line comes after the master's own output.
    EXPECT_GT(static_cast<size_t>(m.position(0)), r.output.find("operation=1"));
}

TEST(ProcessFrame, OneProcessRunsTheMasterAlone) {
    scenetest::CommandResult r = scenetest::runCommand(scenetest::mpiexec(1) + " " FRAME_PROBE);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(countOf(r.output, ": memory check OK."), 3);
    EXPECT_NE(r.output.find("master 0: elapsed time="), std::string::npos);
}

// Every value of a counter goes to one process only, whichever process
// takes it; one process alone has the counters too.
TEST(SharedCounters, HandOutEveryValueOnceAcrossTheJob) {
    for (int processes : {1, 3}) {
        scenetest::CommandResult r = scenetest::runCommand(scenetest::mpiexec(processes) + " " SHARED_COUNTERS_PROBE);
        EXPECT_EQ(r.status, 0) << processes << " processes\n" << r.output;
        EXPECT_NE(r.output.find("counters: shared=1 ok"), std::string::npos) << processes << " processes\n" << r.output;
    }
}

// A message to each slave, received and answered; answers taken in the
// order the master asks for them, each in two places.
TEST(FrameMessages, SentToEachReceivedAndTakenInParts) {
    scenetest::CommandResult r = scenetest::runCommand(scenetest::mpiexec(3) + " " MESSAGES_PROBE " exchange");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(countOf(r.output, ": waited 12 bytes, received 12\n"), 2) << r.output;
    const size_t two = r.output.find("from 2: tag 9 head 2 payload 10 12 14\n");
    const size_t one = r.output.find("from 1: tag 9 head 1 payload 10 12 14\n");
    ASSERT_NE(two, std::string::npos) << r.output;
    ASSERT_NE(one, std::string::npos) << r.output;
    EXPECT_LT(two, one);
}

// A message that does not fit where it is to go ends the job with a line
// that says so, not with MPI's truncation error or a hang.
TEST(FrameMessages, AMessageThatDoesNotFitEndsTheJobWithItsLine) {
    struct Case {
        const char *mode;
        const char *line;
    };
    const Case cases[] = {
        {"long", "process 1: a message of 16 bytes from rank 0 (tag 3) exceeds the 8 bytes expected"},
        {"parts", "process 0: a message of 10 bytes from rank 1 does not fill parts of 12 bytes"},
    };
    for (const Case &c : cases) {
        scenetest::CommandResult r =
            scenetest::runCommand(scenetest::mpiexec(3) + " " MESSAGES_PROBE " " + c.mode, 60);
        EXPECT_NE(r.status, 0) << c.mode << "\n" << r.output;
        EXPECT_NE(r.output.find(c.line), std::string::npos) << c.mode << "\n" << r.output;
    }
}
