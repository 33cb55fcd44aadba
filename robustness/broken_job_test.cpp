// Broken jobs: a slave process killed in the middle of a run of an MPI
// program must end the whole job with a non-zero status within 30 seconds,
// leave none of the program's processes behind, and leave the earlier output
// as it was; so must a run whose output passes the file size limit, and one
// whose slave cannot write its share of the output.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "broken_run.h"
#include "sanitizer_env.h"

namespace {

std::string q(const std::string &word) { return scenetest::shellQuote(word); }

bool isFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A directory with the job's input scene and an earlier result in out.IM0
// (a broken run must leave it), and the three-process command that runs the
// job there with its lines in run.log.
struct JobSetup {
    std::string dir, in, out, log, command;
    const std::string earlier = "an earlier result\n";

    JobSetup(const robustness::ProgramJob &job, const std::string &purpose) {
        dir = scenetest::makeTempDir(job.program + "_" + purpose);
        in = dir + "/in.IM0";
        out = dir + "/out.IM0";
        log = dir + "/run.log";
        scenetest::Scene scene = job.scene();
        scenetest::writeScene(in, scene);
        scenetest::writeFileBytes(out, earlier);
        command = "cd " + q(dir) + " && exec " + scenetest::mpiexec(3) + " " + q(scenetest::programPath(job.program)) +
                  " " + job.arguments(in, out, scene) + " >" + q(log) + " 2>&1";
    }
};

class BrokenJob : public testing::TestWithParam<robustness::ProgramJob> {};

TEST_P(BrokenJob, KilledSlaveEndsTheJob) {
    const robustness::ProgramJob &job = GetParam();
    if (!isFile(scenetest::programPath(job.program))) GTEST_SKIP() << job.program << " is not built in this tree";
    scenetest::useShippedEnvironment();
    robustness::useSanitizerSettings();
    const JobSetup setup(job, "broken");
    const std::string &dir = setup.dir, &out = setup.out, &log = setup.log, &command = setup.command,
                      &earlier = setup.earlier;

    robustness::BrokenRun run = robustness::killSlaveDuringRun(command, job.program, dir, 3, 1);
    std::string output = scenetest::readFileBytes(log);
    if (run.endedEarly) {
        FAIL() << "the run ended (status " << (WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1)
               << ") before a slave could be killed: the scene is too small\n"
               << output;
    }
    ASSERT_TRUE(run.victimFound) << "no slave of rank 1 found\n" << output;
    EXPECT_TRUE(run.ended) << "the job did not end within 30 s of the kill\n" << output;
    if (run.ended) {
        EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "the job reported success after losing a slave (" << run.seconds << " s)\n" << output;
    }
    EXPECT_TRUE(run.left.empty()) << "processes left behind:\n" << robustness::describe(run.left) << output;
    EXPECT_EQ(scenetest::readFileBytes(out), earlier) << "the earlier output was replaced\n" << output;
    // The launcher ends the other ranks with SIGKILL: the master's
    // temporaries have no name, so only scalefilter's lock file (which
    // holds no lock once its holder is gone) may stay.
    scenetest::CommandResult files = scenetest::runCommand(
        "cd " + q(dir) + " && find . -type f ! -name in.IM0 ! -name out.IM0 ! -name run.log ! -name 3DORVELAN.ERR "
        "! -name '.scaleImage.IM0.orvelan-lock'", 30);
    EXPECT_EQ(files.output, "") << "files other than the earlier ones\n" << output;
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

// A run interrupted at the launcher (Ctrl-C): the launcher hands the signal
// to every rank, the slaves leave it to the master, the master removes its
// temporaries and lock, and the earlier output stays as it was; no process
// crashes on the way.
TEST_P(BrokenJob, InterruptedRunLeavesTheEarlierOutputAndNoTemporary) {
    const robustness::ProgramJob &job = GetParam();
    if (!isFile(scenetest::programPath(job.program))) GTEST_SKIP() << job.program << " is not built in this tree";
    scenetest::useShippedEnvironment();
    robustness::useSanitizerSettings();
    const JobSetup setup(job, "interrupted");
    const std::string &dir = setup.dir, &out = setup.out, &log = setup.log, &command = setup.command,
                      &earlier = setup.earlier;
    robustness::BrokenRun run =
        robustness::killSlaveDuringRun(command, job.program, dir, 3, robustness::launcherRank, SIGINT);
    std::string output = scenetest::readFileBytes(log);
    if (run.endedEarly) GTEST_SKIP() << "the run ended before it could be interrupted";
    EXPECT_TRUE(run.ended) << "the job did not end within 30 s of the interrupt\n" << output;
    EXPECT_TRUE(run.left.empty()) << "processes left behind:\n" << robustness::describe(run.left) << output;
    EXPECT_EQ(scenetest::readFileBytes(out), earlier) << "the earlier output was replaced\n" << output;
    // The slaves end on the interrupt, not on a failure inside MPI after
    // the master has gone.
    for (const char *crash : {"backtrace", "Caught signal", "Fatal error"})
        EXPECT_EQ(output.find(crash), std::string::npos) << crash << "\n" << output;
    scenetest::CommandResult files = scenetest::runCommand(
        "cd " + q(dir) + " && find . -type f ! -name in.IM0 ! -name out.IM0 ! -name run.log ! -name 3DORVELAN.ERR", 30);
    EXPECT_EQ(files.output, "") << "left behind\n" << output;
    if (!HasFailure()) {
        std::string rm = "rm -rf " + q(dir);
        if (std::system(rm.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
    }
}

// The files in dir but the job's own (input, earlier output, log, error log).
std::string leftIn(const std::string &dir) {
    return scenetest::runCommand("cd " + q(dir) + " && find . ! -name . ! -name in.IM0 ! -name out.IM0 ! -name run.log "
                                 "! -name 3DORVELAN.ERR", 30)
        .output;
}

// An output past the file size limit (ulimit -f, SIGXFSZ left as the shell
// has it): the program says so (EFBIG, "File too large") in its error line
// instead of dying of the signal, ends the job with a non-zero status, and
// leaves the earlier output and nothing else.
TEST_P(BrokenJob, OutputPastTheFileSizeLimitIsAnErrorLine) {
    robustness::ProgramJob job = GetParam();
    if (!isFile(scenetest::programPath(job.program))) GTEST_SKIP() << job.program << " is not built in this tree";
    scenetest::useShippedEnvironment();
    robustness::useSanitizerSettings();
    // 9 MiB: above what MPI's shared memory needs (8 MiB for three
    // processes here), below every output (10 MiB and more).
    while (static_cast<long long>(job.width) * job.height * job.slices < 10LL << 20) job.slices *= 2;
    const JobSetup setup(job, "fsize");
    scenetest::CommandResult r =
        scenetest::runCommand("trap - XFSZ; ulimit -f 9216 && (" + setup.command + "); echo status $?", 120);
    std::string output = scenetest::readFileBytes(setup.log);
    EXPECT_EQ(r.output.find("status 0\n"), std::string::npos) << output;
    EXPECT_EQ(r.output.find("status " + std::to_string(128 + SIGXFSZ)), std::string::npos) << output;
    EXPECT_NE(output.find("File too large"), std::string::npos) << output;
    EXPECT_EQ(scenetest::readFileBytes(setup.out), setup.earlier) << output;
    EXPECT_EQ(leftIn(setup.dir), "") << output;
    if (!HasFailure()) {
        std::string rm = "rm -rf " + q(setup.dir);
        if (std::system(rm.c_str()) != 0) ADD_FAILURE() << "cannot remove " << setup.dir;
    }
}

// The slave of rank 1, on the master's host, cannot write into the output
// (pwrite fails with ENOSPC in its process alone). regridder's slaves write
// their results there themselves: the run ends with the write line and its
// reason, a non-zero status, the earlier output and nothing else left. The
// other programs' slaves do not write with pwrite (or send their slices to
// the master when they cannot): their output is that of a run without the
// failure.
TEST_P(BrokenJob, SlaveWhoseWriteFailsEndsTheRunOrLeavesItToTheMaster) {
    const robustness::ProgramJob job = GetParam().smaller(2);
    if (!isFile(scenetest::programPath(job.program))) GTEST_SKIP() << job.program << " is not built in this tree";
    scenetest::useShippedEnvironment();
    robustness::useSanitizerSettings();
    const JobSetup setup(job, "pwrite");
    const std::string failing = "export LD_PRELOAD=" + q(SYSCALL_SHIM_LIBRARY) +
                                " FAIL_PWRITE_RANK=1 ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}"
                                "verify_asan_link_order=0\"; ";
    scenetest::CommandResult r = scenetest::runCommand(failing + "(" + setup.command + "); echo status $?", 120);
    std::string output = scenetest::readFileBytes(setup.log);
    if (job.program == "regridder") {
        EXPECT_EQ(r.output.find("status 0\n"), std::string::npos) << output;
        EXPECT_NE(output.find("Can't write the output file " + setup.out + ".\n" + setup.out + ": " +
                              std::strerror(ENOSPC) + "\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(scenetest::readFileBytes(setup.out), setup.earlier) << output;
        EXPECT_EQ(leftIn(setup.dir), "") << output;
    } else {
        ASSERT_NE(r.output.find("status 0\n"), std::string::npos) << output;
        std::string withFailure = scenetest::readFileBytes(setup.out);
        scenetest::CommandResult plain = scenetest::runCommand(setup.command, 120);
        ASSERT_EQ(plain.status, 0) << scenetest::readFileBytes(setup.log);
        EXPECT_TRUE(withFailure == scenetest::readFileBytes(setup.out)) << "the outputs differ\n" << output;
    }
    if (!HasFailure()) {
        std::string rm = "rm -rf " + q(setup.dir);
        if (std::system(rm.c_str()) != 0) ADD_FAILURE() << "cannot remove " << setup.dir;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, BrokenJob, testing::ValuesIn(robustness::programJobs()),
                         [](const testing::TestParamInfo<robustness::ProgramJob> &c) { return c.param.program; });


// A run of several outputs whose last destination cannot be replaced (its
// earlier file is immutable, which stops even root's rename): every earlier
// output is left byte-identical, the failure is reported naming that file,
// and nothing else is left in the folder.
struct SeveralOutputs {
    const char *name;
    int bits;                           // of the input scene
    std::string command;                // run in the folder; in.IM0 (and in.nii.gz) there
    std::vector<std::string> outputs;   // each with an earlier file; the last is blocked
};

TEST(SeveralOutputs, LastThatCannotBeReplacedLeavesEveryEarlierFile) {
    const SeveralOutputs runs[] = {
        {"distmap", 1, q(scenetest::programPath("distmap")) + " in.IM0 dist.IM0 vor.IM0", {"dist.IM0", "vor.IM0"}},
        {"scalefilter", 8, scenetest::mpiexec(3) + " " + q(scenetest::programPath("scalefilter")) + " in.IM0 out.IM0",
         {"out.IM0", "scaleImage.IM0"}},
        {"fuzzyseg", 8,
         scenetest::mpiexec(3) + " " + q(scenetest::programPath("fuzzyseg")) +
             " in.IM0 out.IM0 -objects 1 120 10.0 0 -seeds 1 12 10 6 -homogeneity 10.0 0 -space 0 -tolerance 0.01"
             " -scale_file scale.IM0",
         {"out.IM0", "scale.IM0"}},
        {"orvelan danielsson", 1,
         q(scenetest::programPath("orvelan")) + " danielsson in.nii.gz out.nii.gz --voronoi vor.nii.gz",
         {"out.nii.gz", "out.json", "vor.nii.gz", "vor.json"}},
    };
    if (!isFile(scenetest::programPath("orvelan")) || !isFile(scenetest::programPath("distmap")))
        GTEST_SKIP() << "the programs are not built in this tree";
    scenetest::useShippedEnvironment();
    robustness::useSanitizerSettings();
    // What each destination holds before the run; a sidecar is one that
    // orvelan wrote (a JSON of anyone else's would be kept, the sidecar
    // going beside it under its own name).
    auto earlier = [](const std::string &o) {
        return o.size() > 5 && o.compare(o.size() - 5, 5, ".json") == 0
                   ? "{\"Subcommand\": \"earlier\", \"ProgramCommand\": \"earlier " + o + "\"}\n"
                   : "earlier " + o + "\n";
    };
    for (const SeveralOutputs &run : runs) {
        const std::string dir = scenetest::makeTempDir("several"), work = scenetest::makeTempDir("several_work");
        scenetest::writeScene(dir + "/in.IM0", robustness::ballScene(24, 20, 12, run.bits));
        scenetest::CommandResult made = scenetest::runCommand(
            q(scenetest::programPath("im0convert")) + " " + q(dir + "/in.IM0") + " " + q(dir + "/in.nii.gz"), 60);
        ASSERT_EQ(made.status, 0) << made.output;
        for (const std::string &o : run.outputs) scenetest::writeFileBytes(dir + "/" + o, earlier(o));
        const std::string blocked = dir + "/" + run.outputs.back();
        if (std::system(("chattr +i " + q(blocked) + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "no immutable files here (chattr +i needs root and a file system that has them)";
        scenetest::CommandResult r = scenetest::runCommand(
            "cd " + q(dir) + " && TMPDIR=" + q(work) + " " + run.command + " > run.log 2>&1; echo status $?", 120);
        std::string output = scenetest::readFileBytes(dir + "/run.log");
        (void)std::system(("chattr -i " + q(blocked)).c_str());
        EXPECT_EQ(r.output.find("status 0\n"), std::string::npos) << run.name << "\n" << output;
        EXPECT_NE(output.find(run.outputs.back()), std::string::npos) << run.name << "\n" << output;
        for (const std::string &o : run.outputs)
            EXPECT_EQ(scenetest::readFileBytes(dir + "/" + o), earlier(o)) << run.name << ": " << o;
        std::string left = leftIn(dir);
        for (const std::string &o : run.outputs) {
            size_t at = left.find("./" + o + "\n");
            if (at != std::string::npos) left.erase(at, o.size() + 3);
        }
        if (left.find("./in.nii.gz\n") != std::string::npos) left.erase(left.find("./in.nii.gz\n"), 12);
        EXPECT_EQ(left, "") << run.name << "\n" << output;
        if (!HasFailure()) (void)std::system(("rm -rf " + q(dir) + " " + q(work)).c_str());
    }
}

}  // namespace
