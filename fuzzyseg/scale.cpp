/*
 * scale.cpp - the Gaussian tables, the scale shells and the per-voxel scale.
 *
 * The scale of a voxel is the first shell radius k at which at least
 * `tolerance` per cent of shell k, weighted by 1 - G, differs from the
 * voxel's local mean (G = scale_map[|u - mean|], a Gaussian of width
 * 2 sigma); voxels below the cutoff have scale 1, and a voxel whose every
 * shell stays homogeneous has max_scale.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzzy_kernels.h"

int chunk_end_slice(const fuzzy_chunk &c)
{
    return c.num_of_slices + (c.overlap_slices > 0 ? 1 : 0);
}

size_t chunk_voxels(const fuzzy_chunk &c)
{
    return static_cast<size_t>(c.depth) * c.pcol * c.prow;
}

int chunk_max_value(const fuzzy_chunk &c)
{
    size_t n = chunk_voxels(c);
    int best = 0;
    if (c.num_of_bits == 8) {
        for (size_t i = 0; i < n; i++)
            if (c.data8[i] > best)
                best = c.data8[i];
    } else {
        for (size_t i = 0; i < n; i++)
            if (c.data16[i] > best)
                best = c.data16[i];
    }
    return best;
}

int table_entries(int largest_intensity, int data_max)
{
    int largest = 2700;
    if (largest_intensity > largest)
        largest = largest_intensity;
    if (data_max > largest)
        largest = data_max;
    return largest + 1;
}

void fill_gaussian_tables(float *scale_map, float *homogeneity_map, int entries, double sigma)
{
    for (int d = 0; d < entries; d++) {
        double d2 = static_cast<double>(d) * d;
        scale_map[d] = static_cast<float>(exp((d2 * (-0.5)) / ((4 * sigma) * sigma)));
        homogeneity_map[d] = static_cast<float>(exp((d2 * (-0.5)) / (sigma * sigma)));
    }
}

void compute_voxel_factors(float sx, float sy, float sz, double *fx, double *fy, double *fz)
{
    float s = sx;
    if (s > sy)
        s = sy;
    if (sz != 0 && s > sz)
        s = sz;
    *fx = static_cast<double>(sx) / s;
    *fy = static_cast<double>(sy) / s;
    *fz = static_cast<double>(sz) / s;
}

int build_scale_shells(scale_shell_set *shells, int max_scale, double fx, double fy, double fz)
{
    shells->max_scale = max_scale;
    shells->offsets = static_cast<int16_t **>(calloc(max_scale + 1, sizeof(int16_t *)));
    shells->count = static_cast<int *>(calloc(max_scale + 1, sizeof(int)));
    const int t = 2 * max_scale + 10;
    const int centre = max_scale + 5;
    /* One mark per offset: 0 not yet in a shell, 2 taken by the shell being
       built, 1 in an earlier shell. */
    unsigned char *marks = static_cast<unsigned char *>(calloc(static_cast<size_t>(t) * t * t, 1));
    if (shells->offsets == NULL || shells->count == NULL || marks == NULL) {
        free(marks);
        free_scale_shells(shells);
        return 1;
    }
    printf("tti1 = %d, scale_info.max_scale = %d \n", t, max_scale);
    auto mark = [&](int dz, int dy, int dx) -> unsigned char & {
        return marks[(static_cast<size_t>(dz + centre) * t + (dy + centre)) * t + (dx + centre)];
    };
    for (int k = 0; k < max_scale; k++) {
        const int reach = k + 2;
        int count = 0;
        for (int dz = -reach; dz <= reach; dz++)
            for (int dy = -reach; dy <= reach; dy++)
                for (int dx = -reach; dx <= reach; dx++) {
                    unsigned char &m = mark(dz, dy, dx);
                    if (m != 0)
                        continue;
                    double ly = dy * fy, lz = dz * fz, lx = dx * fx;
                    double length = sqrt(ly * ly + lz * lz + lx * lx);
                    if (length <= k + 0.5) {
                        count++;
                        m = 2;
                    }
                }
        shells->count[k] = count;
        shells->offsets[k] = static_cast<int16_t *>(malloc(sizeof(int16_t) * 3 * (count > 0 ? count : 1)));
        if (shells->offsets[k] == NULL) {
            free(marks);
            free_scale_shells(shells);
            return 1;
        }
        int16_t *out = shells->offsets[k];
        for (int dz = -reach; dz <= reach; dz++)
            for (int dy = -reach; dy <= reach; dy++)
                for (int dx = -reach; dx <= reach; dx++) {
                    unsigned char &m = mark(dz, dy, dx);
                    if (m == 2) {
                        m = 1;
                        *out++ = static_cast<int16_t>(dz);
                        *out++ = static_cast<int16_t>(dy);
                        *out++ = static_cast<int16_t>(dx);
                    }
                }
    }
    free(marks);
    return 0;
}

void free_scale_shells(scale_shell_set *shells)
{
    if (shells->offsets != NULL)
        for (int k = 0; k <= shells->max_scale; k++)
            free(shells->offsets[k]);
    free(shells->offsets);
    free(shells->count);
    shells->offsets = NULL;
    shells->count = NULL;
}

template <typename Voxel>
static void compute_scale_of(fuzzy_chunk &c, const Voxel *data)
{
    const int pcol = c.pcol, prow = c.prow, depth = c.depth;
    const size_t area = static_cast<size_t>(pcol) * prow;
    const int end_slice = chunk_end_slice(c);
    const double tolerance = c.tolerance;

    double weight[3][3];
    double weight_sum = 0;
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
            weight[dy + 1][dx + 1] = 1.0 / (dx * dx + dy * dy + 1);
            weight_sum += weight[dy + 1][dx + 1];
        }

    for (int z = 0; z < end_slice; z++)
        for (int y = 0; y < prow; y++)
            for (int x = 0; x < pcol; x++) {
                const size_t p = z * area + static_cast<size_t>(y) * pcol + x;
                const int v = data[p];
                int scale = 1;
                if (v >= c.cutoff_threshold) {
                    double sum = 0;
                    for (int dy = -1; dy <= 1; dy++)
                        for (int dx = -1; dx <= 1; dx++) {
                            int nx = x + dx, ny = y + dy;
                            int u = (nx < 0 || nx >= pcol || ny < 0 || ny >= prow)
                                        ? v
                                        : data[z * area + static_cast<size_t>(ny) * pcol + nx];
                            sum += weight[dy + 1][dx + 1] * u;
                        }
                    const int mean = static_cast<int>(sum / weight_sum + 0.5);
                    if (c.max_scale > 1) {
                        scale = c.max_scale;
                        for (int k = 1; k < c.max_scale; k++) {
                            const int16_t *o = c.shells.offsets[k];
                            double outside = 0, inside = 0;
                            for (int i = 0; i < c.shells.count[k]; i++, o += 3) {
                                int nz = z + o[0], ny = y + o[1], nx = x + o[2];
                                if (nz < 0 || nz >= depth)
                                    nz = z;
                                if (ny < 0 || ny >= prow)
                                    ny = y;
                                if (nx < 0 || nx >= pcol)
                                    nx = x;
                                int u = data[nz * area + static_cast<size_t>(ny) * pcol + nx];
                                double g = c.scale_map[abs(u - mean)];
                                outside += 1 - g;
                                inside += g;
                            }
                            if (100 * outside >= tolerance * (inside + outside)) {
                                scale = k;
                                break;
                            }
                        }
                    }
                }
                c.scale_image[p] = static_cast<uint8_t>(scale);
            }
}

void compute_scale(fuzzy_chunk &c)
{
    printf("chunk_info.num_of_bits = %d, end_slice = %d, prow = %d, pcol = %d \n", c.num_of_bits,
           chunk_end_slice(c), c.prow, c.pcol);
    if (c.num_of_bits == 8)
        compute_scale_of(c, c.data8);
    else
        compute_scale_of(c, c.data16);
    printf("scale computation is done...\n");
}
