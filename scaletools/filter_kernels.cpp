/*
 * filter_kernels.cpp - the scale-based filter and the whole computation of
 * one chunk. See scale_kernels.h for the contracts.
 */
#include "scale_kernels.h"

#include "vexp.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* A scale from the scale image, kept to the rings there are. */
static inline int clamp_scale(int scale)
{
    // Scale 0 becomes 1, so ring 0, the voxel itself, takes part in each sum, and the scale stays
    // a valid row index into the weights.
    return scale < 1 ? 1 : (scale > SCALE_RING_COUNT ? SCALE_RING_COUNT : scale);
}

/* trunc(trunc(S) / W), its low 16 bits. */
static inline unsigned short filtered_value(double sum, double weight_sum)
{
    // Both truncations count: a sum of 5.9 with weight 2.95 gives 5 / 2.95 = 1.69, hence 1, where
    // dividing 5.9 directly would give 2.
    const double value = std::trunc(std::trunc(sum) / weight_sum);
    return (unsigned short)((unsigned long long)value & 0xFFFFu);
}

/* Row s: the weight of ring k at scale s, a Gaussian in k with standard
   deviation s/2. Rows 1 to 10 are used; entries k >= s stay 0. The same for
   every call, so built once. */
struct ring_weights {
    double w[SCALE_RING_COUNT + 1][SCALE_RING_COUNT];
    ring_weights()
    {
        std::memset(w, 0, sizeof w);
        for (int s = 1; s <= SCALE_RING_COUNT; s++) {
            // Starting at s = 1 keeps sd above 0. For s = 4, sd is 2 and ring 2 gets the exponent
            // 4 * (-0.5 / 4) = -0.5.
            const double sd = s * 0.5;
            for (int k = 0; k < s; k++)
                w[s][k] = VExp((double)(k * k) * (-0.5 / (sd * sd)));
        }
    }
};

template <typename T>
static void scale_filter_t(const T *data, int xsize, int ysize, int nslices, const scale_ring_set &rings,
                           const unsigned char *scale_image, unsigned short *filtered_map)
{
    // Built on the first call and kept afterwards, one copy for each voxel type T.
    static const ring_weights weights;
    const auto &filter_weights = weights.w;
    int *ring_lin[SCALE_RING_COUNT];
    // One allocation holds the offsets of all rings, and ring_lin[k] points into it, so freeing
    // lin releases them all. The offsets are dy * xsize + dx and hold for this xsize only.
    int *lin = linear_ring_offsets(rings, xsize, ring_lin);
    const scale_ring *const ring = rings.ring;

    /* Away from the borders every voxel of scale s adds the same weights in
       the same order, so its weight sum is the same number for all of them. */
    double interior_weight_sum[SCALE_RING_COUNT + 1] = {0.0};
    for (int scale = 1; scale <= SCALE_RING_COUNT; scale++) {
        double w_sum = 0.0;
        // Added term by term instead of count times weight, so that the rounding matches the
        // border path, which sums its weights one by one.
        for (int k = 0; k < scale; k++)
            for (int i = 0; i < ring[k].count; i++)
                w_sum += filter_weights[scale][k];
        interior_weight_sum[scale] = w_sum;
    }

    const size_t slice_size = (size_t)xsize * ysize;
    for (int z = 0; z < nslices; z++) {
        const T *s = data + z * slice_size;
        const unsigned char *scales = scale_image + z * slice_size;
        unsigned short *out = filtered_map + z * slice_size;
        for (int y = 0; y < ysize; y++) {
            const bool row_inside = y >= ring_reach && y + ring_reach < ysize;
            int x = 0;
            while (x < xsize) {
                const size_t at = (size_t)y * xsize + x;
                const int scale = clamp_scale(scales[at]);
                // The margin is ring_reach whatever the voxel's own scale, so a voxel of scale 1
                // near the edge also takes the bounds-checked loop. A slice no wider or higher
                // than 2 * ring_reach has no inside voxels.
                const bool inside = row_inside && x >= ring_reach && x + ring_reach < xsize;
                // The bound on x + 1 is tested first: it guards both the read of scales[at + 1]
                // and the q[1] reads below. The scales must be equal because the pair shares its
                // rings, weights and weight sum.
                if (inside && x + 1 + ring_reach < xsize && clamp_scale(scales[at + 1]) == scale) {
                    /* Two neighbours of one scale: the same sums side by side. */
                    double sum0 = 0.0, sum1 = 0.0;
                    for (int k = 0; k < scale; k++) {
                        const double w = filter_weights[scale][k];
                        const int n = ring[k].count;
                        const int *l = ring_lin[k];
                        for (int i = 0; i < n; i++) {
                            const T *q = s + at + l[i];
                            sum0 += w * q[0];
                            sum1 += w * q[1];
                        }
                    }
                    out[at] = filtered_value(sum0, interior_weight_sum[scale]);
                    out[at + 1] = filtered_value(sum1, interior_weight_sum[scale]);
                    x += 2;
                    continue;
                }
                double sum = 0.0, weight_sum = 0.0;
                for (int k = 0; k < scale; k++) {
                    const double w = filter_weights[scale][k];
                    const int n = ring[k].count;
                    if (inside) {
                        const int *l = ring_lin[k];
                        for (int i = 0; i < n; i++)
                            sum += w * s[at + l[i]];
                        continue;
                    }
                    const int *off = ring[k].offsets;
                    for (int i = 0; i < n; i++) {
                        /* The disc is cut at the border. */
                        const int nx = x + off[2 * i], ny = y + off[2 * i + 1];
                        // A voxel outside adds neither value nor weight, so the result is the mean
                        // over the part of the disc that exists. At a corner with scale 2, the
                        // centre and 3 of the 8 voxels of ring 1 remain: 1 + 3 * 0.607 = 2.82 as
                        // weight sum, against 5.85 inside. The centre always remains, so the
                        // divisor is never 0.
                        if (nx < 0 || nx >= xsize || ny < 0 || ny >= ysize)
                            continue;
                        sum += w * s[(size_t)ny * xsize + nx];
                        weight_sum += w;
                    }
                }
                out[at] = filtered_value(sum, inside ? interior_weight_sum[scale] : weight_sum);
                x++;
            }
        }
    }
    std::free(lin);
}

static void filter_slices(const void *data, int bits, int xsize, int ysize, int nslices,
                          const scale_ring_set &rings, const unsigned char *scale_image,
                          unsigned short *filtered_map)
{
    // Any bits value other than 16 is read as 8-bit voxels.
    if (bits == 16)
        scale_filter_t((const unsigned short *)data, xsize, ysize, nslices, rings, scale_image, filtered_map);
    else
        scale_filter_t((const unsigned char *)data, xsize, ysize, nslices, rings, scale_image, filtered_map);
}

void print_filter_done(int rank)
{
    std::printf("filtering computation of process %d is done!\n", rank);
    std::fflush(stdout);
}

void scale_filter(const void *data, int bits, int xsize, int ysize, int nslices, const scale_ring_set &rings,
                  const unsigned char *scale_image, unsigned short *filtered_map, int rank)
{
    filter_slices(data, bits, xsize, ysize, nslices, rings, scale_image, filtered_map);
    print_filter_done(rank);
}

int largest_voxel(const void *data, int bits, size_t voxels)
{
    int largest = 0;
    if (bits == 16) {
        const unsigned short *v = (const unsigned short *)data;
        for (size_t i = 0; i < voxels; i++)
            if (v[i] > largest)
                largest = v[i];
    } else {
        const unsigned char *v = (const unsigned char *)data;
        for (size_t i = 0; i < voxels; i++)
            if (v[i] > largest)
                largest = v[i];
    }
    return largest;
}

// The caller owns the tables and releases them with free_chunk_tables. They may serve several
// process_slices calls, provided no voxel there exceeds the largest value covered here.
scale_tables build_chunk_tables(const void *data, int bits, size_t voxels, int largest, float homogeneity_value)
{
    int size = largest < 0 ? 0 : (largest > 65535 ? 65535 : largest);
    const int found = largest_voxel(data, bits, voxels);
    // The given largest is only a lower bound for the table size. compute_scale reads entries 0 up
    // to the largest voxel present, so with largest 100 and a voxel of 250 the table needs 251
    // entries.
    if (found > size)
        size = found;
    scale_tables tables;
    build_scale_rings(&tables.rings);
    tables.homogeneity = build_homogeneity_table(homogeneity_value, size + 1);
    return tables;
}

void free_chunk_tables(scale_tables *tables)
{
    std::free(tables->homogeneity);
    // With the pointers cleared, here and in free_scale_rings, a second call does nothing.
    tables->homogeneity = nullptr;
    free_scale_rings(&tables->rings);
}

void process_slices(const void *data, int bits, int xsize, int ysize, int nslices, const scale_tables &tables,
                    unsigned char *scale_image, unsigned short *filtered_map)
{
    if (nslices <= 0)
        return;
    // Must come before the filter, which reads the scale_image written here.
    compute_scale(data, bits, xsize, ysize, nslices, tables.homogeneity, tables.rings, scale_image);
    // A null filtered_map asks for the scales alone.
    if (filtered_map)
        filter_slices(data, bits, xsize, ysize, nslices, tables.rings, scale_image, filtered_map);
}

void process_chunk(const void *data, int bits, int xsize, int ysize, int nslices, int largest,
                   float homogeneity_value, unsigned char *scale_image,
                   unsigned short *filtered_map, int rank)
{
    // A negative nslices counts as 0, since converted to size_t it would become a huge voxel
    // count.
    const size_t voxels = (size_t)xsize * ysize * (nslices > 0 ? nslices : 0);
    scale_tables tables = build_chunk_tables(data, bits, voxels, largest, homogeneity_value);
    process_slices(data, bits, xsize, ysize, nslices, tables, scale_image, filtered_map);
    if (filtered_map)
        print_filter_done(rank);
    free_chunk_tables(&tables);
}
