#include <gtest/gtest.h>

#include <string>

#include "scene_fixture.h"

namespace {

int countOf(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

scenetest::CommandResult probe(int np, const std::string &mode, int status) {
    return scenetest::runCommand(scenetest::mpiexec(np) + " " JOB_END_PROBE " " + mode + " " + std::to_string(status), 60);
}

}  // namespace

// Each way of ending gives the job the status it was asked for, the line
// whole, and leaves no process waiting (the time limit would show it).
TEST(JobEnd, EveryWayOfEndingGivesTheStatusAndTheWholeLine) {
    struct Case {
        const char *mode;
        int status;
        const char *line;
        bool orderly;  // the slaves were released and ended themselves
    } cases[] = {
        {"master-end", 4, "master 0: the job ends here\n", true},
        {"master-abort", 5, "master 0: the job ends here\n", false},
        {"slave-abort", 3, "    slave 1: cannot go on\n", false},
        {"master-alloc", 6, "master 0: Can't allocate the volume (", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        scenetest::CommandResult r = probe(3, c.mode, c.status);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_EQ(countOf(r.output, c.line), 1) << r.output;
        if (c.orderly) {
            EXPECT_EQ(countOf(r.output, "released"), 2) << r.output;
        }
    }
}

TEST(JobEnd, AMasterAloneEndsInOrder) {
    scenetest::CommandResult r = probe(1, "master-end", 7);
    EXPECT_EQ(r.status, 7) << r.output;
    EXPECT_EQ(countOf(r.output, "master 0: the job ends here\n"), 1) << r.output;
}
