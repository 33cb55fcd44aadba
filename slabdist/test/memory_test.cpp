// The memory plan of slabdist's runs against the arrays the processes hold.
#include <gtest/gtest.h>

#include <algorithm>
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

// Across slaves the master's share stays under its pieces' bounds whatever
// the depth; a float run's slave holds its arrays (labels, in-plane sites,
// those of the second pass, the nearest sites' labels) and one array more
// while they are exchanged, for the larger of its slices and its rows.
TEST(PlanMemory, AcrossSlavesTheMasterHoldsNoVolume) {
    for (int64_t depth : {int64_t(64), int64_t(4096)}) {
        MemoryRun run = voxelRun(64, 4);
        run.nz = depth;
        run.acrossSlaves = true;
        run.floatRun = true;
        run.labelBytes = 2;
        run.nearest = run.secondPass = true;
        const MemoryPlan plan = planMemory(run);
        EXPECT_LE(plan.master, (int64_t{24} << 20) + 4 * 64 * 64) << depth;
        ASSERT_EQ(plan.slave.size(), 4u);
        const int64_t slice = 64 * 64, own = (depth / 4) * slice, rows = 16 * 64 * depth;
        EXPECT_EQ(plan.slave[0], (2 + 4 + 4 + 2 + 4) * std::max(own, rows) + 512 * (depth / 4) + 3 * slice) << depth;
        EXPECT_EQ(plan.shape.divided, 16 * 64 * 64 * depth);
        run.floatRun = false;
        run.labelBytes = 1;
        EXPECT_LE(planMemory(run).master, (int64_t{24} << 20)) << depth;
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
