// distkernel.h - the exact Euclidean distance transform in millimetres, as
// plain functions on arrays (no MPI, no files, no globals).
//
// What it computes: for every voxel, its nearest "site" (see Sites) by the
// Euclidean distance between voxel centres, with a spacing per axis: pixel
// widths sx and sy in the slice, and along z either one slice spacing or the
// location of every slice (uneven slices). From the nearest site it gives the
// distance, the squared distance, the site's index or the site's label.
//
// Method: the separable lower-envelope transform, one pass per axis over
// every line of voxels along it (x, then y within each slice, then z along
// every column). The passes carry the nearest site itself, not a distance;
// each pass compares candidates in double precision, and the value written
// is computed once at the end from the exact integer offsets to the chosen
// site and the spacings, in double, then rounded once to float:
//     d^2 = ((dz * sz)^2 + (dy * sy)^2) + (dx * sx)^2,   dz = (zs - z) * sz
// (for located slices dz = z[zs] - z[z]), d = sqrt(d^2). This is the order
// in which an array of shape (nz, ny, nx) sums its axes, so that on integer
// spacing the float distances are the same bits as a double transform of
// such an array rounded to float.
//
// Ties: of equally near sites (equal as computed), the one first in the
// voxel order wins: the lowest z, then the lowest y, then the lowest x. The
// result of each function does not depend on its thread count; and since the
// slice stage works slice by slice and the column stage column by column,
// neither does it depend on how the slices are split into slabs.
//
// Layout: voxel (x, y, z) of a grid of extents (nx, ny, nz) is at index
// x + nx * (y + ny * z). Labels are any integer type (instantiated for the
// 8, 16, 32 and 64-bit signed and unsigned types); 0 is "no label".
//
// Errors: a grid the transform cannot take (an extent below 1, a slice of
// 2^31 voxels or more, 2^31 slices or more, a spacing that is not a positive finite number, slice
// locations not strictly monotone or not one per slice) throws
// std::invalid_argument with a one-line message.
#ifndef DISTKERNEL_DISTKERNEL_H
#define DISTKERNEL_DISTKERNEL_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace distkernel {

// The voxel grid and where its voxel centres lie (millimetres, or any one
// unit for all axes).
struct Grid {
    int64_t nx = 0, ny = 0, nz = 0;
    double sx = 1.0, sy = 1.0;  // pixel width along x and along y
    double sz = 1.0;            // slice spacing, used when z is empty
    std::vector<double> z;      // location of each slice (nz values), or empty
    int64_t plane() const { return nx * ny; }
    int64_t count() const { return nx * ny * nz; }
};

// Grid with one spacing per axis.
Grid uniformGrid(int64_t nx, int64_t ny, int64_t nz, double sx = 1.0, double sy = 1.0, double sz = 1.0);

// Which voxels count as the sites of a voxel.
enum class Sites {
    Labelled,    // every voxel whose label is not 0 (the feature transform)
    OtherLabel,  // every voxel whose label differs from the voxel's own
};

// What the distance output holds at a voxel v whose nearest site is at d.
enum class Sign {
    Magnitude,  // d everywhere
    Signed,     // -d where label(v) != 0, d where label(v) == 0
    Inside,     // d where label(v) != 0, 0 elsewhere
    Outside,    // d where label(v) == 0, 0 elsewhere
};

enum class Value { Distance, Squared };

// The outputs of the column stage (and of transform). Every pointer may be
// null; each non-null one receives count() values. A voxel that has no site
// at all gets distance +infinity (with the sign of Sign), feature -1 and
// nearest label 0.
template <typename Label>
struct Outputs {
    float *distance = nullptr;
    Value value = Value::Distance;
    Sign sign = Sign::Magnitude;
    int64_t *feature = nullptr;     // index of the nearest site
    Label *nearestLabel = nullptr;  // label of the nearest site
};

// Throws std::invalid_argument when the transform cannot take the grid.
void checkGrid(const Grid &grid);

// The slice stage on nz whole slices of nx * ny voxels (a slab): inPlane[i]
// receives the in-plane index (x + nx * y) of the nearest site of voxel i
// within its own slice, -1 when the slice holds none. Uses grid.nx,
// grid.ny, grid.sx and grid.sy; `labels` and `inPlane` hold nz slices.
template <typename Label>
void nearestInSlices(const Label *labels, const Grid &grid, int64_t nz, Sites sites, int32_t *inPlane,
                     int threads = 1);

// The column stage on the whole grid: from the slice stage's inPlane of
// every slice, the nearest site of every voxel, and the outputs. `distance`
// may be the same memory as `inPlane` (each block of columns is read before
// it is written); no other output may overlap the inputs.
// When stop is given and becomes true, the blocks of columns not yet begun
// are left undone (the outputs are then incomplete), so that a caller can
// give up within a block's time.
template <typename Label>
void acrossSlices(const Label *labels, const Grid &grid, Sites sites, const int32_t *inPlane,
                  const Outputs<Label> &out, int threads = 1, const std::atomic<bool> *stop = nullptr);

// A part of the columns of the grid for the column stage: rows firstRow,
// firstRow + step, ... (`rows` of them) of every slice, and of each row the
// columns x = 0, step, 2 * step, ... A voxel (i, j, z) of the part (grid
// column x = step * i of row firstRow + step * j) is at index
// i + w * j + w * rows * z of the part's arrays, w = ceil(nx / step).
template <typename Label>
struct ColumnPart {
    int64_t firstRow = 0;
    int64_t rows = 0;
    int64_t step = 1;
    // For the nearest labels of a part that is not the whole grid: at each
    // voxel of the part, the label of the nearest site within its slice
    // (siteLabelsInSlices), in the part's layout.
    const Label *siteLabels = nullptr;
};

// The column stage on a part of the columns: as acrossSlices, with labels,
// inPlane (the slice stage's in-plane indices, of the whole slice) and the
// outputs in the part's layout, and out.feature the index in the whole
// grid. The results at a voxel are those acrossSlices gives there, to the
// bit, so that processes owning parts of the columns give the transform of
// the whole grid. Throws std::invalid_argument for a part outside the grid
// or nearest labels asked for without siteLabels.
template <typename Label>
void acrossColumns(const Label *labels, const Grid &grid, Sites sites, const int32_t *inPlane,
                   const ColumnPart<Label> &part, const Outputs<Label> &out, int threads = 1,
                   const std::atomic<bool> *stop = nullptr);

// For nz slices of `plane` voxels: siteLabels[i] = the label at the
// in-plane site inPlane[i] of voxel i's slice, 0 where it has none.
template <typename Label>
void siteLabelsInSlices(const Label *labels, int64_t plane, int64_t nz, const int32_t *inPlane, Label *siteLabels,
                        int threads = 1);

// Both stages in one process, the slices split over `threads` threads.
// The slice stage's array is out.distance when the outputs ask for
// distances, else a temporary of count() int32 values.
template <typename Label>
void transform(const Label *labels, const Grid &grid, Sites sites, const Outputs<Label> &out, int threads = 1);

// Calls body(begin, end) on up to `threads` threads (the caller's among
// them) for contiguous pieces covering [0, count) once, each at least
// `grain` long but the last (the masters' parallelRanges). body must not
// throw.
void parallelPieces(int threads, int64_t count, int64_t grain,
                    const std::function<void(int64_t begin, int64_t end)> &body);

}  // namespace distkernel

#endif
