// broken_run.h - the MPI programs as the broken-job tests run them (a scene
// big enough for a run to last a few seconds, and the arguments), and a run
// whose slave is killed in the middle: how the job ended and what it left.
#ifndef ROBUSTNESS_BROKEN_RUN_H
#define ROBUSTNESS_BROKEN_RUN_H

#include <signal.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "process_watch.h"
#include "scene_fixture.h"

namespace robustness {

// A ball of one value in a background of another, with some texture so the
// grey programs have work on every voxel.
scenetest::Scene ballScene(int width, int height, int slices, int bits);

struct ProgramJob {
    std::string program;
    int width, height, slices, bits;  // the scene: a run on 3 processes lasts a few seconds
    // The arguments for a run on `scene` (a seed point depends on its size).
    std::function<std::string(const std::string &in, const std::string &out, const scenetest::Scene &scene)> arguments;
    scenetest::Scene scene() const { return ballScene(width, height, slices, bits); }
    // The same run on a scene `divisor` times smaller on each axis.
    ProgramJob smaller(int divisor) const {
        ProgramJob job = *this;
        job.width /= divisor;
        job.height /= divisor;
        job.slices /= divisor;
        return job;
    }
};

// slabdist, regridder, fuzzyseg, scalemap and scalefilter.
const std::vector<ProgramJob> &programJobs();

inline void PrintTo(const ProgramJob &job, std::ostream *os) { *os << job.program; }

struct BrokenRun {
    bool victimFound = false;  // the slave was found and killed
    bool endedEarly = false;   // the run ended before the job was at work
    bool ended = false;        // the job ended (by itself) after the kill
    int status = -1;           // its wait status when it ended
    double killedAfter = 0.0;  // from the start of the command to the kill, in seconds
    double seconds = 0.0;      // from the kill to the end of the job
    std::vector<ProcessInfo> left;  // the program's processes still there 5 s later (killed since)
    double goneAfter = -1.0;  // from the kill to the end of the last of the program's processes; -1: some stayed
};

// victimRank that names the launcher (the command execs it) in place of a rank.
constexpr int launcherRank = -1;

// Starts `command` (through /bin/sh, in a process group of its own), waits
// until `ranks` processes of `program` with `marker` on their command line
// are up and the job is at work: its holder (the victim, or rank 1 when the
// victim is the launcher) has used workCpuSeconds of processor time, which
// counts the same on a quiet machine and a loaded one. Then it stops the
// holder (the job cannot finish without it), sends `signal` to the one of
// rank `victimRank` (or the launcher), lets the holder go on, and waits up
// to 30 s for the job to end. The launcher is killed when it does not end by
// itself.
constexpr double workCpuSeconds = 0.03;

BrokenRun killSlaveDuringRun(const std::string &command, const std::string &program, const std::string &marker,
                             int ranks, int victimRank, int signal = SIGKILL);

// The same with `strike` in place of the signal: called with the victim
// while the holder is stopped, true when it struck (the kill's times count
// from the strike).
BrokenRun breakDuringRun(const std::string &command, const std::string &program, const std::string &marker,
                         int ranks, int victimRank, const std::function<bool(const ProcessInfo &victim)> &strike);

}  // namespace robustness

#endif
