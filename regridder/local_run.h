// local_run.h - a whole regridder run on a scene held in memory: the same
// output geometry, chunks and chunk computations as the program, the
// chunks computed on threads instead of slaves. No MPI, no files.
#ifndef REGRIDDER_LOCAL_RUN_H
#define REGRIDDER_LOCAL_RUN_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace regrid {

// The input: n slices of X x Y voxels of px x py mm at the strictly
// increasing locations (mm), dataType typeBinary, typeUInt8 or typeUInt16,
// the slices stored as in a scene file (sliceBytes each, 16-bit values in
// the machine's order, 1-bit slices packed).
struct LocalScene {
    int X = 0, Y = 0;
    float px = 0, py = 0;
    std::vector<float> locations;
    int dataType = 0;
    const unsigned char *slices = nullptr;
};

// The output: Xo x Yo slices at the locations, stored as the input's, and
// the smallest and largest value stored.
struct LocalResult {
    int Xo = 0, Yo = 0;
    std::vector<float> locations;
    std::vector<unsigned char> slices;
    int32_t minValue = 0, maxValue = 0;
};

// The output's extents and slice locations for the options' voxel sizes
// into out (its slices untouched). Returns an empty text, or the line that
// says why there is no such output (an extent out of range, a slice
// spacing too small for the locations, a slices-per-chunk too small).
std::string resampleGeometry(const Options &options, const LocalScene &in, LocalResult &out);

// Resamples in to the options' voxel sizes, degrees, distance map and
// slices per chunk (input and output names are not used), computing
// `threads` chunks at a time; the result does not depend on threads. The
// slices go to target when it is given (room for every output slice),
// else to out.slices. Returns an empty text, or the line that says why the
// run cannot be done (see resampleGeometry; slices too small for the
// kernels, a distance map that failed) or "interrupted" when cancel was
// set, which is checked between chunks.
std::string resampleLocal(const Options &options, const LocalScene &in, int threads,
                          const std::atomic<bool> *cancel, LocalResult &out, unsigned char *target = nullptr);

}  // namespace regrid

#endif
