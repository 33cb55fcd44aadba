// Slab plan and slab_info layout of scalemap and scalefilter.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "scale_slabs.h"

namespace {

struct PlanCase {
    const char *name;
    std::vector<long long> work;  // one estimate a slice
    int nprocs;
    std::vector<std::pair<int, int>> slabs;  // rank 0 (master) first, then slaves 1..P-1
};

void PrintTo(const PlanCase &c, std::ostream *os) { *os << c.name; }

class SlabPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(SlabPlan, GivesTheSlabOfEveryRank) {
    const PlanCase &c = GetParam();
    const std::vector<slab_range> slabs = plan_balanced_slabs(c.work, c.nprocs);
    ASSERT_EQ(slabs.size(), c.slabs.size());
    for (size_t i = 0; i < slabs.size(); ++i) {
        EXPECT_EQ(slabs[i].slice_begin, c.slabs[i].first) << "rank " << i;
        EXPECT_EQ(slabs[i].slice_end, c.slabs[i].second) << "rank " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlabPlan,
    ::testing::Values(
        PlanCase{"OneProcessTakesAll", std::vector<long long>(7, 5), 1, {{0, 6}}},
        PlanCase{"EqualWorkSplitsEvenly", std::vector<long long>(10, 3), 4, {{8, 9}, {0, 2}, {3, 4}, {5, 7}}},
        // The heavy last slices go to a small master's slab, the light first
        // ones to a long slab of the first slave.
        PlanCase{"HeavySlicesMakeShortSlabs", {1, 1, 1, 1, 1, 1, 4, 4, 4, 4, 9, 9}, 3, {{11, 11}, {0, 7}, {8, 10}}},
        // A slice heavier than a share takes a slab alone; the slabs around
        // it may be empty.
        PlanCase{"OneSliceHoldsAlmostAll", {1, 100, 1}, 4, {{2, 2}, {0, 0}, {1, 1}, {2, 1}}},
        PlanCase{"OneSliceSevenProcesses", {5}, 7, {{1, 0}, {0, -1}, {0, -1}, {0, -1}, {0, 0}, {1, 0}, {1, 0}}}),
    [](const ::testing::TestParamInfo<PlanCase> &c) { return std::string(c.param.name); });

// Every slice once, in rank order, for all sizes and any work; no part holds
// more than a share plus one slice.
TEST(SlabPlan, CoversEverySliceOnceInRankOrder) {
    for (int nz = 1; nz <= 40; ++nz)
        for (int p = 1; p <= 9; ++p) {
            std::vector<long long> work(static_cast<size_t>(nz));
            long long total = 0, heaviest = 0;
            for (int z = 0; z < nz; ++z) {
                work[static_cast<size_t>(z)] = 1 + (z * 7919 + p * 31) % 23;
                total += work[static_cast<size_t>(z)];
                heaviest = std::max(heaviest, work[static_cast<size_t>(z)]);
            }
            const std::vector<slab_range> slabs = plan_balanced_slabs(work, p);
            int next = 0;
            for (int i = 1; i <= p; ++i) {
                const slab_range s = slabs[static_cast<size_t>(i % p)];
                const int count = slab_slice_count(s);
                ASSERT_GE(count, 0);
                ASSERT_EQ(s.slice_begin, next) << "nz " << nz << " P " << p << " rank " << i % p;
                ASSERT_LE(s.slice_end, nz - 1);
                next = s.slice_begin + count;
                long long sum = 0;
                for (int z = s.slice_begin; z <= s.slice_end; ++z) sum += work[static_cast<size_t>(z)];
                EXPECT_LE(sum * p, total + 2 * heaviest * p) << "nz " << nz << " P " << p << " rank " << i % p;
            }
            ASSERT_EQ(next, nz) << "nz " << nz << " P " << p;
        }
}

// A flat slice grows every ring to the last, the most work; a slice of
// strong noise stops at the first ring.
TEST(SliceWork, FlatSlicesWeighMoreThanNoisyOnes) {
    const int x = 40, y = 32;
    std::vector<unsigned short> v(static_cast<size_t>(x * y * 2));
    for (int i = 0; i < x * y; ++i) v[static_cast<size_t>(x * y + i)] = static_cast<unsigned short>((i * 7919) % 4000);
    const std::vector<long long> work = estimate_slice_work(v.data(), 16, x, y, 2, 20.0f);
    ASSERT_EQ(work.size(), 2u);
    EXPECT_GT(work[0], work[1]);
    EXPECT_EQ(work[0], 5LL * 4 * (20 + 100));  // 5 x 4 samples of scale 10
}

TEST(SlabInfo, PacksInItsFixedOrderAndUnpacksBack) {
    const slab_info info = {3, 5, 217, 181, 16, 4095};
    int message[SLAB_INFO_LENGTH];
    pack_slab_info(&info, message);
    const int expected[SLAB_INFO_LENGTH] = {3, 5, 217, 181, 16, 4095};
    for (int i = 0; i < SLAB_INFO_LENGTH; ++i) EXPECT_EQ(message[i], expected[i]) << i;
    const slab_info back = unpack_slab_info(message);
    EXPECT_EQ(back.slice_begin, 3);
    EXPECT_EQ(back.slice_end, 5);
    EXPECT_EQ(back.ysize, 217);
    EXPECT_EQ(back.xsize, 181);
    EXPECT_EQ(back.num_of_bits, 16);
    EXPECT_EQ(back.largest_density, 4095);
}

}  // namespace
