// The memory plan of slabdist's runs against the arrays the processes hold.
#include <gtest/gtest.h>

#include <numeric>

#include "slabdist_memory.h"
#include "slabdist_messages.h"

namespace slabdist {
namespace {

MemoryRun voxelRun(int64_t n, int slaves) {
    MemoryRun run;
    run.nx = run.ny = run.nz = n;
    run.slaves = slaves;
    return run;
}

TEST(PlanMemory, SlavesShareTheWorkAndTheMasterHoldsTheVolume) {
    // 100^3 voxels, 3 slaves: chunks of 33, 33 and 34 slices, each message
    // padded to 300 slices.
    const MemoryPlan plan = planMemory(voxelRun(100, 3));
    const int64_t n = 1000000, plane = 10000;
    EXPECT_EQ(plan.master, 7 * n + 4 * 34 * plane + 4);
    ASSERT_EQ(plan.slave.size(), 3u);
    const int64_t fixed = plan.slave[0] - 300 * plane - 8 * 33 * plane;
    EXPECT_GT(fixed, 0);
    EXPECT_LT(fixed, 1000);
    EXPECT_EQ(plan.slave[2] - plan.slave[0], 8 * plane);
    EXPECT_EQ(plan.shape.master, plan.master);
    EXPECT_EQ(plan.shape.divided, 8 * n);
    // A job of one process: the master's arrays alone.
    EXPECT_EQ(planMemory(voxelRun(100, 0)).master, 7 * n);
    EXPECT_TRUE(planMemory(voxelRun(100, 0)).slave.empty());
}

TEST(PlanMemory, PerVoxelBytesOfEachRun) {
    struct Case {
        const char *name;
        bool boundary, floatRun;
        int labelBytes;
        bool nearest, second;
        int64_t masterPerVoxel;
    };
    const Case cases[] = {
        {"boundary", true, false, 1, false, false, 46},
        {"float", false, true, 1, false, false, 6},
        {"float 16-bit labels, nearest, second pass", false, true, 2, true, true, 14},
        {"float boundary", true, true, 1, false, false, 53},
    };
    for (const Case &c : cases) {
        MemoryRun run = voxelRun(40, 0);
        run.boundary = c.boundary;
        run.floatRun = c.floatRun;
        run.labelBytes = c.labelBytes;
        run.nearest = c.nearest;
        run.secondPass = c.second;
        EXPECT_EQ(planMemory(run).master, c.masterPerVoxel * 64000) << c.name;
    }
}

TEST(PlanMemory, TheVerboseLine) {
    EXPECT_EQ(describePlan(planMemory(voxelRun(100, 0)), 1000000), "memory: master 7 MB (7.0 bytes a voxel on the master)");
    MemoryPlan plan;
    plan.master = 3 << 20;
    plan.slave = {1 << 20, (2 << 20) + 1};
    EXPECT_EQ(describePlan(plan, 1 << 20), "memory: master 3 MB, slaves at most 3 MB each (3.0 bytes a voxel on the master)");
}

}  // namespace
}  // namespace slabdist
