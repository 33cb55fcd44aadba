// Several hosts: the MPI programs run across simulated hosts that
// robustness/hosts/ builds from Linux namespaces on this machine (own
// network, hostname, IPC and, but for the first, pid namespaces, joined by a
// bridge), started by mpiexec through a launcher that enters a host's
// namespaces. Ranks 0 and 1 run on the first host, rank 2 and 3 on the
// second and third, so that slaves share memory on one host and talk over
// the links with the others.
//
// Checked: the data equal those of a one-host run with the same process
// count; the slaves' hello lines name the hosts they ran on; the traffic
// crossed the links; a slave killed on another host ends the job within
// 30 s. Without root, or where namespaces are refused, every test skips
// with one line saying why. The hosts are torn down at the end, and by
// themselves within a second should this program be killed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "broken_run.h"
#include "sanitizer_env.h"
#include "heartbeat.h"
#include "teardown_watchdog.h"

namespace {

using scenetest::CommandResult;

constexpr int kHosts = 3;
constexpr int kRanks = 4;  // two on the first host, one on each other
constexpr int kRemoteRank = 2;  // the one on the second host

std::string q(const std::string &word) { return scenetest::shellQuote(word); }

bool isFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string firstLine(const std::string &text) {
    std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? "(no message)" : line;
}

// Bytes received and sent by eth0 in the network namespace of `pid`.
struct LinkBytes {
    uint64_t received = 0, sent = 0;
};

bool readLinkBytes(int pid, LinkBytes &bytes) {
    std::ifstream dev("/proc/" + std::to_string(pid) + "/net/dev");
    std::string line;
    while (std::getline(dev, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != "eth0") continue;
        std::istringstream fields(line.substr(colon + 1));
        uint64_t v[9];
        for (uint64_t &x : v) fields >> x;
        if (!fields) return false;
        bytes.received = v[0];
        bytes.sent = v[8];
        return true;
    }
    return false;
}

std::string netNamespace(int pid) {
    char target[128];
    std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Processes (pid) whose network namespace is one of `namespaces`.
std::vector<int> processesIn(const std::set<std::string> &namespaces) {
    std::vector<int> found;
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    while (dirent *entry = readdir(proc)) {
        std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (namespaces.count(netNamespace(std::stoi(name)))) found.push_back(std::stoi(name));
    }
    closedir(proc);
    return found;
}

// A set of simulated hosts, built once for all tests that use it.
struct Hosts {
    std::string skipReason;  // set when this machine cannot build them
    std::string failure;     // set when building them went wrong
    std::string state;       // hosts-up.sh's state directory
    std::vector<std::string> names;
    std::vector<int> pids;   // a process in each host's namespaces
    std::set<std::string> namespaces;
};

// Builds kHosts hosts named PREFIX1.., with `delay` ("MS+JITTER") on every
// link when it is not empty.
Hosts *buildHosts(const std::string &tag, const std::string &delay) {
    Hosts *h = new Hosts;
    if (geteuid() != 0) {
        h->skipReason = "simulated hosts need root (network namespaces, veth links, a bridge)";
    } else {
        std::string dir = scenetest::makeTempDir(tag);
        h->state = dir + "/state";
        std::string prefix = tag + std::to_string(getpid() % 100000) + "n";
        CommandResult up = scenetest::runCommand(
            "bash " + q(std::string(MULTIHOST_SCRIPTS) + "/hosts-up.sh") + " -n " + std::to_string(kHosts) + " -p " +
                prefix + " -o " + std::to_string(getpid()) + (delay.empty() ? "" : " -d " + delay) + " " +
                q(h->state) + " 2>&1 >/dev/null",
            60);
        if (up.status == 77) {
            h->skipReason = firstLine(up.output);
        } else if (up.status != 0) {
            h->failure = "hosts-up.sh failed (status " + std::to_string(up.status) + "):\n" + up.output;
        } else {
            for (int i = 1; i <= kHosts; ++i) {
                std::string name = prefix + std::to_string(i);
                std::ifstream pidFile(h->state + "/" + name + ".pid");
                int pid = 0;
                pidFile >> pid;
                h->names.push_back(name);
                h->pids.push_back(pid);
                h->namespaces.insert(netNamespace(pid));
            }
            if (h->namespaces.size() != kHosts || h->namespaces.count(netNamespace(getpid())) ||
                h->namespaces.count(""))
                h->failure = "the simulated hosts do not have network namespaces of their own";
        }
    }
    if (!h->skipReason.empty()) std::cout << "multihost: cannot build simulated hosts: " << h->skipReason << std::endl;
    return h;
}

void tearDownHosts(Hosts *&h) {
    if (!h->state.empty()) {
        CommandResult down = scenetest::runCommand(
            "bash " + q(std::string(MULTIHOST_SCRIPTS) + "/hosts-down.sh") + " " + q(h->state), 60);
        if (down.status != 0) std::cerr << "hosts-down.sh failed:\n" << down.output;
        rmdir(h->state.substr(0, h->state.rfind('/')).c_str());
        std::vector<int> left = processesIn(h->namespaces);
        if (!left.empty()) {
            // Reported as a failure of the whole program: gtest counts it.
            ADD_FAILURE() << left.size() << " processes left in the simulated hosts' namespaces";
        }
    }
    delete h;
    h = nullptr;
}

// A hosts file for mpiexec: the first host twice, the others once.
std::string writeHostfile(const Hosts &h, const std::string &dir) {
    std::string path = dir + "/hostfile";
    std::ofstream f(path);
    for (int i = 0; i < kHosts; ++i) f << h.names[i] << ":" << (i == 0 ? kRanks - kHosts + 1 : 1) << "\n";
    return path;
}

// The command that runs `program arguments` across the hosts from the
// first one, output to `log`. UCX is told the hosts' one interface, as on a
// cluster whose hosts have several.
// The job on this machine alone, in `dir`: the reference of the runs
// across hosts.
CommandResult onOneHost(const std::string &dir, const std::string &program, const std::string &arguments,
                        int seconds = 240) {
    return scenetest::runCommand("cd " + q(dir) + " && " + scenetest::mpiexec(kRanks) + " " +
                                     q(scenetest::programPath(program)) + " " + arguments,
                                 seconds);
}

std::string acrossHosts(const Hosts &h, const std::string &dir, const std::string &program,
                        const std::string &arguments, const std::string &log) {
    std::string launch = h.state + "/launch";
    std::string inner = "cd " + q(dir) + " && UCX_NET_DEVICES=eth0 MPIEXEC_TIMEOUT=60 exec " +
                        scenetest::mpiexec(kRanks) + " -f " + q(writeHostfile(h, dir)) + " -launcher ssh -launcher-exec " +
                        q(launch) + " " + q(scenetest::programPath(program)) + " " + arguments + " >" + q(log) +
                        " 2>&1";
    return "cd " + q(dir) + " && exec " + q(launch) + " " + q(h.names[0]) + " " + q(inner);
}

// How often the suite's workarounds for MPI's teardown were used in this
// program's runs: printed at the end, and two retries fail it.
int teardownRetries = 0;
int teardownsCut = 0;
int runsAcrossHosts = 0;

// The teardown lines (teardown_watchdog.h) in a run's output.
int countTeardownCuts(const std::string &output) {
    int n = 0;
    for (size_t at = output.find(teardownCutText); at != std::string::npos; at = output.find(teardownCutText, at + 1))
        ++n;
    return n;
}

// The teardown lines of a run, one by one, so that the summary tells which
// ranks were cut short and where.
void printTeardownCuts(const std::string &program, const std::string &output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.find(teardownCutText) != std::string::npos)
            std::cout << "multihost: " << program << ": " << line << std::endl;
}

// A run across hosts, output to `log`: its status, its output and its time.
// A job that wrote its output but failed in MPI's teardown all the same (a
// rank past its bound there, or the launcher failing the job once a rank
// had been cut short) is run once more and counted in teardownRetries.
struct AcrossRun {
    CommandResult result;
    std::string output;
    double seconds = 0.0;
    int cut = 0;  // processes whose teardown was cut short, in the run kept
};

AcrossRun runCountingRetries(const std::string &command, const std::string &log, const std::string &out,
                             const std::string &program, const std::function<void()> &beforeRun = {},
                             const std::function<void()> &afterRun = {}) {
    AcrossRun run;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        unlink(out.c_str());
        if (beforeRun) beforeRun();
        auto start = std::chrono::steady_clock::now();
        run.result = scenetest::runCommand(command, 90);
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.output = scenetest::readFileBytes(log);
        if (afterRun) afterRun();
        run.cut = countTeardownCuts(run.output);
        printTeardownCuts(program, run.output);
        ++runsAcrossHosts;
        teardownsCut += run.cut;
        bool teardownFailed = run.result.status != 0 && isFile(out) &&
                              (run.cut > 0 || run.output.find("APPLICATION TIMED OUT") != std::string::npos);
        if (!teardownFailed || attempt == 2) break;
        ++teardownRetries;
        std::cout << "multihost: " << program << ": the job wrote its output but failed in MPI's teardown (status "
                  << run.result.status << ", " << run.cut << " teardowns cut short); once more\n"
                  << run.result.output << run.output << std::endl;
    }
    return run;
}

// The summary after every test of the program.
class TeardownSummary : public testing::Environment {
public:
    void TearDown() override {
        if (runsAcrossHosts == 0) return;
        std::cout << "multihost: " << runsAcrossHosts << " runs across hosts, " << teardownsCut
                  << " processes whose teardown was cut short, " << teardownRetries << " runs retried" << std::endl;
        if (teardownRetries >= 2) ADD_FAILURE() << teardownRetries << " runs had to be retried (jobs that did not end)";
    }
};

testing::Environment *const teardownSummary = testing::AddGlobalTestEnvironment(new TeardownSummary);

Hosts *hosts = nullptr;

class MultiHost : public testing::Test {
protected:
    static void SetUpTestSuite() { hosts = buildHosts("mh", ""); }

    static void TearDownTestSuite() { tearDownHosts(hosts); }

    void SetUp() override {
        if (!hosts->skipReason.empty()) GTEST_SKIP() << hosts->skipReason;
        ASSERT_TRUE(hosts->failure.empty()) << hosts->failure;
        scenetest::useShippedEnvironment();
        robustness::useSanitizerSettings();
    }

    static std::string acrossHosts(const std::string &dir, const std::string &program, const std::string &arguments,
                                   const std::string &log) {
        return ::acrossHosts(*hosts, dir, program, arguments, log);
    }
};

class MultiHostProgram : public MultiHost, public testing::WithParamInterface<robustness::ProgramJob> {};

// The voxel data across hosts equal those of one host; the slaves say
// where they run; the data crossed the links.
TEST_P(MultiHostProgram, SameDataAsOneHostAndTrafficCrossesTheLinks) {
    const robustness::ProgramJob job = GetParam().smaller(2);
    if (!isFile(scenetest::programPath(job.program))) GTEST_SKIP() << job.program << " is not built in this tree";
    std::string dir = scenetest::makeTempDir(job.program + "_hosts");
    std::string in = dir + "/in.IM0", one = dir + "/one.IM0", across = dir + "/across.IM0";
    scenetest::Scene scene = job.scene();
    scenetest::writeScene(in, scene);

    CommandResult local = onOneHost(dir, job.program, job.arguments(in, one, scene));
    ASSERT_EQ(local.status, 0) << "one host:\n" << local.output;

    std::vector<LinkBytes> before(kHosts), after(kHosts);
    std::string log = dir + "/across.log";
    bool linksRead = true;
    AcrossRun acrossRun = runCountingRetries(
        acrossHosts(dir, job.program, job.arguments(in, across, scene), log), log, across, job.program,
        [&] {
            for (int i = 0; i < kHosts; ++i) linksRead = readLinkBytes(hosts->pids[i], before[i]) && linksRead;
        },
        [&] {
            for (int i = 0; i < kHosts; ++i) linksRead = readLinkBytes(hosts->pids[i], after[i]) && linksRead;
        });
    ASSERT_TRUE(linksRead) << "the links' byte counts cannot be read";
    const CommandResult &run = acrossRun.result;
    const std::string &output = acrossRun.output;
    ASSERT_EQ(run.status, 0) << "across hosts:\n" << run.output << output;

    std::string expected = scenetest::sceneDataBytes(one);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(scenetest::sceneDataBytes(across) == expected) << "the data differ from those of one host";

    if (job.program == "slabdist" || job.program == "regridder") {
        std::set<std::string> slaveHosts;
        std::regex hello(R"(slave (\d+): (\S+): hello\n)");
        for (std::sregex_iterator m(output.begin(), output.end(), hello), end; m != end; ++m)
            slaveHosts.insert((*m)[2].str());
        for (const std::string &name : hosts->names)
            EXPECT_TRUE(slaveHosts.count(name)) << "no slave's hello line names " << name << "\n" << output;
    }

    // Everything a remote slave got and gave went through its link; a
    // host's share of the data (a quarter of the voxels) is the least.
    uint64_t total = 0;
    for (int i = 0; i < kHosts; ++i) total += after[i].sent - before[i].sent;
    uint64_t remote = (after[kRemoteRank - 1].received - before[kRemoteRank - 1].received) +
                      (after[kRemoteRank - 1].sent - before[kRemoteRank - 1].sent);
    uint64_t share = expected.size() / kRanks;
    EXPECT_GE(remote, share) << "the second host's link carried " << remote << " bytes, less than its share of "
                             << share << " bytes: the data did not cross the network";
    std::cout << "multihost: " << job.program << " " << scene.width << "x" << scene.height << "x" << scene.slices
              << ": " << total << " bytes crossed the links, " << remote << " through the second host's" << std::endl;
    RecordProperty("link_bytes", std::to_string(total));
    if (!HasFailure()) scenetest::runCommand("rm -rf " + q(dir), 30);
}

// A slave killed on another host ends the job, with a failure, within 30 s.
TEST_P(MultiHostProgram, SlaveKilledOnAnotherHostEndsTheJob) {
    const robustness::ProgramJob &job = GetParam();
    if (!isFile(scenetest::programPath(job.program))) GTEST_SKIP() << job.program << " is not built in this tree";
    std::string dir = scenetest::makeTempDir(job.program + "_hosts_broken");
    std::string in = dir + "/in.IM0", out = dir + "/out.IM0", log = dir + "/run.log";
    scenetest::Scene scene = job.scene();
    scenetest::writeScene(in, scene);

    robustness::BrokenRun run = robustness::killSlaveDuringRun(
        acrossHosts(dir, job.program, job.arguments(in, out, scene), log), job.program, dir, kRanks, kRemoteRank);
    std::string output = scenetest::readFileBytes(log);
    ASSERT_FALSE(run.endedEarly) << "the run ended before a slave could be killed: the scene is too small\n"
                                 << output;
    ASSERT_TRUE(run.victimFound) << "no slave of rank " << kRemoteRank << " found\n" << output;
    EXPECT_TRUE(run.ended) << "the job did not end within 30 s of the kill\n" << output;
    if (run.ended) {
        EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "the job reported success after losing a slave (" << run.seconds << " s)\n" << output;
    }
    EXPECT_TRUE(run.left.empty()) << "processes left behind:\n" << robustness::describe(run.left) << output;
    std::cout << "multihost: " << job.program << ": killed " << run.killedAfter << " s into the run, the job ended "
              << run.seconds << " s after the kill" << std::endl;
    if (!HasFailure()) scenetest::runCommand("rm -rf " + q(dir), 30);
}

INSTANTIATE_TEST_SUITE_P(Programs, MultiHostProgram, testing::ValuesIn(robustness::programJobs()),
                         [](const testing::TestParamInfo<robustness::ProgramJob> &c) { return c.param.program; });

// How the second host is cut off in the middle of a run, in its own network
// namespace, and joined again.
struct HostCut {
    std::string name;
    std::string cut, rejoin;
    std::string tool;  // what this machine needs for it
};

void PrintTo(const HostCut &c, std::ostream *os) { *os << c.name; }

const HostCut hostCuts[] = {
    {"LinkDown", "ip link set eth0 down", "ip link set eth0 up", "ip"},
    {"PacketsDropped",
     "nft 'add table inet orvelan_cut; add chain inet orvelan_cut i { type filter hook input priority 0; }; "
     "add rule inet orvelan_cut i iifname \"eth0\" drop; "
     "add chain inet orvelan_cut o { type filter hook output priority 0; }; "
     "add rule inet orvelan_cut o oifname \"eth0\" drop'",
     "nft delete table inet orvelan_cut", "nft"},
};

class LostHost : public MultiHost, public testing::WithParamInterface<HostCut> {};

// A host cut off in the middle of a run ends the job, with a failure and one
// line naming the host and rank, within the heartbeat's bound and 2 s; the
// cut host's processes end by themselves within as long; the earlier output
// stays as it was, with nothing staged beside it.
TEST_P(LostHost, EndsTheJobWithinTheBoundNamingTheHost) {
    const HostCut &cut = GetParam();
    if (std::system(("command -v " + cut.tool + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << cut.tool << " is not installed (scripts/setup.sh installs it)";
    const robustness::ProgramJob &job = robustness::programJobs()[0];
    ASSERT_EQ(job.program, "slabdist");
    if (!isFile(scenetest::programPath(job.program))) GTEST_SKIP() << job.program << " is not built in this tree";
    const double boundSeconds = std::chrono::duration<double>(lostHostBound).count() + 2.0;
    std::string dir = scenetest::makeTempDir("lost_host_" + cut.name);
    std::string in = dir + "/in.IM0", out = dir + "/out.IM0", log = dir + "/run.log";
    scenetest::Scene scene = job.scene();
    scenetest::writeScene(in, scene);
    const std::string earlier = "the output of an earlier run\n";
    std::ofstream(out) << earlier;

    const std::string cutHost = hosts->names[kRemoteRank - 1];
    const auto inCutHost = [&](const std::string &command) {
        return scenetest::runCommand("nsenter -t " + std::to_string(hosts->pids[kRemoteRank - 1]) + " -n sh -c " +
                                         q(command) + " 2>&1",
                                     10);
    };
    std::string cutOutput;
    // The cut comes once the master has printed its memory line (-v), which
    // it does after the start, when every side has heard its peers.
    robustness::BrokenRun run = robustness::breakDuringRun(
        acrossHosts(dir, job.program, job.arguments(in, out, scene) + " -v", log), job.program, dir, kRanks,
        kRemoteRank,
        [&](const robustness::ProcessInfo &) {
            CommandResult done = inCutHost(cut.cut);
            cutOutput = done.output;
            return done.status == 0;
        },
        [&log] { return scenetest::readFileBytes(log).find("slabdist: memory: ") != std::string::npos; });
    inCutHost(cut.rejoin);
    std::string output = scenetest::readFileBytes(log);
    ASSERT_FALSE(run.endedEarly) << "the run ended before the host could be cut off\n" << output;
    ASSERT_TRUE(run.victimFound) << "the host was not cut off: " << cutOutput << "\n" << output;
    EXPECT_TRUE(run.ended) << "the job did not end within 30 s of the cut\n" << output;
    EXPECT_LE(run.seconds, boundSeconds) << output;
    if (run.ended) {
        EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "the job reported success after losing a host\n" << output;
    }
    const std::string line = job.program + ": rank " + std::to_string(kRemoteRank) + " on " + cutHost +
                             " lost: nothing heard from its host for ";
    EXPECT_NE(output.find(line), std::string::npos) << "no line naming the lost host\n" << output;
    EXPECT_TRUE(run.left.empty()) << "processes left behind:\n" << robustness::describe(run.left) << output;
    EXPECT_LE(run.goneAfter, boundSeconds) << "the cut host's processes ended " << run.goneAfter
                                           << " s after the cut\n" << output;
    EXPECT_EQ(scenetest::readFileBytes(out), earlier) << "the earlier output was changed";
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") files.push_back(name);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"hostfile", "in.IM0", "out.IM0", "run.log"}))
        << "something was left beside the output";
    std::cout << "multihost: " << job.program << ", " << cut.name << " on " << cutHost << " " << run.killedAfter
              << " s into the run: the job ended " << run.seconds << " s after the cut (status "
              << (WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1) << "), the last process " << run.goneAfter
              << " s after it" << std::endl;
    if (!HasFailure()) scenetest::runCommand("rm -rf " + q(dir), 30);
}

INSTANTIATE_TEST_SUITE_P(Cuts, LostHost, testing::ValuesIn(hostCuts),
                         [](const testing::TestParamInfo<HostCut> &c) { return c.param.name; });

// Where a firewall drops the heartbeats' datagrams (UDP) but lets MPI
// through, the job is not taken for lost: it runs unwatched, says so in one
// line, and ends as it would without heartbeats.
TEST_F(MultiHost, HeartbeatsThatCannotPassLeaveTheJobUnwatched) {
    if (std::system("command -v nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft is not installed (scripts/setup.sh installs it)";
    const robustness::ProgramJob job = robustness::programJobs()[0].smaller(2);
    if (!isFile(scenetest::programPath(job.program))) GTEST_SKIP() << job.program << " is not built in this tree";
    std::string dir = scenetest::makeTempDir("udp_dropped");
    std::string in = dir + "/in.IM0", one = dir + "/one.IM0", across = dir + "/across.IM0", log = dir + "/run.log";
    scenetest::Scene scene = job.scene();
    scenetest::writeScene(in, scene);
    CommandResult local = onOneHost(dir, job.program, job.arguments(in, one, scene));
    ASSERT_EQ(local.status, 0) << local.output;

    const std::string inHost2 = "nsenter -t " + std::to_string(hosts->pids[1]) + " -n ";
    CommandResult dropped = scenetest::runCommand(
        inHost2 + "nft 'add table inet orvelan_udp; add chain inet orvelan_udp i { type filter hook input "
                  "priority 0; }; add rule inet orvelan_udp i meta l4proto udp drop' 2>&1",
        10);
    ASSERT_EQ(dropped.status, 0) << dropped.output;
    CommandResult run = scenetest::runCommand(acrossHosts(dir, job.program, job.arguments(in, across, scene), log), 120);
    scenetest::runCommand(inHost2 + "nft delete table inet orvelan_udp 2>&1", 10);
    const std::string output = scenetest::readFileBytes(log);
    EXPECT_EQ(run.status, 0) << run.output << output;
    EXPECT_NE(output.find(job.program + ": note: no heartbeat passed between the hosts (UDP)"), std::string::npos)
        << output;
    EXPECT_EQ(output.find(" lost: "), std::string::npos) << output;
    EXPECT_TRUE(scenetest::sceneDataBytes(across) == scenetest::sceneDataBytes(one))
        << "the data differ from those of one host";
    if (!HasFailure()) scenetest::runCommand("rm -rf " + q(dir), 30);
}

// Hosts whose links delay every packet by 5 ms, give or take 1 ms, each
// way (a campus network): a packet between two hosts takes about 10 ms.
Hosts *delayedHosts = nullptr;

// Each simulated host's processes in a memory cgroup (v1) of its own, of
// `limit` bytes: made by the constructor (ready() when every host has one),
// removed by release() or the destructor.
class HostMemoryGroups {
public:
    HostMemoryGroups(const Hosts &h, int64_t limit)
        : hosts_(h), prefix_("orvelan-mh-" + std::to_string(getpid()) + "-") {
        for (const std::string &name : h.names) {
            const std::string group = root_ + "/" + prefix_ + name;
            if (mkdir(group.c_str(), 0755) != 0) break;
            made_.push_back(group);
            std::ofstream(group + "/memory.limit_in_bytes") << limit << "\n";
        }
    }
    ~HostMemoryGroups() { release(); }

    bool ready() const { return made_.size() == hosts_.names.size(); }
    std::string skipReason() const { return "no writable cgroup v1 memory controller at " + root_; }

    void release() {
        for (const std::string &group : made_)
            for (int k = 0; k < 50 && rmdir(group.c_str()) != 0; ++k) usleep(100000);
        made_.clear();
    }

    // A script in dir that puts its process in the group of the host it
    // runs on, then runs program with its arguments. The hosts have a /sys
    // of their own, without cgroups: the controller is mounted in the
    // host's mount namespace first.
    std::string wrapper(const std::string &dir, const std::string &program) const {
        const std::string path = dir + "/" + program + "-in-host-group.sh";
        std::ofstream(path) << "#!/bin/sh\ng=" << q(dir) << "/cgroup-$(hostname)\nmkdir -p \"$g\"\n"
                            << "mountpoint -q \"$g\" || mount -t cgroup -o memory orvelan \"$g\" 2>/dev/null\n"
                            << "echo $$ > \"$g/" << prefix_ << "$(hostname)/cgroup.procs\" || exit 97\n"
                            << "exec " << q(scenetest::programPath(program)) << " \"$@\"\n";
        chmod(path.c_str(), 0755);
        return path;
    }

    // The command that runs `job` (a shell command line) on this machine
    // inside the group of host `index`.
    std::string onOneHost(size_t index, const std::string &job) const {
        return "sh -c " + q("echo $$ > " + made_[index] + "/cgroup.procs && exec " + job);
    }

private:
    const Hosts &hosts_;
    const std::string root_ = "/sys/fs/cgroup/memory";
    const std::string prefix_;
    std::vector<std::string> made_;
};

// Runs `program arguments` (arguments with the output given as OUT) three
// ways: unlimited with all ranks on this machine, across the hosts each
// under its group's limit, and on this machine under one host's limit.
struct LimitedRuns {
    CommandResult unlimited, alone;
    AcrossRun across;
};

LimitedRuns runLimited(const Hosts &h, HostMemoryGroups &groups, const std::string &dir, const std::string &program,
                       const std::function<std::string(const std::string &out)> &arguments) {
    LimitedRuns runs;
    const std::string one = dir + "/one.IM0", across = dir + "/across.IM0", log = dir + "/across.log";
    runs.unlimited = onOneHost(dir, program, arguments(one), 120);
    const std::string inner = "cd " + q(dir) + " && UCX_NET_DEVICES=eth0 MPIEXEC_TIMEOUT=60 exec " +
                              scenetest::mpiexec(kRanks) + " -f " + q(writeHostfile(h, dir)) +
                              " -launcher ssh -launcher-exec " + q(h.state + "/launch") + " " +
                              q(groups.wrapper(dir, program)) + " " + arguments(across) + " >" + q(log) + " 2>&1";
    runs.across = runCountingRetries("cd " + q(dir) + " && exec " + q(h.state + "/launch") + " " + q(h.names[0]) +
                                         " " + q(inner),
                                     log, across, program);
    runs.alone = scenetest::runCommand(
        "cd " + q(dir) + " && " +
            groups.onOneHost(1, scenetest::mpiexec(kRanks) + " " + q(scenetest::programPath(program)) + " " +
                                    arguments(dir + "/alone.IM0")),
        120);
    groups.release();
    return runs;
}

// Hosts whose memory no single one of them has enough of for the job: each
// host's processes in a memory cgroup of its own (v1) of 96 MB, a voxel
// transform whose four processes need 106 MB of arrays (120 MB measured on
// one host). Across the three hosts it runs and gives the data of an
// unlimited run on one host; on one host under the same limit it is
// refused before any work by the line that says how many hosts it needs.
TEST_F(MultiHost, MemoryLimitedHostsRunWhatNoneCouldHoldAlone) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build's processes need more than the limit before they start";
#endif
    HostMemoryGroups groups(*hosts, 96ll << 20);
    if (!groups.ready()) GTEST_SKIP() << groups.skipReason();
    std::string dir = scenetest::makeTempDir("memory_hosts");
    std::string in = dir + "/in.IM0";
    scenetest::Scene scene = robustness::ballScene(256, 256, 160, 1);
    scenetest::writeScene(in, scene);
    const LimitedRuns runs = runLimited(*hosts, groups, dir, "slabdist",
                                        [&](const std::string &out) { return q(in) + " " + q(out) + " 0 0"; });

    ASSERT_EQ(runs.unlimited.status, 0) << runs.unlimited.output;
    ASSERT_EQ(runs.across.result.status, 0) << "across hosts under the limit:\n" << runs.across.output;
    EXPECT_TRUE(scenetest::sceneDataBytes(dir + "/across.IM0") == scenetest::sceneDataBytes(dir + "/one.IM0"))
        << "the data differ from those of one host";
    EXPECT_EQ(runs.alone.status, 1) << runs.alone.output;
    EXPECT_NE(runs.alone.output.find("master 0: Can't allocate the volume of " + in +
                                     " (256 x 256 x 160 voxels) across this job: host "),
              std::string::npos)
        << runs.alone.output;
    EXPECT_NE(runs.alone.output.find("; the job needs at least "), std::string::npos) << runs.alone.output;
    EXPECT_FALSE(isFile(dir + "/alone.IM0"));
}

// A resampling whose input (100 MB) and output (137 MB) are each larger
// than a host's 96 MB: across the three limited hosts the streamed job
// (master 22 MB, slaves 22 MB each by its bounds) gives the data of an
// unlimited run; its four processes on one host under the same limit
// (88 MB, beside what the processes themselves take) are refused before
// any work, with the number of hosts it needs.
TEST_F(MultiHost, MemoryLimitedHostsResampleWhatNoneCouldHoldAlone) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build's processes need more than the limit before they start";
#endif
    if (!isFile(scenetest::programPath("regridder"))) GTEST_SKIP() << "regridder is not built in this tree";
    HostMemoryGroups groups(*hosts, 96ll << 20);
    if (!groups.ready()) GTEST_SKIP() << groups.skipReason();
    std::string dir = scenetest::makeTempDir("memory_hosts_regrid");
    std::string in = dir + "/in.IM0";
    scenetest::writeScene(in, robustness::ballScene(512, 512, 400, 8));
    const LimitedRuns runs = runLimited(*hosts, groups, dir, "regridder", [&](const std::string &out) {
        return q(in) + " " + q(out) + " 0 0.9 0.9 0.9 0 1 1 1 0 0 16 -v";
    });

    ASSERT_EQ(runs.unlimited.status, 0) << runs.unlimited.output;
    ASSERT_EQ(runs.across.result.status, 0) << "across hosts under the limit:\n" << runs.across.output;
    EXPECT_NE(runs.across.output.find("regridder: memory: master 22 MB, slaves 22 MB each"), std::string::npos)
        << runs.across.output;
    const std::string expected = scenetest::sceneDataBytes(dir + "/one.IM0");
    EXPECT_GT(expected.size(), size_t{96} << 20);
    EXPECT_TRUE(scenetest::sceneDataBytes(dir + "/across.IM0") == expected) << "the data differ from those of one host";
    EXPECT_EQ(runs.alone.status, 1) << runs.alone.output;
    EXPECT_NE(runs.alone.output.find("regridder: Can't run the job on " + in + " with spc=16: host "),
              std::string::npos)
        << runs.alone.output;
    EXPECT_NE(runs.alone.output.find("; the job needs at least "), std::string::npos) << runs.alone.output;
    EXPECT_FALSE(isFile(dir + "/alone.IM0"));
    if (!HasFailure()) scenetest::runCommand("rm -rf " + q(dir), 30);
}

class DelayedLinks : public testing::TestWithParam<robustness::ProgramJob> {
protected:
    static void SetUpTestSuite() { delayedHosts = buildHosts("dl", "5+1"); }
    static void TearDownTestSuite() { tearDownHosts(delayedHosts); }

    void SetUp() override {
        if (!delayedHosts->skipReason.empty()) GTEST_SKIP() << delayedHosts->skipReason;
        ASSERT_TRUE(delayedHosts->failure.empty()) << delayedHosts->failure;
        scenetest::useShippedEnvironment();
        robustness::useSanitizerSettings();
    }
};

// Every run over delayed links ends by itself with status 0, the work's
// time plus the teardown's bound at most, and gives the data of one host.
TEST_P(DelayedLinks, EveryRunEndsWithStatusZeroWithinTheBound) {
    constexpr int runs = 5;
    // The work of these scenes takes a few seconds over such links.
    constexpr double workSeconds = 20.0;
    const double bound = workSeconds + std::chrono::duration<double>(teardownBound).count();
    const robustness::ProgramJob job = GetParam().smaller(2);
    if (!isFile(scenetest::programPath(job.program))) GTEST_SKIP() << job.program << " is not built in this tree";
    std::string dir = scenetest::makeTempDir(job.program + "_delayed");
    std::string in = dir + "/in.IM0", one = dir + "/one.IM0", across = dir + "/across.IM0", log = dir + "/run.log";
    scenetest::Scene scene = job.scene();
    scenetest::writeScene(in, scene);
    CommandResult local = onOneHost(dir, job.program, job.arguments(in, one, scene));
    ASSERT_EQ(local.status, 0) << "one host:\n" << local.output;
    const std::string expected = scenetest::sceneDataBytes(one);

    std::string times;
    int cut = 0;
    for (int i = 1; i <= runs; ++i) {
        AcrossRun run = runCountingRetries(
            ::acrossHosts(*delayedHosts, dir, job.program, job.arguments(in, across, scene), log), log, across,
            job.program);
        const double seconds = run.seconds;
        const std::string &output = run.output;
        const int cutHere = run.cut;
        cut += cutHere;
        char text[32];
        std::snprintf(text, sizeof text, "%s%.1f%s", times.empty() ? "" : " ", seconds, cutHere ? "*" : "");
        times += text;
        EXPECT_EQ(run.result.status, 0) << "run " << i << " across hosts:\n" << run.result.output << output;
        EXPECT_LE(seconds, bound) << "run " << i << " took " << seconds << " s\n" << output;
        EXPECT_TRUE(scenetest::sceneDataBytes(across) == expected) << "run " << i << ": the data differ from one host's";
    }
    std::cout << "multihost: " << job.program << " over 5 ms links: " << runs << " runs of " << times
              << " s (* a teardown cut short), " << cut << " processes' teardown cut short" << std::endl;
    if (!HasFailure()) scenetest::runCommand("rm -rf " + q(dir), 30);
}

INSTANTIATE_TEST_SUITE_P(Programs, DelayedLinks, testing::ValuesIn(robustness::programJobs()),
                         [](const testing::TestParamInfo<robustness::ProgramJob> &c) { return c.param.program; });


}  // namespace

