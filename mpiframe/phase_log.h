// phase_log.h - the master's time per phase, for the benchmarks.
//
// When the environment variable ORVELAN_PHASE_LOG names a file, a master
// appends one line to it at the end of its run: the program, the process
// count and the seconds of every phase in the order they first occurred,
//   "slabdist processes=5 read=0.101 distribute=0.020 wait=0.180 ..."
// The usual phases are read, distribute, wait (for the slaves), receive,
// finish (the master's own computing) and write. Without the variable
// nothing is written and the clock costs next to nothing; the program's
// printed lines and files are the same either way.
#ifndef MPIFRAME_PHASE_LOG_H
#define MPIFRAME_PHASE_LOG_H

#include <chrono>
#include <string>
#include <vector>

class PhaseLog {
public:
    explicit PhaseLog(const char *program);
    PhaseLog(const PhaseLog &) = delete;
    PhaseLog &operator=(const PhaseLog &) = delete;

    // The time since the previous mark (or since construction) goes to phase.
    void mark(const char *phase);
    // Appends the line to the log (once; later calls do nothing).
    void write(int processes);

private:
    struct Entry {
        std::string name;
        double seconds;
    };
    bool enabled = false;
    bool written = false;
    std::string program;
    std::vector<Entry> entries;
    std::chrono::steady_clock::time_point last;
};

#endif
