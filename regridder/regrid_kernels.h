// regrid_kernels.h - the interpolation kernels of regridder: plain functions on
// float arrays, free of MPI and files.
//
// A slice of W x H values is stored row after row, x fastest: value (x, y) is
// element x + W*y. All arithmetic is single precision, in the order written
// in each comment, so that every machine gives the same bits.
#ifndef REGRIDDER_KERNELS_H
#define REGRIDDER_KERNELS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace regrid {

// Interpolation degrees along one axis, as carried in the work messages.
enum Degree : int { degreeNearest = 0, degreeLinear = 1, degreeCubic = 3 };

// One-dimensional uniform kernels at t between samples.
//   degree 0: samples[0], samples[1] at 0 and 1; samples[0] when t < 0.5, else samples[1].
//   degree 1: samples[0], samples[1] at 0 and 1; (1 - t)*s0 + t*s1.
//   degree 2: the parabola through a, b, c at -1, 0, 1:
//             b + t*0.5*((c - a) + t*(a - 2b + c)).
//   degree 3: the Catmull-Rom cubic through a, b, c, d at -1, 0, 1, 2:
//             b + t*0.5*((c - a) + t*((2a - 5b + 4c - d) + t*(-a + 3b - 3c + d))).
float interpolate1D(int degree, float t, const float *samples);

// The cubic along z for unequally spaced slices Z0 < Z1 < Z2 < Z3 with values
// s0..s3, at t = (z - Z1) / (Z2 - Z1). hL = (Z1 - Z0) / (Z2 - Z1) and
// hR = (Z3 - Z2) / (Z2 - Z1). With hL = hR = 1 it is the Catmull-Rom cubic;
// otherwise the Hermite cubic whose slopes at s1 and s2 are those of the
// parabolas through the three nearest slices at their true spacing.
struct CubicSpacing {
    float hL = 1.0f;
    float hR = 1.0f;
};
CubicSpacing makeCubicSpacing(float z0, float z1, float z2, float z3);
float cubicSpacing(const CubicSpacing &h, float t, const float *s);

// For each output position c along one axis: the input position x0 (the
// integer part of ratio*c, at most inCount - 2) and the fraction
// fx = ratio*c - x0. ratio = output voxel size / input voxel size; when it is
// below 1 the last output positions lie past input x0 + 1 and get fx > 1.
struct AxisTable {
    std::vector<int> index;
    std::vector<float> fraction;
};
AxisTable makeAxisTable(int outCount, double ratio, int inCount);

// Value at fraction f beyond sample x0 of a line of n samples spaced by
// stride, with the degree's kernel; the cubic falls back to the edge
// parabolas at x0 = 0 and x0 = n - 2. Needs n >= 2 (3 for the cubic), or
// n = 1 for an axis that keeps its grid: the one sample is the value.
float sampleLine(const float *line, std::ptrdiff_t stride, int n, int x0, float f, int degree);

// The in-plane resampling of a chunk's slices: from X x Y to Xo x Yo, the
// output columns' and rows' positions in the input, and the kernels'
// degrees along x and y.
struct SliceResampling {
    int X = 0, Y = 0, Xo = 0, Yo = 0;
    const AxisTable *columns = nullptr, *rows = nullptr;
    int degreeX = 0, degreeY = 0;
};

// In-plane resampling of one slice: in (X x Y) to out (Xo x Yo), separably,
// first along x on every input row (into scratch, Xo x Y values), then along
// y over those row values. The caller handles the case of equal grids, where
// the slice is copied.
void resampleSlice(const SliceResampling &plane, const float *in, float *out, float *scratch);

// The z stage: out[v] for the location z between chunk slices i and i + 1
// (0 <= i <= m - 2), from the in-plane results planes[i - 1 .. i + 2] (only
// those the degree needs are read) at the chunk locations locs[0 .. m-1].
// Nearest and linear use t = (z - z_i) / (z_(i+1) - z_i); the cubic uses
// cubicSpacing where 1 <= i <= m - 3 and linear elsewhere.
void interpolateAlongZ(int degree, int i, int m, const float *locs, const float *const *planes,
                       float z, float *out, std::size_t count);

// Output data type codes of the messages.
enum DataType : int {
    typeBinary = 0, typeInt8 = 1, typeInt16 = 2, typeInt32 = 3, typeDouble = 4,
    typeUInt8 = 5, typeUInt16 = 6, typeUInt32 = 7
};

// Stores one output slice of W x H source values as the given data type into
// dst: binary packs bit k set when source > 0 and sets min, max to 0 and 1;
// the integer types round by adding 0.5, clamp to the type's range (signed
// types cut towards zero) and widen min, max over the values stored. Other
// codes store nothing. dst holds the slice's byte size for the type.
void storeSlice(int dataType, const float *source, int W, int H, unsigned char *dst, int32_t &minValue,
                int32_t &maxValue);

}  // namespace regrid

#endif
