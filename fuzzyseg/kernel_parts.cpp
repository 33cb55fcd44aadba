/*
 * kernel_parts.cpp - per-row linear offsets of the scale shells.
 */
#include "kernel_parts.h"

#include "vexp.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

// Prepares the geometry and weights that the voxel loops use, and spreads loop work over threads.
// For one row, the shell offsets become linear index steps, grouped by shell, together with the
// column range in which those steps stay inside the row. Other helpers give the pair ranges and
// arrays per direction, tabulate weights by radius and shell, and rescale the material map in
// place. Work is handed out through a shared counter, so pieces may finish in any order when
// several threads run.
void row_offsets(const fuzzy_chunk &c, int shells, int z, int y, int sx, int sy, int sz, bool clamp, shell_row &row)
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
            const bool z_out = pz < 0 || pz >= c.depth || pz + sz < 0 || pz + sz >= c.depth;
            const bool y_out = py < 0 || py >= c.prow || py + sy < 0 || py + sy >= c.prow;
            if (!clamp && (z_out || y_out))
                continue;
            const int dz = z_out ? 0 : o[0], dy = y_out ? 0 : o[1];
            row.offsets.push_back(dz * area + static_cast<ptrdiff_t>(dy) * c.pcol + o[2]);
            row.dx.push_back(o[2]);
            // With pcol 10 and sx 1, an offset of -2 raises x_begin to 2, and one of +2 lowers
            // x_end to 7: column 6 still reaches 6 + 2 + 1 = 9.
            row.x_begin = std::max(row.x_begin, -o[2]);
            row.x_end = std::min(row.x_end, c.pcol - o[2] - sx);
        }
        row.start.push_back(static_cast<int>(row.offsets.size()));
    }
    // In a narrow chunk no column may fit every offset; the range is then made empty, not
    // negative.
    if (row.x_end < row.x_begin)
        row.x_end = row.x_begin;
}

void pair_ranges(const fuzzy_chunk &c, pair_range out[3])
{
    const int end_slice = chunk_end_slice(c);
    // With overlap, the pair range runs one past the chunk's own slices, so its last pair needs a
    // second overlap slice. Five own slices give 6 pairs with overlap, 4 without.
    const int z_slices = c.overlap_slices > 0 ? c.num_of_slices + 1 : c.num_of_slices - 1;
    out[0] = {end_slice, c.prow, c.pcol - 1, 1, 0, 0};
    out[1] = {end_slice, c.prow - 1, c.pcol, 0, 1, 0};
    out[2] = {z_slices, c.prow, c.pcol, 0, 0, 1};
}

uint16_t *direction_array(fuzzy_chunk &c, int direction)
{
    return direction == 0 ? c.x_affinity : direction == 1 ? c.y_affinity : c.z_affinity;
}

std::vector<double> shell_weights(const fuzzy_chunk &c)
{
    const int max_r = c.max_scale;
    std::vector<double> weights(static_cast<size_t>(max_r + 1) * (max_r + 1), 1.0);
    for (int r = 1; r <= max_r; r++)
        for (int k = 0; k < r; k++) {
            double w = 1;
            if (c.weight_function == 0) {
                double half = 0.5 * r;
                // For r = 2 and k = 1, half is 1 and the weight is exp(-0.5), about 0.61.
                w = VExp(static_cast<double>(k * k) * (-0.5 / (half * half)));
            } else if (c.weight_function == 1) {
                w = 1 - static_cast<double>(k) / r;
            }
            weights[r * (max_r + 1) + k] = w;
        }
    return weights;
}

void normalise_material(fuzzy_chunk &c, float largest)
{
    if (largest <= 0)
        return;
    const size_t n = chunk_end_slice(c) * static_cast<size_t>(c.pcol) * c.prow;
    for (size_t i = 0; i < n; i++)
        c.material_map[i] = static_cast<float>(static_cast<double>(c.material_map[i]) * FUZZY_FULL_CONNECTION / largest);
}

mean_weights::mean_weights()
{
    sum = 0;
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
            weight[dy + 1][dx + 1] = 1.0 / (dx * dx + dy * dy + 1);
            sum += weight[dy + 1][dx + 1];
        }
}

int shell_reach_z(const scale_shell_set &shells, int count)
{
    int reach = 0;
    for (int k = 0; k < count && k <= shells.max_scale; k++)
        for (int i = 0; i < shells.count[k]; i++)
            reach = std::max(reach, std::abs(static_cast<int>(shells.offsets[k][3 * i])));
    return reach;
}

void run_pieces(int threads, int count, const std::function<void(int, int)> &body)
{
    const int workers = std::min(std::max(threads, 1), std::max(count, 1));
    if (workers <= 1) {
        for (int i = 0; i < count; i++)
            body(0, i);
        return;
    }
    std::atomic<int> next{0};
    auto run = [&](int worker) {
        // The atomic increment gives an index to one worker; a worker that draws count or more
        // stops.
        for (int i; (i = next++) < count;)
            body(worker, i);
    };
    std::vector<std::thread> pool;
    for (int w = 1; w < workers; w++)
        pool.emplace_back(run, w);
    run(0);
    // The threads use next and body by reference, so they must end before this call returns.
    for (std::thread &t : pool)
        t.join();
}
