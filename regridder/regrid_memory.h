// regrid_memory.h - what each process of a regridder run holds at its peak: a
// chunk's slices, not the scene, so that the bounds depend on the slices
// and spc, never on the scene's slice count. Free of MPI.
#ifndef REGRIDDER_REGRID_MEMORY_H
#define REGRIDDER_REGRID_MEMORY_H

#include <cstdint>

#include "memory_fit.h"

namespace regrid {

// The run whose memory is planned: input slices of X x Y voxels (B bytes
// each in the file), output slices of Xo x Yo, work and largest result
// messages of the run's plan, the number of slaves.
struct RegridMemoryRun {
    int64_t X = 0, Y = 0, Xo = 0, Yo = 0;
    int64_t workBytes = 0, largestResult = 0;
    int slaves = 0;
    // A labels run (--labels): the output slices of its largest chunk and
    // the input slices of a chunk, whose per-label masks and scores a slave
    // holds beside.
    bool labels = false;
    int64_t chunkOutSlices = 0, chunkInSlices = 0;
};

// Peak bytes of the master and of each slave, with W the work message,
// R the largest result, s = X*Y and o = Xo*Yo:
//   master with slaves: (1 + P) W + R   (a first chunk for each of the P
//                                        slaves sent at once, one result)
//   slave:              W + R + 21 s + 20 o + 4 Xo*Y + 16 (X + Y + 4)
//                       (the chunk, its result, four cached slices in and
//                       out as floats, the z strip, the in-plane scratch,
//                       a distance map of a mask slice)
//   a labels run: + 6 o per output slice of a chunk + (s / 8 + 65536 + 4 o)
//                       per input slice + 6 s + 4 o + 4 Xo*Y (the best score
//                       and label of each output voxel, one label's packed
//                       mask, the slices each value is in, an unpacked mask
//                       slice, the plane of labels stored, a label's window
//                       with its in-plane planes)
//   job of one process: the master's W + R and a slave's buffers.
struct RegridMemoryPlan {
    int64_t master = 0;
    int64_t slave = 0;
    memfit::JobShape shape;
};
RegridMemoryPlan planRegridMemory(const RegridMemoryRun &run);

}  // namespace regrid

#endif
