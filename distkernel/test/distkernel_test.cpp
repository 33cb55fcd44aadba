// The distance kernel against a brute-force nearest site on small random
// volumes, against scipy's transform, and on hand-computed lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "distkernel.h"

using namespace distkernel;

namespace {

using Labels = std::vector<uint16_t>;

// The squared distance from voxel v to voxel w, in the kernel's order of sums.
double squaredBetween(const Grid &g, int64_t v, int64_t w) {
    // Voxels are numbered with x running fastest, then y, then z. On a 9 x 7 x 6 grid, voxel 100
    // has x = 100 % 9 = 1, y = 11 % 7 = 4 and z = 100 / 63 = 1.
    int64_t vx = v % g.nx, vy = (v / g.nx) % g.ny, vz = v / g.plane();
    int64_t wx = w % g.nx, wy = (w / g.nx) % g.ny, wz = w / g.plane();
    // Slice locations, when the grid has them, replace sz altogether. Only their difference
    // counts, so descending locations square to the same values.
    double mz = g.z.empty() ? double(wz - vz) * g.sz : g.z[size_t(wz)] - g.z[size_t(vz)];
    double my = g.sy * double(wy - vy), mx = g.sx * double(wx - vx);
    // Floating-point addition is not associative, so the grouping must stay as it is: the test
    // below compares distances derived from this sum with the kernel's by exact equality.
    return (mz * mz + my * my) + mx * mx;
}

// With Labelled, v plays no part, so a labelled voxel is its own site at distance 0. With
// OtherLabel a voxel is never its own site, and background counts as a site for labelled voxels
// just as labels do for background.
bool isSite(const Labels &lab, Sites sites, int64_t v, int64_t w) {
    return sites == Sites::Labelled ? lab[size_t(w)] != 0 : lab[size_t(w)] != lab[size_t(v)];
}

// For every voxel, the first voxel in index order of those at the least
// squared distance among its sites (-1 when it has none), by trying them all.
std::vector<int64_t> bruteNearest(const Grid &g, const Labels &lab, Sites sites, std::vector<double> &best) {
    std::vector<int64_t> nearest(size_t(g.count()), -1);
    best.assign(size_t(g.count()), std::numeric_limits<double>::infinity());
    for (int64_t v = 0; v < g.count(); ++v)
        for (int64_t w = 0; w < g.count(); ++w) {
            if (!isSite(lab, sites, v, w)) continue;
            double d = squaredBetween(g, v, w);
            // The strict comparison, with w rising, keeps the lowest index among equal distances.
            // With sites at 3 and 7, both 4 away from v, voxel 3 is stored first and 7 does not
            // replace it.
            if (d < best[size_t(v)]) {
                best[size_t(v)] = d;
                nearest[size_t(v)] = w;
            }
        }
    return nearest;
}

// The seed is fixed, so a failing case can be run again on the same volume. Density 0.0 gives only
// background, and density 1.0 with one label gives a volume filled with 1.
Labels randomLabels(const Grid &g, double density, int labels, unsigned seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution on(density);
    std::uniform_int_distribution<int> which(1, labels);
    Labels v(size_t(g.count()));
    for (auto &l : v) l = on(rng) ? uint16_t(which(rng)) : 0;
    return v;
}

// The case table fills this struct by position, so a field added or moved here must be added or
// moved in every row there.
struct BruteCase {
    const char *name;
    Grid grid;
    double density;
    int labels;
    Sites sites;
    bool wholeSpacing;  // every squared distance is a whole number: ties exact
};

// googletest finds this overload by argument-dependent lookup and prints the case's name in place
// of the raw bytes of the struct.
void PrintTo(const BruteCase &c, std::ostream *os) { *os << c.name; }

// Seven strictly increasing locations, negative ones included, for a grid that must have seven
// slices.
std::vector<double> unevenSlices() { return {-4.0, -3.0, -0.5, 0.0, 2.25, 3.0, 7.5}; }
Grid located(Grid g, std::vector<double> z) {
    g.z = std::move(z);
    return g;
}

class KernelBruteForce : public ::testing::TestWithParam<BruteCase> {};

// Every voxel's nearest site is the brute force's (the same voxel where the
// squared distances are whole numbers, the same distance to the last bits
// otherwise), every output agrees with that site, and the slice stage run in
// slabs or on several threads gives the same bits.
TEST_P(KernelBruteForce, MatchesNearestSite) {
    const BruteCase &c = GetParam();
    const Grid &g = c.grid;
    // The seed depends on the voxel count alone: a 9 x 7 x 6 grid has 378 voxels and gets 385.
    Labels lab = randomLabels(g, c.density, c.labels, 7u + unsigned(g.count()));
    std::vector<double> best;
    std::vector<int64_t> expected = bruteNearest(g, lab, c.sites, best);

    const size_t n = size_t(g.count());
    std::vector<float> dist(n), squared(n), inside(n), outside(n), signedD(n);
    std::vector<int64_t> feature(n);
    Labels nearestLabel(n);
    Outputs<uint16_t> out;
    out.distance = dist.data();
    out.feature = feature.data();
    out.nearestLabel = nearestLabel.data();
    transform(lab.data(), g, c.sites, out, 1);
    // These runs ask for the distance alone and on three threads, while the call above asks for
    // three outputs on one. Checking both against the same sites shows that neither choice changes
    // a value.
    auto run = [&](std::vector<float> &into, Value value, Sign sign) {
        Outputs<uint16_t> o;
        o.distance = into.data();
        o.value = value;
        o.sign = sign;
        transform(lab.data(), g, c.sites, o, 3);
    };
    run(squared, Value::Squared, Sign::Magnitude);
    run(inside, Value::Distance, Sign::Inside);
    run(outside, Value::Distance, Sign::Outside);
    run(signedD, Value::Distance, Sign::Signed);

    for (size_t v = 0; v < n; ++v) {
        SCOPED_TRACE("voxel " + std::to_string(v));
        // Reached in the cases NoSites and AllOneLabel, where no voxel qualifies as a site. The
        // rest of the loop body must be skipped, since it uses the feature as an index.
        if (expected[v] < 0) {
            EXPECT_EQ(feature[v], -1);
            EXPECT_EQ(dist[v], std::numeric_limits<float>::infinity());
            EXPECT_EQ(nearestLabel[v], 0);
            continue;
        }
        // These two are fatal assertions because the feature indexes the labels from here on; a
        // negative one cast to size_t would read far outside the array.
        ASSERT_GE(feature[v], 0);
        ASSERT_TRUE(isSite(lab, c.sites, int64_t(v), feature[v]));
        double d2 = squaredBetween(g, int64_t(v), feature[v]);
        // With whole spacings of 1 and 2, two steps in x and one in y both give exactly 4, so the
        // tie must go to the lower index. With a spacing such as 0.8, sites at equal distance can
        // round differently, so another voxel is accepted if its distance agrees.
        if (c.wholeSpacing)
            EXPECT_EQ(feature[v], expected[v]);
        else
            EXPECT_NEAR(d2, best[v], 1e-12 * (1.0 + best[v]));
        // The root is taken in double and rounded to float once. The comparisons that follow are
        // exact, so rounding d2 to float before the root could fail them.
        float d = float(std::sqrt(d2));
        EXPECT_EQ(dist[v], d);
        EXPECT_EQ(squared[v], float(d2));
        EXPECT_EQ(nearestLabel[v], lab[size_t(feature[v])]);
        bool labelled = lab[v] != 0;
        // Inside keeps the distance on labelled voxels and gives 0 on background; Outside does the
        // reverse. With Sites::Labelled, d is 0 on every labelled voxel, so Inside is 0
        // everywhere.
        EXPECT_EQ(inside[v], labelled ? d : 0.0f);
        EXPECT_EQ(outside[v], labelled ? 0.0f : d);
        EXPECT_EQ(signedD[v], labelled && d != 0.0f ? -d : d);
    }

    // The slice stage slab by slab (as the programs split it) and on
    // several threads, then the column stage on other thread counts.
    for (int64_t slab : {int64_t(1), int64_t(2), int64_t(5)}) {
        std::vector<int32_t> inPlane(n);
        for (int64_t z0 = 0; z0 < g.nz; z0 += slab) {
            // The last slab may be shorter: 7 slices in slabs of 5 are done as 5 and then 2. The
            // grid passed stays the whole one, and k says how many slices the offset pointers
            // cover.
            int64_t k = std::min(slab, g.nz - z0);
            nearestInSlices(lab.data() + g.plane() * z0, g, k, c.sites, inPlane.data() + g.plane() * z0,
                            int(slab % 3) + 1);
        }
        std::vector<float> again(n);
        std::vector<int64_t> againFeature(n);
        Outputs<uint16_t> o;
        o.distance = again.data();
        o.feature = againFeature.data();
        // Slabs of 1, 2 and 5 run this stage on 2, 3 and 6 threads, whereas the slice stage above
        // used 2, 3 and 3.
        acrossSlices(lab.data(), g, c.sites, inPlane.data(), o, int(slab) + 1);
        EXPECT_EQ(again, dist) << "slabs of " << slab;
        EXPECT_EQ(againFeature, feature) << "slabs of " << slab;
    }

    // The column stage on parts of the columns (rows split as the programs
    // split them, every column or every other), each part's arrays gathered
    // from the whole grid's: the whole transform's values at its voxels.
    std::vector<int32_t> inPlane(n);
    nearestInSlices(lab.data(), g, g.nz, c.sites, inPlane.data());
    std::vector<int32_t> labelledPlane(n);
    // Labelled sites are worked out separately from c.sites, because the site labels below are
    // taken from this result and are used whichever kind of site the case has.
    nearestInSlices(lab.data(), g, g.nz, Sites::Labelled, labelledPlane.data());
    Labels siteLabel(n), nearestLabelled(n);
    siteLabelsInSlices(lab.data(), g.plane(), g.nz, labelledPlane.data(), siteLabel.data());
    {
        Outputs<uint16_t> o;
        o.nearestLabel = nearestLabelled.data();
        transform(lab.data(), g, Sites::Labelled, o);
    }
    for (int64_t step : {int64_t(1), int64_t(2)})
        for (int64_t parts : {int64_t(1), int64_t(3)}) {
            // Both counts round up, since row 0 and column 0 are always kept: 7 rows at step 2
            // leave 4, namely rows 0, 2, 4 and 6.
            const int64_t rowsAll = (g.ny + step - 1) / step, wx = (g.nx + step - 1) / step;
            for (int64_t p = 0; p < parts; ++p) {
                ColumnPart<uint16_t> part;
                // The parts cover the kept rows without gap or overlap. Four rows in three parts
                // have the bounds 0, 1, 2, 4. A single row in three parts has 0, 0, 0, 1, so a
                // part may be empty and m may be 0.
                const int64_t r0 = rowsAll * p / parts, r1 = rowsAll * (p + 1) / parts;
                // firstRow counts rows of the whole grid, while rows counts only the kept ones. In
                // the example of four rows at step 2, the third part starts at row 4 and has 2
                // rows.
                part.firstRow = step * r0;
                part.rows = r1 - r0;
                part.step = step;
                const size_t m = size_t(wx * part.rows * g.nz);
                std::vector<int32_t> plane(m), planeLabelled(m);
                Labels labs(m), sites(m), near(m), nearLabelled(m);
                std::vector<size_t> at(m);
                for (int64_t z = 0, i = 0; z < g.nz; ++z)
                    for (int64_t j = 0; j < part.rows; ++j)
                        for (int64_t x = 0; x < g.nx; x += step, ++i) {
                            // Remembers which voxel of the whole grid each entry of the part
                            // stands for; the gathering here and the final comparison both go
                            // through it.
                            at[size_t(i)] = size_t(x + g.nx * (part.firstRow + step * j) + g.plane() * z);
                            plane[size_t(i)] = inPlane[at[size_t(i)]];
                            planeLabelled[size_t(i)] = labelledPlane[at[size_t(i)]];
                            labs[size_t(i)] = lab[at[size_t(i)]];
                            sites[size_t(i)] = siteLabel[at[size_t(i)]];
                        }
                std::vector<float> partDist(m);
                std::vector<int64_t> partFeature(m);
                Outputs<uint16_t> o;
                o.distance = partDist.data();
                o.feature = partFeature.data();
                o.nearestLabel = near.data();
                part.siteLabels = nullptr;
                // A nearest site may lie outside a part, where the part's own labels cannot name
                // it, so asking for nearest labels without siteLabels must throw. A part that
                // covers the whole grid is accepted, and an empty one is not tested. The request
                // is then dropped so that the next call can succeed.
                if (m > 0 && (step > 1 || part.rows < g.ny)) {
                    EXPECT_THROW(acrossColumns(labs.data(), g, c.sites, plane.data(), part, o), std::invalid_argument)
                        << "step " << step << ", part " << p << " of " << parts;
                    o.nearestLabel = nullptr;
                }
                acrossColumns(labs.data(), g, c.sites, plane.data(), part, o, 2);
                Outputs<uint16_t> ol;
                ol.nearestLabel = nearLabelled.data();
                // With the site labels supplied, nearest labels can be had from any part, at
                // either step. They are compared with those of the whole transform.
                part.siteLabels = sites.data();
                acrossColumns(labs.data(), g, Sites::Labelled, planeLabelled.data(), part, ol);
                for (size_t i = 0; i < m; ++i) {
                    ASSERT_EQ(partDist[i], dist[at[i]]) << "step " << step << ", part " << p << " of " << parts;
                    ASSERT_EQ(partFeature[i], feature[at[i]]);
                    if (o.nearestLabel) {
                        ASSERT_EQ(near[i], nearestLabel[at[i]]);
                    }
                    ASSERT_EQ(nearLabelled[i], nearestLabelled[at[i]]);
                }
            }
        }
}

// The last field decides whether ties are checked by index, so it may be true only where squared
// distances are exact in double. OneColumn qualifies with its spacing of 0.5, which gives
// multiples of 0.25. Slice locations must number as many as the grid's slices.
const BruteCase bruteCases[] = {
    {"BinaryLabelled", uniformGrid(9, 7, 6), 0.08, 1, Sites::Labelled, true},
    {"BinaryOtherLabel", uniformGrid(9, 7, 6), 0.4, 1, Sites::OtherLabel, true},
    {"AtlasOtherLabel", uniformGrid(8, 9, 7), 0.5, 4, Sites::OtherLabel, true},
    {"AtlasSparseTies", uniformGrid(11, 10, 5), 0.03, 3, Sites::Labelled, true},
    {"WholeAnisotropicTies", uniformGrid(8, 7, 6, 1.0, 2.0, 3.0), 0.1, 2, Sites::Labelled, true},
    {"WholeAnisotropicLabels", uniformGrid(8, 7, 6, 2.0, 1.0, 2.0), 0.5, 3, Sites::OtherLabel, true},
    {"Millimetres", uniformGrid(9, 8, 6, 0.8, 0.8, 2.5), 0.3, 1, Sites::OtherLabel, false},
    {"MillimetresLabelled", uniformGrid(9, 8, 6, 0.8, 0.7, 2.5), 0.05, 3, Sites::Labelled, false},
    {"UnevenSlices", located(uniformGrid(7, 6, 7, 0.9, 1.1), unevenSlices()), 0.3, 2, Sites::OtherLabel, false},
    {"UnevenSlicesWhole", located(uniformGrid(7, 6, 7), {0, 1, 3, 4, 8, 9, 10}), 0.06, 2, Sites::Labelled, true},
    {"DescendingSlices", located(uniformGrid(6, 5, 4), {10, 7, 6, 2}), 0.2, 1, Sites::OtherLabel, true},
    {"OneRow", uniformGrid(40, 1, 1), 0.2, 2, Sites::OtherLabel, true},
    {"OneColumn", uniformGrid(1, 30, 1, 1.0, 0.5), 0.1, 1, Sites::Labelled, true},
    {"OneStack", uniformGrid(1, 1, 30), 0.1, 2, Sites::Labelled, true},
    {"NoSites", uniformGrid(5, 4, 3), 0.0, 1, Sites::Labelled, true},
    {"AllOneLabel", uniformGrid(5, 4, 3), 1.0, 1, Sites::OtherLabel, true},
};

// The case name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, KernelBruteForce, ::testing::ValuesIn(bruteCases),
                         [](const ::testing::TestParamInfo<BruteCase> &i) { return std::string(i.param.name); });

// Hand-computed lines: distances of [0 1 1 1 0 0 1] along each axis.
TEST(KernelLines, SignedDistancesAlongEachAxis) {
    const std::vector<uint8_t> line = {0, 1, 1, 1, 0, 0, 1};
    // Voxel 2 is two steps from background on both sides, hence -2. Every other voxel has a
    // neighbour of the other value, hence 1 or -1 by its own label.
    const std::vector<float> expected = {1, -1, -2, -1, 1, 1, -1};
    for (int axis = 0; axis < 3; ++axis) {
        Grid g = uniformGrid(axis == 0 ? 7 : 1, axis == 1 ? 7 : 1, axis == 2 ? 7 : 1, 0.5, 0.5, 0.5);
        std::vector<float> d(7);
        Outputs<uint8_t> o;
        o.distance = d.data();
        o.sign = Sign::Signed;
        transform(line.data(), g, Sites::OtherLabel, o);
        // The spacing is 0.5, so the distances come out as halves. Doubling them is exact and
        // gives back whole voxel steps, which can be compared for equality.
        for (float &v : d) v *= 2.0f;
        EXPECT_EQ(d, expected) << "axis " << axis;
    }
}

TEST(KernelGrid, RefusesWhatItCannotTake) {
    struct Bad {
        Grid grid;
        const char *message;
    };
    // The two size limits are met exactly: 65536 x 32768 is 2^31, the smallest slice refused.
    // Equal neighbouring locations are refused as well as a change of direction, and both are
    // reported at slice 2.
    const Bad bad[] = {
        {uniformGrid(0, 3, 3), "the grid has an extent below 1 (0 x 3 x 3)"},
        {uniformGrid(3, 3, 3, 1.0, 0.0), "a voxel spacing is not a positive finite number"},
        {uniformGrid(3, 3, 3, NAN), "a voxel spacing is not a positive finite number"},
        {located(uniformGrid(3, 3, 3), {0, 1}), "there are 2 slice locations for 3 slices"},
        {located(uniformGrid(3, 3, 3), {0, 1, 1}), "the slice locations are not strictly monotone (slice 2)"},
        {located(uniformGrid(3, 3, 3), {0, 2, 1}), "the slice locations are not strictly monotone (slice 2)"},
        {uniformGrid(65536, 32768, 1), "a slice of 65536 x 32768 voxels is too large (2^31 voxels or more)"},
        {uniformGrid(1, 1, int64_t(1) << 31), "a grid of 2147483648 slices is too deep (2^31 or more)"},
    };
    for (const Bad &b : bad) {
        try {
            checkGrid(b.grid);
            // Reached only when checkGrid returns normally. The failure is not fatal, so the
            // remaining grids are still tried.
            ADD_FAILURE() << "accepted: " << b.message;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
}

#ifdef DISTKERNEL_PYTHON
// scipy's exact transform of the same mask, signed as edt(~m) - edt(m), as
// float32 (spacing given in the array's axis order z, y, x).
bool scipySigned(const std::vector<uint8_t> &mask, const Grid &g, std::vector<float> &out) {
    const std::string in = ::testing::TempDir() + "distkernel_mask.raw";
    const std::string result = ::testing::TempDir() + "distkernel_scipy.raw";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before Python opens it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(mask.data()), std::streamsize(mask.size()));
    char script[1024];
    // The shape is given as z, y, x because numpy's default order runs the last axis fastest, as x
    // does here. Seventeen significant digits carry each spacing over as the same double.
    std::snprintf(script, sizeof script,
                  "import numpy as n; from scipy.ndimage import distance_transform_edt as e; "
                  "m = n.fromfile('%s', n.uint8).reshape(%lld, %lld, %lld) != 0; s = (%.17g, %.17g, %.17g); "
                  "(e(~m, sampling=s) - e(m, sampling=s)).astype(n.float32).tofile('%s')",
                  in.c_str(), (long long)g.nz, (long long)g.ny, (long long)g.nx, g.sz, g.sy, g.sx, result.c_str());
    std::string command = std::string(DISTKERNEL_PYTHON) + " -c \"" + script + "\"";
    // Any failure of the command, such as a missing scipy, ends here, and the caller skips the
    // test.
    if (std::system(command.c_str()) != 0) return false;
    out.assign(mask.size(), 0.0f);
    std::ifstream(result, std::ios::binary).read(reinterpret_cast<char *>(out.data()), std::streamsize(out.size() * 4));
    return true;
}

// On whole isotropic spacing the float distances are scipy's to the bit; on
// anisotropic spacing, to the last bit of a float.
TEST(KernelScipy, SignedDistancesAsScipy) {
    struct Row {
        Grid grid;
        bool bits;
    };
    const Row rows[] = {{uniformGrid(23, 19, 17), true},
                        {uniformGrid(20, 16, 13, 2.0, 2.0, 2.0), true},
                        {uniformGrid(20, 16, 13, 0.8, 0.8, 2.5), false}};
    for (const Row &r : rows) {
        const Grid &g = r.grid;
        // Seeded anew for each row, so a row's mask does not depend on the rows before it.
        std::mt19937 rng(11);
        std::vector<uint8_t> mask(size_t(g.count()));
        // Two balls and scattered voxels.
        for (int64_t i = 0; i < g.count(); ++i) {
            int64_t x = i % g.nx, y = (i / g.nx) % g.ny, z = i / g.plane();
            double a = (x - 6.0) * (x - 6.0) + (y - 7.0) * (y - 7.0) + (z - 6.0) * (z - 6.0);
            double b = (x - 15.0) * (x - 15.0) + (y - 10.0) * (y - 10.0) + (z - 8.0) * (z - 8.0);
            // The balls are measured in voxel steps, whatever the spacing. Voxel (10, 9, 6) has a
            // = 16 + 4 + 0 = 20 and falls just outside the first. A random number is drawn only
            // for voxels outside both balls, about one in 50 of which is set.
            mask[size_t(i)] = a < 20.0 || b < 9.0 || rng() % 50 == 0;
        }
        std::vector<float> expected;
        if (!scipySigned(mask, g, expected)) GTEST_SKIP() << "no scipy";
        std::vector<float> d(mask.size());
        Outputs<uint8_t> o;
        o.distance = d.data();
        o.sign = Sign::Signed;
        // OtherLabel measures from mask to background and from background to mask in one run,
        // which matches the difference of scipy's two transforms.
        transform(mask.data(), g, Sites::OtherLabel, o, 2);
        for (size_t i = 0; i < d.size(); ++i) {
            // The tolerance grows with the distance: at 2.5 it is 2.5e-6. It does not shrink to 0,
            // because the nearest voxel of the other value is at least one spacing away.
            if (r.bits)
                ASSERT_EQ(d[i], expected[i]) << "voxel " << i;
            else
                ASSERT_NEAR(d[i], expected[i], 1e-6 * std::fabs(expected[i])) << "voxel " << i;
        }
    }
}
#endif

}  // namespace
