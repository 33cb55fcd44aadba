/*
 * shell_rows.h - the shell offsets of one row of a chunk as linear offsets,
 * for the kernels that visit a ball around every voxel (or voxel pair) of
 * the row. Within a row the slice and row coordinates of an offset are the
 * same for every voxel; only the column depends on the voxel. So the
 * offsets that leave the chunk in z or y are dropped (or clamped) once per
 * row, and the columns [x_begin, x_end) are those whose every offset stays
 * inside in x as well: there the kernels need no test per offset.
 */
#ifndef FUZZYSEG_SHELL_ROWS_H
#define FUZZYSEG_SHELL_ROWS_H

#include <cstddef>
#include <vector>

#include "fuzzy_kernels.h"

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

/* The offsets of shells 0 to shells - 1 around the voxels of row (z, y)
   whose voxel and whose voxel + (sx, sy, sz) both lie inside the chunk in z
   and y (the others are dropped, as the straightforward loop skips them);
   [x_begin, x_end) are the columns x for which x + dx and x + dx + sx lie
   inside for every kept offset. */
void row_offsets_inside(const fuzzy_chunk &c, int shells, int z, int y, int sx, int sy, int sz, shell_row &row);

/* The offsets of shells 0 to shells - 1 around the voxels of row (z, y),
   a z or y outside the chunk replaced by the voxel's own (the scale's
   clamping); [x_begin, x_end) are the columns for which no x needs it. */
void row_offsets_clamped(const fuzzy_chunk &c, int shells, int z, int y, shell_row &row);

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
