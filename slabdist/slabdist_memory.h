// slabdist_memory.h - what each process of a slabdist run holds at its
// peak, from the grid, the run and the process count, so that a run that
// cannot fit its hosts is refused before any work. Free of MPI.
#ifndef SLABDIST_MEMORY_H
#define SLABDIST_MEMORY_H

#include <cstdint>
#include <string>
#include <vector>

#include "memory_fit.h"

namespace slabdist {

// The run whose memory is planned.
struct MemoryRun {
    int64_t nx = 0, ny = 0, nz = 0;  // the scene's voxels
    int slaves = 0;                  // processes beside the master
    bool boundary = false;           // distType 3: the doubled grid
    bool floatRun = false;           // --float
    int labelBytes = 1;              // bytes a voxel of the float run's labels (1 or 2)
    bool nearest = false;            // --nearest
    bool secondPass = false;         // --nearest with sites of another label: a second site transform
    int64_t maxSlicesPerChunk = 300; // the floor of a work message's slices
    bool acrossSlaves = false;       // the run across the slaves (no process holds the volume)
};

// Peak bytes of the master and of each slave (slave[i] is rank i + 1), each
// an upper bound on its arrays (the small per-thread buffers of the passes
// across slices aside), and the job's shape for memfit::checkJobFits.
// A job of one process, with N
// voxels, n a slave's share (voxels of its chunk, 8 per voxel on the
// doubled grid of distType 3), c the slices of a work message (the largest
// chunk, at least maxSlicesPerChunk) and s a slice's voxels:
//   8-bit run, distTypes 0-2: master 7N + 4n, slave c*s + 8n
//   8-bit run, distType 3:    master 46N + 4n, slave 4c*s + 8n
//   float run (L bytes a label): master (4 + 2L)N [+ LN with --nearest]
//                             [+ 4N for its second pass], slave L*c*s + 8n [+ 2n for L = 2]
//   float run, distType 3:    master 53N, slave 4c*s + 8n
// A job of one process holds the master's arrays without the 4n.
// With slaves, every run runs across them and the master holds no volume: an 8 MB piece of input (at least one slice)
// and one slave's rows of a window of output slices (16 MB, at least one
// slice's rows), whatever N. Each slave, n the larger of its slices' and its
// rows' voxels (s a slice's voxels, p = s / 8 the bytes of a packed slice):
//   8-bit run, distTypes 0-2: 8n + 3s + p * (its slices + 2)
//   8-bit run, distType 3:    40 (its slices' voxels) + 13 (its rows') + the same
//   float run:                (A + 4)n + 3s + p * its slices, with A = L + 4
//                             [+ 4 for a second pass] [+ L with --nearest]
//   float run, distType 3:    41 (its slices' voxels) + 15 (its rows') + 3s
//                             + p * (its slices + 2)
struct MemoryPlan {
    int64_t master = 0;
    std::vector<int64_t> slave;
    memfit::JobShape shape;
};
MemoryPlan planMemory(const MemoryRun &run);

// "memory: master <a> MB, slaves <b> MB each (<per-voxel> bytes a voxel on
// the master)": the line a verbose run prints.
std::string describePlan(const MemoryPlan &plan, int64_t voxels);

}  // namespace slabdist

#endif
