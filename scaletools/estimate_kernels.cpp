/*
 * estimate_kernels.cpp - the homogeneity estimate of a whole scene.
 * See scale_kernels.h for the contracts.
 */
#include "scale_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "master_threads.h"
#include "ordered_sum.h"

namespace {

/* The neighbour pairs of a volume as rows of pairs, in the order their
   differences are summed: the x-pairs of every row (slice by slice, row by
   row), then the y-pairs of every row with the row below, then the z-pairs
   of every row with the same row of the next slice. */
struct pair_rows {
    int xsize, ysize, nz;
    long long x_rows, y_rows, z_rows;

    pair_rows(int x, int y, int z)
        : xsize(x), ysize(y), nz(z), x_rows((long long)z * y), y_rows((long long)z * (y - 1)),
          z_rows((long long)(z - 1) * y)
    {
    }
    long long count() const { return x_rows + y_rows + z_rows; }
};

/* Calls visit(d) for the absolute difference d of every pair of rows first
   to end - 1, in their order. */
template <typename T, typename Visit>
void visit_pair_rows(const T *v, const pair_rows &p, long long first, long long end, Visit visit)
{
    const size_t slice = (size_t)p.xsize * p.ysize;
    for (long long r = first; r < end; r++) {
        long long q = r;
        if (q < p.x_rows) {
            const T *row = v + (size_t)q * p.xsize; /* row y of slice z is row z*ysize + y */
            for (int x = 0; x + 1 < p.xsize; x++)
                visit(std::abs((int)row[x + 1] - (int)row[x]));
            continue;
        }
        q -= p.x_rows;
        if (q < p.y_rows) {
            const long long z = q / (p.ysize - 1), y = q % (p.ysize - 1);
            const T *row = v + (size_t)z * slice + (size_t)y * p.xsize;
            for (int x = 0; x < p.xsize; x++)
                visit(std::abs((int)row[x + p.xsize] - (int)row[x]));
            continue;
        }
        q -= p.y_rows;
        const T *row = v + (size_t)q * p.xsize;
        for (int x = 0; x < p.xsize; x++)
            visit(std::abs((int)row[x + slice] - (int)row[x]));
    }
}

/* The pair rows split into contiguous pieces for the threads: at least
   this many rows a piece. */
constexpr long long rows_per_piece = 64;

/* The most block counts kept for the sum of squared deviations. */
constexpr long long block_count_entries = 1 << 15;

/* The histogram of the differences of all neighbour pairs, bins 0 to L:
   no bin from L up is ever read, so larger differences all go to bin L.
   One histogram a thread; counts do not depend on the order. */
template <typename T>
std::vector<long long> difference_histogram(const T *v, const pair_rows &rows, int L, int threads)
{
    const int bins = L + 1;
    std::vector<std::vector<long long>> partial((size_t)(threads > 0 ? threads : 1));
    parallelRanges(threads, rows.count(), rows_per_piece, [&](int piece, int64_t first, int64_t end) {
        std::vector<long long> &h = partial[(size_t)piece];
        h.assign((size_t)bins, 0);
        visit_pair_rows(v, rows, first, end, [&](int d) { h[(size_t)(d < L ? d : L)]++; });
    });
    std::vector<long long> histogram((size_t)bins, 0);
    for (const std::vector<long long> &h : partial)
        for (size_t i = 0; i < h.size(); i++)
            histogram[i] += h[i];
    return histogram;
}

/* The feature threshold t: the first difference at which the cumulative
   share of bins 0 to L-1 reaches 0.8f; *total receives their count (bin
   L, the largest possible difference, takes no part in it). */
int feature_threshold(const std::vector<long long> &histogram, int L, long long *total)
{
    *total = 0;
    for (int i = 0; i < L; i++)
        *total += histogram[(size_t)i];
    int threshold = L > 0 ? L - 1 : 0;
    const double fraction = (double)0.8f;
    long long cumulative = 0;
    for (int i = 0; i < L; i++) {
        cumulative += histogram[(size_t)i];
        if ((double)cumulative / (double)*total >= fraction) {
            threshold = i;
            break;
        }
    }
    return threshold;
}

/* The sum of the squared deviations from mean of the differences below
   threshold, pair by pair in the order of the pairs, which fixes the
   rounding. Each pair adds one of `threshold` values, so blocks of pair
   rows are counted in parallel (bin `threshold` takes the unselected
   pairs) and ordered_sum_from_counts gives the sum of that order. */
template <typename T>
double ordered_sigma_sum(const T *v, const pair_rows &rows, int threshold, double mean, int threads)
{
    std::vector<double> terms((size_t)threshold);
    for (int d = 0; d < threshold; d++) {
        const double deviation = d - mean;
        terms[(size_t)d] = deviation * deviation;
    }
    const int stride = threshold + 1;
    long long blocks = block_count_entries / stride;
    if (blocks > rows.count())
        blocks = rows.count();
    if (blocks < 1)
        blocks = 1;
    const long long row_count = rows.count();
    auto block_rows = [&](long long b, long long *first, long long *end) {
        *first = row_count * b / blocks;
        *end = row_count * (b + 1) / blocks;
    };
    std::vector<long long> block_counts((size_t)(blocks * stride), 0);
    parallelRanges(threads, blocks, (rows_per_piece * blocks + row_count - 1) / (row_count > 0 ? row_count : 1),
                   [&](int, int64_t first_block, int64_t end_block) {
                       for (long long b = first_block; b < end_block; b++) {
                           long long *c = &block_counts[(size_t)(b * stride)];
                           long long first = 0, end = 0;
                           block_rows(b, &first, &end);
                           visit_pair_rows(v, rows, first, end,
                                           [&](int d) { c[d < threshold ? d : threshold]++; });
                       }
                   });
    return ordered_sum_from_counts(
        terms.data(), threshold, block_counts.data(), stride, (int)blocks, [&](int b, double s) {
            long long first = 0, end = 0;
            block_rows(b, &first, &end);
            visit_pair_rows(v, rows, first, end, [&](int d) {
                if (d < threshold)
                    s += terms[(size_t)d];
            });
            return s;
        });
}

template <typename T>
double estimate_homogeneity_t(const T *v, int xsize, int ysize, int nz, int largest,
                              homogeneity_estimate *details, int threads)
{
    const int L = largest < 0 ? 0 : (largest > 65535 ? 65535 : largest);
    const pair_rows rows(xsize, ysize, nz);
    const std::vector<long long> histogram = difference_histogram(v, rows, L, threads);
    long long total = 0;
    const int threshold = feature_threshold(histogram, L, &total);

    /* The selected pairs are those of bins 0 to t-1. Their count and the sum
       of their differences are integers far below 2^53, so summing them bin
       by bin gives exactly the sums pair by pair. */
    long long selected = 0;
    double sum = 0.0;
    for (int d = 0; d < threshold; d++) {
        selected += histogram[(size_t)d];
        sum += (double)d * (double)histogram[(size_t)d];
    }
    const int count = (int)selected;
    const double mean = count > 0 ? sum / count : 0.0;
    /* No selected pair, or only differences of 0: the scene gives no width
       for the Gaussian, so the fixed fallback stands in for mean + sigma. */
    const int fallback = count == 0 || sum == 0.0;
    const double homogeneity_mean = fallback ? SCALE_FALLBACK_HOMOGENEITY : mean;
    const double sigma_sum = ordered_sigma_sum(v, rows, threshold, mean, threads);
    const double homogeneity_sigma = fallback ? 0.0 : std::sqrt(sigma_sum / count);
    details->threshold = threshold;
    details->homogeneity_mean = homogeneity_mean;
    details->homogeneity_sigma = homogeneity_sigma;
    details->count = count;
    details->sigma_sum = sigma_sum;
    details->used_fallback = fallback;
    details->zero_share = total > 0 ? (double)histogram[0] / (double)total : 0.0;
    return homogeneity_mean + homogeneity_sigma;
}

} // namespace

double estimate_homogeneity_quietly(const void *data, int bits, int xsize, int ysize, int nz, int largest,
                                    homogeneity_estimate *details, int threads)
{
    if (bits == 16)
        return estimate_homogeneity_t((const unsigned short *)data, xsize, ysize, nz, largest,
                                      details, threads);
    return estimate_homogeneity_t((const unsigned char *)data, xsize, ysize, nz, largest, details,
                                  threads);
}

void print_homogeneity_estimate(const homogeneity_estimate *e, int nz)
{
    std::printf("Histogram threshold computation is done \n");
    std::printf("Features Threshold %d : %d \n", nz - 1, e->threshold);
    std::printf("homogeneity_mean value is: %f \n", e->homogeneity_mean);
    std::printf("homogeneity_sigma value: %f, sigma_sum = %f, count = %d \n", e->homogeneity_sigma,
                e->sigma_sum, e->count);
    std::fflush(stdout);
}

double estimate_homogeneity(const void *data, int bits, int xsize, int ysize, int nz, int largest,
                            homogeneity_estimate *details, int threads)
{
    homogeneity_estimate e;
    const double value = estimate_homogeneity_quietly(data, bits, xsize, ysize, nz, largest, &e, threads);
    print_homogeneity_estimate(&e, nz);
    if (details)
        *details = e;
    return value;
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
