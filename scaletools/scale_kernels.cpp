/*
 * scale_kernels.cpp - the scale of every voxel: the homogeneity table, the
 * rings of offsets and the growth of each voxel's ball.
 * See scale_kernels.h for the contracts.
 */
#include "scale_kernels.h"

#include "vexp.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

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

float *build_homogeneity_table(float homogeneity_value, int size)
{
    float *table = (float *)std::malloc(sizeof(float) * (size_t)(size > 0 ? size : 1));
    if (!table)
        scale_out_of_memory("homogeneity table");
    const double h = homogeneity_value;
    const double width = (4.0 * h) * h;
    for (int d = 0; d < size; d++) {
        const double dd = (double)d * (double)d;
        table[d] = (float)VExp((dd * -0.5) / width);
    }
    return table;
}

void build_scale_rings(scale_ring_set *rings)
{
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
        rings->ring[k].count = count;
        rings->ring[k].offsets = offsets;
    }
    std::free(marks);
}

void free_scale_rings(scale_ring_set *rings)
{
    for (int k = 0; k < SCALE_RING_COUNT; k++) {
        std::free(rings->ring[k].offsets);
        rings->ring[k].offsets = nullptr;
        rings->ring[k].count = 0;
    }
}

int *linear_ring_offsets(const scale_ring_set &rings, int xsize, int *first[SCALE_RING_COUNT])
{
    int total = 0;
    for (int k = 0; k < SCALE_RING_COUNT; k++)
        total += rings.ring[k].count;
    int *lin = (int *)std::malloc(sizeof(int) * (size_t)total);
    if (!lin)
        scale_out_of_memory("scale ring offsets");
    int n = 0;
    for (int k = 0; k < SCALE_RING_COUNT; k++) {
        first[k] = lin + n;
        for (int i = 0; i < rings.ring[k].count; i++)
            lin[n++] = rings.ring[k].offsets[2 * i + 1] * xsize + rings.ring[k].offsets[2 * i];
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
                                        const int ring_count[SCALE_RING_COUNT],
                                        const double *gauss, unsigned char out[2])
{
    int scale0 = 0, scale1 = 0; /* 0 while the voxel still grows */
    for (int k = 1; k < SCALE_RING_COUNT && !(scale0 && scale1); k++) {
        const int *lin = ring_lin[k];
        const int n = ring_count[k];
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
                            const scale_ring_set &rings, unsigned char *scale_image)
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
    int *lin = linear_ring_offsets(rings, xsize, ring_lin);
    int ring_count[SCALE_RING_COUNT];
    for (int k = 0; k < SCALE_RING_COUNT; k++)
        ring_count[k] = rings.ring[k].count;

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
                    interior_pair_scales(row + x, means[x], means[x + 1], ring_lin, ring_count, gauss,
                                         out_row + x);
                    x += 2;
                    continue;
                }
                int scale = SCALE_RING_COUNT;
                for (int k = 1; k < SCALE_RING_COUNT; k++) {
                    const bool stops =
                        inside ? interior_ring_stops(row + x, ring_lin[k], ring_count[k], means[x], gauss)
                               : border_ring_stops(s, xsize, ysize, x, y, rings.ring[k], means[x], gauss);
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
                   const float *homogeneity_table, const scale_ring_set &rings, unsigned char *scale_image)
{
    if (bits == 16)
        compute_scale_t((const unsigned short *)data, xsize, ysize, nslices, homogeneity_table, rings,
                        scale_image);
    else
        compute_scale_t((const unsigned char *)data, xsize, ysize, nslices, homogeneity_table, rings,
                        scale_image);
}
