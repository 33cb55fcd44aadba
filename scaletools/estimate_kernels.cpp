/*
 * estimate_kernels.cpp - the homogeneity estimate of a whole scene.
 * See scale_kernels.h for the contracts.
 */
#include "scale_kernels.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* One bin per possible absolute difference of two 16-bit values. Process-wide
   so that the estimate needs no allocation and no large stack frame. */
static int gradient_histogram[65536];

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
        details->zero_share = total > 0 ? (double)gradient_histogram[0] / (double)total : 0.0;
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

int homogeneity_fallback_reason(const homogeneity_estimate *e, char *text, size_t size)
{
    if (!e->used_fallback)
        return 0;
    if (e->count == 0 && e->threshold == 0 && e->zero_share > 0.0)
        std::snprintf(text, size,
                      "%.1f %% of the neighbour differences are 0, so the feature threshold is 0 and no "
                      "difference lies below it",
                      100.0 * e->zero_share);
    else if (e->count == 0)
        std::snprintf(text, size, "no neighbour difference lies below the feature threshold %d", e->threshold);
    else
        std::snprintf(text, size,
                      "every neighbour difference below the feature threshold %d is 0, and %.1f %% of all are 0",
                      e->threshold, 100.0 * e->zero_share);
    return 1;
}
