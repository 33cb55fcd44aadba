// Slab plan and slab_info layout of scalemap and scalefilter.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "scale_slabs.h"

namespace {

struct PlanCase {
    const char *name;
    int nz;
    int nprocs;
    std::vector<std::pair<int, int>> slabs;  // rank 0 (master) first, then slaves 1..P-1
};

void PrintTo(const PlanCase &c, std::ostream *os) { *os << c.name; }

class SlabPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(SlabPlan, GivesTheSlabOfEveryRank) {
    const PlanCase &c = GetParam();
    const std::vector<slab_range> slabs = plan_slabs(c.nz, c.nprocs);
    ASSERT_EQ(slabs.size(), c.slabs.size());
    for (size_t i = 0; i < slabs.size(); ++i) {
        EXPECT_EQ(slabs[i].slice_begin, c.slabs[i].first) << "rank " << i;
        EXPECT_EQ(slabs[i].slice_end, c.slabs[i].second) << "rank " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlabPlan,
    ::testing::Values(
        PlanCase{"OneProcessTakesAll", 7, 1, {{0, 6}}},
        PlanCase{"TenSlicesFourProcesses", 10, 4, {{9, 9}, {0, 2}, {3, 5}, {6, 8}}},
        PlanCase{"MasterEmptyWhenSlavesFillTheVolume", 6, 4, {{6, 5}, {0, 1}, {2, 3}, {4, 5}}},
        // Unclipped, the third slave would reach slice 5 and the master would
        // begin at 6 with a negative slice count.
        PlanCase{"FiveSlicesFourProcessesClipped", 5, 4, {{5, 4}, {0, 1}, {2, 3}, {4, 4}}},
        PlanCase{"OneSliceSevenProcesses", 1, 7,
                 {{1, 0}, {0, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}},
        PlanCase{"TwoProcesses", 5, 2, {{3, 4}, {0, 2}}}),
    [](const ::testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.name); });

TEST(SlabPlan, CoversEverySliceOnceInRankOrder) {
    for (int nz = 1; nz <= 40; ++nz)
        for (int p = 1; p <= 9; ++p) {
            const std::vector<slab_range> slabs = plan_slabs(nz, p);
            int next = 0;
            for (int i = 1; i <= p; ++i) {
                const slab_range s = slabs[static_cast<size_t>(i % p)];
                const int count = slab_slice_count(s);
                ASSERT_GE(count, 0);
                if (count > 0) {
                    ASSERT_EQ(s.slice_begin, next) << "nz " << nz << " P " << p << " rank " << i % p;
                    ASSERT_LT(s.slice_end, nz);
                    next = s.slice_end + 1;
                } else {
                    ASSERT_LE(s.slice_begin, nz);
                }
            }
            ASSERT_EQ(next, nz) << "nz " << nz << " P " << p;
        }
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
