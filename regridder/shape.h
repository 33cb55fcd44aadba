// shape.h - binary slices for shape-based interpolation: bit unpacking and
// packing and the signed 2-D distance map. Plain functions, no MPI, no files.
#ifndef REGRIDDER_SHAPE_H
#define REGRIDDER_SHAPE_H

namespace regrid {

// Packed slice: W*H bits, row after row, x fastest, first voxel in the most
// significant bit; (W*H + 7) / 8 bytes, the last one filled from the top.

// out[k] = the bit of voxel k masked in place (128, 64, ... or 1 when set,
// 0 when clear). out holds W*H bytes.
void unpackBits(const unsigned char *packed, int W, int H, unsigned char *out);

// Sets the bit of voxel k when values[k] > threshold (strictly) and clears it
// otherwise, the fill bits of the last byte included. packed holds
// (W*H + 7) / 8 bytes.
void packBits(const float *values, int W, int H, float threshold, unsigned char *packed);

// Signed distance map of a packed X x Y slice into result (X*Y floats):
// positive inside the object, negative outside, in the units of the voxel
// width dx and height dy. Voxels next to the other class hold plus or minus
// half the spacing across which they meet it; the passes then propagate
// city-block steps (chamferFlag 0) or chamfer steps dx, dy, sqrt(dx^2+dy^2)
// (chamferFlag non-zero). Prints the entry and exit trace lines of the
// calling process. Its two buffers are kept for the next call of the same
// extents. Returns 0, or 1 when the buffers cannot be allocated.
int distance_map(const unsigned char *packed, int X, int Y, float *result, int chamferFlag,
                 float dx, float dy);

// Releases the buffers kept by distance_map.
void releaseDistanceMapBuffers();

}  // namespace regrid

#endif
