// process_watch.h - finds the processes of a program run started by a test
// (by the program's name and a path of the test's own directory on their
// command line), tells MPI ranks apart and ends what a test left behind.
#ifndef ROBUSTNESS_PROCESS_WATCH_H
#define ROBUSTNESS_PROCESS_WATCH_H

#include <string>
#include <vector>

namespace robustness {

struct ProcessInfo {
    int pid = 0;
    int rank = -1;          // PMI_RANK of an MPI process, -1 when not set
    std::string command;    // the command line, words joined by spaces
};

// Processes whose program (first word, without directories) is `program`
// and whose command line contains `marker`, a path unique to the test.
std::vector<ProcessInfo> findProcesses(const std::string &program, const std::string &marker);

// Waits up to `seconds` for those processes to go; returns the ones left.
std::vector<ProcessInfo> remainingAfter(const std::string &program, const std::string &marker, double seconds);

// The processor time (user and system) process `pid` has used, in seconds;
// -1 when it has gone.
double cpuSeconds(int pid);

// Kills (SIGKILL) the given processes, which the calling test started.
void killAll(const std::vector<ProcessInfo> &processes);

// "pid 123 (rank 1): /path/prog a b" lines, for failure messages.
std::string describe(const std::vector<ProcessInfo> &processes);

}  // namespace robustness

#endif
