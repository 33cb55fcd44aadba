#include "regrid_memory.h"

namespace regrid {

RegridMemoryPlan planRegridMemory(const RegridMemoryRun &run) {
    const int64_t s = run.X * run.Y, o = run.Xo * run.Yo;
    // The slice cache (4 x (4s + 4o)), the scratch, the z strip (at most o
    // floats) and the mask's padded grid and unpacked slice (about 5s).
    int64_t buffers = 16 * s + 16 * o + 4 * run.Xo * run.Y + 4 * o + 4 * (run.X + 4) * (run.Y + 4) + s;
    // A labels run: the best score and label of each output voxel, one
    // label's packed mask, its unpacked slice, the plane of labels stored,
    // the table of which slices hold which value, and a label's window (at
    // most the slice: its mask and map, its rows along x, its in-plane
    // planes of the chunk's slices).
    if (run.labels)
        buffers += 6 * o * run.chunkOutSlices + (s + 7) / 8 * run.chunkInSlices + s + 4 * o +
                   65536 * run.chunkInSlices + 5 * s + 4 * run.Xo * run.Y + 4 * o * run.chunkInSlices;
    RegridMemoryPlan plan;
    plan.slave = run.workBytes + run.largestResult + buffers;
    plan.master = run.slaves >= 1 ? (1 + static_cast<int64_t>(run.slaves)) * run.workBytes + run.largestResult
                                  : run.workBytes + run.largestResult + buffers;
    plan.shape.master = plan.master;
    plan.shape.perSlave = run.slaves >= 1 ? plan.slave : 0;
    return plan;
}

}  // namespace regrid
