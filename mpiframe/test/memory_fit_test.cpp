// What a process may allocate, read from a tree laid out like /proc and
// /sys/fs/cgroup, and the verdict on whether a job fits its hosts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "memory_fit.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t MB = int64_t{1} << 20;

class FakeSystem : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("memfit-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        write("proc/meminfo", "MemTotal:       8000000 kB\nMemAvailable:    4194304 kB\nBuffers: 1 kB\n");
        unsetenv("ORVELAN_MEMORY_LIMIT");
    }
    void TearDown() override {
        fs::remove_all(root);
        unsetenv("ORVELAN_MEMORY_LIMIT");
    }
    void write(const std::string &path, const std::string &text) {
        fs::create_directories((root / path).parent_path());
        std::ofstream(root / path) << text;
    }
    int64_t usable() { return memfit::usableMemory(root.string()); }
    fs::path root;
};

TEST_F(FakeSystem, MemAvailableWithoutCgroups) { EXPECT_EQ(usable(), 4 * 1024 * MB); }

TEST_F(FakeSystem, CgroupV1LimitLessUsageCountsCleanPagesAsFree) {
    write("proc/self/cgroup", "9:pids:/\n4:memory:/jobs/one\n0::/\n");
    write("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
    write("sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", std::to_string(3000 * MB) + "\n");
    write("sys/fs/cgroup/memory/jobs/memory.usage_in_bytes", std::to_string(100 * MB) + "\n");
    write("sys/fs/cgroup/memory/jobs/one/memory.limit_in_bytes", std::to_string(512 * MB) + "\n");
    write("sys/fs/cgroup/memory/jobs/one/memory.usage_in_bytes", std::to_string(200 * MB) + "\n");
    write("sys/fs/cgroup/memory/jobs/one/memory.stat", "cache 1\ntotal_inactive_file " + std::to_string(50 * MB) + "\n");
    EXPECT_EQ(usable(), 362 * MB);
    // A parent with less room left than its child's limit bounds it.
    write("sys/fs/cgroup/memory/jobs/memory.usage_in_bytes", std::to_string(2800 * MB) + "\n");
    EXPECT_EQ(usable(), 200 * MB);
}

TEST_F(FakeSystem, CgroupV1InANamespaceIsTheMountRoot) {
    write("proc/self/cgroup", "4:memory:/outside/view\n");
    write("sys/fs/cgroup/memory/memory.limit_in_bytes", std::to_string(256 * MB) + "\n");
    write("sys/fs/cgroup/memory/memory.usage_in_bytes", std::to_string(56 * MB) + "\n");
    EXPECT_EQ(usable(), 200 * MB);
}

TEST_F(FakeSystem, CgroupV2MaxAndCurrent) {
    write("proc/self/cgroup", "0::/user/job\n");
    write("sys/fs/cgroup/cgroup.controllers", "memory pids\n");
    write("sys/fs/cgroup/user/memory.max", "max\n");
    write("sys/fs/cgroup/user/job/memory.max", std::to_string(1024 * MB) + "\n");
    write("sys/fs/cgroup/user/job/memory.current", std::to_string(24 * MB) + "\n");
    EXPECT_EQ(usable(), 1000 * MB);
}

TEST_F(FakeSystem, TheSettingLowersButNeverRaises) {
    setenv("ORVELAN_MEMORY_LIMIT", std::to_string(100 * MB).c_str(), 1);
    EXPECT_EQ(usable(), 100 * MB);
    setenv("ORVELAN_MEMORY_LIMIT", std::to_string(9000 * MB).c_str(), 1);
    EXPECT_EQ(usable(), 4096 * MB);
    for (const char *bad : {"", "1G", "-5", "0", "12.5"}) {
        setenv("ORVELAN_MEMORY_LIMIT", bad, 1);
        EXPECT_EQ(memfit::memoryLimitSetting(), -2) << bad;
    }
}

// A job of a master and slaves on hosts: needs and readings in MB.
std::vector<memfit::ProcessShare> job(const std::vector<std::string> &hosts, const std::vector<int64_t> &usable,
                                      int64_t master, int64_t slave) {
    std::vector<memfit::ProcessShare> shares;
    for (size_t r = 0; r < hosts.size(); ++r)
        shares.push_back(memfit::ProcessShare{hosts[r], usable[r] * MB, (r == 0 ? master : slave) * MB, ""});
    return shares;
}

TEST(CheckJobFits, ProcessesOfOneHostShareItsMemory) {
    const memfit::JobShape shape{100 * MB, 400 * MB, 0};
    // Each slave alone fits its host's reading, the three together do not.
    EXPECT_EQ(memfit::checkJobFits(job({"a", "b", "b", "b"}, {1000, 350, 350, 350}, 100, 133), shape),
              "host b has 350 MB of memory for this job, and its 3 processes need 399 MB; the job needs at least "
              "2 hosts with 350 MB free each (and at least 3 slaves spread over them)");
    EXPECT_EQ(memfit::checkJobFits(job({"a", "b", "c", "c"}, {1000, 350, 350, 350}, 100, 133), shape), "");
    // Hosts of one name on two machines are two hosts.
    std::vector<memfit::ProcessShare> twoMachines = job({"a", "b", "b", "b"}, {1000, 350, 350, 350}, 100, 133);
    twoMachines[3].machine = "another boot id";
    EXPECT_EQ(memfit::checkJobFits(twoMachines, shape), "");
    // Unknown readings never refuse.
    EXPECT_EQ(memfit::checkJobFits(job({"a", "b"}, {-1, -1}, 100000, 100000), shape), "");
}

TEST(CheckJobFits, AdviceInHostsOrAMasterThatCannotShrink) {
    // One host of 500 MB, a job of 100 MB on the master and 1200 MB of slave work.
    const memfit::JobShape shape{100 * MB, 1200 * MB, 10 * MB};
    EXPECT_EQ(memfit::checkJobFits(job({"a", "a", "a"}, {500, 500, 500}, 100, 610), shape),
              "host a has 500 MB of memory for this job, and its 3 processes need 1320 MB; the job needs at least "
              "3 hosts with 500 MB free each (and at least 3 slaves spread over them)");
    EXPECT_EQ(memfit::checkJobFits(job({"a", "b"}, {500, 9000}, 700, 10), memfit::JobShape{700 * MB, 0, 10 * MB}),
              "host a has 500 MB of memory for this job, and its 1 process needs 700 MB; the master's share alone "
              "needs 700 MB, which more processes do not make smaller: rank 0 needs a host with that much free");
    // Slaves of a fixed share (a streamed job) that one host cannot hold
    // all of: fewer a host on more hosts; none when one alone is too much.
    const memfit::JobShape fixed{22 * MB, 0, 22 * MB};
    EXPECT_EQ(memfit::checkJobFits(job({"a", "a", "a", "a"}, {57, 57, 57, 57}, 22, 22), fixed),
              "host a has 57 MB of memory for this job, and its 4 processes need 88 MB; the job needs at least "
              "2 hosts with 57 MB free each (and at least 3 slaves spread over them)");
    EXPECT_EQ(memfit::checkJobFits(job({"a", "a"}, {20, 20}, 10, 22), memfit::JobShape{10 * MB, 0, 22 * MB}),
              "host a has 20 MB of memory for this job, and its 2 processes need 32 MB; no number of hosts with "
              "20 MB free each can hold it");
}

}  // namespace
