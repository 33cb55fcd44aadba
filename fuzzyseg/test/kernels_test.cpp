// Shells, scale, homogeneity, material and the affinities on small chunks
// whose values are worked out by hand in the comments.
#include <gtest/gtest.h>

#include <cmath>

#include "chunk_fixture.h"

namespace {

struct shell_case {
    const char *name;
    float sx, sy, sz;
    std::vector<int> counts;  // shells 0, 1, 2
};

class Shells : public ::testing::TestWithParam<shell_case> {};

TEST_P(Shells, CountsPerShell)
{
    const shell_case &c = GetParam();
    double fx, fy, fz;
    compute_voxel_factors(c.sx, c.sy, c.sz, &fx, &fy, &fz);
    scale_shell_set shells{};
    ASSERT_EQ(build_scale_shells(&shells, 3, fx, fy, fz), 0);
    for (size_t k = 0; k < c.counts.size(); k++)
        EXPECT_EQ(shells.count[k], c.counts[k]) << "shell " << k;
    free_scale_shells(&shells);
}

// Cubic: shell 1 = 6 faces + 12 edges (corners at 1.73 go to shell 2, with
// the 6 offsets at 2, the 24 at sqrt 5 and the 24 at sqrt 6: 62).
// 1 x 1 x 2: the z neighbours lie at 2, so shell 1 is the 8 in-plane
// neighbours, and shell 2 the 12 in-plane offsets at 2 and sqrt 5 with the
// 9 + 9 offsets one slice up or down at 2, sqrt 5 and sqrt 6. One slice (fz 0): every offset (dz, 0, 0) up to the reach
// lies at 0 and joins shell 0.
INSTANTIATE_TEST_SUITE_P(Rows, Shells,
                         ::testing::Values(shell_case{"cubic", 1, 1, 1, {1, 18, 62}},
                                           shell_case{"anisotropic_z", 1, 1, 2, {1, 8, 30}},
                                           shell_case{"half_millimetre_rows", 0.5f, 0.5f, 1, {1, 8, 30}},
                                           shell_case{"one_slice", 1, 1, 0, {5, 58}}),
                         [](const ::testing::TestParamInfo<shell_case> &i) { return std::string(i.param.name); });

TEST(Shells, OffsetsRunWithDzOutermostAndBelongToOneShellOnly)
{
    scale_shell_set shells{};
    ASSERT_EQ(build_scale_shells(&shells, 3, 1, 1, 2), 0);
    // 1 x 1 x 2: shell 2 holds (+-1, 0, 0) in z, and its first offset is
    // (-1, -1, -1) at sqrt(4 + 1 + 1) = 2.45.
    const int16_t *s2 = shells.offsets[2];
    EXPECT_EQ(s2[0], -1);
    EXPECT_EQ(s2[1], -1);
    EXPECT_EQ(s2[2], -1);
    bool has_z_neighbour = false;
    for (int i = 0; i < shells.count[2]; i++)
        if (s2[3 * i] == 1 && s2[3 * i + 1] == 0 && s2[3 * i + 2] == 0)
            has_z_neighbour = true;
    EXPECT_TRUE(has_z_neighbour);
    free_scale_shells(&shells);
}

TEST(Tables, GaussiansAndTheirSize)
{
    EXPECT_EQ(table_entries(255, 200), 2701);
    EXPECT_EQ(table_entries(255, 3000), 3001);
    EXPECT_EQ(table_entries(4095, 300), 4096);
    std::vector<float> s(2701), h(2701);
    fill_gaussian_tables(s.data(), h.data(), 2701, 10);
    EXPECT_EQ(s[0], 1.0f);
    EXPECT_EQ(h[0], 1.0f);
    EXPECT_FLOAT_EQ(h[10], static_cast<float>(exp(-0.5)));  // exp(-d^2 / 2 sigma^2)
    EXPECT_FLOAT_EQ(s[20], static_cast<float>(exp(-0.5)));  // exp(-d^2 / 8 sigma^2)
}

// A 9 x 9 x 9 block of one value with a single dark voxel two slices above
// the centre: the centre's shells 1 are flat; shell 2 (62 offsets) holds the
// dark voxel with G = exp(-100^2 / (8 * 50^2)) = exp(-0.5) = 0.6065, so
// 100 B / (A + B) = 39.35 / 62 = 0.635 per cent.
struct scale_case {
    const char *name;
    int bits;
    int value;
    double sigma;
    float tolerance;
    int expected;
};

class ScaleGrowth : public ::testing::TestWithParam<scale_case> {};

TEST_P(ScaleGrowth, StopsAtTheFirstShellBeyondTheTolerance)
{
    const scale_case &p = GetParam();
    test_chunk t(9, 9, 9, 0, p.bits, p.value);
    t.set(4, 4, 6, 0);
    t.c.max_scale = 4;
    t.c.tolerance = p.tolerance;
    t.prepare(p.sigma);
    compute_scale(t.c);
    EXPECT_EQ(t.scale[t.index(4, 4, 4)], p.expected);
    EXPECT_EQ(t.scale[t.index(4, 4, 6)], 1);  // below the cutoff
}

INSTANTIATE_TEST_SUITE_P(Rows, ScaleGrowth,
                         ::testing::Values(scale_case{"stops_8bit", 8, 100, 50, 0.5f, 2},
                                           scale_case{"grows_8bit", 8, 100, 50, 1.0f, 4},
                                           scale_case{"stops_16bit", 16, 1000, 500, 0.5f, 2},
                                           scale_case{"grows_16bit", 16, 1000, 500, 1.0f, 4},
                                           scale_case{"zero_tolerance", 8, 100, 50, 0.0f, 1}),
                         [](const ::testing::TestParamInfo<scale_case> &i) { return std::string(i.param.name); });

TEST(Scale, RangeCutoffAndMaxScaleOne)
{
    // 4 own slices and 2 overlap slices: slices 0..4 are computed, slice 5
    // keeps 0. Slice 1 is dark: 5 of the 18 offsets of shell 1 of (2, 2, 2)
    // differ (27 per cent), so that voxel stops at 1.
    test_chunk t(5, 5, 4, 2, 8, 50);
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 5; x++)
            t.set(x, y, 1, 0);
    t.c.cutoff_threshold = 40;
    t.set(3, 3, 2, 39);
    t.prepare(10);
    compute_scale(t.c);
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 5; x++) {
            EXPECT_EQ(t.scale[t.index(x, y, 5)], 0);
            EXPECT_GE(t.scale[t.index(x, y, 4)], 1);
            EXPECT_EQ(t.scale[t.index(x, y, 1)], 1);
        }
    EXPECT_EQ(t.scale[t.index(3, 3, 2)], 1);
    EXPECT_EQ(t.scale[t.index(2, 2, 2)], 1);

    // A flat chunk grows to max_scale everywhere, folding offsets that
    // leave the chunk onto the voxel's own row, column or slice.
    test_chunk flat(5, 5, 4, 0, 8, 50);
    flat.prepare(10);
    compute_scale(flat.c);
    for (uint8_t s : flat.scale)
        EXPECT_EQ(s, 8);

    test_chunk one(5, 5, 4, 0, 8, 50);
    one.c.max_scale = 1;
    one.prepare(10);
    compute_scale(one.c);
    for (uint8_t s : one.scale)
        EXPECT_EQ(s, 1);
}

// One slice of 5 x 3, value 100 except (3, 1) = 110; the x pair (1,1)-(2,1)
// with r = 2. Shell 0 is the pair itself (delta 0); of the 8 in-plane
// offsets of shell 1 only dx = +1, dy = 0 gives delta = -10, with
// 1 - G = 1 - exp(-0.5) = 0.39347. So H = 1 - w1 * 0.39347 /
// (0.00002 + w0 + 8 w1): Gaussian w1 = exp(-0.5): 0.95922 -> 3928;
// linear w1 = 1/2: 0.96065 -> 3934; box w1 = 1: 0.95628 -> 3916.
struct homogeneity_case {
    const char *name;
    int weight_function;
    int bits;
    int expected;
};

class HomogeneityWeights : public ::testing::TestWithParam<homogeneity_case> {};

TEST_P(HomogeneityWeights, PairWithBallOfRadiusTwo)
{
    const homogeneity_case &p = GetParam();
    test_chunk t(5, 3, 1, 0, p.bits, 100);
    t.set(3, 1, 0, 110);
    t.c.weight_function = p.weight_function;
    t.prepare(10);
    std::fill(t.scale.begin(), t.scale.end(), 2);
    compute_homogeneity_affinity(t.c);
    EXPECT_EQ(t.ax[t.index(1, 1, 0)], p.expected);
    EXPECT_EQ(t.ax[t.index(4, 1, 0)], 0);  // last column: no pair, untouched
}

INSTANTIATE_TEST_SUITE_P(Rows, HomogeneityWeights,
                         ::testing::Values(homogeneity_case{"gaussian", 0, 8, 3928},
                                           homogeneity_case{"linear", 1, 8, 3934},
                                           homogeneity_case{"box", 2, 8, 3916},
                                           homogeneity_case{"gaussian_16bit", 0, 16, 3928},
                                           homogeneity_case{"box_16bit", 2, 16, 3916}),
                         [](const ::testing::TestParamInfo<homogeneity_case> &i) {
                             return std::string(i.param.name);
                         });

TEST(Homogeneity, SmallerScaleCutoffAndUncomputedScale)
{
    // Values 100, 100, 110, 100 with scales 3, 3, 1, 1. The pair (1, 2) has
    // r = 1, only the pair itself: H = 1 - 0.39347 / 1.00002 = 0.60654 ->
    // 2484 for every weighting. The pair (0, 1) has r = 3: shell 0 gives
    // delta 0, shell 1 (dx = +1) delta -10, shell 2 (dx = +2) delta +10, so
    // H = 1 - 0.39347 |w2 - w1| / (w0 + w1 + w2 + 0.00002): Gaussian
    // w = 1, 0.8007, 0.4111: 0.93068 -> 3812; linear w = 1, 2/3, 1/3:
    // 0.93442 -> 3827; box: 1 -> 4096.
    const int wide_pair[3] = {3812, 3827, 4096};
    for (int fs = 0; fs < 3; fs++) {
        test_chunk t(4, 1, 1, 0, 8, 100);
        t.set(2, 0, 0, 110);
        t.c.weight_function = fs;
        t.prepare(10);
        t.scale = {3, 3, 1, 1};
        t.bind();
        compute_homogeneity_affinity(t.c);
        EXPECT_EQ(t.ax[1], 2484) << "fs " << fs;
        EXPECT_EQ(t.ax[0], wide_pair[fs]) << "fs " << fs;
    }
    test_chunk t(3, 1, 1, 0, 8, 100);
    t.set(1, 0, 0, 0);
    t.prepare(10);
    t.scale = {1, 1, 1};
    t.bind();
    compute_homogeneity_affinity(t.c);
    EXPECT_EQ(t.ax[0], 0);  // one voxel below the cutoff
    EXPECT_EQ(t.ax[1], 0);
    t.scale = {0, 0, 0};
    t.set(1, 0, 0, 100);
    compute_homogeneity_affinity(t.c);
    EXPECT_EQ(t.ax[0], 4096);  // scale not computed
}

// One slice of 6 x 3: columns 0-2 hold 100, columns 3-5 hold 110; one
// object (mean 100, sigma 10). Ball of scale 1: the voxel itself, F = 1 or
// exp(-0.5) = 0.60653 (x 4096 = 2484.35). The voxel (2, 1) with scale 2 sees
// itself and 8 in-plane neighbours, 3 of them at 110: F = (6 + 3 * 0.60653)
// / 9 = 0.86884, x 4096 = 3558.78.
TEST(Material, BallMeansNormalisedByTheChunkMaximum)
{
    test_chunk t(6, 3, 1, 0, 8, 100);
    for (int y = 0; y < 3; y++)
        for (int x = 3; x < 6; x++)
            t.set(x, y, 0, 110);
    t.set(5, 2, 0, 0);
    t.add_object(100, 10);
    t.prepare(10);
    std::fill(t.scale.begin(), t.scale.end(), 1);
    t.scale[t.index(2, 1, 0)] = 2;
    compute_material(t.c);
    EXPECT_FLOAT_EQ(t.material[t.index(0, 0, 0)], 4096);
    EXPECT_NEAR(t.material[t.index(4, 0, 0)], 2484.35, 0.01);
    EXPECT_NEAR(t.material[t.index(2, 1, 0)], 3558.78, 0.01);
    EXPECT_EQ(t.material[t.index(5, 2, 0)], 0);  // below the cutoff

    // A second object fitting the right half: both halves fit one object fully.
    t.add_object(110, 10);
    compute_material(t.c);
    EXPECT_FLOAT_EQ(t.material[t.index(4, 0, 0)], 4096);
    EXPECT_FLOAT_EQ(t.material[t.index(0, 0, 0)], 4096);
}

TEST(Material, NormalisedByItsOwnMaximumAndZeroWhenNothingReachesTheCutoff)
{
    test_chunk t(4, 1, 1, 0, 16, 110);
    t.add_object(100, 10);
    t.prepare(10);
    std::fill(t.scale.begin(), t.scale.end(), 1);
    compute_material(t.c);
    EXPECT_FLOAT_EQ(t.material[0], 4096);  // all exp(-0.5), the chunk's own maximum
    test_chunk dark(4, 1, 1, 0, 8, 0);
    dark.add_object(100, 10);
    dark.prepare(10);
    compute_material(dark.c);
    for (float m : dark.material)
        EXPECT_EQ(m, 0);
}

TEST(Affinity, CombinationAndFeatureOnly)
{
    test_chunk t(3, 1, 1, 0, 8, 100);
    t.material = {1024, 4096, 2500};
    t.ax = {4096, 1000, 77};
    t.bind();
    combine_affinity(t.c);
    EXPECT_EQ(t.ax[0], 2048);  // sqrt(1024 * 4096 + 0.5)
    EXPECT_EQ(t.ax[1], 1581);  // sqrt(2500 * 1000 + 0.5)
    EXPECT_EQ(t.ax[2], 77);    // last column: no pair

    test_chunk f(3, 1, 1, 0, 8, 100);
    f.material = {1024.4f, 1024.6f, 3000};
    f.ax = {1, 1, 1};
    f.bind();
    feature_affinity_only(f.c);
    EXPECT_EQ(f.ax[0], 1024);
    EXPECT_EQ(f.ax[1], 1025);
    EXPECT_EQ(f.ax[2], 1);
}

// A constant chunk of 4 own slices and 2 overlap slices through the whole
// regular pipeline: every pair in range is 4096, except the z pair between
// the first and the second overlap slice, whose second voxel has no
// material (affinity 0); the pairs out of range keep 0.
TEST(Affinity, ConstantChunkThroughTheRegularPipeline)
{
    for (int bits : {8, 16}) {
        test_chunk t(4, 3, 4, 2, bits, 100);
        t.add_object(100, 10);
        t.prepare(10);
        compute_scale(t.c);
        compute_homogeneity_affinity(t.c);
        compute_material(t.c);
        combine_affinity(t.c);
        EXPECT_EQ(t.ax[t.index(0, 0, 0)], 4096);
        EXPECT_EQ(t.ax[t.index(2, 2, 4)], 4096);
        EXPECT_EQ(t.ax[t.index(3, 2, 4)], 0);
        EXPECT_EQ(t.ax[t.index(0, 0, 5)], 0);
        EXPECT_EQ(t.ay[t.index(1, 1, 4)], 4096);
        EXPECT_EQ(t.ay[t.index(1, 2, 4)], 0);
        EXPECT_EQ(t.az[t.index(1, 1, 3)], 4096);
        EXPECT_EQ(t.az[t.index(1, 1, 4)], 0);
        EXPECT_EQ(t.az[t.index(1, 1, 5)], 0);
    }
}

TEST(Affinity, FeatureOnlyLeavesOnesOutsideTheRanges)
{
    test_chunk t(4, 3, 2, 0, 8, 100);
    t.add_object(100, 10);
    t.prepare(10);
    compute_scale(t.c);
    std::fill(t.ax.begin(), t.ax.end(), 1);
    std::fill(t.ay.begin(), t.ay.end(), 1);
    std::fill(t.az.begin(), t.az.end(), 1);
    compute_material(t.c);
    feature_affinity_only(t.c);
    EXPECT_EQ(t.ax[t.index(0, 0, 1)], 4096);
    EXPECT_EQ(t.ax[t.index(3, 0, 1)], 1);
    EXPECT_EQ(t.az[t.index(0, 0, 0)], 4096);
    EXPECT_EQ(t.az[t.index(0, 0, 1)], 1);
}

}  // namespace
