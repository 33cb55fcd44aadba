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

#include "kernels.h"

/* Four voxels of a row side by side: each lane runs its own sums in the
   order of the straightforward loop, so every lane gets the same bits. */
typedef double lanes4 __attribute__((vector_size(32)));
typedef long long lane_mask4 __attribute__((vector_size(32)));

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

static inline void load_lanes(lanes4 &v, const double *p)
{
    __builtin_memcpy(&v, p, sizeof v);
}

#endif
