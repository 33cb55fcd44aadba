// The homogeneity estimate, the rings, the scale and the filter on tiny
// arrays with hand-computed results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scale_kernels.h"

namespace {

// ---------------------------------------------------------------- estimate

struct EstimateCase {
    const char *name;
    int xsize, ysize, nz, bits, largest;
    std::vector<int> voxels;
    int threshold;
    int count;
    double mean;
    double sigma;
    bool fallback;
};

void PrintTo(const EstimateCase &c, std::ostream *os) { *os << c.name; }

class Estimate : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(Estimate, GivesThresholdMeanAndSigma) {
    const EstimateCase &c = GetParam();
    std::vector<uint8_t> v8(c.voxels.begin(), c.voxels.end());
    std::vector<uint16_t> v16(c.voxels.begin(), c.voxels.end());
    const void *data = c.bits == 16 ? static_cast<const void *>(v16.data()) : v8.data();
    homogeneity_estimate e;
    testing::internal::CaptureStdout();
    const double value = estimate_homogeneity(data, c.bits, c.xsize, c.ysize, c.nz, c.largest, &e);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.threshold, c.threshold);
    EXPECT_EQ(e.count, c.count);
    EXPECT_DOUBLE_EQ(e.homogeneity_mean, c.mean);
    EXPECT_NEAR(e.homogeneity_sigma, c.sigma, 1e-12);
    EXPECT_EQ(e.used_fallback != 0, c.fallback);
    EXPECT_DOUBLE_EQ(value, c.mean + c.sigma);
    EXPECT_TRUE(std::isfinite(value) && value > 0.0);
    const std::string threshold_line =
        "Features Threshold " + std::to_string(c.nz - 1) + " : " + std::to_string(c.threshold) + " \n";
    EXPECT_NE(out.find(threshold_line), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Estimate,
    ::testing::Values(
        // Differences 1 3 1 3 6: after d = 3 the share is exactly 4/5, which
        // is below the float 0.8, so the search goes on to 6.
        EstimateCase{"ExactFourFifthsDoesNotStop", 6, 1, 1, 8, 7, {0, 1, 4, 3, 6, 0},
                     6, 4, 2.0, 1.0, false},
        // Differences 1 2 1 2 5 with L = 5: the pair of difference L is left
        // out of the total, so 2 already holds all of it.
        EstimateCase{"BinLIsLeftOut", 6, 1, 1, 8, 5, {0, 1, 3, 2, 0, 5}, 2, 2, 1.0, 0.0, false},
        // One voxel wide: only y- and z-pairs (2 2 | 2 6 | 1 1 5).
        EstimateCase{"OneVoxelWide", 1, 3, 2, 8, 9, {0, 2, 4, 1, 3, 9}, 5, 5, 1.6,
                     std::sqrt(0.24), false},
        // One row high: the same differences as x- and z-pairs.
        EstimateCase{"OneRowHigh", 3, 1, 2, 8, 9, {0, 2, 4, 1, 3, 9}, 5, 5, 1.6,
                     std::sqrt(0.24), false},
        EstimateCase{"OneSlice", 2, 2, 1, 16, 40, {0, 4, 10, 14}, 10, 2, 4.0, 0.0, false},
        // All differences 0: t = 0, nothing selected, the fallback stands in.
        EstimateCase{"AllEqual", 2, 2, 2, 8, 7, {7, 7, 7, 7, 7, 7, 7, 7}, 0, 0,
                     SCALE_FALLBACK_HOMOGENEITY, 0.0, true},
        // Differences 0 0 0 0 5: four pairs selected below t = 5, all of 0.
        EstimateCase{"SelectedDifferencesAllZero", 6, 1, 1, 8, 8, {3, 3, 3, 3, 3, 8}, 5, 4,
                     SCALE_FALLBACK_HOMOGENEITY, 0.0, true},
        EstimateCase{"SingleVoxel", 1, 1, 1, 8, 5, {3}, 4, 0, SCALE_FALLBACK_HOMOGENEITY, 0.0, true},
        EstimateCase{"LargestZero", 2, 1, 1, 8, 0, {0, 0}, 0, 0, SCALE_FALLBACK_HOMOGENEITY, 0.0,
                     true},
        // A header value above 65535 is taken as 65535: the pair of
        // difference 65535 is bin L and takes no part.
        EstimateCase{"LargestAbove16BitsClamped", 4, 1, 1, 16, 100000, {0, 100, 0, 65535}, 100, 0,
                     SCALE_FALLBACK_HOMOGENEITY, 0.0, true},
        // Differences above an understated L (here 30 > 10) are never selected.
        EstimateCase{"DifferenceAboveLIgnored", 5, 1, 1, 8, 10, {0, 30, 31, 32, 31}, 1, 0,
                     SCALE_FALLBACK_HOMOGENEITY, 0.0, true}),
    [](const ::testing::TestParamInfo<EstimateCase> &c) { return std::string(c.param.name); });

// Why the estimate fell back, in the words of the note the master prints.
TEST(Estimate, FallbackSaysWhy) {
    struct Row {
        std::vector<uint8_t> voxels;  // one row of voxels, largest value 50
        const char *reason;           // "" when the estimate works
    } rows[] = {
        {{9, 9, 9, 9, 9, 9}, "100.0 % of the neighbour differences are 0, so the feature threshold is 0 and no "
                             "difference lies below it"},
        // Differences 0 0 0 0 0 1 0 49 0: seven of nine are 0, the eighth reaches 80 % at 1.
        {{0, 0, 0, 0, 0, 0, 1, 1, 50, 50}, "every neighbour difference below the feature threshold 1 is 0, and "
                                           "77.8 % of all are 0"},
        {{0, 50, 0, 50, 0, 50}, "no neighbour difference lies below the feature threshold 49"},
        {{0, 1, 4, 3, 6, 0, 50}, ""},
    };
    for (const Row &row : rows) {
        homogeneity_estimate e;
        testing::internal::CaptureStdout();
        estimate_homogeneity(row.voxels.data(), 8, static_cast<int>(row.voxels.size()), 1, 1, 50, &e);
        testing::internal::GetCapturedStdout();
        char reason[200] = "";
        EXPECT_EQ(homogeneity_fallback_reason(&e, reason, sizeof reason), row.reason[0] ? 1 : 0) << row.reason;
        EXPECT_STREQ(reason, row.reason);
    }
}

// The four lines, of an estimate and of the fallback alike.
TEST(Estimate, PrintsItsFourLines) {
    struct Row {
        const char *name;
        std::vector<uint8_t> voxels;
        int xsize, ysize, nz, largest;
        const char *lines;
    };
    const Row rows[] = {
        {"estimate", {0, 1, 4, 3, 6, 0}, 6, 1, 1, 7,
         "Histogram threshold computation is done \n"
         "Features Threshold 0 : 6 \n"
         "homogeneity_mean value is: 2.000000 \n"
         "homogeneity_sigma value: 1.000000, sigma_sum = 4.000000, count = 4 \n"},
        {"fallback", std::vector<uint8_t>(8, 7), 2, 2, 2, 7,
         "Histogram threshold computation is done \n"
         "Features Threshold 1 : 0 \n"
         "homogeneity_mean value is: 1.000000 \n"
         "homogeneity_sigma value: 0.000000, sigma_sum = 0.000000, count = 0 \n"},
    };
    for (const Row &row : rows) {
        testing::internal::CaptureStdout();
        estimate_homogeneity(row.voxels.data(), 8, row.xsize, row.ysize, row.nz, row.largest, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.lines) << row.name;
    }
}

// The estimate as plainly written: one histogram, and the squared
// deviations added pair by pair (x-pairs, y-pairs, z-pairs).
struct PlainEstimate {
    int threshold = 0, count = 0;
    double mean = 0.0, sigma_sum = 0.0;
};

PlainEstimate plain_estimate(const std::vector<int> &v, int xs, int ys, int nz, int largest) {
    std::vector<std::pair<int, int>> pairs;  // indices of the two voxels, in the summing order
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ys; ++y)
            for (int x = 0; x + 1 < xs; ++x) pairs.push_back({(z * ys + y) * xs + x, (z * ys + y) * xs + x + 1});
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y + 1 < ys; ++y)
            for (int x = 0; x < xs; ++x) pairs.push_back({(z * ys + y) * xs + x, (z * ys + y + 1) * xs + x});
    for (int z = 0; z + 1 < nz; ++z)
        for (int y = 0; y < ys; ++y)
            for (int x = 0; x < xs; ++x) pairs.push_back({(z * ys + y) * xs + x, ((z + 1) * ys + y) * xs + x});
    std::vector<long long> histogram(65536, 0);
    for (const auto &p : pairs) histogram[static_cast<size_t>(std::abs(v[p.second] - v[p.first]))]++;
    long long total = 0;
    for (int i = 0; i < largest; ++i) total += histogram[static_cast<size_t>(i)];
    PlainEstimate e;
    e.threshold = largest - 1;
    long long cumulative = 0;
    for (int i = 0; i < largest; ++i) {
        cumulative += histogram[static_cast<size_t>(i)];
        if (static_cast<double>(cumulative) / static_cast<double>(total) >= static_cast<double>(0.8f)) {
            e.threshold = i;
            break;
        }
    }
    double sum = 0.0;
    for (const auto &p : pairs) {
        const int d = std::abs(v[p.second] - v[p.first]);
        if (d < e.threshold) {
            e.count++;
            sum += d;
        }
    }
    e.mean = sum / e.count;
    for (const auto &p : pairs) {
        const int d = std::abs(v[p.second] - v[p.first]);
        const double deviation = d - e.mean;
        if (d < e.threshold) e.sigma_sum += deviation * deviation;
    }
    return e;
}

// Smooth blocks with noise of the given amplitude.
std::vector<int> noisy_blocks(int xs, int ys, int nz, int top, int noise) {
    std::vector<int> v(static_cast<size_t>(xs * ys * nz));
    uint32_t seed = 777u;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ys; ++y)
            for (int x = 0; x < xs; ++x) {
                seed = seed * 1664525u + 1013904223u;
                int value = (x > xs / 3 ? top / 2 : top / 6) + (y + z > ys ? top / 4 : 0) +
                            static_cast<int>((seed >> 8) % static_cast<uint32_t>(2 * noise + 1)) - noise;
                v[static_cast<size_t>((z * ys + y) * xs + x)] = value < 0 ? 0 : (value > top ? top : value);
            }
    return v;
}

// Counted in parallel blocks, the estimate keeps the plain one's rounding,
// for any number of threads; the printed lines are the same too.
TEST(Estimate, AnyThreadCountGivesThePlainSum) {
    struct Scene {
        const char *name;
        int xs, ys, nz, bits, top, noise;
    } scenes[] = {
        {"EightBitLowNoise", 41, 37, 13, 8, 255, 3},        // small threshold: many blocks
        {"SixteenBitWideNoise", 29, 23, 11, 16, 4095, 900},  // threshold in the hundreds: few blocks
        {"OneRowHighManySlices", 60, 1, 40, 8, 200, 6},
    };
    for (const Scene &sc : scenes) {
        const std::vector<int> v = noisy_blocks(sc.xs, sc.ys, sc.nz, sc.top, sc.noise);
        const PlainEstimate plain = plain_estimate(v, sc.xs, sc.ys, sc.nz, sc.top);
        ASSERT_GT(plain.count, 0) << sc.name;
        std::vector<uint8_t> v8(v.begin(), v.end());
        std::vector<uint16_t> v16(v.begin(), v.end());
        const void *data = sc.bits == 16 ? static_cast<const void *>(v16.data()) : v8.data();
        std::string lines_one_thread;
        for (int threads : {1, 2, 3, 7}) {
            homogeneity_estimate e;
            testing::internal::CaptureStdout();
            const double value = estimate_homogeneity(data, sc.bits, sc.xs, sc.ys, sc.nz, sc.top, &e, threads);
            const std::string lines = testing::internal::GetCapturedStdout();
            EXPECT_EQ(e.threshold, plain.threshold) << sc.name << " threads " << threads;
            EXPECT_EQ(e.count, plain.count) << sc.name << " threads " << threads;
            EXPECT_EQ(e.homogeneity_mean, plain.mean) << sc.name << " threads " << threads;
            EXPECT_EQ(e.sigma_sum, plain.sigma_sum) << sc.name << " threads " << threads;
            EXPECT_EQ(value, plain.mean + std::sqrt(plain.sigma_sum / plain.count)) << sc.name << " threads " << threads;
            if (threads == 1) lines_one_thread = lines;
            EXPECT_EQ(lines, lines_one_thread) << sc.name << " threads " << threads;
        }
    }
}

// ---------------------------------------------------------------- tables

TEST(HomogeneityTable, IsTheGaussianOfTheDifference) {
    float *t = build_homogeneity_table(2.5f, 65536);
    EXPECT_EQ(t[0], 1.0f);
    EXPECT_EQ(t[5], static_cast<float>(std::exp((25.0 * -0.5) / ((4.0 * 2.5) * 2.5))));
    EXPECT_EQ(t[65535], 0.0f);  // d*d is formed exactly, never as a wrapped int
    EXPECT_FALSE(std::isnan(t[65535]));
    std::free(t);
}

// The rings of a computation, built once for the tests.
const scale_ring_set &test_rings() {
    static const scale_ring_set rings = [] {
        scale_ring_set r;
        build_scale_rings(&r);
        return r;
    }();
    return rings;
}

TEST(ScaleRings, HaveTheirSizesLengthsAndVisitingOrder) {
    const scale_ring *const scale_rings = test_rings().ring;
    const int sizes[SCALE_RING_COUNT] = {1, 8, 12, 16, 32, 28, 40, 40, 48, 68};
    std::set<std::pair<int, int>> seen;
    for (int k = 0; k < SCALE_RING_COUNT; ++k) {
        ASSERT_EQ(scale_rings[k].count, sizes[k]) << "ring " << k;
        for (int i = 0; i < scale_rings[k].count; ++i) {
            const int dx = scale_rings[k].offsets[2 * i], dy = scale_rings[k].offsets[2 * i + 1];
            const double r = std::sqrt(static_cast<double>(dx * dx + dy * dy));
            EXPECT_TRUE(r <= k + 0.5 && (k == 0 || r > k - 0.5)) << k << ": " << dx << "," << dy;
            EXPECT_TRUE(seen.insert({dx, dy}).second) << dx << "," << dy;
        }
    }
    EXPECT_EQ(seen.size(), 293u);
    // dx is the outer loop, dy the inner one.
    const int ring1[16] = {-1, -1, -1, 0, -1, 1, 0, -1, 0, 1, 1, -1, 1, 0, 1, 1};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(scale_rings[1].offsets[i], ring1[i]) << i;
}

// ---------------------------------------------------------------- scale

struct Slice {
    int xsize, ysize, nslices;
    std::vector<uint8_t> v;
    Slice(int x, int y, int z, int value) : xsize(x), ysize(y), nslices(z), v(static_cast<size_t>(x) * y * z, static_cast<uint8_t>(value)) {}
    uint8_t &at(int x, int y, int z = 0) { return v[x + static_cast<size_t>(xsize) * (y + static_cast<size_t>(ysize) * z)]; }
};

std::vector<uint8_t> scales_of(const Slice &s, float h) {
    float *table = build_homogeneity_table(h, 256);
    std::vector<uint8_t> out(s.v.size(), 0);
    compute_scale(s.v.data(), 8, s.xsize, s.ysize, s.nslices, table, test_rings(), out.data());
    std::free(table);
    return out;
}

// A constant slice is homogeneous everywhere; a border voxel takes its own
// value for the missing neighbours of its mean, so it too reaches scale 10.
TEST(ComputeScale, FlatRegionAndItsBordersReachTen) {
    Slice s(7, 5, 1, 100);
    for (uint8_t scale : scales_of(s, 1.0f)) EXPECT_EQ(scale, 10);
}

TEST(ComputeScale, StrongFirstRingStopsAtOne) {
    Slice s(21, 21, 1, 0);
    s.at(10, 10) = 100;
    const std::vector<uint8_t> out = scales_of(s, 1.0f);
    EXPECT_EQ(out[10 + 21 * 10], 1);
    EXPECT_EQ(out[11 + 21 * 10], 1);
    EXPECT_EQ(out[0], 10);  // more than ring 9 away from the spot
}

// Column 0 differs by 1 from the rest. For voxel (1, 6), ring 1 holds three
// column-0 voxels of eight (B = 0.99 < 13 % of 8). In ring 2 the offsets with
// dx = -2 fold onto the voxel's own column, leaving two column-0 voxels of 12;
// clamped to the border they would be five (B = 1.64 >= 1.56) and stop at 2.
TEST(ComputeScale, RingPointsBeyondTheBorderFoldOntoTheOwnColumn) {
    Slice s(12, 12, 1, 0);
    for (int y = 0; y < 12; ++y) s.at(0, y) = 1;
    const std::vector<uint8_t> out = scales_of(s, 0.56f);
    EXPECT_EQ(out[1 + 12 * 6], 10);
}

TEST(ComputeScale, SlicesAreIndependent) {
    Slice a(9, 9, 2, 40), b(9, 9, 2, 40);
    a.at(4, 4, 0) = 90;
    b.at(4, 4, 0) = 90;
    for (int i = 0; i < 81; ++i) b.at(i % 9, i / 9, 1) = static_cast<uint8_t>((i * 37) % 251);
    const std::vector<uint8_t> sa = scales_of(a, 2.0f), sb = scales_of(b, 2.0f);
    EXPECT_EQ(std::vector<uint8_t>(sa.begin(), sa.begin() + 81), std::vector<uint8_t>(sb.begin(), sb.begin() + 81));
}

// ---------------------------------------------------------------- filter

std::vector<uint16_t> filter_of(const std::vector<uint16_t> &v, int xsize, int ysize,
                                const std::vector<uint8_t> &scales) {
    std::vector<uint16_t> out(v.size(), 0xFFFF);
    testing::internal::CaptureStdout();
    scale_filter(v.data(), 16, xsize, ysize, 1, test_rings(), scales.data(), out.data(), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "filtering computation of process 3 is done!\n");
    return out;
}

TEST(ScaleFilter, ScaleOneKeepsTheValue) {
    std::vector<uint16_t> v(25);
    for (int i = 0; i < 25; ++i) v[i] = static_cast<uint16_t>(i * 2621);
    EXPECT_EQ(filter_of(v, 5, 5, std::vector<uint8_t>(25, 1)), v);
}

TEST(ScaleFilter, ConstantValueLosesOneAndZeroStaysZero) {
    const int n = 21 * 21;
    const std::vector<uint16_t> out = filter_of(std::vector<uint16_t>(n, 37), 21, 21, std::vector<uint8_t>(n, 10));
    EXPECT_EQ(out[10 + 21 * 10], 36);
    for (uint16_t value : out) EXPECT_TRUE(value == 36 || value == 37) << value;
    for (uint16_t value : filter_of(std::vector<uint16_t>(n, 0), 21, 21, std::vector<uint8_t>(n, 10)))
        EXPECT_EQ(value, 0);
}

// Scale 2: the voxel with weight 1 and its eight neighbours with e^-0.5
// (ring k at scale s weighs exp(-2 k^2 / s^2)), W = 1 + 8 e^-0.5 = 5.852.
TEST(ScaleFilter, ScaleTwoWeighsTheFirstRingByEToMinusHalf) {
    std::vector<uint16_t> v(49, 0);
    v[3 + 7 * 3] = 1;
    EXPECT_EQ(filter_of(v, 7, 7, std::vector<uint8_t>(49, 2))[3 + 7 * 3], 0);
    v[3 + 7 * 3] = 100;
    const std::vector<uint16_t> out = filter_of(v, 7, 7, std::vector<uint8_t>(49, 2));
    EXPECT_EQ(out[3 + 7 * 3], 17);  // trunc(100 / 5.852)
    EXPECT_EQ(out[4 + 7 * 3], 10);  // trunc(trunc(100 e^-0.5) / 5.852) = trunc(60 / 5.852)
}

// At the corner only (0,1), (1,0), (1,1) of ring 1 lie inside: W = 1 + 3 e^-0.5.
TEST(ScaleFilter, DiscIsCutAtTheBorder) {
    std::vector<uint16_t> v(25, 0);
    v[1] = 90;
    EXPECT_EQ(filter_of(v, 5, 5, std::vector<uint8_t>(25, 2))[0], 19);  // trunc(54 / 2.8196)
}

// ---------------------------------------------------------------- references

// The scale and the filter written straight from their rules, voxel by
// voxel with every coordinate checked, on random 16-bit slices whose sizes
// leave both interior voxels and every kind of border.
std::vector<uint8_t> reference_scale(const std::vector<uint16_t> &v, int xs, int ys, int nz, const float *table) {
    const scale_ring *const scale_rings = test_rings().ring;
    std::vector<uint8_t> out(v.size());
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ys; ++y)
            for (int x = 0; x < xs; ++x) {
                auto at = [&](int px, int py) { return static_cast<int>(v[px + xs * (py + static_cast<size_t>(ys) * z)]); };
                const int c = at(x, y);
                double sum = 0.0, w_sum = 0.0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const double w = 1.0 / (dx * dx + dy * dy + 1);
                        w_sum += w;
                        const int nx = x + dx, ny = y + dy;
                        sum += w * ((nx >= 0 && nx < xs && ny >= 0 && ny < ys) ? at(nx, ny) : c);
                    }
                const int mean = static_cast<int>(sum / w_sum + 0.5);
                int scale = 10;
                for (int k = 1; k < 10 && scale == 10; ++k) {
                    double a = 0.0, b = 0.0;
                    for (int i = 0; i < scale_rings[k].count; ++i) {
                        int nx = x + scale_rings[k].offsets[2 * i], ny = y + scale_rings[k].offsets[2 * i + 1];
                        if (nx < 0 || nx >= xs) nx = x;
                        if (ny < 0 || ny >= ys) ny = y;
                        const double g = table[std::abs(at(nx, ny) - mean)];
                        b += 1.0 - g;
                        a += g;
                    }
                    if (100.0 * b >= 13.0 * (a + b)) scale = k;
                }
                out[x + xs * (y + static_cast<size_t>(ys) * z)] = static_cast<uint8_t>(scale);
            }
    return out;
}

std::vector<uint16_t> reference_filter(const std::vector<uint16_t> &v, int xs, int ys, int nz,
                                       const std::vector<uint8_t> &scales) {
    const scale_ring *const scale_rings = test_rings().ring;
    std::vector<uint16_t> out(v.size());
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ys; ++y)
            for (int x = 0; x < xs; ++x) {
                const size_t i0 = x + xs * (y + static_cast<size_t>(ys) * z);
                const int s = scales[i0];
                double sum = 0.0, w_sum = 0.0;
                for (int k = 0; k < s; ++k) {
                    const double w = std::exp(k * k * (-0.5 / ((s * 0.5) * (s * 0.5))));
                    for (int i = 0; i < scale_rings[k].count; ++i) {
                        const int nx = x + scale_rings[k].offsets[2 * i], ny = y + scale_rings[k].offsets[2 * i + 1];
                        if (nx < 0 || nx >= xs || ny < 0 || ny >= ys) continue;
                        sum += w * v[nx + xs * (ny + static_cast<size_t>(ys) * z)];
                        w_sum += w;
                    }
                }
                out[i0] = static_cast<uint16_t>(std::trunc(std::trunc(sum) / w_sum));
            }
    return out;
}

TEST(Reference, ScaleAndFilterMatchTheRulesOnRandomSlices) {
    uint32_t seed = 2024u;
    for (const auto &shape : std::vector<std::pair<int, int>>{{23, 21}, {5, 30}, {1, 12}, {40, 3}}) {
        const int xs = shape.first, ys = shape.second, nz = 2;
        std::vector<uint16_t> v(static_cast<size_t>(xs) * ys * nz);
        for (size_t i = 0; i < v.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            // Smooth blocks with noise: scales across the whole range.
            const int x = static_cast<int>(i % xs), y = static_cast<int>((i / xs) % ys);
            v[i] = static_cast<uint16_t>(((x / 7 + y / 5) % 3) * 900 + (seed >> 26));
        }
        float *table = build_homogeneity_table(40.0f, 65536);
        std::vector<uint8_t> scale(v.size());
        compute_scale(v.data(), 16, xs, ys, nz, table, test_rings(), scale.data());
        EXPECT_EQ(scale, reference_scale(v, xs, ys, nz, table)) << xs << " x " << ys;
        std::free(table);
        std::vector<uint16_t> filtered(v.size());
        testing::internal::CaptureStdout();
        scale_filter(v.data(), 16, xs, ys, nz, test_rings(), scale.data(), filtered.data(), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(filtered, reference_filter(v, xs, ys, nz, scale)) << xs << " x " << ys;
        std::set<int> seen(scale.begin(), scale.end());
        if (xs == 23) {
            EXPECT_GE(seen.size(), 4u);  // the slices exercise more than one ring
        }
    }
}

// ---------------------------------------------------------------- chunk driver

// A header that understates the largest value (10 for data reaching 200)
// gives the same result as the true one: the table is sized by the data.
TEST(ProcessChunk, ValueAboveTheHeaderLargestIndexesInsideTheTable) {
    std::vector<uint8_t> v(11 * 11 * 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i * 53) % 201);
    std::vector<uint8_t> sa(v.size()), sb(v.size());
    std::vector<uint16_t> fa(v.size()), fb(v.size());
    testing::internal::CaptureStdout();
    process_chunk(v.data(), 8, 11, 11, 2, 10, 30.0f, sa.data(), fa.data(), 0);
    process_chunk(v.data(), 8, 11, 11, 2, 200, 30.0f, sb.data(), fb.data(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sa, sb);
    EXPECT_EQ(fa, fb);
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_GE(sa[i], 1);
        EXPECT_LE(sa[i], 10);
        EXPECT_LE(fa[i], 200);
    }
}

TEST(ProcessChunk, EmptyChunkComputesNothing) {
    uint8_t voxel = 0, scale = 0xAB;
    uint16_t filtered = 0xABCD;
    testing::internal::CaptureStdout();
    process_chunk(&voxel, 8, 4, 4, 0, 255, 3.0f, &scale, &filtered, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "filtering computation of process 2 is done!\n");
    EXPECT_EQ(scale, 0xAB);
    EXPECT_EQ(filtered, 0xABCD);
}

}  // namespace
