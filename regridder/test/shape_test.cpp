// The signed distance map of binary slices.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "shape.h"
#include "vscene.h"

using namespace regrid;

namespace {
std::vector<unsigned char> packSlice(const std::vector<int> &bits) {
    std::vector<float> v(bits.begin(), bits.end());
    std::vector<unsigned char> packed(VPackedBytes(v.size()));
    VPackBitSlice(v.data(), v.size(), packed.data());
    return packed;
}
DistanceMapBuffers buffers;
std::vector<float> mapOf(const std::vector<int> &bits, int W, int H, int chamfer, float dx, float dy) {
    std::vector<unsigned char> packed = packSlice(bits);
    std::vector<float> result(W * H, 99.0f);
    EXPECT_EQ(distance_map(packed.data(), W, H, result.data(), chamfer, dx, dy, 0, buffers), 0);
    return result;
}
}  // namespace

TEST(DistanceMap, SingleVoxelCityBlockAndChamfer) {
    std::vector<int> bits(25, 0);
    bits[12] = 1;  // centre of 5 x 5
    for (int chamfer : {0, 1}) {
        std::vector<float> d = mapOf(bits, 5, 5, chamfer, 1.0f, 1.0f);
        EXPECT_EQ(d[12], 0.5f);
        for (int k : {7, 11, 13, 17}) EXPECT_EQ(d[k], -0.5f) << "edge neighbour " << k;
        float diagonal = chamfer ? 0.5f - std::sqrt(2.0f) : -1.5f;
        for (int k : {6, 8, 16, 18}) EXPECT_FLOAT_EQ(d[k], diagonal) << "diagonal " << k << " chamfer " << chamfer;
        EXPECT_FLOAT_EQ(d[2], -1.5f);  // two voxels straight up
    }
    std::vector<float> city = mapOf(bits, 5, 5, 0, 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(city[0], -3.5f);
}

TEST(DistanceMap, UnequalSpacingPutsTheNearerSideFirst) {
    // 2 x 2 all set: voxel (1,1) meets the outside on its right and below.
    std::vector<int> full(4, 1);
    EXPECT_EQ(mapOf(full, 2, 2, 0, 1.0f, 2.0f)[3], 0.5f);  // dy > dx: horizontal rule, hx
    EXPECT_EQ(mapOf(full, 2, 2, 0, 2.0f, 1.0f)[3], 0.5f);  // dy <= dx: vertical rule, hy
    // 3 x 2 all set: voxel (1,1) meets the outside only below.
    std::vector<int> wide(6, 1);
    EXPECT_EQ(mapOf(wide, 3, 2, 0, 1.0f, 2.0f)[4], 1.0f);
    EXPECT_EQ(mapOf(wide, 3, 2, 1, 1.0f, 2.0f)[4], 1.0f);
    // The outside voxel left of a lone voxel with dx = 1, dy = 2 gets -hx.
    std::vector<int> lone(9, 0);
    lone[4] = 1;
    std::vector<float> d = mapOf(lone, 3, 3, 0, 1.0f, 2.0f);
    EXPECT_EQ(d[3], -0.5f);
    EXPECT_EQ(d[1], -1.0f);  // above: -hy
    EXPECT_EQ(d[0], -2.0f);  // corner: from -hy above the voxel, one step dx along the row
}

TEST(DistanceMap, FullSliceGrowsTowardsTheMiddle) {
    std::vector<int> full(16, 1);
    for (int chamfer : {0, 1}) {
        std::vector<float> d = mapOf(full, 4, 4, chamfer, 1.0f, 1.0f);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                bool edge = x == 0 || y == 0 || x == 3 || y == 3;
                EXPECT_FLOAT_EQ(d[x + 4 * y], edge ? 0.5f : 1.5f) << x << "," << y << " chamfer " << chamfer;
            }
    }
}

TEST(DistanceMap, EmptySliceIsNegativeEverywhere) {
    std::vector<int> empty(12, 0);
    for (int chamfer : {0, 1}) {
        std::vector<float> d = mapOf(empty, 4, 3, chamfer, 1.0f, 1.0f);
        for (float v : d) EXPECT_LT(v, 0.0f);
    }
}

TEST(DistanceMap, BuffersFollowTheExtents) {
    std::vector<int> a(25, 0), b(6, 1);
    a[12] = 1;
    std::vector<float> first = mapOf(a, 5, 5, 0, 1.0f, 1.0f);
    mapOf(b, 3, 2, 0, 1.0f, 1.0f);
    EXPECT_EQ(mapOf(a, 5, 5, 0, 1.0f, 1.0f), first);
    buffers.release();
    EXPECT_EQ(mapOf(a, 5, 5, 0, 1.0f, 1.0f), first);
}
