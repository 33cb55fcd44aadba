/*
 * scale_kernels.cpp - homogeneity estimate, scale and scale-based filter.
 * See scale_kernels.h for the contracts.
 */
#include "scale_kernels.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

scale_ring scale_rings[SCALE_RING_COUNT];

/* One bin per possible absolute difference of two 16-bit values. Process-wide
   so that the estimate needs no allocation and no large stack frame. */
static int gradient_histogram[65536];

static void (*out_of_memory_end)(const char *what) = nullptr;

void scale_on_out_of_memory(void (*end)(const char *what))
{
    out_of_memory_end = end;
}

void scale_out_of_memory(const char *what)
{
    if (out_of_memory_end)
        out_of_memory_end(what);
    std::fprintf(stderr, "%s: out of memory\n", what);
    std::exit(1);
}

/* Calls visit(d) for the absolute difference d of every neighbour pair: all
   x-pairs (slice by slice, row by row), then all y-pairs, then all z-pairs,
   each sequential in memory order. */
template <typename T, typename Visit>
static void visit_neighbour_pairs(const T *v, int xsize, int ysize, int nz, Visit visit)
{
    const size_t slice = (size_t)xsize * ysize;
    for (int z = 0; z < nz; z++)
        for (int y = 0; y < ysize; y++) {
            const T *row = v + z * slice + (size_t)y * xsize;
            for (int x = 0; x + 1 < xsize; x++)
                visit(std::abs((int)row[x + 1] - (int)row[x]));
        }
    for (int z = 0; z < nz; z++)
        for (int y = 0; y + 1 < ysize; y++) {
            const T *row = v + z * slice + (size_t)y * xsize;
            for (int x = 0; x < xsize; x++)
                visit(std::abs((int)row[x + xsize] - (int)row[x]));
        }
    for (int z = 0; z + 1 < nz; z++)
        for (int y = 0; y < ysize; y++) {
            const T *row = v + z * slice + (size_t)y * xsize;
            for (int x = 0; x < xsize; x++)
                visit(std::abs((int)row[x + slice] - (int)row[x]));
        }
}

/* Counts the difference of every neighbour pair into gradient_histogram in
   one sweep of the volume: each row with its right neighbours, the row
   below and the row of the next slice. Counts do not depend on the order. */
template <typename T>
static void count_gradient_histogram(const T *v, int xsize, int ysize, int nz)
{
    const size_t slice = (size_t)xsize * ysize;
    for (int z = 0; z < nz; z++)
        for (int y = 0; y < ysize; y++) {
            const T *row = v + z * slice + (size_t)y * xsize;
            for (int x = 0; x + 1 < xsize; x++)
                gradient_histogram[std::abs((int)row[x + 1] - (int)row[x])]++;
            if (y + 1 < ysize)
                for (int x = 0; x < xsize; x++)
                    gradient_histogram[std::abs((int)row[x + xsize] - (int)row[x])]++;
            if (z + 1 < nz)
                for (int x = 0; x < xsize; x++)
                    gradient_histogram[std::abs((int)row[x + slice] - (int)row[x])]++;
        }
}

template <typename T>
static double estimate_homogeneity_t(const T *v, int xsize, int ysize, int nz, int largest,
                                     homogeneity_estimate *details)
{
    const int L = largest < 0 ? 0 : (largest > 65535 ? 65535 : largest);

    /* Bins above L are never read, but they are counted into: clearing the
       whole histogram keeps repeated calls from overflowing them. */
    std::memset(gradient_histogram, 0, sizeof gradient_histogram);
    count_gradient_histogram(v, xsize, ysize, nz);

    /* Bin L, the largest possible difference, takes no part in the total. */
    long long total = 0;
    for (int i = 0; i < L; i++)
        total += gradient_histogram[i];
    int threshold = L > 0 ? L - 1 : 0;
    const double fraction = (double)0.8f;
    long long cumulative = 0;
    for (int i = 0; i < L; i++) {
        cumulative += gradient_histogram[i];
        if ((double)cumulative / (double)total >= fraction) {
            threshold = i;
            break;
        }
    }
    std::printf("Histogram threshold computation is done \n");
    std::printf("Features Threshold %d : %d \n", nz - 1, threshold);

    /* The selected pairs are those of bins 0 to t-1. Their count and the sum
       of their differences are integers far below 2^53, so summing them bin
       by bin gives exactly the sums pair by pair. */
    long long selected = 0;
    double sum = 0.0;
    for (int d = 0; d < threshold; d++) {
        selected += gradient_histogram[d];
        sum += (double)d * (double)gradient_histogram[d];
    }
    const int count = (int)selected;
    const double mean = count > 0 ? sum / count : 0.0;
    /* No selected pair, or only differences of 0: the scene gives no width
       for the Gaussian, so the fixed fallback stands in for mean + sigma. */
    const int fallback = count == 0 || sum == 0.0;
    const double homogeneity_mean = fallback ? SCALE_FALLBACK_HOMOGENEITY : mean;
    std::printf("homogeneity_mean value is: %f \n", homogeneity_mean);

    /* The squared deviations are summed pair by pair in the order of the
       pairs (x, then y, then z), which fixes the rounding. */
    double sigma_sum = 0.0;
    /* Adding 0.0 for an unselected pair leaves the sum as it is (it is never
       -0.0), and keeps the loop free of unpredictable branches. */
    visit_neighbour_pairs(v, xsize, ysize, nz, [&](int d) {
        const double deviation = d - mean;
        sigma_sum += d < threshold ? deviation * deviation : 0.0;
    });
    const double homogeneity_sigma = fallback ? 0.0 : std::sqrt(sigma_sum / count);
    std::printf("homogeneity_sigma value: %f, sigma_sum = %f, count = %d \n", homogeneity_sigma,
                sigma_sum, count);
    std::fflush(stdout);

    if (details) {
        details->threshold = threshold;
        details->homogeneity_mean = homogeneity_mean;
        details->homogeneity_sigma = homogeneity_sigma;
        details->count = count;
        details->sigma_sum = sigma_sum;
        details->used_fallback = fallback;
    }
    return homogeneity_mean + homogeneity_sigma;
}

double estimate_homogeneity(const void *data, int bits, int xsize, int ysize, int nz, int largest,
                            homogeneity_estimate *details)
{
    if (bits == 16)
        return estimate_homogeneity_t((const unsigned short *)data, xsize, ysize, nz, largest,
                                      details);
    return estimate_homogeneity_t((const unsigned char *)data, xsize, ysize, nz, largest, details);
}

float *build_homogeneity_table(float homogeneity_value, int size)
{
    float *table = (float *)std::malloc(sizeof(float) * (size_t)(size > 0 ? size : 1));
    if (!table)
        scale_out_of_memory("homogeneity table");
    const double h = homogeneity_value;
    const double width = (4.0 * h) * h;
    for (int d = 0; d < size; d++) {
        const double dd = (double)d * (double)d;
        table[d] = (float)std::exp((dd * -0.5) / width);
    }
    return table;
}

void build_scale_rings(void)
{
    if (scale_rings[0].offsets)
        return;
    /* Marks for the offsets -15 to 14 in both directions. */
    const int side = 30, origin = 15;
    unsigned char *marks = (unsigned char *)std::calloc((size_t)side * side, 1);
    if (!marks)
        scale_out_of_memory("scale ring grid");
    for (int k = 0; k < SCALE_RING_COUNT; k++) {
        const int reach = k + 2;
        const double radius = k + 0.5;
        const unsigned char mark = (unsigned char)(k + 1);
        int count = 0;
        for (int dx = -reach; dx <= reach; dx++)
            for (int dy = -reach; dy <= reach; dy++) {
                unsigned char *m = &marks[(dx + origin) * side + (dy + origin)];
                if (!*m && std::sqrt((double)(dx * dx + dy * dy)) <= radius) {
                    *m = mark;
                    count++;
                }
            }
        int *offsets = (int *)std::malloc(sizeof(int) * 2 * (size_t)count);
        if (!offsets)
            scale_out_of_memory("scale ring");
        int n = 0;
        for (int dx = -reach; dx <= reach; dx++)
            for (int dy = -reach; dy <= reach; dy++)
                if (marks[(dx + origin) * side + (dy + origin)] == mark) {
                    offsets[2 * n] = dx;
                    offsets[2 * n + 1] = dy;
                    n++;
                }
        scale_rings[k].count = count;
        scale_rings[k].offsets = offsets;
    }
    std::free(marks);
}

void free_scale_rings(void)
{
    for (int k = 0; k < SCALE_RING_COUNT; k++) {
        std::free(scale_rings[k].offsets);
        scale_rings[k].offsets = nullptr;
        scale_rings[k].count = 0;
    }
}

/* The farthest any ring offset reaches along one axis (ring 9: 9.5). Voxels
   at least this far from every border need no border handling. */
static const int ring_reach = SCALE_RING_COUNT - 1;

/* The in-slice element offsets dy*xsize + dx of every ring, in ring order. */
static int *linear_ring_offsets(int xsize, int *first[SCALE_RING_COUNT])
{
    int total = 0;
    for (int k = 0; k < SCALE_RING_COUNT; k++)
        total += scale_rings[k].count;
    int *lin = (int *)std::malloc(sizeof(int) * (size_t)total);
    if (!lin)
        scale_out_of_memory("scale ring offsets");
    int n = 0;
    for (int k = 0; k < SCALE_RING_COUNT; k++) {
        first[k] = lin + n;
        for (int i = 0; i < scale_rings[k].count; i++)
            lin[n++] = scale_rings[k].offsets[2 * i + 1] * xsize + scale_rings[k].offsets[2 * i];
    }
    return lin;
}

/* Whether ring k stops the growth: 100*B >= 13*(A + B), with B the sum of
   1 - G and A the sum of G over the ring's voxels, G the Gaussian of the
   voxel's difference from the local mean. The interior form reads the ring
   through element offsets from the voxel p. */
template <typename T>
static inline bool interior_ring_stops(const T *p, const int *lin, int n, int mean,
                                       const double *gauss)
{
    double a = 0.0, b = 0.0;
    for (int i = 0; i < n; i++) {
        const int v = p[lin[i]];
        const double g = gauss[std::abs(v - mean)];
        b += 1.0 - g;
        a += g;
    }
    return 100.0 * b >= (double)SCALE_TOLERANCE_PERCENT * (a + b);
}

/* The same near a border: a coordinate beyond the border is replaced by the
   voxel's own, each on its own, so ring points fold onto the voxel's own row
   or column. */
template <typename T>
static bool border_ring_stops(const T *s, int xsize, int ysize, int x, int y,
                              const scale_ring &ring, int mean, const double *gauss)
{
    double a = 0.0, b = 0.0;
    for (int i = 0; i < ring.count; i++) {
        int nx = x + ring.offsets[2 * i], ny = y + ring.offsets[2 * i + 1];
        if (nx < 0 || nx >= xsize)
            nx = x;
        if (ny < 0 || ny >= ysize)
            ny = y;
        const int v = s[(size_t)ny * xsize + nx];
        const double g = gauss[std::abs(v - mean)];
        b += 1.0 - g;
        a += g;
    }
    return 100.0 * b >= (double)SCALE_TOLERANCE_PERCENT * (a + b);
}

/* The scales of two neighbouring interior voxels p[0] and p[1], ring by
   ring side by side while both still grow: each voxel's sums are formed in
   the same order as alone, but the two independent chains of additions
   overlap in the processor. */
template <typename T>
static inline void interior_pair_scales(const T *p, int mean0, int mean1,
                                        int *const ring_lin[SCALE_RING_COUNT],
                                        const double *gauss, unsigned char out[2])
{
    int scale0 = 0, scale1 = 0; /* 0 while the voxel still grows */
    for (int k = 1; k < SCALE_RING_COUNT && !(scale0 && scale1); k++) {
        const int *lin = ring_lin[k];
        const int n = scale_rings[k].count;
        if (scale0) {
            if (interior_ring_stops(p + 1, lin, n, mean1, gauss))
                scale1 = k;
            continue;
        }
        if (scale1) {
            if (interior_ring_stops(p, lin, n, mean0, gauss))
                scale0 = k;
            continue;
        }
        double a0 = 0.0, b0 = 0.0, a1 = 0.0, b1 = 0.0;
        for (int i = 0; i < n; i++) {
            const T *q = p + lin[i];
            const double g0 = gauss[std::abs((int)q[0] - mean0)];
            const double g1 = gauss[std::abs((int)q[1] - mean1)];
            b0 += 1.0 - g0;
            a0 += g0;
            b1 += 1.0 - g1;
            a1 += g1;
        }
        if (100.0 * b0 >= (double)SCALE_TOLERANCE_PERCENT * (a0 + b0))
            scale0 = k;
        if (100.0 * b1 >= (double)SCALE_TOLERANCE_PERCENT * (a1 + b1))
            scale1 = k;
    }
    out[0] = (unsigned char)(scale0 ? scale0 : SCALE_RING_COUNT);
    out[1] = (unsigned char)(scale1 ? scale1 : SCALE_RING_COUNT);
}

template <typename T>
static void compute_scale_t(const T *data, int xsize, int ysize, int nslices, const float *table,
                            unsigned char *scale_image)
{
    /* 3x3 mean weights 1 / (dx^2 + dy^2 + 1), built row by row; their sum W
       is accumulated in the same order. */
    double weight[3][3];
    double weight_sum = 0.0;
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
            weight[dy + 1][dx + 1] = 1.0 / (double)(dx * dx + dy * dy + 1);
            weight_sum += weight[dy + 1][dx + 1];
        }
    int *ring_lin[SCALE_RING_COUNT];
    int *lin = linear_ring_offsets(xsize, ring_lin);

    /* The table's entries widened to double once: the same values, but the
       many tiny entries of large differences are subnormal as floats, and
       widening a subnormal float is very slow on some processors. */
    const size_t slice_size = (size_t)xsize * ysize;
    T largest = 0;
    for (size_t i = 0; i < slice_size * nslices; i++)
        if (data[i] > largest)
            largest = data[i];
    double *gauss = (double *)std::malloc(sizeof(double) * ((size_t)largest + 1));
    if (!gauss)
        scale_out_of_memory("homogeneity table");
    for (int d = 0; d <= (int)largest; d++)
        gauss[d] = table[d];

    int *means = (int *)std::malloc(sizeof(int) * (size_t)xsize);
    if (!means)
        scale_out_of_memory("local means");

    for (int z = 0; z < nslices; z++) {
        const T *s = data + z * slice_size;
        unsigned char *out = scale_image + z * slice_size;
        for (int y = 0; y < ysize; y++) {
            const T *row = s + (size_t)y * xsize;
            for (int x = 0; x < xsize; x++) {
                const T *p = row + x;
                const int c = *p;
                double sum = 0.0;
                const bool mean_inside = x >= 1 && y >= 1 && x + 1 < xsize && y + 1 < ysize;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        int v;
                        if (mean_inside) {
                            v = p[dy * xsize + dx];
                        } else {
                            const int nx = x + dx, ny = y + dy;
                            v = (nx >= 0 && nx < xsize && ny >= 0 && ny < ysize)
                                    ? s[(size_t)ny * xsize + nx]
                                    : c;
                        }
                        sum += weight[dy + 1][dx + 1] * v;
                    }
                means[x] = (int)(sum / weight_sum + 0.5);
            }

            const bool row_inside = y >= ring_reach && y + ring_reach < ysize;
            unsigned char *out_row = out + (size_t)y * xsize;
            int x = 0;
            while (x < xsize) {
                const bool inside = row_inside && x >= ring_reach && x + ring_reach < xsize;
                if (inside && x + 1 + ring_reach < xsize) {
                    interior_pair_scales(row + x, means[x], means[x + 1], ring_lin, gauss,
                                         out_row + x);
                    x += 2;
                    continue;
                }
                int scale = SCALE_RING_COUNT;
                for (int k = 1; k < SCALE_RING_COUNT; k++) {
                    const bool stops =
                        inside ? interior_ring_stops(row + x, ring_lin[k], scale_rings[k].count,
                                                     means[x], gauss)
                               : border_ring_stops(s, xsize, ysize, x, y, scale_rings[k], means[x],
                                                   gauss);
                    if (stops) {
                        scale = k;
                        break;
                    }
                }
                out_row[x] = (unsigned char)scale;
                x++;
            }
        }
    }
    std::free(means);
    std::free(gauss);
    std::free(lin);
}

void compute_scale(const void *data, int bits, int xsize, int ysize, int nslices,
                   const float *homogeneity_table, unsigned char *scale_image)
{
    if (bits == 16)
        compute_scale_t((const unsigned short *)data, xsize, ysize, nslices, homogeneity_table,
                        scale_image);
    else
        compute_scale_t((const unsigned char *)data, xsize, ysize, nslices, homogeneity_table,
                        scale_image);
}

/* A scale from the scale image, kept to the rings there are. */
static inline int clamp_scale(int scale)
{
    return scale < 1 ? 1 : (scale > SCALE_RING_COUNT ? SCALE_RING_COUNT : scale);
}

/* trunc(trunc(S) / W), its low 16 bits. */
static inline unsigned short filtered_value(double sum, double weight_sum)
{
    const double value = std::trunc(std::trunc(sum) / weight_sum);
    return (unsigned short)((unsigned long long)value & 0xFFFFu);
}

template <typename T>
static void scale_filter_t(const T *data, int xsize, int ysize, int nslices,
                           const unsigned char *scale_image, unsigned short *filtered_map)
{
    /* Row s: the weight of ring k at scale s, a Gaussian in k with standard
       deviation s/2. Rows 1 to 10 are used; entries k >= s stay 0. */
    double filter_weights[SCALE_RING_COUNT + 1][SCALE_RING_COUNT];
    std::memset(filter_weights, 0, sizeof filter_weights);
    for (int s = 1; s <= SCALE_RING_COUNT; s++) {
        const double sd = s * 0.5;
        for (int k = 0; k < s; k++)
            filter_weights[s][k] = std::exp((double)(k * k) * (-0.5 / (sd * sd)));
    }
    int *ring_lin[SCALE_RING_COUNT];
    int *lin = linear_ring_offsets(xsize, ring_lin);

    /* Away from the borders every voxel of scale s adds the same weights in
       the same order, so its weight sum is the same number for all of them. */
    double interior_weight_sum[SCALE_RING_COUNT + 1] = {0.0};
    for (int scale = 1; scale <= SCALE_RING_COUNT; scale++) {
        double w_sum = 0.0;
        for (int k = 0; k < scale; k++)
            for (int i = 0; i < scale_rings[k].count; i++)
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
                const bool inside = row_inside && x >= ring_reach && x + ring_reach < xsize;
                if (inside && x + 1 + ring_reach < xsize && clamp_scale(scales[at + 1]) == scale) {
                    /* Two neighbours of one scale: the same sums side by side. */
                    double sum0 = 0.0, sum1 = 0.0;
                    for (int k = 0; k < scale; k++) {
                        const double w = filter_weights[scale][k];
                        const int n = scale_rings[k].count;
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
                    const int n = scale_rings[k].count;
                    if (inside) {
                        const int *l = ring_lin[k];
                        for (int i = 0; i < n; i++)
                            sum += w * s[at + l[i]];
                        continue;
                    }
                    const int *off = scale_rings[k].offsets;
                    for (int i = 0; i < n; i++) {
                        /* The disc is cut at the border. */
                        const int nx = x + off[2 * i], ny = y + off[2 * i + 1];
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

void scale_filter(const void *data, int bits, int xsize, int ysize, int nslices,
                  const unsigned char *scale_image, unsigned short *filtered_map, int rank)
{
    if (bits == 16)
        scale_filter_t((const unsigned short *)data, xsize, ysize, nslices, scale_image,
                       filtered_map);
    else
        scale_filter_t((const unsigned char *)data, xsize, ysize, nslices, scale_image,
                       filtered_map);
    std::printf("filtering computation of process %d is done!\n", rank);
    std::fflush(stdout);
}

/* The largest voxel value of a chunk. */
static int chunk_maximum(const void *data, int bits, size_t voxels)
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

void process_chunk(const void *data, int bits, int xsize, int ysize, int nslices, int largest,
                   float homogeneity_value, unsigned char *scale_image,
                   unsigned short *filtered_map, int rank)
{
    const size_t voxels = (size_t)xsize * ysize * (nslices > 0 ? nslices : 0);
    int size = largest < 0 ? 0 : (largest > 65535 ? 65535 : largest);
    const int found = chunk_maximum(data, bits, voxels);
    if (found > size)
        size = found;
    float *homogeneity_table = build_homogeneity_table(homogeneity_value, size + 1);
    build_scale_rings();
    if (nslices > 0)
        compute_scale(data, bits, xsize, ysize, nslices, homogeneity_table, scale_image);
    if (filtered_map)
        scale_filter(data, bits, xsize, ysize, nslices > 0 ? nslices : 0, scale_image,
                     filtered_map, rank);
    std::free(homogeneity_table);
}
