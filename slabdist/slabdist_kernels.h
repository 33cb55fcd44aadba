// slabdist_kernels.h - the exact Euclidean distance transform of slabdist as
// plain functions on arrays (no MPI, no files).
//
// The transform follows the separable lower-envelope method: one linear pass
// per axis, each pass a sweep over every line of voxels along that axis.
// Distances are in voxel index units. A grid of extents (nx, ny, nz) holds
// voxel (x, y, z) at index x + nx * (y + ny * z).
//
// Arrays: featureMask bytes (0 = feature, 1 = any other voxel), squared
// distances as 32-bit floats (noFeatureValue while no feature has been seen)
// and feature indices as 32-bit integers (-1 while none). Feature arrays are
// optional everywhere: a null pointer skips them without changing any
// distance.
#ifndef SLABDIST_KERNELS_H
#define SLABDIST_KERNELS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "distkernel.h"

namespace slabdist {

// Squared distance of a voxel for which no feature has been found yet
// (exactly representable in a float).
constexpr float noFeatureValue = 3.0e8f;

// Volume bytes of the master: 0 background, 255 foreground.
constexpr unsigned char backgroundByte = 0;
constexpr unsigned char foregroundByte = 255;

// Site stack of a line pass: one entry per position of the longest line of
// the pass, sized once per pass and reused for every line.
struct SiteStack {
    explicit SiteStack(int64_t longestLine);
    // Squared distance and position of each site, held as doubles: both are
    // integers or floats exactly representable there, and the pop test and
    // the query are evaluated in double precision.
    std::vector<double> g;
    std::vector<double> h;  // g + pos^2
    std::vector<double> pos;
    std::vector<int32_t> feature;  // feature index of the site
    int64_t capacity() const { return static_cast<int64_t>(g.size()); }
};

// One lower-envelope pass over the n voxels dist[0], dist[stride], ...,
// dist[(n-1)*stride] (and the same positions of feat when given).
// Voxels whose squared distance differs from noFeatureValue are sites. Each
// voxel receives the smallest (p - i)^2 + g(p) over the sites p of the line
// and the feature index of that site; of equally near sites the one with the
// lower position wins. A line without sites is left unchanged. The stack must
// hold at least n entries.
void linePass(float *dist, int32_t *feat, int64_t n, int64_t stride, SiteStack &stack);

// linePass along every line of stride `stride` and length n in a block of
// n * stride values, for all `stride` lines (the columns 0..stride-1). Lines
// are gathered in groups of neighbouring columns so that memory is read in
// contiguous runs; the result is that of linePass on each line.
void stridedPasses(float *dist, int32_t *feat, int64_t stride, int64_t n, SiteStack &stack);

// The in-slice part of the transform on nz whole slices of nx * ny voxels:
// initialises dist/feat from the mask (feature: 0 and its own index; other:
// noFeatureValue and -1), then passes along x, then along y. Afterwards each
// voxel holds the squared distance to (and index, local to these slices, of)
// its nearest feature within its own slice.
//
// Every function below that takes `threads` splits its work over that many
// threads (1: the calling thread alone); the result is the same to the bit
// for every count.
//
// On one thread, dist and feat may lie over the mask as long as neither
// starts before it: the mask is read backwards, each byte before anything is
// written over it.
void slabTransform(const unsigned char *mask, int64_t nx, int64_t ny, int64_t nz, float *dist,
                   int32_t *feat, int threads = 1);

// Feature mask of the voxel transform (grid = scene grid): a background voxel
// is a feature when one of its 6 face or 12 edge neighbours inside the grid is
// foreground. Volume bytes: 0 background, anything else foreground.
void voxelFeatureMask(const unsigned char *volume, int64_t nx, int64_t ny, int64_t nz,
                      unsigned char *mask, int threads = 1);

// The slices [z0, z1) of that mask, written to out[0 .. (z1 - z0) * nx * ny).
void voxelFeatureMaskSlices(const unsigned char *volume, int64_t nx, int64_t ny, int64_t nz, int64_t z0,
                            int64_t z1, unsigned char *out, int threads = 1);

// Feature mask of the digital-boundary transform, on the grid doubled along
// each axis (8 * nx * ny * nz points): for every pair of face neighbours c and
// c + e_a that differ, the point 2c + e_a (the face's midpoint) is a feature.
void boundaryFeatureMask(const unsigned char *volume, int64_t nx, int64_t ny, int64_t nz,
                         unsigned char *mask, int threads = 1);

// The geometry of that doubled grid for the distance kernel: half the
// spacings, or for located slices each slice's location followed by the
// midpoint towards the next (the last slice's towards a slice as far beyond
// it as the one before it lies below).
distkernel::Grid doubledGrid(const distkernel::Grid &grid);

// The slices [g0, g1) of the doubled grid of that mask, written to
// out[0 .. (g1 - g0) * 4 * nx * ny).
void boundaryFeatureMaskSlices(const unsigned char *volume, int64_t nx, int64_t ny, int64_t nz, int64_t g0,
                               int64_t g1, unsigned char *out, int threads = 1);

// The pass along z of the voxel transform and its finish, on the master:
// `dist` holds the squared in-slice distances of the whole grid on entry and
// the signed distances on return (square root, negated on foreground voxels of
// `volume`). Columns are processed in blocks of neighbours. Returns
// largestMagnitude of the signed distances, found on the way.
float finishVoxelTransform(float *dist, const unsigned char *volume, int64_t nx, int64_t ny,
                           int64_t nz, int threads = 1);

// The pass along z of the voxel transform straight to the 8-bit output: the
// bytes `out` (nx * ny * nz) and the returned M are those that
// finishVoxelTransform, largestMagnitude and scaleMagnitudes give, since the
// output keeps magnitudes only. `dist` (the squared in-slice distances) is
// left as it was. When M exceeds 255 the pass is run a second time to scale.
float finishVoxelOutput(const float *dist, int64_t nx, int64_t ny, int64_t nz, unsigned char *out,
                        int threads = 1);

// The bytes of finishVoxelOutput for an M found over a larger grid than
// this part of its columns (M above 255; nothing is done otherwise): `out`
// receives the integer part of |d| * 255 / M.
void scaleVoxelOutput(const float *dist, int64_t nx, int64_t ny, int64_t nz, unsigned char *out, float m,
                      int threads = 1);

// The pass along z of the boundary transform and its finish: `sq` holds the
// squared in-slice distances of the doubled grid (2nx, 2ny, 2nz); `out`
// (nx * ny * nz) receives for each scene voxel c half the distance found at
// the point 2c, negated when the voxel is foreground. Only the columns that
// hold such points are passed; `sq` is used as scratch. Returns
// largestMagnitude of `out`.
float finishBoundaryTransform(float *sq, const unsigned char *volume, int64_t nx, int64_t ny,
                              int64_t nz, float *out, int threads = 1);

// The pass along z of the boundary transform for some rows of the scene,
// as the slaves run it: `columns` holds, for nx * rows scene columns, the
// squared in-slice distances of their points (2x, 2y) of every slice of the
// doubled grid (index x + nx * (y + rows * g), g < 2 nz), and is used as
// scratch; `magnitudes` (nx * rows * nz) receives |d| of the voxels, d as
// finishBoundaryTransform gives it.
void boundaryColumnsFinish(float *columns, int64_t nx, int64_t rows, int64_t nz, float *magnitudes);

// Largest distance magnitude M of the output: the smallest and largest
// distances, each truncated toward zero (running minimum from 65535, maximum
// from -65535), and M = max(maximum, -minimum).
float largestMagnitude(const float *dist, int64_t count);

// One output slice of 8-bit magnitudes: the integer part of |d| when M is at
// most 255, else the integer part of |d| * 255 / M.
void scaleMagnitudes(const float *dist, int64_t count, float m, unsigned char *out);

// scaleMagnitudes of a whole output of count values, split over threads.
void scaleMagnitudes(const float *dist, int64_t count, float m, unsigned char *out, int threads);

}  // namespace slabdist

#endif
