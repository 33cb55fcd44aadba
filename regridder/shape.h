// shape.h - binary slices for shape-based interpolation: the signed 2-D
// distance map of a packed slice (see vscene.h for the packing). Plain
// functions, no MPI, no files.
#ifndef REGRIDDER_SHAPE_H
#define REGRIDDER_SHAPE_H

#include <vector>

namespace regrid {

// The two buffers distance_map works in: the slice unpacked and its padded
// grid. A caller keeps them from one slice to the next; they are made
// again when the extents change. One set per thread.
struct DistanceMapBuffers {
    std::vector<float> paddedGrid;
    std::vector<unsigned char> unpackedSlice;
    int X = -1, Y = -1;  // the extents they were made for

    // Makes them fit X x Y slices; false when they cannot be allocated.
    bool fit(int X, int Y);
    void release();
};

// Signed distance map of a packed X x Y slice into result (X*Y floats):
// positive inside the object, negative outside, in the units of the voxel
// width dx and height dy. Voxels next to the other class hold plus or minus
// half the spacing across which they meet it; the passes then propagate
// city-block steps (chamferFlag 0) or chamfer steps dx, dy, sqrt(dx^2+dy^2)
// (chamferFlag non-zero). Prints the entry and exit trace lines of the
// calling process, whose rank is traceRank (none when it is below 0).
// Works in buffers. Returns 0, or 1 when the buffers cannot be allocated.
int distance_map(const unsigned char *packed, int X, int Y, float *result, int chamferFlag, float dx, float dy,
                 int traceRank, DistanceMapBuffers &buffers);

// The value distance_map gives voxels that no pass reaches (its -big
// outside, +big inside) for X x Y slices of spacing dx, dy.
float distanceMapBig(int X, int Y, float dx, float dy);

// distance_map of a window of a slice: mask holds its w x h voxels as 0s
// and 1s (one byte each), big is distanceMapBig of the whole slice, and
// everything beyond the window counts as outside. Where the slice holds
// no object voxel beyond the window and the window reaches at least two
// voxels past every object voxel, or the slice's edge, a city-block map
// (chamferFlag 0) whose sums are exact in floats equals the whole slice's
// map within the window. Returns 0, or 1 when the buffers cannot be made.
int distanceMapWindow(const unsigned char *mask, int w, int h, float *result, int chamferFlag, float dx, float dy,
                      float big, DistanceMapBuffers &buffers);

}  // namespace regrid

#endif
