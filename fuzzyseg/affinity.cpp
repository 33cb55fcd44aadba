/*
 * affinity.cpp - scale-based homogeneity, the object feature (material) and
 * their combination into the x, y and z affinities of a chunk.
 *
 * The value stored at voxel p of x_affinity, y_affinity, z_affinity is the
 * affinity between p and p + (1,0,0), p + (0,1,0), p + (0,0,1). Ranges:
 * x and y pairs on slices 0 to end_slice - 1; z pairs on slices 0 to
 * num_of_slices (up to the second overlap slice) when the chunk has overlap
 * slices, else 0 to num_of_slices - 2. Values outside the ranges are left as
 * they were.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzzy_kernels.h"
#include "kernel_parts.h"
#include "vexp.h"

namespace {

/* Pair slices per filling of the difference slab (see chunk_scratch_entries). */
const int difference_slab = 16;

/* For the voxels v of slices z_begin to z_end - 1 whose v + step lies in
   the chunk: 1 - homogeneity_map[|delta|] of delta = I(v) - I(v + step),
   negated when delta < 0 (a zero of a negative delta kept as -0). */
template <typename Voxel>
void fill_differences(const fuzzy_chunk &c, const Voxel *data, size_t step, int z_begin, int z_end, double *t)
{
    // Entry v - first belongs to voxel v, so t[0] is the first voxel of slice z_begin and readers
    // must shift their voxel indices by z_begin * area. The buffer has to hold (z_end - z_begin) *
    // area doubles.
    const size_t area = static_cast<size_t>(c.pcol) * c.prow;
    const size_t voxels = chunk_voxels(c);
    const size_t first = z_begin * area, last = z_end * area;
    for (size_t v = first; v < last; v++) {
        double value = 0;
        // The test covers the end of the chunk and not the end of a row: with a step in x, the
        // last voxel of a row is paired with the first of the next. pair_homogeneity leaves such
        // entries out with its px + sx test.
        if (v + step < voxels) {
            // Both intensities are widened to int so that the difference can be negative.
            // Intensities 10 and 13 give delta -3, and if homogeneity_map[3] is 0.75 the entry
            // becomes -0.25.
            const int delta = static_cast<int>(data[v]) - static_cast<int>(data[v + step]);
            if (delta < 0)
                value = -(1 - static_cast<double>(c.homogeneity_map[-delta]));
            else
                value = 1 - static_cast<double>(c.homogeneity_map[delta]);
        }
        t[v - first] = value;
    }
}

/* The homogeneity of one pair from the differences, with a bounds test per
   offset in x (the row's offsets are inside in z and y). */
uint16_t pair_homogeneity(const double *t, const shell_row &row, int x, int r, int sx, int pcol,
                          const double *weights)
{
    // Positive and negative differences are summed apart and only their net amount lowers the
    // result, so variation in both directions cancels while a consistent step does not. With
    // weight 1 and the entries 0.25 and -0.75, h is 1 - 0.5 / 2.00002, about 0.75.
    double total_plus = 0, total_minus = 0;
    // The small starting weights keep the final division defined when every offset is skipped; h
    // is then 1.
    double weight_plus = 0.00001, weight_minus = 0.00001;
    for (int k = 0; k < r; k++) {
        const double w = weights[k];
        double sum_plus = 0, sum_minus = 0;
        for (int j = row.start[k]; j < row.start[k + 1]; j++) {
            const int px = x + row.dx[j];
            // Both ends of the shifted pair must lie in the row. A skipped offset adds neither
            // difference nor weight, so near a side the average runs over the part of the ball
            // that is left.
            if (px < 0 || px >= pcol || px + sx >= pcol)
                continue;
            const double a = t[x + row.offsets[j]];
            // The sign bit is tested because a < 0 would put -0 on the positive side. Such an
            // entry adds nothing to the sum, but its weight belongs to weight_minus.
            if (std::signbit(a)) {
                sum_minus -= a;
                weight_minus += w;
            } else {
                sum_plus += a;
                weight_plus += w;
            }
        }
        total_plus += w * sum_plus;
        total_minus += w * sum_minus;
    }
    double h = 1 - fabs(total_plus - total_minus) / (weight_plus + weight_minus);
    return static_cast<uint16_t>(h * FUZZY_FULL_CONNECTION);
}

/* Four neighbouring pairs of one row whose every offset lies inside the
   chunk. The side of an offset is the sign bit of its difference entry. */
void block_homogeneity(const double *t, const shell_row &row, const int r[4], int max_r, const double *weights,
                       uint16_t *out)
{
    // The shells are walked up to the largest of the four radii, so one offset list serves all
    // lanes.
    int reach = 0;
    for (int l = 0; l < 4; l++)
        reach = r[l] > reach ? r[l] : reach;
    const lanes2 zero = {0, 0};
    lanes2 total_plus[2] = {zero, zero}, total_minus[2] = {zero, zero};
    lanes2 weight_plus[2], weight_minus[2];
    weight_plus[0] = weight_plus[1] = weight_minus[0] = weight_minus[1] = lanes2{0.00001, 0.00001};
    for (int k = 0; k < reach; k++) {
        /* a lane whose ball is smaller adds zeros from here on */
        double wl[4];
        // The table has max_r + 1 weights per radius, so a weight depends on the lane's own radius
        // as well as on the shell. With max_r 4, shell 1 of a ball of radius 3 is entry 3 * 5 + 1
        // = 16.
        for (int l = 0; l < 4; l++)
            wl[l] = k < r[l] ? weights[r[l] * (max_r + 1) + k] : 0.0;
        const lanes2 w0 = {wl[0], wl[1]}, w1 = {wl[2], wl[3]};
        lanes2 sum_plus0 = zero, sum_minus0 = zero, sum_plus1 = zero, sum_minus1 = zero;
        lanes2 wp0 = weight_plus[0], wm0 = weight_minus[0], wp1 = weight_plus[1], wm1 = weight_minus[1];
        const ptrdiff_t *o = row.offsets.data();
        for (int j = row.start[k]; j < row.start[k + 1]; j++) {
            lanes2 a0, a1;
            // The four pairs are neighbours in memory, so one offset reaches lanes 0 and 1 here
            // and lanes 2 and 3 two entries further on. There is no bounds test: the caller must
            // pass only positions where the offsets of all four pairs stay inside.
            load_lanes(a0, t + o[j]);
            load_lanes(a1, t + o[j] + 2);
            const mask2 minus0 = sign_mask(a0), minus1 = sign_mask(a1);
            sum_plus0 += lanes_where(~minus0, a0);
            sum_minus0 -= lanes_where(minus0, a0);
            wp0 += lanes_where(~minus0, w0);
            wm0 += lanes_where(minus0, w0);
            sum_plus1 += lanes_where(~minus1, a1);
            sum_minus1 -= lanes_where(minus1, a1);
            wp1 += lanes_where(~minus1, w1);
            wm1 += lanes_where(minus1, w1);
        }
        weight_plus[0] = wp0;
        weight_minus[0] = wm0;
        weight_plus[1] = wp1;
        weight_minus[1] = wm1;
        total_plus[0] += w0 * sum_plus0;
        total_minus[0] += w0 * sum_minus0;
        total_plus[1] += w1 * sum_plus1;
        total_minus[1] += w1 * sum_minus1;
    }
    // Pair l sits in vector l / 2 at lane l % 2, so pair 3 is the second lane of the second
    // vector. Pairs of radius 0 are left alone because homogeneity_of has already written their
    // value.
    for (int l = 0; l < 4; l++)
        if (r[l] > 0) {
            const int h2 = l / 2, lane = l % 2;
            double h = 1 - fabs(total_plus[h2][lane] - total_minus[h2][lane]) /
                               (weight_plus[h2][lane] + weight_minus[h2][lane]);
            out[l] = static_cast<uint16_t>(h * FUZZY_FULL_CONNECTION);
        }
}

/* The homogeneity of each pair (p, p + step): the differences of a slab of
   slices once, then per row the shells' linear offsets, four pairs at a
   time where no offset leaves the chunk and one at a time near its sides.
   Every sum runs over the same values in the same order as the
   straightforward loop over the pair's ball. */
template <typename Voxel>
void homogeneity_of(fuzzy_chunk &c, const Voxel *data)
{
    const int pcol = c.pcol;
    const size_t area = static_cast<size_t>(pcol) * c.prow;
    const int cutoff = c.cutoff_threshold;
    const int max_r = c.max_scale;
    pair_range ranges[3];
    pair_ranges(c, ranges);
    const std::vector<double> weights = shell_weights(c);
    const int reach = shell_reach_z(c.shells, max_r);

    /* Each slab of pair slices is a piece: worker 0 fills the chunk's work
       space, the others work spaces of their own. */
    std::vector<std::vector<double>> spaces(static_cast<size_t>(std::max(c.threads, 1)));
    for (int direction = 0; direction < 3; direction++) {
        const pair_range &range = ranges[direction];
        uint16_t *out = direction_array(c, direction);
        const size_t step = range.dz * area + range.dy * static_cast<size_t>(pcol) + range.dx;
        const int slabs = (range.slices + difference_slab - 1) / difference_slab;
        run_pieces(c.threads, slabs, [&](int worker, int slab) {
            if (chunk_stopped(c))
                return;
            double *scratch = c.scratch;
            if (worker > 0) {
                std::vector<double> &own = spaces[static_cast<size_t>(worker)];
                if (own.empty())
                    own.resize(chunk_scratch_entries(c));
                scratch = own.data();
            }
            shell_row row;
            std::vector<int> radius(pcol);
            const int z0 = slab * difference_slab;
            const int z1 = std::min(range.slices, z0 + difference_slab);
            const int t_begin = std::max(0, z0 - reach), t_end = std::min(c.depth, z1 + reach);
            fill_differences(c, data, step, t_begin, t_end, scratch);
            for (int z = z0; z < z1; z++)
                for (int y = 0; y < range.rows; y++) {
                    const size_t row_p = z * area + static_cast<size_t>(y) * pcol;
                    int row_reach = 0;
                    for (int x = 0; x < range.columns; x++) {
                        const size_t p = row_p + x, q = p + step;
                        radius[x] = 0;
                        if (data[p] < cutoff || data[q] < cutoff) {
                            out[p] = 0;
                            continue;
                        }
                        int r = c.scale_image[p] < c.scale_image[q] ? c.scale_image[p] : c.scale_image[q];
                        if (r == 0) {
                            out[p] = FUZZY_FULL_CONNECTION;
                            continue;
                        }
                        radius[x] = r > max_r ? max_r : r;
                        if (radius[x] == 0)
                            out[p] = FUZZY_FULL_CONNECTION; /* max_scale 0: an empty ball */
                        row_reach = std::max(row_reach, radius[x]);
                    }
                    if (row_reach == 0)
                        continue;
                    row_offsets(c, row_reach, z, y, range.dx, range.dy, range.dz, false, row);
                    const double *t = scratch + (row_p - t_begin * area);
                    const int fast_end = std::min(row.x_end, range.columns);
                    for (int x = 0; x < range.columns;) {
                        if (x >= row.x_begin && x + 4 <= fast_end) {
                            block_homogeneity(t + x, row, &radius[x], max_r, weights.data(), out + row_p + x);
                            x += 4;
                            continue;
                        }
                        if (radius[x] > 0)
                            out[row_p + x] = pair_homogeneity(t, row, x, radius[x], range.dx, pcol,
                                                              weights.data() + radius[x] * (max_r + 1));
                        x++;
                    }
                }
        });
    }
}

/* The material of the voxels of one row: for each object the mean of its
   Gaussian (from the table, value * objects + object) over the voxel's
   ball, the best of the objects. Four voxels at a time where the ball lies
   inside the chunk. */
template <typename Voxel, int objects>
void material_row(fuzzy_chunk &c, const Voxel *data, const double *gauss, const shell_row &row, size_t row_p,
                  const int *s, float &largest)
{
    const int pcol = c.pcol;
    const lanes2 zero = {0, 0};
    // Turns the sums of one voxel into its material and tracks the largest seen so far, which
    // material_of needs for normalising. An empty ball counts as fit 0, which also avoids a
    // division by zero.
    auto finish = [&](size_t p, const double *sums, int count) {
        double best = 0;
        for (int i = 0; i < objects; i++) {
            double fit = count > 0 ? sums[i] / count : 0;
            if (i == 0 || fit > best)
                best = fit;
        }
        c.material_map[p] = static_cast<float>(best);
        if (c.material_map[p] > largest)
            largest = c.material_map[p];
    };
    const int fast_end = row.x_end;
    for (int x = 0; x < pcol;) {
        if (x >= row.x_begin && x + 4 <= fast_end) {
            int reach = 0;
            for (int l = 0; l < 4; l++)
                reach = s[x + l] > reach ? s[x + l] : reach;
            if (reach > 0) {
                lanes2 sum[objects][2];
                for (int i = 0; i < objects; i++)
                    sum[i][0] = sum[i][1] = zero;
                const Voxel *base = data + row_p + x;
                for (int k = 0; k < reach; k++) {
                    // A lane takes part while shell k is inside its own ball. Voxels below the
                    // cutoff carry -1 and so never take part, even when a neighbour in the block
                    // has a large ball.
                    const mask2 in0 = {k < s[x] ? -1 : 0, k < s[x + 1] ? -1 : 0};
                    const mask2 in1 = {k < s[x + 2] ? -1 : 0, k < s[x + 3] ? -1 : 0};
                    for (int j = row.start[k]; j < row.start[k + 1]; j++) {
                        const Voxel *v = base + row.offsets[j];
                        const double *g0 = gauss + static_cast<size_t>(v[0]) * objects;
                        const double *g1 = gauss + static_cast<size_t>(v[1]) * objects;
                        const double *g2 = gauss + static_cast<size_t>(v[2]) * objects;
                        const double *g3 = gauss + static_cast<size_t>(v[3]) * objects;
                        for (int i = 0; i < objects; i++) {
                            sum[i][0] += lanes_where(in0, lanes2{g0[i], g1[i]});
                            sum[i][1] += lanes_where(in1, lanes2{g2[i], g3[i]});
                        }
                    }
                }
                for (int l = 0; l < 4; l++) {
                    if (s[x + l] < 0)
                        continue;
                    double sums[objects];
                    for (int i = 0; i < objects; i++)
                        sums[i] = sum[i][l / 2][l % 2];
                    // Offsets are stored shell by shell, so row.start[s] is the number in shells 0
                    // to s - 1. It can serve as the count here because no offset of the block
                    // leaves the chunk; near the sides the offsets have to be counted one by one.
                    finish(row_p + x + l, sums, row.start[s[x + l]]);
                }
            } else {
                // No lane has a ball to sum. Radius 0 gets material 0, and voxels at -1 were
                // already set to 0 by material_of.
                for (int l = 0; l < 4; l++)
                    if (s[x + l] == 0) {
                        double sums[objects] = {};
                        finish(row_p + x + l, sums, 0);
                    }
            }
            x += 4;
            continue;
        }
        if (s[x] >= 0) {
            double sums[objects] = {};
            int count = 0;
            // The mean is unweighted, so the shells need no separate loops as they do in
            // pair_homogeneity.
            for (int j = 0; j < row.start[s[x]]; j++) {
                const int px = x + row.dx[j];
                if (px < 0 || px >= pcol)
                    continue;
                const double *g = gauss + static_cast<size_t>(data[row_p + x + row.offsets[j]]) * objects;
                for (int i = 0; i < objects; i++)
                    sums[i] += g[i];
                count++;
            }
            finish(row_p + x, sums, count);
        }
        x++;
    }
}

template <typename Voxel, int objects>
void material_of(fuzzy_chunk &c, const Voxel *data)
{
    const int pcol = c.pcol, prow = c.prow;
    const size_t area = static_cast<size_t>(pcol) * prow;
    const int end_slice = chunk_end_slice(c);
    /* The Gaussian of each object for every value of the chunk, once. */
    const int values = chunk_max_value(c) + 1;
    std::vector<double> gauss(static_cast<size_t>(values) * objects);
    for (int i = 0; i < objects; i++) {
        const double sigma2 = c.object_sigma[i] * c.object_sigma[i];
        for (int u = 0; u < values; u++) {
            int d = u - c.object_mean[i];
            gauss[static_cast<size_t>(u) * objects + i] = VExp((-0.5 * (static_cast<double>(d) * d)) / sigma2);
        }
    }
    float largest = 0;
    shell_row row;
    std::vector<int> s(pcol);
    for (int z = 0; z < end_slice && !chunk_stopped(c); z++)
        for (int y = 0; y < prow; y++) {
            const size_t row_p = z * area + static_cast<size_t>(y) * pcol;
            int row_reach = 0;
            for (int x = 0; x < pcol; x++) {
                /* -1: below the cutoff */
                if (data[row_p + x] < c.cutoff_threshold) {
                    c.material_map[row_p + x] = 0;
                    s[x] = -1;
                    continue;
                }
                s[x] = c.scale_image[row_p + x] > c.max_scale ? c.max_scale : c.scale_image[row_p + x];
                row_reach = std::max(row_reach, s[x]);
            }
            row_offsets(c, row_reach, z, y, 0, 0, 0, false, row);
            material_row<Voxel, objects>(c, data, gauss.data(), row, row_p, s.data(), largest);
        }
    normalise_material(c, largest);
}

template <typename Voxel>
void material_for(fuzzy_chunk &c, const Voxel *data)
{
    // Turns the run-time object count into a template argument, which gives the inner loops over
    // objects a fixed length. Counts other than 0 to 4 use the five-object version.
    switch (c.num_of_objects) {
    case 0: {
        /* no object fits: material 0 */
        const size_t n = chunk_end_slice(c) * static_cast<size_t>(c.pcol) * c.prow;
        for (size_t i = 0; i < n; i++)
            c.material_map[i] = 0;
        break;
    }
    case 1: material_of<Voxel, 1>(c, data); break;
    case 2: material_of<Voxel, 2>(c, data); break;
    case 3: material_of<Voxel, 3>(c, data); break;
    case 4: material_of<Voxel, 4>(c, data); break;
    default: material_of<Voxel, 5>(c, data); break;
    }
}

}  // namespace

// Number of doubles c.scratch must hold before compute_homogeneity_affinity runs: one full slab
// with its margins, but no more slices than the chunk has. With depth 40 and reach 3 that is 22
// slices; with depth 10 it is 10. At least one slice is counted, even for an empty chunk.
size_t chunk_scratch_entries(const fuzzy_chunk &c)
{
    const int slices = std::min(c.depth, difference_slab + 2 * shell_reach_z(c.shells, c.max_scale));
    return static_cast<size_t>(slices > 0 ? slices : 1) * c.pcol * c.prow;
}

void compute_homogeneity_affinity(fuzzy_chunk &c)
{
    if (fuzzy_progress_lines)
        printf("begin_slice = %d, end_slice = %d", 0, chunk_end_slice(c));
    if (c.num_of_bits == 8)
        homogeneity_of(c, c.data8);
    else
        homogeneity_of(c, c.data16);
    if (fuzzy_progress_lines)
        printf("\rHomogeneity computation is done.     \n");
}

void compute_material(fuzzy_chunk &c)
{
    if (fuzzy_progress_lines)
        printf("begin_slice = %d, end_slice = %d", 0, chunk_end_slice(c));
    if (c.num_of_bits == 8)
        material_for(c, c.data8);
    else
        material_for(c, c.data16);
    if (fuzzy_progress_lines)
        printf("\rMaterial computation is done.     \n");
}

void combine_affinity(fuzzy_chunk &c)
{
    if (fuzzy_progress_lines)
        printf("begin_slice = %d, end_slice = %d", 0, chunk_end_slice(c));
    const size_t area = static_cast<size_t>(c.pcol) * c.prow;
    pair_range ranges[3];
    pair_ranges(c, ranges);
    for (int direction = 0; direction < 3; direction++) {
        const pair_range &range = ranges[direction];
        uint16_t *out = direction_array(c, direction);
        const size_t step = range.dz * area + range.dy * c.pcol + range.dx;
        for (int z = 0; z < range.slices; z++)
            for (int y = 0; y < range.rows; y++)
                for (int x = 0; x < range.columns; x++) {
                    const size_t p = z * area + static_cast<size_t>(y) * c.pcol + x;
                    float m = c.material_map[p] < c.material_map[p + step] ? c.material_map[p]
                                                                            : c.material_map[p + step];
                    out[p] = static_cast<uint16_t>(sqrt(static_cast<double>(m) * out[p] + 0.5));
                }
    }
    if (fuzzy_progress_lines)
        printf("\rAffinity computation is done.\n");
}

void feature_affinity_only(fuzzy_chunk &c)
{
    const size_t area = static_cast<size_t>(c.pcol) * c.prow;
    pair_range ranges[3];
    pair_ranges(c, ranges);
    for (int direction = 0; direction < 3; direction++) {
        const pair_range &range = ranges[direction];
        uint16_t *out = direction_array(c, direction);
        const size_t step = range.dz * area + range.dy * c.pcol + range.dx;
        for (int z = 0; z < range.slices; z++)
            for (int y = 0; y < range.rows; y++)
                for (int x = 0; x < range.columns; x++) {
                    const size_t p = z * area + static_cast<size_t>(y) * c.pcol + x;
                    float m = c.material_map[p] < c.material_map[p + step] ? c.material_map[p]
                                                                            : c.material_map[p + step];
                    out[p] = static_cast<uint16_t>(static_cast<double>(m) + 0.5);
                }
    }
    if (fuzzy_progress_lines)
        printf("\r feature affinity only computation is done.\n");
}
