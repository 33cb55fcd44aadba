/*
 * kernel_parts.h - pieces of the scale, homogeneity and material kernels:
 * the pair ranges, the shell weights, the local mean, and the shell offsets
 * of one row of a chunk as linear offsets, for the kernels that visit a
 * ball around every voxel (or voxel pair) of the row. Within a row the slice and row coordinates of an offset are the
 * same for every voxel; only the column depends on the voxel. So the
 * offsets that leave the chunk in z or y are dropped (or clamped) once per
 * row, and the columns [x_begin, x_end) are those whose every offset stays
 * inside in x as well: there the kernels need no test per offset.
 */
#ifndef FUZZYSEG_KERNEL_PARTS_H
#define FUZZYSEG_KERNEL_PARTS_H

#include <cstddef>
#include <functional>
#include <vector>

#include "fuzzy_kernels.h"

/* Calls body(worker, i) for i = 0 .. count-1, each once, on up to
   `threads` threads (the caller's among them, worker 0; threads below 2:
   the caller alone, in order). Worker numbers are below `threads`, one per
   thread, so that a worker may keep buffers of its own. */
void run_pieces(int threads, int count, const std::function<void(int worker, int i)> &body);

/* The pair ranges of one direction: slices, rows and columns whose voxel p
   forms a pair with p + (dx, dy, dz). */
struct pair_range {
    int slices, rows, columns;
    int dx, dy, dz;
};

/* x, y and z. */
void pair_ranges(const fuzzy_chunk &c, pair_range out[3]);
uint16_t *direction_array(fuzzy_chunk &c, int direction);

/* Shell weights of the homogeneity for every ball radius r and shell k < r,
   at r * (max_scale + 1) + k. */
std::vector<double> shell_weights(const fuzzy_chunk &c);

/* Scales the material of slices 0 to end_slice - 1 to 0..4096 by the
   chunk's largest value (nothing when it is 0). */
void normalise_material(fuzzy_chunk &c, float largest);

/* The weights of the in-plane 3 x 3 mean of the scale, 1 / (dx^2 + dy^2 + 1),
   and their sum. */
struct mean_weights {
    double weight[3][3];
    double sum;
    mean_weights();
};

/* The rounded weighted mean of the 3 x 3 in-plane neighbours of voxel
   (x, y, z) of value v, a neighbour outside the chunk counting as v. */
template <typename Voxel>
int local_mean(const fuzzy_chunk &c, const mean_weights &m, const Voxel *data, int x, int y, int z, int v)
{
    const size_t area = static_cast<size_t>(c.pcol) * c.prow;
    double sum = 0;
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
            int nx = x + dx, ny = y + dy;
            int u = (nx < 0 || nx >= c.pcol || ny < 0 || ny >= c.prow)
                        ? v
                        : data[z * area + static_cast<size_t>(ny) * c.pcol + nx];
            sum += m.weight[dy + 1][dx + 1] * u;
        }
    return static_cast<int>(sum / m.sum + 0.5);
}

/* Voxels of a row side by side, two to a vector of the processor's own
   width (SSE2, NEON): each lane runs its own sums in the order of the
   straightforward loop, so every lane gets the same bits. Masks select
   by bits; a lane left out adds +0, which changes no sum of non-negative
   terms. */
typedef double lanes2 __attribute__((vector_size(16)));
typedef long long mask2 __attribute__((vector_size(16)));
typedef int int4 __attribute__((vector_size(16)));

struct shell_row {
    std::vector<ptrdiff_t> offsets; /* linear offsets, shell after shell, in shell order */
    std::vector<int> dx;            /* the column offset of each */
    std::vector<int> start;         /* shell k is offsets[start[k]] to offsets[start[k + 1] - 1] */
    int x_begin, x_end;
};

/* The offsets of shells 0 to shells - 1 around the voxels of row (z, y).
   Without clamp: only those whose voxel and whose voxel + (sx, sy, sz)
   both lie inside the chunk in z and y (the others are dropped, as the
   straightforward loops skip them); [x_begin, x_end) are the columns x for
   which x + dx and x + dx + sx lie inside for every kept offset. With
   clamp (the scale's rule; sx, sy, sz 0): every offset, a z or y outside
   the chunk replaced by the voxel's own; [x_begin, x_end) are the columns
   for which no x needs it. */
void row_offsets(const fuzzy_chunk &c, int shells, int z, int y, int sx, int sy, int sz, bool clamp, shell_row &row);

/* The largest |dz| of shells 0 to shells - 1. */
int shell_reach_z(const scale_shell_set &shells, int count);

static inline void load_lanes(lanes2 &v, const double *p)
{
    __builtin_memcpy(&v, p, sizeof v);
}

/* The lanes of v where mask is all ones, +0 elsewhere. */
static inline lanes2 lanes_where(mask2 mask, lanes2 v)
{
    return (lanes2)(mask & (mask2)v);
}

/* All ones in the lanes whose sign bit is set (-0 included). */
static inline mask2 sign_mask(lanes2 v)
{
    const int4 negative = (int4)v < int4{0, 0, 0, 0};
    return (mask2)__builtin_shuffle(negative, int4{1, 1, 3, 3});
}

#endif
