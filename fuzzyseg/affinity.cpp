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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzzy_kernels.h"

namespace {

/* The pair ranges of one direction: slices, rows and columns whose voxel p
   forms a pair with p + step. */
struct pair_range {
    int slices, rows, columns;
    int dx, dy, dz;
};

void pair_ranges(const fuzzy_chunk &c, pair_range out[3])
{
    const int end_slice = chunk_end_slice(c);
    const int z_slices = c.overlap_slices > 0 ? c.num_of_slices + 1 : c.num_of_slices - 1;
    out[0] = {end_slice, c.prow, c.pcol - 1, 1, 0, 0};
    out[1] = {end_slice, c.prow - 1, c.pcol, 0, 1, 0};
    out[2] = {z_slices, c.prow, c.pcol, 0, 0, 1};
}

uint16_t *direction_array(fuzzy_chunk &c, int direction)
{
    return direction == 0 ? c.x_affinity : direction == 1 ? c.y_affinity : c.z_affinity;
}

template <typename Voxel>
void homogeneity_of(fuzzy_chunk &c, const Voxel *data)
{
    const int pcol = c.pcol, prow = c.prow, depth = c.depth;
    const size_t area = static_cast<size_t>(pcol) * prow;
    const int cutoff = c.cutoff_threshold;
    pair_range ranges[3];
    pair_ranges(c, ranges);

    /* Shell weights for every ball radius r and shell k < r. */
    const int max_r = c.max_scale;
    std::vector<double> weights(static_cast<size_t>(max_r + 1) * (max_r + 1), 1.0);
    for (int r = 1; r <= max_r; r++)
        for (int k = 0; k < r; k++) {
            double w = 1;
            if (c.weight_function == 0) {
                double half = 0.5 * r;
                w = exp(static_cast<double>(k * k) * (-0.5 / (half * half)));
            } else if (c.weight_function == 1) {
                w = 1 - static_cast<double>(k) / r;
            }
            weights[r * (max_r + 1) + k] = w;
        }

    for (int direction = 0; direction < 3; direction++) {
        const pair_range &range = ranges[direction];
        uint16_t *out = direction_array(c, direction);
        const ptrdiff_t step = range.dz * static_cast<ptrdiff_t>(area) + range.dy * pcol + range.dx;
        for (int z = 0; z < range.slices; z++)
            for (int y = 0; y < range.rows; y++)
                for (int x = 0; x < range.columns; x++) {
                    const size_t p = z * area + static_cast<size_t>(y) * pcol + x;
                    const size_t q = p + step;
                    if (data[p] < cutoff || data[q] < cutoff) {
                        out[p] = 0;
                        continue;
                    }
                    int r = c.scale_image[p] < c.scale_image[q] ? c.scale_image[p] : c.scale_image[q];
                    if (r == 0) {
                        out[p] = FUZZY_FULL_CONNECTION;
                        continue;
                    }
                    if (r > max_r)
                        r = max_r;
                    double total_plus = 0, total_minus = 0;
                    double weight_plus = 0.00001, weight_minus = 0.00001;
                    for (int k = 0; k < r; k++) {
                        const double w = weights[r * (max_r + 1) + k];
                        double sum_plus = 0, sum_minus = 0;
                        const int16_t *o = c.shells.offsets[k];
                        for (int i = 0; i < c.shells.count[k]; i++, o += 3) {
                            /* p + o and q + o both inside the chunk buffer */
                            int pz = z + o[0], py = y + o[1], px = x + o[2];
                            int qz = pz + range.dz, qy = py + range.dy, qx = px + range.dx;
                            if (pz < 0 || pz >= depth || py < 0 || py >= prow || px < 0 || px >= pcol)
                                continue;
                            if (qz < 0 || qz >= depth || qy < 0 || qy >= prow || qx < 0 || qx >= pcol)
                                continue;
                            const size_t po = pz * area + static_cast<size_t>(py) * pcol + px;
                            const int delta = static_cast<int>(data[po]) - static_cast<int>(data[po + step]);
                            if (delta < 0) {
                                sum_minus += 1 - static_cast<double>(c.homogeneity_map[-delta]);
                                weight_minus += w;
                            } else {
                                sum_plus += 1 - static_cast<double>(c.homogeneity_map[delta]);
                                weight_plus += w;
                            }
                        }
                        total_plus += w * sum_plus;
                        total_minus += w * sum_minus;
                    }
                    double h = 1 - fabs(total_plus - total_minus) / (weight_plus + weight_minus);
                    out[p] = static_cast<uint16_t>(h * FUZZY_FULL_CONNECTION);
                }
    }
}

template <typename Voxel>
void material_of(fuzzy_chunk &c, const Voxel *data)
{
    const int pcol = c.pcol, prow = c.prow, depth = c.depth;
    const size_t area = static_cast<size_t>(pcol) * prow;
    const int end_slice = chunk_end_slice(c);
    float largest = 0;
    for (int z = 0; z < end_slice; z++)
        for (int y = 0; y < prow; y++)
            for (int x = 0; x < pcol; x++) {
                const size_t p = z * area + static_cast<size_t>(y) * pcol + x;
                if (data[p] < c.cutoff_threshold) {
                    c.material_map[p] = 0;
                    continue;
                }
                int s = c.scale_image[p];
                if (s > c.max_scale)
                    s = c.max_scale;
                double best = 0;
                for (int i = 0; i < c.num_of_objects; i++) {
                    const double sigma2 = c.object_sigma[i] * c.object_sigma[i];
                    double sum = 0;
                    int count = 0;
                    for (int k = 0; k < s; k++) {
                        const int16_t *o = c.shells.offsets[k];
                        for (int j = 0; j < c.shells.count[k]; j++, o += 3) {
                            int nz = z + o[0], ny = y + o[1], nx = x + o[2];
                            if (nz < 0 || nz >= depth || ny < 0 || ny >= prow || nx < 0 || nx >= pcol)
                                continue;
                            int d = static_cast<int>(data[nz * area + static_cast<size_t>(ny) * pcol + nx]) -
                                    c.object_mean[i];
                            sum += exp((-0.5 * (static_cast<double>(d) * d)) / sigma2);
                            count++;
                        }
                    }
                    double fit = count > 0 ? sum / count : 0;
                    if (i == 0 || fit > best)
                        best = fit;
                }
                c.material_map[p] = static_cast<float>(best);
                if (c.material_map[p] > largest)
                    largest = c.material_map[p];
            }
    if (largest > 0) {
        for (int z = 0; z < end_slice; z++) {
            float *slice = c.material_map + z * area;
            for (size_t i = 0; i < area; i++)
                slice[i] = static_cast<float>(static_cast<double>(slice[i]) * FUZZY_FULL_CONNECTION / largest);
        }
    }
}

}  // namespace

void compute_homogeneity_affinity(fuzzy_chunk &c)
{
    printf("begin_slice = %d, end_slice = %d", 0, chunk_end_slice(c));
    if (c.num_of_bits == 8)
        homogeneity_of(c, c.data8);
    else
        homogeneity_of(c, c.data16);
    printf("\rHomogeneity computation is done.     \n");
}

void compute_material(fuzzy_chunk &c)
{
    printf("begin_slice = %d, end_slice = %d", 0, chunk_end_slice(c));
    if (c.num_of_bits == 8)
        material_of(c, c.data8);
    else
        material_of(c, c.data16);
    printf("\rMaterial computation is done.     \n");
}

void combine_affinity(fuzzy_chunk &c)
{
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
    printf("\r feature affinity only computation is done.\n");
}
