// master_threads.h - how many threads a master computes with, and a
// parallel loop over a range split into contiguous pieces.
//
// A master whose slaves are idle while it finishes the work uses their
// cores: as many threads as the job has slaves, no more than the host has
// cores; a job of one process uses one. The environment variable
// ORVELAN_MASTER_THREADS, when set, gives the count instead (a whole number
// from 1 to maxMasterThreads), so that a run can be held to one thread or
// given more.
#ifndef MPIFRAME_MASTER_THREADS_H
#define MPIFRAME_MASTER_THREADS_H

#include <cstdint>
#include <functional>
#include <string>

constexpr int maxMasterThreads = 256;

// The thread count for a master with `slaves` slaves. A set but unusable
// ORVELAN_MASTER_THREADS returns 0 and says why in *problem.
int masterThreadCount(int slaves, std::string *problem);

// Calls body(piece, begin, end) on `threads` threads (the caller's among
// them) for contiguous pieces that together cover [0, count) once, piece
// k (from 0, below `threads`) before piece k + 1 in the range, and returns
// when every piece is done. Each piece is at
// least `grain` long except the last; fewer threads run when count is small.
// body must not throw.
void parallelRanges(int threads, int64_t count, int64_t grain,
                    const std::function<void(int piece, int64_t begin, int64_t end)> &body);

#endif
