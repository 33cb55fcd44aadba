// Broken jobs: a slave process killed in the middle of a run of an MPI
// program must end the whole job with a non-zero status within 30 seconds,
// leave none of the program's processes behind, and leave the earlier output
// as it was, with no temporary beside it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process_watch.h"
#include "sanitizer_env.h"
#include "scene_fixture.h"

namespace {

using scenetest::Scene;
using Clock = std::chrono::steady_clock;

std::string q(const std::string &word) { return scenetest::shellQuote(word); }

// A ball of `inside` in a background of `outside`, with some texture so the
// grey programs have work on every voxel.
Scene ballScene(int w, int h, int z, int bits) {
    Scene s(w, h, z, bits);
    const double cx = w / 2.0, cy = h / 2.0, cz = z / 2.0, r = std::min({w, h, z}) / 3.0;
    for (int k = 0; k < z; ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (k - cz) * (k - cz));
                bool in = d < r;
                s.at(x, y, k) = bits == 1 ? (in ? 1 : 0) : static_cast<uint16_t>((in ? 120 : 40) + (x * 7 + y * 3 + k) % 11);
            }
    return s;
}

struct Job {
    std::string program;
    std::function<Scene()> scene;  // big enough for the run to last a few seconds
    std::function<std::string(const std::string &in, const std::string &out)> arguments;
};

const std::vector<Job> &jobs() {
    static const std::vector<Job> table = {
        {"slabdist", [] { return ballScene(256, 256, 160, 1); },
         [](const std::string &in, const std::string &out) { return q(in) + " " + q(out) + " 0 3"; }},
        {"regridder", [] { return ballScene(320, 320, 160, 1); },
         [](const std::string &in, const std::string &out) {
             return q(in) + " " + q(out) + " 0 0.5 0.5 0.5 0 2 2 2 0 0 4";
         }},
        {"fuzzyseg", [] { return ballScene(256, 256, 160, 8); },
         [](const std::string &in, const std::string &out) {
             return q(in) + " " + q(out) +
                    " -objects 1 120 10.0 0 -seeds 1 128 128 80 -homogeneity 10.0 0 -space 0 -tolerance 0.01";
         }},
        {"scalemap", [] { return ballScene(256, 256, 96, 8); },
         [](const std::string &in, const std::string &out) { return q(in) + " " + q(out); }},
        {"scalefilter", [] { return ballScene(256, 256, 96, 8); },
         [](const std::string &in, const std::string &out) { return q(in) + " " + q(out); }},
    };
    return table;
}

void PrintTo(const Job &job, std::ostream *os) { *os << job.program; }

bool isFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class BrokenJob : public testing::TestWithParam<Job> {};

TEST_P(BrokenJob, KilledSlaveEndsTheJob) {
    const Job &job = GetParam();
    if (!isFile(scenetest::programPath(job.program))) GTEST_SKIP() << job.program << " is not built in this tree";
    scenetest::useShippedEnvironment();
    robustness::useSanitizerSettings();
    std::string dir = scenetest::makeTempDir(job.program + "_broken");
    std::string in = dir + "/in.IM0", out = dir + "/out.IM0", log = dir + "/run.log";
    scenetest::writeScene(in, job.scene());
    // An earlier result: the broken run must leave it, and no temporary.
    const std::string earlier = "an earlier result\n";
    scenetest::writeFileBytes(out, earlier);
    std::string command = "cd " + q(dir) + " && exec " + scenetest::mpiexec(3) + " " +
                          q(scenetest::programPath(job.program)) + " " + job.arguments(in, out) + " >" + q(log) +
                          " 2>&1";

    pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(launcher, launcher);

    // Wait for all three ranks, give the run a moment to get into its work,
    // then kill a slave.
    int status = 0;
    bool ended = false;
    robustness::ProcessInfo victim;
    auto start = Clock::now();
    Clock::time_point allUp{};
    while (Clock::now() - start < std::chrono::seconds(30)) {
        if (waitpid(launcher, &status, WNOHANG) == launcher) {
            ended = true;
            break;
        }
        std::vector<robustness::ProcessInfo> ranks = robustness::findProcesses(job.program, dir);
        if (ranks.size() == 3) {
            if (allUp == Clock::time_point{}) allUp = Clock::now();
            if (Clock::now() - allUp >= std::chrono::milliseconds(300)) {
                for (const robustness::ProcessInfo &p : ranks)
                    if (p.rank == 1) victim = p;
                if (victim.pid) break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended) {
        FAIL() << "the run ended (status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1)
               << ") before a slave could be killed: the scene is too small\n"
               << scenetest::readFileBytes(log);
    }
    ASSERT_NE(victim.pid, 0) << "no slave of rank 1 found\n" << scenetest::readFileBytes(log);
    ASSERT_EQ(kill(victim.pid, SIGKILL), 0);
    auto killedAt = Clock::now();

    while (Clock::now() - killedAt < std::chrono::seconds(30)) {
        if (waitpid(launcher, &status, WNOHANG) == launcher) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - killedAt).count();
    if (!ended) {
        kill(-launcher, SIGKILL);
        waitpid(launcher, &status, 0);
    }
    std::vector<robustness::ProcessInfo> left = robustness::remainingAfter(job.program, dir, 5.0);
    robustness::killAll(left);
    std::string output = scenetest::readFileBytes(log);

    EXPECT_TRUE(ended) << "the job did not end within 30 s of the kill\n" << output;
    if (ended) {
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the job reported success after losing a slave (" << seconds << " s)\n" << output;
    }
    EXPECT_TRUE(left.empty()) << "processes left behind:\n" << robustness::describe(left) << output;
    EXPECT_EQ(scenetest::readFileBytes(out), earlier) << "the earlier output was replaced\n" << output;
    // The launcher ends the other ranks with SIGKILL, which leaves the
    // master's temporary (and lock file): named so that it says what it is,
    // and nothing else.
    scenetest::CommandResult files = scenetest::runCommand(
        "cd " + q(dir) + " && find . -type f ! -name in.IM0 ! -name out.IM0 ! -name run.log ! -name 3DORVELAN.ERR "
        "! -name '.out.orvelan-tmp-??????.IM0' ! -name '.scaleImage.orvelan-tmp-??????.IM0' "
        "! -name '.scaleImage.IM0.orvelan-lock'", 30);
    EXPECT_EQ(files.output, "") << "files other than the earlier ones and the named temporaries\n" << output;
    if (job.program == "scalefilter") {
        // A lock file left by a killed run locks nothing: the next run goes.
        scenetest::CommandResult again = scenetest::runCommand(command, 120);
        EXPECT_EQ(again.status, 0) << scenetest::readFileBytes(log);
        EXPECT_NE(scenetest::readFileBytes(out), earlier);
    }
    if (!HasFailure()) {
        std::string rm = "rm -rf " + q(dir);
        if (std::system(rm.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, BrokenJob, testing::ValuesIn(jobs()),
                         [](const testing::TestParamInfo<Job> &info) { return info.param.program; });

}  // namespace
