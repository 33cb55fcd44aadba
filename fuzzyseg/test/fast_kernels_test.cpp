// The program's scale, homogeneity and material kernels against the
// straightforward ones (reference_kernels.cpp) on random chunks of odd
// extents: every output value must be the same to the bit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "chunk_fixture.h"
#include "reference_kernels.h"
#include "vexp.h"

namespace {

// Runs each kernel of the program and its plain counterpart on two chunks with the same contents
// and demands equal bits in all result arrays after each step. A case fixes the bit depth,
// weighting function, maximum scale and overlap; extents, voxels, objects and old results come
// from a generator seeded by the case. The kernels run in order on the same pair of chunks, so
// each works on the results of the one before. A second round replaces the scales with arbitrary
// values and repeats the two kernels that follow.
struct fast_case {
    int bits;
    int weight_function;
    int max_scale;
    int overlap;
};

std::string case_name(const ::testing::TestParamInfo<fast_case> &i)
{
    // Gives names such as 8bit_w0_scale1_last. googletest wants them unique and made of letters,
    // digits and underscores.
    return std::to_string(i.param.bits) + "bit_w" + std::to_string(i.param.weight_function) + "_scale" +
           std::to_string(i.param.max_scale) + (i.param.overlap ? "_overlap" : "_last");
}

// Voxel sizes: cubic, anisotropic, fine rows, and one slice (spacing 0).
struct voxel_sizes {
    float x, y, z;
};
const voxel_sizes sizes[] = {{1, 1, 1}, {0.8f, 0.8f, 1.5f}, {1, 1.25f, 1}, {1, 1, 0}};

// A chunk of random odd extents: blobs of a few levels with noise, some
// voxels under the cutoff; the result arrays start with the same random
// values, so that values a kernel must leave alone are compared too.
void fill_random(test_chunk &t, std::mt19937 &rng, int levels_scale)
{
    const size_t n = t.scale.size();
    std::uniform_int_distribution<int> level(0, 5), noise(-6, 6), any(0, 65535), pick(0, 9);
    int centre[3][3];
    for (auto &cc : centre)
        for (int &v : cc)
            v = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int z = 0; z < t.c.depth; z++)
        for (int y = 0; y < t.c.prow; y++)
            for (int x = 0; x < t.c.pcol; x++) {
                // Background 40, with blobs of 60, 90 and 120; where blobs meet, the later one
                // wins. With noise the highest value is 126, or 2016 with a levels_scale of 16, so
                // nothing overflows the voxel type.
                int v = 40;
                for (int b = 0; b < 3; b++) {
                    int dx = x - centre[b][0], dy = y - centre[b][1], dz = z - centre[b][2];
                    if (dx * dx + dy * dy + dz * dz < 20 + 10 * b)
                        v = 60 + 30 * b;
                }
                v += noise(rng);
                if (pick(rng) == 0)
                    v = 20 * level(rng);  // isolated outliers, zeros (under the cutoff) among them
                t.set(x, y, z, v * levels_scale);
            }
    for (size_t i = 0; i < n; i++) {
        t.ax[i] = static_cast<uint16_t>(any(rng));
        t.ay[i] = static_cast<uint16_t>(any(rng));
        t.az[i] = static_cast<uint16_t>(any(rng));
        // A whole number up to 65535 is exact in a float, so the starting values contain no NaN.
        t.material[i] = static_cast<float>(any(rng));
        t.scale[i] = static_cast<uint8_t>(any(rng) % 7);
    }
}

// Copies array contents only, not parameters or objects, so the caller has to give those to both
// chunks. The extents must already match.
void copy_chunk(const test_chunk &from, test_chunk &to)
{
    to.v8 = from.v8;
    to.v16 = from.v16;
    to.ax = from.ax;
    to.ay = from.ay;
    to.az = from.az;
    to.material = from.material;
    to.scale = from.scale;
    to.bind();
}

::testing::AssertionResult same_bits(const test_chunk &fast, const test_chunk &reference)
{
    // Names the first array that differs. The material map is compared as bytes, because == on
    // floats would take 0.0 and -0.0 for equal.
    const char *what = nullptr;
    if (fast.scale != reference.scale)
        what = "scale";
    else if (fast.ax != reference.ax)
        what = "x affinity";
    else if (fast.ay != reference.ay)
        what = "y affinity";
    else if (fast.az != reference.az)
        what = "z affinity";
    else if (std::memcmp(fast.material.data(), reference.material.data(), fast.material.size() * sizeof(float)))
        what = "material";
    if (what == nullptr)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << " differs";
}

// VExp remembered per argument (a direct-mapped cache): the reference
// evaluates it per offset.
double memo_vexp(double x)
{
    struct entry {
        uint64_t bits;
        double value;
        // A fresh entry has bits 0, which is also the pattern of 0.0. Without this flag a first
        // call with 0.0 would return the entry's empty value instead of VExp(0.0).
        bool filled;
    };
    static std::vector<entry> cache(1 << 16);
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // The product's top 16 bits give an index from 0 to 65535, the size of the cache. Two
    // arguments with the same index displace each other, which costs time but not correctness, as
    // the full bits are compared.
    entry &e = cache[(bits * 0x9E3779B97F4A7C15ull) >> 48];
    if (!e.filled || e.bits != bits)
        e = {bits, VExp(x), true};
    return e.value;
}

class FastKernels : public ::testing::TestWithParam<fast_case> {};

TEST_P(FastKernels, SameBitsAsTheStraightforwardKernels)
{
    const fast_case &p = GetParam();
    // The sum differs for every case, from 8010 up to 16252, so each case has its own sequence and
    // a failing one can be repeated.
    std::mt19937 rng(1000 * p.bits + 100 * p.weight_function + 10 * p.max_scale + p.overlap);
    const int k = p.bits == 16 ? 16 : 1;
    // The last sigma makes 1 - G zero for small differences of either sign.
    const double sigmas[] = {6, 14, 30, 1e4};
    for (int trial = 0; trial < 8; trial++) {
        std::uniform_int_distribution<int> extent(1, 11), slices(1, 5);
        // Columns and rows are odd from 3 to 23, the chunk's own slices odd from 1 to 9.
        const int pcol = 2 * extent(rng) + 1, prow = 2 * extent(rng) + 1, own = 2 * slices(rng) - 1;
        const voxel_sizes &vs = sizes[trial % 4];
        // A slice spacing of 0 stands for a scene of one slice, so that chunk gets depth 1 and no
        // overlap whatever the case says.
        const int depth_own = vs.z == 0 ? 1 : own;
        const int overlap = vs.z == 0 ? 0 : p.overlap;
        test_chunk fast(pcol, prow, depth_own, overlap, p.bits), reference(pcol, prow, depth_own, overlap, p.bits);
        std::uniform_int_distribution<int> objects(1, 5), mean(2, 12), spread(4, 25);
        // At most five, the number of objects a test_chunk can hold.
        const int nob = objects(rng);
        for (int i = 0; i < nob; i++) {
            int m = 10 * mean(rng) * k;
            double s = spread(rng) * k;
            fast.add_object(m, s);
            reference.add_object(m, s);
        }
        fill_random(fast, rng, k);
        copy_chunk(fast, reference);
        // prepare() comes last because it builds the shells from the voxel sizes and max_scale set
        // just before.
        for (test_chunk *t : {&fast, &reference}) {
            t->c.pixel_size_x = vs.x;
            t->c.pixel_size_y = vs.y;
            t->c.slice_spacing = vs.z;
            t->c.max_scale = p.max_scale;
            t->c.weight_function = p.weight_function;
            // Cycles through 1, 16 and 31 for 8 bits and 1, 241 and 481 for 16 bits, so the higher
            // cutoffs exclude more than the zero voxels.
            t->c.cutoff_threshold = 1 + trial % 3 * 15 * k;
            t->c.tolerance = static_cast<float>(5 + 7 * (trial % 3));
            t->prepare(sigmas[trial % 4] * k);
        }
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(pcol) + " x " +
                     std::to_string(prow) + " x " + std::to_string(depth_own) + "+" + std::to_string(overlap) +
                     ", " + std::to_string(nob) + " objects");

        // Captures nothing, so it converts to the plain function pointer that `both` takes.
        auto reference_material_vexp = [](fuzzy_chunk &c) { reference_material(c, memo_vexp); };
        // Compares all arrays, not just the kernel's own output, so a write to an array the kernel
        // should leave alone shows up as well.
        auto both = [&](void (*program)(fuzzy_chunk &), void (*straightforward)(fuzzy_chunk &)) {
            program(fast.c);
            straightforward(reference.c);
            return same_bits(fast, reference);
        };
        ASSERT_TRUE(both(compute_scale, reference_compute_scale)) << "scale";
        ASSERT_TRUE(both(compute_homogeneity_affinity, reference_homogeneity_affinity)) << "homogeneity";
        ASSERT_TRUE(both(compute_material, reference_material_vexp)) << "material";

        // Scales of any value (0: not computed, above max_scale: clamped).
        for (size_t i = 0; i < fast.scale.size(); i++)
            fast.scale[i] = reference.scale[i] = static_cast<uint8_t>(rng() % (p.max_scale + 3));
        ASSERT_TRUE(both(compute_homogeneity_affinity, reference_homogeneity_affinity)) << "homogeneity, any scale";
        ASSERT_TRUE(both(compute_material, reference_material_vexp)) << "material, any scale";
    }
}

// Scale and homogeneity on threads: slices and slabs of pair slices split
// among them give the same bits as the calling thread alone; a chunk deep
// enough for several slabs in every direction.
TEST(FastKernelsOnThreads, SameBitsAtEveryThreadCount)
{
    std::mt19937 rng(77);
    for (int bits : {8, 16}) {
        const int k = bits == 16 ? 16 : 1;
        test_chunk one(19, 15, 39, 2, bits), many(19, 15, 39, 2, bits);
        fill_random(one, rng, k);
        copy_chunk(one, many);
        for (test_chunk *t : {&one, &many}) {
            t->c.pixel_size_x = t->c.pixel_size_y = 0.9f;
            t->c.slice_spacing = 1.4f;
            t->c.max_scale = 4;
            t->c.cutoff_threshold = 1;
            t->add_object(90 * k, 15.0 * k);
            t->prepare(14.0 * k);
        }
        for (int threads : {2, 5}) {
            many.c.threads = threads;
            compute_scale(one.c);
            compute_scale(many.c);
            ASSERT_TRUE(same_bits(many, one)) << bits << " bits, " << threads << " threads, scale";
            compute_homogeneity_affinity(one.c);
            compute_homogeneity_affinity(many.c);
            ASSERT_TRUE(same_bits(many, one)) << bits << " bits, " << threads << " threads, homogeneity";
        }
    }
}

std::vector<fast_case> all_cases()
{
    // 2 bit depths x 3 weighting functions x 5 scales x 2 overlaps make 60 cases.
    std::vector<fast_case> cases;
    for (int bits : {8, 16})
        for (int w = 0; w < 3; w++)
            for (int s = 1; s <= 5; s++)
                for (int overlap : {0, 2})
                    cases.push_back({bits, w, s, overlap});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Random, FastKernels, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
