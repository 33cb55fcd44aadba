// The transform's kernels against a brute-force exact EDT and hand-drawn
// fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "slabdist_kernels.h"
#include "slabdist_messages.h"

using namespace slabdist;

namespace {

// Extents of a volume stored x fastest, then y, then z, so a step in y is nx entries and a step in
// z is nx * ny. The transforms and the tests' own buffers share this layout, so one flat index
// fits mask, distances and features alike.
struct Grid {
    int64_t nx, ny, nz;
    int64_t count() const { return nx * ny * nz; }
    // Coordinates are not checked against the extents: in a grid 3 wide, x = 3 lands on x = 0 of
    // the next row. Code that looks at neighbours has to test the bounds first.
    int64_t index(int64_t x, int64_t y, int64_t z) const { return x + nx * (y + ny * z); }
};

// Squared distance from every point to its nearest feature (mask 0), by
// trying every feature; noFeatureValue when there is none.
std::vector<double> bruteForce(const Grid &g, const std::vector<unsigned char> &mask) {
    // The features are gathered once up front, so the triple loop below costs points times
    // features rather than points times points.
    std::vector<int64_t> features;
    for (int64_t i = 0; i < g.count(); ++i)
        if (mask[i] == 0) features.push_back(i);
    std::vector<double> best(static_cast<size_t>(g.count()), noFeatureValue);
    for (int64_t z = 0; z < g.nz; ++z)
        for (int64_t y = 0; y < g.ny; ++y)
            for (int64_t x = 0; x < g.nx; ++x) {
                // Starting from the marker leaves it in place when the feature list is empty. It
                // also caps the minimum, so real squared distances have to stay below it.
                double b = noFeatureValue;
                for (int64_t f : features) {
                    // The inverse of Grid::index. In a 7 x 5 x 6 grid, f = 80 gives x = 80 % 7 =
                    // 3, y = 11 % 5 = 1 and z = 80 / 35 = 2, and index(3, 1, 2) is 3 + 7 * (1 + 5
                    // * 2) = 80 again.
                    int64_t fx = f % g.nx, fy = (f / g.nx) % g.ny, fz = f / (g.nx * g.ny);
                    // Squares and sum are formed in 64-bit integers and converted once, so the
                    // reference carries no rounding of its own.
                    double d = double((fx - x) * (fx - x) + (fy - y) * (fy - y) + (fz - z) * (fz - z));
                    b = std::min(b, d);
                }
                best[g.index(x, y, z)] = b;
            }
    return best;
}

// Takes two flat indices apart and measures between them. It lets a test accept whichever of
// several equally near features a transform names, as long as the named one lies at the right
// distance.
double squaredBetween(const Grid &g, int64_t a, int64_t b) {
    int64_t ax = a % g.nx, ay = (a / g.nx) % g.ny, az = a / (g.nx * g.ny);
    int64_t bx = b % g.nx, by = (b / g.nx) % g.ny, bz = b / (g.nx * g.ny);
    return double((ax - bx) * (ax - bx) + (ay - by) * (ay - by) + (az - bz) * (az - bz));
}

// The whole transform with features: in-slice passes, then the z pass on
// every column one by one.
void fullTransform(const Grid &g, const std::vector<unsigned char> &mask, std::vector<float> &dist,
                   std::vector<int32_t> &feat) {
    dist.assign(static_cast<size_t>(g.count()), 0.0f);
    // Filled with 0 rather than -1, so a -1 that a test finds afterwards was written by the
    // transform and is no leftover of the buffer.
    feat.assign(static_cast<size_t>(g.count()), 0);
    slabTransform(mask.data(), g.nx, g.ny, g.nz, dist.data(), feat.data());
    // One stack serves all columns in turn. It is sized for nz because a column holds at most one
    // site per slice.
    SiteStack stack(g.nz);
    for (int64_t p = 0; p < g.nx * g.ny; ++p)
        linePass(dist.data() + p, feat.data() + p, g.nz, g.nx * g.ny, stack);
}

// Density is the share of foreground, so 0.0 gives pure background and 1.0 pure foreground, which
// later tests use for scenes without features. The generator is fixed by the standard but the
// distribution's algorithm is not, so a seed repeats its volume only within one standard library;
// expected values have to be computed, not copied in by hand.
std::vector<unsigned char> randomVolume(const Grid &g, double density, unsigned seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution fg(density);
    std::vector<unsigned char> v(static_cast<size_t>(g.count()));
    for (auto &b : v) b = fg(rng) ? foregroundByte : backgroundByte;
    return v;
}

// The voxel feature mask straight from its definition.
std::vector<unsigned char> referenceVoxelMask(const Grid &g, const std::vector<unsigned char> &v) {
    // Everything starts as no feature (1), and only a background voxel that touches foreground
    // drops to 0.
    std::vector<unsigned char> m(static_cast<size_t>(g.count()), 1);
    for (int64_t z = 0; z < g.nz; ++z)
        for (int64_t y = 0; y < g.ny; ++y)
            for (int64_t x = 0; x < g.nx; ++x) {
                // Foreground voxels keep their 1: features lie on the background side of the
                // surface only.
                if (v[g.index(x, y, z)] != 0) continue;
                for (int dz = -1; dz <= 1; ++dz)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            // Offsets with all three parts nonzero are the 8 corner neighbours.
                            // Leaving them out of the 26 gives the 18 face and edge neighbours.
                            // The centre itself is visited too but changes nothing, as it is known
                            // to be background here.
                            if (dx != 0 && dy != 0 && dz != 0) continue;
                            int64_t i = x + dx, j = y + dy, k = z + dz;
                            // Positions outside the volume count as neither foreground nor
                            // background, so the border of the grid makes no features. The test
                            // also has to come before the lookup, because index would wrap into
                            // another row.
                            if (i < 0 || j < 0 || k < 0 || i >= g.nx || j >= g.ny || k >= g.nz) continue;
                            if (v[g.index(i, j, k)] != 0) m[g.index(x, y, z)] = 0;
                        }
            }
    return m;
}

// Turns a hand-written mask line into the input of a line pass: 0 becomes a site of distance 0,
// anything else a position without a site. So {0, 1, 1} becomes {0, noFeatureValue,
// noFeatureValue}.
std::vector<float> lineOf(const std::vector<int> &pattern) {
    std::vector<float> d;
    for (int p : pattern) d.push_back(p == 0 ? 0.0f : noFeatureValue);
    return d;
}

}  // namespace

TEST(LinePass, HandTables) {
    struct Row {
        std::vector<int> mask;
        // Squared distances, worked out by hand. In the first row, position 2 is two steps from
        // both sites, hence 4.
        std::vector<float> expected;
    } rows[] = {
        {{0, 1, 1, 1, 0}, {0, 1, 4, 1, 0}},
        {{1, 1, 0, 1, 1, 1}, {4, 1, 0, 1, 4, 9}},  // one feature fills the line from itself
        {{0}, {0}},
    };
    for (const Row &r : rows) {
        std::vector<float> d = lineOf(r.mask);
        SiteStack stack(static_cast<int64_t>(d.size()));
        // Null for the features asks for distances alone, and the 1 is the step between
        // neighbouring positions of the line. The result replaces the input in d.
        linePass(d.data(), nullptr, static_cast<int64_t>(d.size()), 1, stack);
        EXPECT_EQ(d, r.expected);
    }
}

// Both arrays have to come through untouched. Columns of a volume without features take this path,
// and the -1 that stands for no feature survives the last pass only because of it.
TEST(LinePass, LineWithoutSitesIsUnchanged) {
    std::vector<float> d(7, noFeatureValue);
    std::vector<int32_t> f(7, -1);
    SiteStack stack(7);
    linePass(d.data(), f.data(), 7, 1, stack);
    EXPECT_EQ(d, std::vector<float>(7, noFeatureValue));
    EXPECT_EQ(f, std::vector<int32_t>(7, -1));
}

TEST(LinePass, EquallyNearSitesGoToTheLowerPosition) {
    std::vector<float> d = lineOf({0, 1, 1, 1, 0, 1, 0});
    // The labels differ from the positions (0, 4 and 6), so the check below shows that the pass
    // hands on the label stored at a site and not the site's place in the line.
    std::vector<int32_t> f = {10, -1, -1, -1, 14, -1, 16};
    SiteStack stack(7);
    linePass(d.data(), f.data(), 7, 1, stack);
    // Position 2 is two steps from the sites at 0 and 4 and takes label 10. Position 5 is one step
    // from those at 4 and 6 and takes label 14.
    EXPECT_EQ(f, (std::vector<int32_t>{10, 10, 10, 14, 14, 14, 16}));
    // Sites with weights: at position 2, 1 + 4 from site 0 ties 4 + 1 from site 4.
    std::vector<float> w = {1, noFeatureValue, noFeatureValue, noFeatureValue, 4};
    std::vector<int32_t> fw = {0, -1, -1, -1, 4};
    // The stack made for 7 positions is used again for a line of 5, so a pass must neither need an
    // exact size nor depend on what an earlier line left behind.
    linePass(w.data(), fw.data(), 5, 1, stack);
    EXPECT_EQ(fw[2], 0);
    EXPECT_EQ(w[2], 5.0f);
}

// Lines far beyond 2047 positions, where a 32-bit a*b*c would overflow, and
// beyond a fixed stack of 10000 sites.
TEST(LinePass, LongLinesAreExact) {
    const int64_t n = 30011;
    std::mt19937 rng(7);
    std::vector<float> d(n, noFeatureValue);
    std::vector<int64_t> sites;
    for (int64_t i = 0; i < n; ++i)
        if (rng() % 3 == 0 || i == 0 || i == 29000) {
            // Weights from 0 to 49 let a light site hide a heavy one beside it: next to a weight
            // of 0, a site of weight 49 ends with 1, reached from its neighbour.
            d[i] = static_cast<float>(rng() % 50);
            sites.push_back(i);
        }
    // The pass overwrites d, while the brute-force check below needs the weights as they were
    // before it.
    std::vector<float> in = d;
    SiteStack stack(n);
    linePass(d.data(), nullptr, n, 1, stack);
    // Each check tries every site, so only every 97th position is tested: 310 of the 30011.
    for (int64_t i = 0; i < n; i += 97) {
        double best = 1e30;
        // The difference is squared in 64 bits and added in double, where whole numbers of this
        // size are exact. The only rounding is the cast to float in the comparison.
        for (int64_t s : sites) best = std::min(best, double((s - i) * (s - i)) + in[s]);
        ASSERT_EQ(d[i], static_cast<float>(best)) << "at " << i;
    }
    // Two far sites only: every position gets the nearer one.
    std::vector<float> two(n, noFeatureValue);
    two[0] = 0.0f;
    two[n - 1] = 0.0f;
    linePass(two.data(), nullptr, n, 1, stack);
    // The middle, 15005, is equally far from both ends, and its square is 225150025. That is above
    // 2^24, where float no longer holds every whole number, so the expected value takes the same
    // cast to float.
    EXPECT_EQ(two[n / 2], static_cast<float>((n / 2) * (n / 2)));
}

namespace {

// The envelope pass in its textbook form, the pop test with the squares
// expanded: the reference for linePass.
void referenceLinePass(float *dist, int32_t *feat, int64_t n) {
    // Three parallel stacks hold weight, position and feature of the sites still in the envelope,
    // in rising order of position. They must be pushed and popped together. As they hold copies,
    // the second loop may write over dist and feat.
    std::vector<double> sg, sp;
    std::vector<int32_t> sf;
    for (int64_t i = 0; i < n; ++i) {
        // The marker is compared exactly: a position that holds it offers no site, whatever its
        // entry in feat.
        if (dist[i] == noFeatureValue) continue;
        double wg = dist[i], pi = static_cast<double>(i);
        // The test needs the top site, the one below it and the new one, so a lone site on the
        // stack is never popped.
        while (sg.size() >= 2) {
            size_t t = sg.size() - 1;
            double a = sp[t] - sp[t - 1], b = pi - sp[t], c = a + b;
            // Positive when the top site is beaten everywhere by the one below or the new one. For
            // sites at 0, 1 and 2 with weights 0, 5 and 0, a = b = 1 and c = 2 give 10 - 0 - 0 - 2
            // = 8, so the middle one goes. With weight 1 the result is 0: it just ties at its own
            // position and stays.
            if (c * sg[t] - b * sg[t - 1] - a * wg - a * b * c > 0.0) {
                sg.pop_back();
                sp.pop_back();
                sf.pop_back();
            } else {
                // The first top that survives ends the popping, since the sites beneath it were
                // already tested against it when it came in.
                break;
            }
        }
        sg.push_back(wg);
        sp.push_back(pi);
        // Without a feature array a 0 is pushed to keep the stacks equally long. It is never
        // written out, because the loop below tests feat again.
        sf.push_back(feat ? feat[i] : 0);
    }
    // A line without sites keeps its contents. The return is also needed because the loop below
    // reads entry 0 of the stacks.
    if (sg.empty()) return;
    // This index only moves forward. The envelope's sites are in order of position, so a later
    // point never goes back to an earlier site, and the whole walk is linear in the line's length.
    size_t l = 0;
    for (int64_t i = 0; i < n; ++i) {
        double pi = static_cast<double>(i);
        double here = (sp[l] - pi) * (sp[l] - pi) + sg[l];
        while (l + 1 < sg.size()) {
            double next = (sp[l + 1] - pi) * (sp[l + 1] - pi) + sg[l + 1];
            // The strict comparison keeps the lower site on a tie. With sites of weight 0 at 0 and
            // 4, position 2 sees 4 against 4 and stays with site 0.
            if (!(next < here)) break;
            ++l;
            here = next;
        }
        dist[i] = static_cast<float>(here);
        if (feat) feat[i] = sf[l];
    }
}

}  // namespace

// linePass equals the textbook pass to the bit, features included, on lines
// of whole-number distances as the transform makes them: sparse and dense
// sites, many ties, and long lines with large distances.
TEST(LinePass, SameAsTheTextbookPass) {
    // One kind of random line: its length, the share of positions that are sites, and the range of
    // their weights.
    struct Case {
        int64_t n;
        double sites;
        int64_t largest;  // distances of the sites up to this
    };
    // A share of 1.0 makes every position a site, and 300 sites with weights from 0 to 2 give many
    // ties. Weights up to 50000000 go past 2^24, where the cast to float already rounds the input;
    // both passes start from the same rounded values.
    const Case cases[] = {{1, 1.0, 3}, {2, 0.5, 2}, {7, 0.3, 4}, {64, 0.9, 9}, {256, 1.0, 130050},
                          {256, 0.1, 20}, {300, 1.0, 2}, {5000, 0.7, 50000000}};
    unsigned seed = 500;
    for (const Case &c : cases)
        for (int round = 0; round < 20; ++round) {
            // Each round has a generator of its own, seeded 500 + 20 * case + round, so the length
            // and round in a failure message are enough to rebuild a single line.
            std::mt19937 rng(seed++);
            std::vector<float> d(static_cast<size_t>(c.n));
            std::vector<int32_t> f(static_cast<size_t>(c.n));
            for (int64_t i = 0; i < c.n; ++i) {
                bool site = std::bernoulli_distribution(c.sites)(rng);
                d[i] = site ? static_cast<float>(rng() % (c.largest + 1)) : noFeatureValue;
                f[i] = site ? static_cast<int32_t>(rng() % 1000) : -1;
            }
            // The passes work in place, so each of the three needs its own copy, taken before the
            // first one runs.
            std::vector<float> ref = d, bare = d;
            std::vector<int32_t> refFeat = f;
            referenceLinePass(ref.data(), refFeat.data(), c.n);
            SiteStack stack(c.n);
            linePass(d.data(), f.data(), c.n, 1, stack);
            // Run again without features: asking for them must not change the distances.
            linePass(bare.data(), nullptr, c.n, 1, stack);
            // Compares the 4 bytes of each float, which is stricter than ==: it would tell 0.0
            // from -0.0.
            ASSERT_EQ(0, std::memcmp(d.data(), ref.data(), 4 * d.size())) << c.n << ", round " << round;
            ASSERT_EQ(0, std::memcmp(bare.data(), ref.data(), 4 * d.size())) << c.n << ", round " << round;
            ASSERT_EQ(f, refFeat) << c.n << ", round " << round;
        }
}

// Runs 333 interleaved lines of 41 positions in one call and again as single calls of linePass.
// The number of lines is odd, so no even group size divides them without a rest.
TEST(StridedPasses, SameAsOneLineAtATime) {
    const int64_t stride = 333, n = 41;
    std::mt19937 rng(3);
    std::vector<float> d(stride * n);
    std::vector<int32_t> f(stride * n);
    for (size_t i = 0; i < d.size(); ++i) {
        bool site = rng() % 9 == 0;
        d[i] = site ? static_cast<float>(rng() % 20) : noFeatureValue;
        // Each site is labelled with its own index in the array, so no two share a label and a
        // feature taken from a neighbouring line shows up at once.
        f[i] = site ? static_cast<int32_t>(i) : -1;
    }
    std::vector<float> d2 = d;
    std::vector<int32_t> f2 = f;
    SiteStack stack(n);
    stridedPasses(d.data(), f.data(), stride, n, stack);
    for (int64_t c = 0; c < stride; ++c) linePass(d2.data() + c, f2.data() + c, n, stride, stack);
    EXPECT_EQ(d, d2);
    EXPECT_EQ(f, f2);
}

// Random volumes of odd extents: squared distances equal the brute force,
// and every feature index names a feature at that very distance.
TEST(Transform, MatchesBruteForceOnRandomVolumes) {
    // Extents of 1 are among them, so passes along lines of a single position are covered as well.
    const Grid grids[] = {{7, 5, 6}, {1, 9, 4}, {11, 1, 1}, {5, 6, 13}, {9, 8, 3}};
    unsigned seed = 1;
    for (const Grid &g : grids)
        for (double density : {0.02, 0.2, 0.6}) {
            std::vector<unsigned char> mask(static_cast<size_t>(g.count()));
            std::mt19937 rng(seed++);
            // Here the density is the share of features, not of foreground. At 0.02 the grid of 11
            // points expects 0.22 features, so volumes without one can occur, which the -1 branch
            // below allows for.
            for (auto &m : mask) m = std::bernoulli_distribution(density)(rng) ? 0 : 1;
            std::vector<float> dist;
            std::vector<int32_t> feat;
            fullTransform(g, mask, dist, feat);
            std::vector<double> ref = bruteForce(g, mask);
            for (int64_t i = 0; i < g.count(); ++i) {
                // The reference is rounded to float only for the comparison, as the transform
                // stores floats.
                ASSERT_EQ(dist[i], static_cast<float>(ref[i])) << "voxel " << i << " of grid " << g.nx
                                                               << "x" << g.ny << "x" << g.nz;
                if (ref[i] == noFeatureValue) {
                    ASSERT_EQ(feat[i], -1);
                } else {
                    ASSERT_GE(feat[i], 0);
                    // The index is checked by what it points at and how far away that is. Several
                    // features may be equally near, and bruteForce does not say which one it met.
                    ASSERT_EQ(mask[feat[i]], 0);
                    // Measured afresh from the two indices, so a right distance paired with a
                    // wrong feature fails here.
                    ASSERT_EQ(squaredBetween(g, i, feat[i]), ref[i]);
                }
            }
        }
}

// Of two features equally near along the last pass, the lower z wins.
TEST(Transform, TiesAcrossSlicesGoToTheLowerSlice) {
    Grid g{3, 3, 5};
    std::vector<unsigned char> mask(static_cast<size_t>(g.count()), 1);
    mask[g.index(1, 1, 0)] = 0;
    mask[g.index(1, 1, 4)] = 0;
    std::vector<float> dist;
    std::vector<int32_t> feat;
    fullTransform(g, mask, dist, feat);
    // Slice 2 is two steps from the features in slices 0 and 4, so both offer 4.
    EXPECT_EQ(dist[g.index(1, 1, 2)], 4.0f);
    EXPECT_EQ(feat[g.index(1, 1, 2)], g.index(1, 1, 0));
    // Off the axis the in-slice pass gives 2 in slices 0 and 4. Both then reach 2 + 4 = 6 at slice
    // 2, and the tie again goes to index 4 in slice 0, not to index 40 in slice 4.
    EXPECT_EQ(feat[g.index(0, 0, 2)], g.index(1, 1, 0));
}

// Slabs transformed apart, indices shifted by their first voxel, equal the
// whole grid transformed at once: the result does not depend on the split.
TEST(SlabTransform, IndependentOfSlabBoundaries) {
    Grid g{6, 7, 9};
    std::vector<unsigned char> mask = referenceVoxelMask(g, randomVolume(g, 0.1, 11));
    std::vector<float> whole(static_cast<size_t>(g.count()));
    std::vector<int32_t> wholeFeat(static_cast<size_t>(g.count()));
    slabTransform(mask.data(), g.nx, g.ny, g.nz, whole.data(), wholeFeat.data());
    const int64_t plane = g.nx * g.ny;
    // Cuts at 1 and 8 of the 9 slices leave a slab of a single slice at the bottom or the top.
    for (int64_t cut : {1, 4, 8}) {
        std::vector<float> d(static_cast<size_t>(g.count()));
        std::vector<int32_t> f(static_cast<size_t>(g.count()));
        // A slab is transformed as a volume of its own with indices from 0. That works because the
        // passes stay within slices; only the later pass along z joins them.
        slabTransform(mask.data(), g.nx, g.ny, cut, d.data(), f.data());
        slabTransform(mask.data() + plane * cut, g.nx, g.ny, g.nz - cut, d.data() + plane * cut,
                      f.data() + plane * cut);
        // Brings the upper slab's indices back to the whole grid: a cut at 4 adds 42 * 4 = 168.
        // The shift is also applied to points without a feature, so their -1 becomes 167.
        for (int64_t i = plane * cut; i < g.count(); ++i) f[i] += static_cast<int32_t>(plane * cut);
        for (int64_t i = 0; i < g.count(); ++i) {
            ASSERT_EQ(d[i], whole[i]);
            // Where the slice has no feature the shift has spoilt the marker, so only real indices
            // are compared. The distances above are compared at every point.
            if (wholeFeat[i] >= 0) {
                ASSERT_EQ(f[i], wholeFeat[i]);
            }
        }
    }
}

TEST(VoxelFeatureMask, MatchesItsDefinitionOnRandomVolumes) {
    const Grid grids[] = {{1, 1, 1}, {5, 4, 3}, {1, 7, 6}, {8, 1, 5}, {9, 7, 1}, {10, 9, 8}};
    unsigned seed = 100;
    for (const Grid &g : grids)
        for (double density : {0.05, 0.3, 0.9}) {
            std::vector<unsigned char> v = randomVolume(g, density, seed++);
            // Prefilled with 7, which is neither 0 nor 1, so a byte the kernel leaves unwritten
            // fails the comparison.
            std::vector<unsigned char> mask(static_cast<size_t>(g.count()), 7);
            voxelFeatureMask(v.data(), g.nx, g.ny, g.nz, mask.data());
            ASSERT_EQ(mask, referenceVoxelMask(g, v)) << g.nx << "x" << g.ny << "x" << g.nz;
        }
}

// A single foreground voxel: its 18 face and edge neighbours are features,
// its 8 corner neighbours and itself are not.
TEST(VoxelFeatureMask, SingleVoxelHasEighteenFeatures) {
    // The foreground voxel sits in the middle of 5 x 5 x 5, so none of its 26 neighbours falls
    // outside and the count is not cut short.
    Grid g{5, 5, 5};
    std::vector<unsigned char> v(static_cast<size_t>(g.count()), backgroundByte);
    v[g.index(2, 2, 2)] = foregroundByte;
    std::vector<unsigned char> mask(static_cast<size_t>(g.count()));
    voxelFeatureMask(v.data(), g.nx, g.ny, g.nz, mask.data());
    int features = 0;
    for (int64_t i = 0; i < g.count(); ++i) features += mask[i] == 0;
    EXPECT_EQ(features, 18);
    EXPECT_EQ(mask[g.index(2, 2, 2)], 1);
    // One neighbour of each kind: (1, 1, 1) differs in three coordinates (corner), (1, 1, 2) in
    // two (edge) and (2, 2, 3) in one (face).
    EXPECT_EQ(mask[g.index(1, 1, 1)], 1);
    EXPECT_EQ(mask[g.index(1, 1, 2)], 0);
    EXPECT_EQ(mask[g.index(2, 2, 3)], 0);
}

TEST(BoundaryFeatureMask, FeaturesAreTheFacesBetweenDifferingVoxels) {
    // Scene 3 x 2 x 1: foreground at (1, 0, 0) only.
    Grid g{3, 2, 1};
    std::vector<unsigned char> v(6, backgroundByte);
    v[g.index(1, 0, 0)] = foregroundByte;
    // In the doubled grid voxel (x, y, z) sits at (2x, 2y, 2z), and the midpoint of the face
    // between two neighbours has one odd coordinate.
    Grid d{6, 4, 2};
    std::vector<unsigned char> mask(static_cast<size_t>(d.count()), 9);
    boundaryFeatureMask(v.data(), g.nx, g.ny, g.nz, mask.data());
    // Voxel (1, 0, 0) is at (2, 0, 0). Its faces towards (0, 0, 0), (2, 0, 0) and (1, 1, 0) have
    // their midpoints at (1, 0, 0), (3, 0, 0) and (2, 1, 0). Its faces on the border of the scene
    // give no feature.
    std::vector<int64_t> expected = {d.index(1, 0, 0), d.index(3, 0, 0), d.index(2, 1, 0)};
    for (int64_t i = 0; i < d.count(); ++i) {
        bool feature = std::find(expected.begin(), expected.end(), i) != expected.end();
        EXPECT_EQ(mask[i], feature ? 0 : 1) << "point " << i;
    }
}

// The blocked z pass with its finish equals the column-by-column pass
// followed by roots and signs, for both transforms.
TEST(FinalPass, BlockedPassChangesNoResult) {
    const Grid grids[] = {{7, 5, 6}, {40, 37, 3}, {1, 1, 9}, {300, 3, 2}};
    unsigned seed = 50;
    for (const Grid &g : grids) {
        std::vector<unsigned char> v = randomVolume(g, 0.3, seed++);
        // Voxel transform.
        std::vector<unsigned char> mask(static_cast<size_t>(g.count()));
        voxelFeatureMask(v.data(), g.nx, g.ny, g.nz, mask.data());
        std::vector<float> ref;
        std::vector<int32_t> feat;
        fullTransform(g, mask, ref, feat);
        std::vector<float> d(static_cast<size_t>(g.count()));
        // Only the in-slice passes run here; the pass along z is left to the finish, which gets
        // these squares and replaces them with signed distances.
        slabTransform(mask.data(), g.nx, g.ny, g.nz, d.data(), nullptr);
        finishVoxelTransform(d.data(), v.data(), g.nx, g.ny, g.nz);
        for (int64_t i = 0; i < g.count(); ++i) {
            float r = std::sqrt(ref[i]);
            // Foreground is negative, background positive or zero.
            ASSERT_EQ(d[i], v[i] ? -r : r);
        }
        // Boundary transform on the doubled grid.
        Grid h{2 * g.nx, 2 * g.ny, 2 * g.nz};
        std::vector<unsigned char> bmask(static_cast<size_t>(h.count()));
        boundaryFeatureMask(v.data(), g.nx, g.ny, g.nz, bmask.data());
        std::vector<float> bref;
        // feat is reused at the larger size; fullTransform resizes both of its outputs itself.
        fullTransform(h, bmask, bref, feat);
        std::vector<float> sq(static_cast<size_t>(h.count()));
        slabTransform(bmask.data(), h.nx, h.ny, h.nz, sq.data(), nullptr);
        std::vector<float> out(static_cast<size_t>(g.count()));
        finishBoundaryTransform(sq.data(), v.data(), g.nx, g.ny, g.nz, out.data());
        for (int64_t z = 0; z < g.nz; ++z)
            for (int64_t y = 0; y < g.ny; ++y)
                for (int64_t x = 0; x < g.nx; ++x) {
                    // Voxels are the points with even coordinates. A distance in the doubled grid
                    // counts half voxels, so the factor 0.5 brings it back to voxels.
                    float r = std::sqrt(bref[h.index(2 * x, 2 * y, 2 * z)]) * 0.5f;
                    int64_t i = g.index(x, y, z);
                    ASSERT_EQ(out[i], v[i] ? -r : r);
                }
    }
}

// The master's passes split over threads: every thread count gives the
// one-thread result to the bit (masks, slab passes with their features,
// both finishes and the largest magnitude they return). The grids have
// more column blocks, rows and slices than the largest count, and fewer.
TEST(Threads, EveryCountGivesTheOneThreadResult) {
    const Grid grids[] = {{60, 50, 300}, {33, 9, 11}, {2, 3, 2}};
    unsigned seed = 70;
    for (const Grid &g : grids) {
        std::vector<unsigned char> v = randomVolume(g, 0.02, seed++);
        Grid h{2 * g.nx, 2 * g.ny, 2 * g.nz};
        // Everything a thread count could change, gathered from one run so that two runs can be
        // compared field by field.
        struct Outputs {
            std::vector<unsigned char> mask, bmask;
            std::vector<float> dist, slabDist, out;
            std::vector<int32_t> slabFeat;
            float m = 0, bm = 0;
        };
        // The volume is captured by reference and only read. Every buffer is new in each call, so
        // no run can profit from values an earlier one left behind.
        auto run = [&](int threads) {
            Outputs o;
            o.mask.resize(static_cast<size_t>(g.count()));
            voxelFeatureMask(v.data(), g.nx, g.ny, g.nz, o.mask.data(), threads);
            o.dist.resize(static_cast<size_t>(g.count()));
            o.slabDist.resize(static_cast<size_t>(g.count()));
            o.slabFeat.resize(static_cast<size_t>(g.count()));
            slabTransform(o.mask.data(), g.nx, g.ny, g.nz, o.slabDist.data(), o.slabFeat.data(), threads);
            // Done a second time into another array, because the finish overwrites its input.
            // slabDist keeps the in-slice squares for comparison, and this call also covers the
            // path without features.
            slabTransform(o.mask.data(), g.nx, g.ny, g.nz, o.dist.data(), nullptr, threads);
            o.m = finishVoxelTransform(o.dist.data(), v.data(), g.nx, g.ny, g.nz, threads);
            o.bmask.resize(static_cast<size_t>(h.count()));
            boundaryFeatureMask(v.data(), g.nx, g.ny, g.nz, o.bmask.data(), threads);
            std::vector<float> sq(static_cast<size_t>(h.count()));
            slabTransform(o.bmask.data(), h.nx, h.ny, h.nz, sq.data(), nullptr, threads);
            o.out.resize(static_cast<size_t>(g.count()));
            o.bm = finishBoundaryTransform(sq.data(), v.data(), g.nx, g.ny, g.nz, o.out.data(), threads);
            return o;
        };
        Outputs one = run(1);
        // Ties the value returned by the finish to a separate scan of its result. The other thread
        // counts are then compared with this run alone.
        EXPECT_EQ(one.m, largestMagnitude(one.dist.data(), g.count()));
        EXPECT_EQ(one.bm, largestMagnitude(one.out.data(), g.count()));
        for (int threads : {2, 3, 7}) {
            Outputs o = run(threads);
            // Adds grid and thread count to any failure in this scope, as the checks below carry
            // no message of their own.
            SCOPED_TRACE(testing::Message() << g.nx << "x" << g.ny << "x" << g.nz << ", " << threads << " threads");
            EXPECT_EQ(o.mask, one.mask);
            EXPECT_EQ(o.bmask, one.bmask);
            EXPECT_EQ(o.slabFeat, one.slabFeat);
            EXPECT_EQ(0, std::memcmp(o.slabDist.data(), one.slabDist.data(), 4 * one.slabDist.size()));
            EXPECT_EQ(0, std::memcmp(o.dist.data(), one.dist.data(), 4 * one.dist.size()));
            EXPECT_EQ(0, std::memcmp(o.out.data(), one.out.data(), 4 * one.out.size()));
            EXPECT_EQ(o.m, one.m);
            EXPECT_EQ(o.bm, one.bm);
        }
    }
}

TEST(FinalPass, SingleForegroundVoxel) {
    Grid g{5, 5, 5};
    std::vector<unsigned char> v(static_cast<size_t>(g.count()), backgroundByte);
    v[g.index(2, 2, 2)] = foregroundByte;
    std::vector<unsigned char> mask(static_cast<size_t>(g.count()));
    voxelFeatureMask(v.data(), g.nx, g.ny, g.nz, mask.data());
    std::vector<float> d(static_cast<size_t>(g.count()));
    slabTransform(mask.data(), g.nx, g.ny, g.nz, d.data(), nullptr);
    finishVoxelTransform(d.data(), v.data(), g.nx, g.ny, g.nz);
    // The centre's nearest features are its face neighbours, one step away, and the sign marks it
    // as foreground.
    EXPECT_EQ(d[g.index(2, 2, 2)], -1.0f);
    EXPECT_EQ(d[g.index(1, 2, 2)], 0.0f);
    EXPECT_EQ(d[g.index(1, 1, 2)], 0.0f);
    // A corner neighbour is no feature itself, but an edge neighbour such as (1, 1, 2) is one step
    // away.
    EXPECT_EQ(d[g.index(1, 1, 1)], 1.0f);
    EXPECT_EQ(d[g.index(0, 2, 2)], 1.0f);

    Grid h{10, 10, 10};
    std::vector<unsigned char> bmask(static_cast<size_t>(h.count()));
    boundaryFeatureMask(v.data(), g.nx, g.ny, g.nz, bmask.data());
    std::vector<float> sq(static_cast<size_t>(h.count()));
    slabTransform(bmask.data(), h.nx, h.ny, h.nz, sq.data(), nullptr);
    std::vector<float> out(static_cast<size_t>(g.count()));
    finishBoundaryTransform(sq.data(), v.data(), g.nx, g.ny, g.nz, out.data());
    // The centre is at (4, 4, 4) of the doubled grid and the nearest face midpoint, for example
    // (3, 4, 4), is 1 away, which makes half a voxel.
    EXPECT_EQ(out[g.index(2, 2, 2)], -0.5f);
    for (int64_t i : {g.index(1, 2, 2), g.index(3, 2, 2), g.index(2, 1, 2), g.index(2, 3, 2),
                      g.index(2, 2, 1), g.index(2, 2, 3)})
        EXPECT_EQ(out[i], 0.5f);
    // (1, 1, 2) is at (2, 2, 4) of the doubled grid, nearest face midpoint (3, 4, 4).
    EXPECT_EQ(out[g.index(1, 1, 2)], std::sqrt(5.0f) * 0.5f);
}

// No foreground, or no background: no features anywhere.
TEST(FinalPass, SceneWithoutFeatures) {
    Grid g{4, 3, 2};
    for (unsigned char fill : {backgroundByte, foregroundByte}) {
        std::vector<unsigned char> v(static_cast<size_t>(g.count()), fill);
        std::vector<unsigned char> mask(static_cast<size_t>(g.count()));
        voxelFeatureMask(v.data(), g.nx, g.ny, g.nz, mask.data());
        std::vector<float> d(static_cast<size_t>(g.count()));
        slabTransform(mask.data(), g.nx, g.ny, g.nz, d.data(), nullptr);
        finishVoxelTransform(d.data(), v.data(), g.nx, g.ny, g.nz);
        // With no feature the marker goes through root and sign like any squared distance, so
        // every voxel ends at plus or minus its root.
        float none = std::sqrt(noFeatureValue);
        for (float x : d) EXPECT_EQ(x, fill ? -none : none);

        Grid h{8, 6, 4};
        std::vector<unsigned char> bmask(static_cast<size_t>(h.count()));
        boundaryFeatureMask(v.data(), g.nx, g.ny, g.nz, bmask.data());
        std::vector<float> sq(static_cast<size_t>(h.count()));
        slabTransform(bmask.data(), h.nx, h.ny, h.nz, sq.data(), nullptr);
        std::vector<float> out(static_cast<size_t>(g.count()));
        finishBoundaryTransform(sq.data(), v.data(), g.nx, g.ny, g.nz, out.data());
        // The boundary transform halves the marker's root too, as it does every distance.
        for (float x : out) EXPECT_EQ(x, fill ? -none * 0.5f : none * 0.5f);
    }
}

TEST(Scaling, LargestMagnitudeTruncatesTowardZero) {
    EXPECT_EQ(largestMagnitude(std::vector<float>{0.5f, 3.9f, -2.7f}.data(), 3), 3.0f);
    // The sign is dropped before the comparison and the fraction after it: -7.99 counts as 7.
    EXPECT_EQ(largestMagnitude(std::vector<float>{-7.99f, 1.0f}.data(), 2), 7.0f);
    EXPECT_EQ(largestMagnitude(std::vector<float>{-0.5f}.data(), 1), 0.0f);
}

TEST(Scaling, IntegerPartsUpTo255ThenScaled) {
    std::vector<float> d = {0.0f, -1.0f, 2.9f, -254.5f, 255.9f};
    std::vector<unsigned char> out(d.size());
    scaleMagnitudes(d.data(), 5, 255.0f, out.data());
    // With a maximum of 255 the bytes are the plain integer parts of the magnitudes, 2.9 giving 2
    // and -254.5 giving 254.
    EXPECT_EQ(out, (std::vector<unsigned char>{0, 1, 2, 254, 255}));
    std::vector<float> e = {0.0f, -1.0f, 256.0f, -510.0f, 510.9f};
    scaleMagnitudes(e.data(), 5, 510.0f, out.data());
    // With a maximum of 510 the values are scaled by 255 / 510: 1 becomes 0.5 and is cut to 0, 256
    // becomes 128, and 510.9 still ends at 255.
    EXPECT_EQ(out, (std::vector<unsigned char>{0, 0, 128, 255, 255}));
}

// Masks built slab by slab (as the work messages get them) equal the whole
// mask, for cuts at any slice, odd slices of the doubled grid among them.
TEST(FeatureMasks, SlabsOfTheMaskMakeTheWholeMask) {
    Grid g{9, 7, 6};
    std::vector<unsigned char> v = randomVolume(g, 0.3, 21);
    const int64_t plane = g.nx * g.ny;
    std::vector<unsigned char> whole(static_cast<size_t>(g.count()));
    voxelFeatureMask(v.data(), g.nx, g.ny, g.nz, whole.data());
    std::vector<unsigned char> bwhole(static_cast<size_t>(8 * g.count()));
    boundaryFeatureMask(v.data(), g.nx, g.ny, g.nz, bwhole.data());
    for (int64_t cut : {1, 2, 5}) {
        for (int threads : {1, 3}) {
            std::vector<unsigned char> m(whole.size(), 7);
            voxelFeatureMaskSlices(v.data(), g.nx, g.ny, g.nz, 0, cut, m.data(), threads);
            // The volume is passed whole with a range of slices, end excluded, so voxels at the
            // cut still see their neighbours beyond it. Only the output pointer moves: it has to
            // point at the first slice of the range.
            voxelFeatureMaskSlices(v.data(), g.nx, g.ny, g.nz, cut, g.nz, m.data() + plane * cut, threads);
            EXPECT_EQ(m, whole) << "cut " << cut;
            // For cuts 1, 2 and 5 this gives 3, 5 and 11 of the 12 doubled slices. An odd slice
            // holds the faces between two voxel slices, so the cut falls between a voxel slice and
            // the faces above it.
            const int64_t bcut = 2 * cut + 1;  // an odd slice of the doubled grid
            std::vector<unsigned char> b(bwhole.size(), 7);
            boundaryFeatureMaskSlices(v.data(), g.nx, g.ny, g.nz, 0, bcut, b.data(), threads);
            // A doubled slice has 4 * plane points, twice as many along x and along y.
            boundaryFeatureMaskSlices(v.data(), g.nx, g.ny, g.nz, bcut, 2 * g.nz, b.data() + 4 * plane * bcut,
                                      threads);
            EXPECT_EQ(b, bwhole) << "cut " << bcut;
        }
    }
}

// The z pass straight to the output bytes equals the signed transform,
// its largest magnitude and the scaling, on every thread count: M below 256
// (random scenes), above 255 (a long column with one feature) and a scene
// without features.
TEST(FinalPass, OutputBytesAreThoseOfTheScaledTransform) {
    struct Case {
        Grid g;
        double density;
    };
    const Case cases[] = {{{40, 37, 5}, 0.3}, {{7, 5, 6}, 0.05}, {{2, 3, 600}, 0.0}, {{4, 3, 2}, 0.0}, {{4, 3, 2}, 1.0}};
    unsigned seed = 90;
    for (const Case &c : cases) {
        const Grid &g = c.g;
        std::vector<unsigned char> v = randomVolume(g, c.density, seed++);
        if (g.nz == 600) v[g.index(1, 1, 0)] = foregroundByte;  // distances up to 599
        std::vector<unsigned char> mask(static_cast<size_t>(g.count()));
        voxelFeatureMask(v.data(), g.nx, g.ny, g.nz, mask.data());
        std::vector<float> sq(static_cast<size_t>(g.count()));
        slabTransform(mask.data(), g.nx, g.ny, g.nz, sq.data(), nullptr);
        // The finish works in place, so it gets a copy; sq has to stay as input for the output
        // pass below.
        std::vector<float> d = sq;
        finishVoxelTransform(d.data(), v.data(), g.nx, g.ny, g.nz);
        float m = largestMagnitude(d.data(), g.count());
        std::vector<unsigned char> expected(static_cast<size_t>(g.count()));
        scaleMagnitudes(d.data(), g.count(), m, expected.data());
        if (g.nz == 600) {
            // Makes sure that the long column really reaches the branch that scales instead of
            // taking integer parts.
            EXPECT_GT(m, 255.0f);
        }
        for (int threads : {1, 2, 3, 7}) {
            std::vector<float> in = sq;
            std::vector<unsigned char> out(static_cast<size_t>(g.count()), 7);
            // The volume is not passed: the bytes hold magnitudes, so no sign is needed. The
            // maximum is returned along with them.
            EXPECT_EQ(finishVoxelOutput(in.data(), g.nx, g.ny, g.nz, out.data(), threads), m);
            EXPECT_EQ(out, expected) << g.nx << "x" << g.ny << "x" << g.nz << ", " << threads << " threads";
            // The squares must come out unchanged. A caller that learns a larger maximum later can
            // then scale from the same columns again.
            EXPECT_EQ(0, std::memcmp(in.data(), sq.data(), 4 * sq.size()));
            std::vector<unsigned char> scaled(static_cast<size_t>(g.count()), 7);
            scaleMagnitudes(d.data(), g.count(), m, scaled.data(), threads);
            EXPECT_EQ(scaled, expected);
        }
    }
}

// The transform across slaves: each slave's slices with their neighbours
// give its slices of the mask, and the pass across slices of any rows, with
// the M of all rows, gives those rows of the output, for slaves that own no
// slice or no row too.
TEST(FinalPass, SlabsAndRowsOfSlavesGiveTheWholeOutput) {
    const Grid grids[] = {{40, 37, 5}, {7, 5, 6}, {2, 3, 600}, {6, 2, 9}};
    unsigned seed = 300;
    for (const Grid &g : grids) {
        std::vector<unsigned char> v = randomVolume(g, 0.05, seed++);
        // Rules out a volume without foreground, which a density of 0.05 could give in the small
        // grids.
        v[g.index(1, 1, 0)] = foregroundByte;
        const int64_t plane = g.nx * g.ny;
        std::vector<unsigned char> mask(static_cast<size_t>(g.count()));
        voxelFeatureMask(v.data(), g.nx, g.ny, g.nz, mask.data());
        std::vector<float> sq(static_cast<size_t>(g.count()));
        slabTransform(mask.data(), g.nx, g.ny, g.nz, sq.data(), nullptr);
        std::vector<unsigned char> expected(static_cast<size_t>(g.count()));
        const float whole = finishVoxelOutput(sq.data(), g.nx, g.ny, g.nz, expected.data());
        for (int slaves : {1, 2, 3, 4}) {
            for (const SlabChunk &c : slabChunks(g.nz, slaves)) {
                // A mask slice depends on the slices directly below and above it, so each slab is
                // given one more on either side where the volume has one. A slab without slices
                // gets neither.
                const int64_t below = c.slices > 0 && c.firstZSlice > 0 ? 1 : 0;
                const int64_t above = c.slices > 0 && c.firstZSlice + c.slices < g.nz ? 1 : 0;
                const int64_t held = below + c.slices + above;
                // The extra byte keeps data() a real pointer when the slab owns no slice.
                std::vector<unsigned char> part(static_cast<size_t>(plane * c.slices) + 1);
                // The slab is handed over as a small volume that starts at its lower neighbour,
                // and the range counts from there. A slab of slices 2 and 3 out of 5 has below =
                // above = 1, holds 4 slices and asks for the range 1 to 3.
                voxelFeatureMaskSlices(v.data() + plane * (c.firstZSlice - below), g.nx, g.ny, held, below,
                                       below + c.slices, part.data());
                EXPECT_EQ(0, std::memcmp(part.data(), mask.data() + plane * c.firstZSlice,
                                         static_cast<size_t>(plane * c.slices)))
                    << g.nx << "x" << g.ny << "x" << g.nz << ", slab at " << c.firstZSlice;
            }
            // The same split is applied to y, so in these chunks firstZSlice and slices mean the
            // first row and the number of rows.
            const std::vector<SlabChunk> rows = slabChunks(g.ny, slaves);
            std::vector<std::vector<float>> columns;
            std::vector<std::vector<unsigned char>> bytes;
            // Starts below any magnitude, so the first share's maximum replaces it.
            float m = -65535.0f;
            for (const SlabChunk &r : rows) {
                const int64_t width = g.nx * r.slices;
                columns.emplace_back(static_cast<size_t>(width * g.nz));
                // Rows of one slice lie next to each other, so a share of rows is one block per
                // slice. Packed together they form a volume of r.slices rows with complete columns
                // along z.
                for (int64_t z = 0; z < g.nz; ++z)
                    std::memcpy(columns.back().data() + width * z, sq.data() + plane * z + g.nx * r.firstZSlice,
                                static_cast<size_t>(4 * width));
                bytes.emplace_back(columns.back().size());
                m = std::max(m, finishVoxelOutput(columns.back().data(), g.nx, r.slices, g.nz, bytes.back().data()));
            }
            EXPECT_EQ(m, whole);
            std::vector<unsigned char> out(static_cast<size_t>(g.count()), 7);
            for (size_t k = 0; k < rows.size(); ++k) {
                // Scaling needs the maximum over all shares, so it has to wait until the loop
                // above has finished every one of them.
                scaleVoxelOutput(columns[k].data(), g.nx, rows[k].slices, g.nz, bytes[k].data(), m);
                const int64_t width = g.nx * rows[k].slices;
                // The reverse of the gathering above: each slice of the share goes back to its
                // rows in the whole volume.
                for (int64_t z = 0; z < g.nz; ++z)
                    std::memcpy(out.data() + plane * z + g.nx * rows[k].firstZSlice, bytes[k].data() + width * z,
                                static_cast<size_t>(width));
            }
            EXPECT_EQ(out, expected) << g.nx << "x" << g.ny << "x" << g.nz << ", " << slaves << " slaves";
        }
    }
}

// The boundary transform across slaves: each slave's doubled slices of the
// mask from its slices and their neighbours, and the pass across slices of
// the points (2x, 2y) of any rows, give the magnitudes and the M of the
// whole transform.
TEST(FinalPass, BoundaryRowsOfSlavesGiveTheWholeTransform) {
    const Grid grids[] = {{9, 7, 5}, {4, 3, 2}, {6, 2, 9}};
    unsigned seed = 400;
    for (const Grid &g : grids) {
        std::vector<unsigned char> v = randomVolume(g, 0.3, seed++);
        // With one voxel set to foreground and one to background, any path between them crosses a
        // face where the two differ, so at least one feature exists.
        v[g.index(1, 1, 0)] = foregroundByte;
        v[g.index(0, 0, 0)] = backgroundByte;
        const int64_t gx = 2 * g.nx, gy = 2 * g.ny, gz = 2 * g.nz, gplane = gx * gy, plane = g.nx * g.ny;
        std::vector<unsigned char> mask(static_cast<size_t>(gplane * gz));
        boundaryFeatureMask(v.data(), g.nx, g.ny, g.nz, mask.data());
        std::vector<float> sq(mask.size());
        slabTransform(mask.data(), gx, gy, gz, sq.data(), nullptr);
        // The finish gets a copy, as the rows below are gathered from the squares in sq.
        std::vector<float> scratch = sq, whole(static_cast<size_t>(g.count()));
        finishBoundaryTransform(scratch.data(), v.data(), g.nx, g.ny, g.nz, whole.data());
        const float m = largestMagnitude(whole.data(), g.count());
        for (int slaves : {1, 2, 3, 4}) {
            for (const SlabChunk &c : slabChunks(g.nz, slaves)) {
                const int64_t below = c.slices > 0 && c.firstZSlice > 0 ? 1 : 0;
                const int64_t above = c.slices > 0 && c.firstZSlice + c.slices < g.nz ? 1 : 0;
                std::vector<unsigned char> part(static_cast<size_t>(gplane * 2 * c.slices) + 1);
                // The range is in doubled slices, two for each voxel slice, again counted from the
                // lower neighbour. Slices 2 and 3 with one below ask for 2 to 6, which are slices
                // 4 to 7 of the whole doubled grid.
                boundaryFeatureMaskSlices(v.data() + plane * (c.firstZSlice - below), g.nx, g.ny,
                                          below + c.slices + above, 2 * below, 2 * (below + c.slices), part.data());
                EXPECT_EQ(0, std::memcmp(part.data(), mask.data() + gplane * 2 * c.firstZSlice,
                                         static_cast<size_t>(gplane * 2 * c.slices)))
                    << g.nx << "x" << g.ny << "x" << g.nz << ", slab at " << c.firstZSlice;
            }
            float largest = -65535.0f;
            for (const SlabChunk &r : slabChunks(g.ny, slaves)) {
                const int64_t width = g.nx * r.slices;
                std::vector<float> columns(static_cast<size_t>(width * gz));
                // Only the points (2x, 2y) are gathered, since voxels sit there and the in-slice
                // passes are already done. Along z all doubled slices are kept, because features
                // in odd slices also reach the voxels.
                for (int64_t k = 0; k < gz; ++k)
                    for (int64_t y = 0; y < r.slices; ++y)
                        for (int64_t x = 0; x < g.nx; ++x)
                            columns[static_cast<size_t>(x + g.nx * (y + r.slices * k))] =
                                sq[static_cast<size_t>(gplane * k + gx * 2 * (r.firstZSlice + y) + 2 * x)];
                std::vector<float> magnitudes(static_cast<size_t>(width * g.nz));
                // Takes columns of 2 * nz points and gives one magnitude per voxel, hence width *
                // nz values. It gets no volume and so sets no sign, which is why the check below
                // takes the absolute value of the whole result.
                boundaryColumnsFinish(columns.data(), g.nx, r.slices, g.nz, magnitudes.data());
                for (int64_t z = 0; z < g.nz; ++z)
                    for (int64_t c = 0; c < width; ++c)
                        ASSERT_EQ(magnitudes[static_cast<size_t>(width * z + c)],
                                  std::fabs(whole[static_cast<size_t>(plane * z + g.nx * r.firstZSlice + c)]))
                            << g.nx << "x" << g.ny << "x" << g.nz << ", " << slaves << " slaves";
                largest = std::max(largest, largestMagnitude(magnitudes.data(), width * g.nz));
            }
            // The largest of the shares' maxima has to be the maximum of the whole transform, or
            // scaling by it would give other bytes.
            EXPECT_EQ(largest, m);
        }
    }
}

// The slave computes its result over the work message: distances from the
// mask's first byte on, features after them. The arrays equal those of
// separate buffers.
TEST(SlabTransform, ArraysOverTheMaskGiveTheSameResult) {
    Grid g{13, 6, 5};
    std::vector<unsigned char> mask = referenceVoxelMask(g, randomVolume(g, 0.1, 31));
    const int64_t n = g.count();
    std::vector<float> d(static_cast<size_t>(n));
    std::vector<int32_t> f(static_cast<size_t>(n));
    slabTransform(mask.data(), g.nx, g.ny, g.nz, d.data(), f.data());
    // With n = 390 the distances fill bytes 0 to 1559, and the features start at byte 1560 or,
    // with the gap, at 1592.
    for (int64_t gap : {int64_t(0), int64_t(8)}) {  // features right after the distances, or further on
        std::vector<unsigned char> buffer(static_cast<size_t>(8 * n + 4 * gap));
        // The mask's 390 bytes lie under the first 98 floats. A distance written for point 1
        // covers the mask bytes of points 4 to 7, so the transform has to read mask bytes before
        // it writes over them.
        std::memcpy(buffer.data(), mask.data(), static_cast<size_t>(n));
        auto *dist = reinterpret_cast<float *>(buffer.data());
        auto *feat = reinterpret_cast<int32_t *>(buffer.data() + 4 * n + 4 * gap);
        slabTransform(buffer.data(), g.nx, g.ny, g.nz, dist, feat);
        EXPECT_EQ(0, std::memcmp(dist, d.data(), static_cast<size_t>(4 * n)));
        EXPECT_EQ(0, std::memcmp(feat, f.data(), static_cast<size_t>(4 * n)));
    }
}
