// plan.h - how regridder cuts the input into chunks: a pure function of the
// slice locations and the output slices already claimed.
#ifndef REGRIDDER_PLAN_H
#define REGRIDDER_PLAN_H

#include <vector>

namespace regrid {

struct ChunkPlan {
    int inFirstZSlice = 0;   // first input slice of the chunk
    int inSlices = 0;        // input slices sent: S, or fewer at the end of the input
    int outFirstZSlice = 0;  // first output slice the chunk computes
    int outSlices = 0;       // number of output slices it computes (at least 1)
    float outFirstZLoc = 0;
    float outLastZLoc = 0;
};

// Plans the next chunk of at most slicesPerChunk input slices: it starts at
// the lowest output slice not yet done, begins at the input slice at or below
// that location (one more below for the cubic along z), and claims the output
// slices up to its last usable input slice (for the cubic, the second-to-last
// one, the last serving only as the upper neighbour). Marks those output
// slices in doneFlags. inLocations strictly increase; outLocations are the
// output slice locations; at least one flag must still be 0.
ChunkPlan planChunk(const std::vector<float> &inLocations, const std::vector<float> &outLocations,
                    std::vector<unsigned char> &doneFlags, int zDegree, int slicesPerChunk);

}  // namespace regrid

#endif
