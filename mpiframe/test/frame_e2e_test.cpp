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
    EXPECT_GE(countOf(r.output, "process 0: memory check OK."), 3 + 2);
    EXPECT_EQ(countOf(r.output, ": hello"), 3);
    EXPECT_EQ(countOf(r.output, "master: ORVELAN_ENV = "), 1);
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
