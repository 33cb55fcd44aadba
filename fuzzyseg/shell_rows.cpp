/*
 * shell_rows.cpp - per-row linear offsets of the scale shells.
 */
#include "shell_rows.h"

#include <algorithm>
#include <cstdlib>

// Turns the shells' dz, dy, dx triples into linear offsets for one row, and finds the columns
// where no offset leaves the row. One variant drops offsets that leave the chunk in z or y, the
// other moves them back to the voxel's own slice or row. Both refill the caller's shell_row from
// scratch, so its vectors can be reused from row to row.
void row_offsets_inside(const fuzzy_chunk &c, int shells, int z, int y, int sx, int sy, int sz, shell_row &row)
{
    const ptrdiff_t area = static_cast<ptrdiff_t>(c.pcol) * c.prow;
    row.offsets.clear();
    row.dx.clear();
    row.start.assign(1, 0);
    row.x_begin = 0;
    row.x_end = c.pcol;
    for (int k = 0; k < shells; k++) {
        const int16_t *o = c.shells.offsets[k];
        for (int i = 0; i < c.shells.count[k]; i++, o += 3) {
            const int pz = z + o[0], py = y + o[1];
            if (pz < 0 || pz >= c.depth || pz + sz < 0 || pz + sz >= c.depth)
                continue;
            if (py < 0 || py >= c.prow || py + sy < 0 || py + sy >= c.prow)
                continue;
            row.offsets.push_back(o[0] * area + static_cast<ptrdiff_t>(o[1]) * c.pcol + o[2]);
            row.dx.push_back(o[2]);
            // With dx from -2 to 2, 10 columns and sx 1, the range is 2 to 6, as 6 + 2 + 1 = 9 is
            // the last column. The left bound leaves sx out, which fits sx >= 0.
            row.x_begin = std::max(row.x_begin, -o[2]);
            row.x_end = std::min(row.x_end, c.pcol - o[2] - sx);
        }
        row.start.push_back(static_cast<int>(row.offsets.size()));
    }
    // In a row narrower than the shells the bounds can cross; this makes the range empty.
    if (row.x_end < row.x_begin)
        row.x_end = row.x_begin;
}

void row_offsets_clamped(const fuzzy_chunk &c, int shells, int z, int y, shell_row &row)
{
    const ptrdiff_t area = static_cast<ptrdiff_t>(c.pcol) * c.prow;
    row.offsets.clear();
    row.dx.clear();
    row.start.assign(1, 0);
    row.x_begin = 0;
    row.x_end = c.pcol;
    for (int k = 0; k < shells; k++) {
        const int16_t *o = c.shells.offsets[k];
        for (int i = 0; i < c.shells.count[k]; i++, o += 3) {
            const int pz = z + o[0], py = y + o[1];
            // z and y are clamped independently and nothing is dropped, so repeated voxels keep
            // their weight in the shell.
            const int dz = pz < 0 || pz >= c.depth ? 0 : o[0];
            const int dy = py < 0 || py >= c.prow ? 0 : o[1];
            row.offsets.push_back(dz * area + static_cast<ptrdiff_t>(dy) * c.pcol + o[2]);
            row.dx.push_back(o[2]);
            row.x_begin = std::max(row.x_begin, -o[2]);
            row.x_end = std::min(row.x_end, c.pcol - o[2]);
        }
        row.start.push_back(static_cast<int>(row.offsets.size()));
    }
    if (row.x_end < row.x_begin)
        row.x_end = row.x_begin;
}

// With a z factor of 3 and 8 shells the result is 2, since 6 <= 7.5 but 9 is not.
int shell_reach_z(const scale_shell_set &shells, int count)
{
    int reach = 0;
    for (int k = 0; k < count && k <= shells.max_scale; k++)
        for (int i = 0; i < shells.count[k]; i++)
            reach = std::max(reach, std::abs(static_cast<int>(shells.offsets[k][3 * i])));
    return reach;
}
