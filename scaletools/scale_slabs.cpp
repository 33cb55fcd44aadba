/*
 * scale_slabs.cpp - slab plan and the split of the slices.
 */
#include "scale_slabs.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <algorithm>
#include <memory>

#include "master_threads.h"
#include "scale_kernels.h"

int slab_slice_count(slab_range slab)
{
    return slab.slice_end >= slab.slice_begin ? slab.slice_end - slab.slice_begin + 1 : 0;
}

/* Rough scale of voxel (x, y) of slice s: the first ring (radius 1 to
   SCALE_RING_COUNT - 1) whose 8 sample points are too far from the voxel's
   value, as the kernels' tolerance test decides; SCALE_RING_COUNT when none
   is. Points outside the slice are left out. */
template <typename T>
static int rough_scale(const T *s, int xsize, int ysize, int x, int y, const double *gauss)
{
    static const int dx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
    static const int dy[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    const int c = s[(size_t)y * xsize + x];
    for (int k = 1; k < SCALE_RING_COUNT; k++) {
        const int diagonal = (int)(k * 0.7071 + 0.5);
        double a = 0.0, b = 0.0;
        for (int i = 0; i < 8; i++) {
            const int step = (dx[i] != 0 && dy[i] != 0) ? diagonal : k;
            const int nx = x + dx[i] * step, ny = y + dy[i] * step;
            if (nx < 0 || ny < 0 || nx >= xsize || ny >= ysize)
                continue;
            const double g = gauss[std::abs((int)s[(size_t)ny * xsize + nx] - c)];
            a += g;
            b += 1.0 - g;
        }
        if (a + b > 0.0 && 100.0 * b >= (double)SCALE_TOLERANCE_PERCENT * (a + b))
            return k;
    }
    return SCALE_RING_COUNT;
}

template <typename T>
static std::vector<long long> slice_work(const T *data, int xsize, int ysize, int nz,
                                         const double *gauss, int threads)
{
    std::vector<long long> work((std::size_t)(nz > 0 ? nz : 0), 0);
    const std::size_t slice_size = (std::size_t)xsize * ysize;
    parallelRanges(threads, nz, 1, [&](int, int64_t first, int64_t end) {
        for (int z = (int)first; z < (int)end; z++) {
            long long sum = 0;
            for (int y = 4 % ysize; y < ysize; y += 8)
                for (int x = 4 % xsize; x < xsize; x += 8) {
                    const long long scale = rough_scale(data + z * slice_size, xsize, ysize, x, y, gauss);
                    sum += 20 + scale * scale;
                }
            work[(std::size_t)z] = sum;
        }
    });
    return work;
}

std::vector<long long> estimate_slice_work(const void *data, int bits, int xsize, int ysize, int nz,
                                           float homogeneity_value, int threads)
{
    /* The Gaussian of a difference, as the kernels weigh it. */
    const int differences = bits == 16 ? 65536 : 256;
    std::vector<double> gauss((std::size_t)differences);
    const float h = homogeneity_value;
    for (int d = 0; d < differences; d++)
        gauss[(std::size_t)d] = std::exp(((double)d * d * (-0.5)) / ((4.0 * h) * h));
    if (bits == 16)
        return slice_work((const unsigned short *)data, xsize, ysize, nz, gauss.data(), threads);
    return slice_work((const unsigned char *)data, xsize, ysize, nz, gauss.data(), threads);
}

std::vector<slab_range> plan_balanced_slabs(const std::vector<long long> &work, int nprocs)
{
    const int nz = (int)work.size();
    std::vector<slab_range> slabs((std::size_t)nprocs);
    long long total = 0;
    for (long long w : work)
        total += w;
    /* Part i (0 to P-1, in volume order) ends before the first slice at
       which the running sum passes (i + 1) / P of the total, or at the
       slice whose own middle does; the last part ends at the volume's end. */
    int begin = 0;
    long long before = 0; /* work of the slices before `begin` */
    for (int part = 0; part < nprocs; part++) {
        int end = begin; /* one past the part's last slice */
        if (part == nprocs - 1) {
            end = nz;
        } else {
            /* target * 2 * P, compared in integers: sum of the part's slices
               up to the middle of the next one against (part + 1) * total. */
            const long long goal = (long long)(part + 1) * total * 2;
            long long sum = before;
            while (end < nz && (sum * 2 + work[(std::size_t)end]) * (long long)nprocs <= goal) {
                sum += work[(std::size_t)end];
                end++;
            }
            /* With work all equal this gives the even split. */
            before = sum;
        }
        const int rank = part == nprocs - 1 ? 0 : part + 1;
        slabs[(std::size_t)rank] = slab_range{begin, end - 1};
        begin = end;
    }
    return slabs;
}

std::vector<int> plan_cuts(const std::vector<long long> &work, const std::vector<slab_range> &slabs)
{
    const int nprocs = (int)slabs.size();
    std::vector<int> cuts((std::size_t)nprocs);
    for (int part = 0; part < nprocs; part++) {
        const slab_range slab = slabs[(std::size_t)(part == nprocs - 1 ? 0 : part + 1)];
        long long total = 0;
        for (int z = slab.slice_begin; z <= slab.slice_end; z++)
            total += work[(std::size_t)z];
        int cut = slab.slice_begin;
        long long before = 0;
        while (cut <= slab.slice_end && before * 2 < total)
            before += work[(std::size_t)cut++];
        cuts[(std::size_t)part] = cut;
    }
    return cuts;
}

std::vector<slab_range> cut_gaps(const std::vector<int> &cuts, int nz)
{
    std::vector<slab_range> gaps;
    int begin = 0;
    for (int cut : cuts) {
        gaps.push_back(slab_range{begin, cut - 1});
        begin = cut;
    }
    gaps.push_back(slab_range{begin, nz - 1});
    return gaps;
}

slab_range work_gaps(slab_range lower, slab_range upper, int part, int parts, const gap_claims &claims,
                     const std::function<void(int slice)> &work)
{
    int below = 0, above = 0; /* slices got from the lower and the upper gap */
    auto take_lower = [&] {
        if (claims.take(part) >= slab_slice_count(lower))
            return false;
        work(lower.slice_end - below++);
        return true;
    };
    auto take_upper = [&] {
        if (claims.take(part + 1) >= slab_slice_count(upper))
            return false;
        work(upper.slice_begin + above++);
        return true;
    };
    /* The gaps at the ends have one part each: it works them first, so
       that its neighbour can take more of the shared gap. */
    if (part == 0)
        while (take_lower()) {
        }
    if (part == parts - 1)
        while (take_upper()) {
        }
    /* Then from the gap with the larger share of its slices left: the
       shared gaps hold about the same work each (from the middle of one
       slab to the middle of the next), so the share stands for the work
       left, which a count of slices, light at the ends of a head and
       heavy in its middle, does not. Equal shares alternate. */
    const long long lower_size = slab_slice_count(lower), upper_size = slab_slice_count(upper);
    bool lower_open = true, upper_open = true, last_upper = false;
    while (lower_open || upper_open) {
        bool go_upper = upper_open;
        if (lower_open && upper_open) {
            const long long lower_left = std::max(0LL, lower_size - claims.seen(part));
            const long long upper_left = std::max(0LL, upper_size - claims.seen(part + 1));
            const long long up = upper_left * lower_size, down = lower_left * upper_size;
            go_upper = up != down ? up > down : !last_upper;
        }
        last_upper = go_upper;
        if (go_upper)
            upper_open = take_upper();
        else
            lower_open = take_lower();
    }
    return slab_range{upper.slice_begin - below, upper.slice_begin + above - 1};
}

gap_claims claims_for_slab(slab_range lower, slab_range upper, int part, slab_range slab)
{
    /* The slices of each gap this part may take; the rest count as the
       neighbour's claims. */
    const long long mine[2] = {lower.slice_end - slab.slice_begin + 1, slab.slice_end - upper.slice_begin + 1};
    const long long size[2] = {slab_slice_count(lower), slab_slice_count(upper)};
    auto taken = std::make_shared<std::vector<long long>>(2, 0);
    gap_claims claims;
    claims.take = [=](int gap) {
        const int side = gap == part ? 0 : 1;
        const long long n = (*taken)[(size_t)side]++;
        return n < mine[side] ? n : LLONG_MAX;
    };
    claims.seen = [=](int gap) {
        const int side = gap == part ? 0 : 1;
        return size[side] - mine[side] + std::min((*taken)[(size_t)side], mine[side]);
    };
    return claims;
}

void slice_runs::add(int slice)
{
    if (count > 0 && slice == first + count) {
        count++;
    } else if (count > 0 && slice == first - 1) {
        first--;
        count++;
    } else {
        finish();
        first = slice;
        count = 1;
    }
    if (count >= most)
        finish();
}

void slice_runs::finish()
{
    if (count > 0)
        flush(first, count);
    count = 0;
}
