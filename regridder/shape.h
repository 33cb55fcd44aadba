// shape.h - binary slices for shape-based interpolation: the signed 2-D
// distance map of a packed slice (see vscene.h for the packing). Plain
// functions, no MPI, no files.
#ifndef REGRIDDER_SHAPE_H
#define REGRIDDER_SHAPE_H

namespace regrid {

// Signed distance map of a packed X x Y slice into result (X*Y floats):
// positive inside the object, negative outside, in the units of the voxel
// width dx and height dy. Voxels next to the other class hold plus or minus
// half the spacing across which they meet it; the passes then propagate
// city-block steps (chamferFlag 0) or chamfer steps dx, dy, sqrt(dx^2+dy^2)
// (chamferFlag non-zero). Prints the entry and exit trace lines of the
// calling process, whose rank is traceRank (none when it is below 0). Its
// two buffers are kept for the next call of the same extents, one pair per
// thread. Returns 0, or 1 when the buffers cannot be allocated.
int distance_map(const unsigned char *packed, int X, int Y, float *result, int chamferFlag,
                 float dx, float dy, int traceRank);

// Releases the buffers that distance_map kept for the calling thread.
void releaseDistanceMapBuffers();

}  // namespace regrid

#endif
