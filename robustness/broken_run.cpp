/*
 * Builds the test scenes and command arguments for the MPI programs, and breaks a running job to
 * record how it ends. The signal version wraps its signal in a callback and hands it to the
 * general one, which forks the launcher, polls until the job is at work, strikes, and then waits,
 * reaps and cleans up. The launcher's wait status can be collected only once, so the flags in the
 * result also decide which later steps may still wait for it.
 */
#include "broken_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace robustness {

namespace {

using Clock = std::chrono::steady_clock;

std::string q(const std::string &word) { return scenetest::shellQuote(word); }

}  // namespace

scenetest::Scene ballScene(int w, int h, int z, int bits) {
    scenetest::Scene s(w, h, z, bits);
    // The smallest side sets the radius, so the ball fits on every axis: 256 x 256 x 160 gives a
    // radius of about 53.3 around (128, 128, 80).
    const double cx = w / 2.0, cy = h / 2.0, cz = z / 2.0, r = std::min({w, h, z}) / 3.0;
    for (int k = 0; k < z; ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (k - cz) * (k - cz));
                bool in = d < r;
                // The remainder adds 0 to 10, so grey voxels are 120 to 130 inside and 40 to 50
                // outside, and the two ranges never meet.
                s.at(x, y, k) = bits == 1 ? (in ? 1 : 0) : static_cast<uint16_t>((in ? 120 : 40) + (x * 7 + y * 3 + k) % 11);
            }
    return s;
}

const std::vector<ProgramJob> &programJobs() {
    static const std::vector<ProgramJob> table = {
        {"slabdist", 256, 256, 160, 1,
         [](const std::string &in, const std::string &out, const scenetest::Scene &) { return q(in) + " " + q(out) + " 0 3"; }},
        {"regridder", 320, 320, 160, 1,
         [](const std::string &in, const std::string &out, const scenetest::Scene &) {
             return q(in) + " " + q(out) + " 0 0.5 0.5 0.5 0 2 2 2 0 0 4";
         }},
        {"fuzzyseg", 256, 256, 160, 8,
         [](const std::string &in, const std::string &out, const scenetest::Scene &s) {
             // The seed is the ball's centre, so it lies inside at any size: 128 128 80 for the
             // full scene.
             return q(in) + " " + q(out) + " -objects 1 120 10.0 0 -seeds 1 " + std::to_string(s.width / 2) + " " +
                    std::to_string(s.height / 2) + " " + std::to_string(s.slices / 2) +
                    " -homogeneity 10.0 0 -space 0 -tolerance 0.01";
         }},
        {"scalemap", 256, 256, 96, 8,
         [](const std::string &in, const std::string &out, const scenetest::Scene &) { return q(in) + " " + q(out); }},
        {"scalefilter", 256, 256, 96, 8,
         [](const std::string &in, const std::string &out, const scenetest::Scene &) { return q(in) + " " + q(out); }},
    };
    return table;
}

BrokenRun killSlaveDuringRun(const std::string &command, const std::string &program, const std::string &marker,
                             int ranks, int victimRank, int signal) {
    return breakDuringRun(command, program, marker, ranks, victimRank,
                          [signal](const ProcessInfo &victim) { return kill(victim.pid, signal) == 0; });
}

// At most one of endedEarly and victimFound is set. Both stay false when the fork fails, the ranks
// do not show up in time or the strike reports failure.
BrokenRun breakDuringRun(const std::string &command, const std::string &program, const std::string &marker,
                         int ranks, int victimRank, const std::function<bool(const ProcessInfo &victim)> &strike) {
    BrokenRun run;
    pid_t launcher = fork();
    if (launcher < 0) return run;
    if (launcher == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        // Reached only when the exec fails; _exit keeps the child from running the test process's
        // exit handlers or flushing its copied buffers.
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever runs first and the later kill of
    // the whole group finds it.
    setpgid(launcher, launcher);

    // Wait for all ranks, then for the holder to have worked a little.
    ProcessInfo victim, holder;
    const int holderRank = victimRank == launcherRank ? 1 : victimRank;
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(30)) {
        if (waitpid(launcher, &run.status, WNOHANG) == launcher) {
            run.endedEarly = true;
            break;
        }
        if (!holder.pid) {
            std::vector<ProcessInfo> found = findProcesses(program, marker);
            if (static_cast<int>(found.size()) == ranks)
                for (const ProcessInfo &p : found) {
                    if (p.rank == victimRank) victim = p;
                    if (p.rank == holderRank) holder = p;
                }
            if (victimRank == launcherRank) victim.pid = launcher;
            // Without a victim the holder is dropped too, so the next round searches again.
            if (!victim.pid) holder = ProcessInfo{};
        }
        if (holder.pid && cpuSeconds(holder.pid) >= workCpuSeconds) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(holder.pid ? 2 : 10));
    }
    // Stopped, the holder keeps the job from ending while the launcher is
    // asked whether it has ended already.
    if (!run.endedEarly && holder.pid && kill(holder.pid, SIGSTOP) == 0) {
        if (waitpid(launcher, &run.status, WNOHANG) == launcher) {
            run.endedEarly = true;
        } else if (strike(victim)) {
            run.victimFound = true;
        }
        // A stopped victim acts on a signal such as SIGTERM only once continued, while SIGKILL
        // needs no SIGCONT.
        kill(holder.pid, SIGCONT);
    }
    auto killedAt = Clock::now();
    if (run.victimFound) {
        run.killedAfter = std::chrono::duration<double>(killedAt - start).count();
        while (Clock::now() - killedAt < std::chrono::seconds(30)) {
            if (waitpid(launcher, &run.status, WNOHANG) == launcher) {
                run.ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // If the job never ended this is the whole wait, about 30 s, so it means an end time only
        // together with ended.
        run.seconds = std::chrono::duration<double>(Clock::now() - killedAt).count();
    }
    // Skipped once the launcher has been reaped, as its pid may then belong to another process.
    if (!run.endedEarly && !run.ended) {
        kill(-launcher, SIGKILL);
        waitpid(launcher, &run.status, 0);
    }
    run.left = remainingAfter(program, marker, 5.0);
    if (run.victimFound && run.left.empty())
        run.goneAfter = std::chrono::duration<double>(Clock::now() - killedAt).count();
    killAll(run.left);
    return run;
}

}  // namespace robustness
