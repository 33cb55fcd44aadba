// shared_counters.h - counters that the processes of a job count up without
// waiting for one another to answer: one 64-bit word each, in memory that
// every process of a job on one host shares, counted with the processor's
// atomic add. A job across several hosts has no such memory; its processes
// then keep to a division decided beforehand (shared() tells which).
#ifndef MPIFRAME_SHARED_COUNTERS_H
#define MPIFRAME_SHARED_COUNTERS_H

#include <memory>

class SharedCounters {
public:
    SharedCounters();
    SharedCounters(const SharedCounters &) = delete;
    SharedCounters &operator=(const SharedCounters &) = delete;
    // Counters not closed are left to MPI's end (a job that fails ends
    // without the collective close).
    ~SharedCounters();

    // Makes `count` counters, all 0. Collective: every process of the job
    // calls it with the same count before any other message of the job.
    // The host names go between the master and each slave only, under
    // `tag`, so that a job across hosts connects no two slaves; the
    // counters are made when every process runs on the master's host.
    void open(int count, int tag);

    // Whether open made the counters (every process on one host).
    bool shared() const { return counters != nullptr; }

    // Counts one more on counter i and returns its value before. Shared
    // counters only.
    long long take(int i);

    // The value of counter i. Shared counters only.
    long long seen(int i) const;

    // Releases the counters. Collective, after the last take of every
    // process; nothing when they were not made.
    void close();

private:
    struct Window;
    std::unique_ptr<Window> window;
    long long *counters = nullptr;
};

#endif
