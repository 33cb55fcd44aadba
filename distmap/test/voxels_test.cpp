// Voxel conversions of the reader and the writer, on hand-made arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "im0_voxels.h"
#include "vscene.h"

using namespace distmap;

TEST(UnpackBitSlices, ThreeByThreeSlicesStartOnByteBoundaries) {
    // 3 x 3 voxels per slice use two bytes; the ninth voxel is the most
    // significant bit of the second byte, the rest of that byte is padding.
    ASSERT_EQ(VPackedBytes(9), 2u);
    const std::vector<unsigned char> packed = {
        0xA0, 0x80,  // slice 0: voxels 0, 2 and 8
        0x01, 0x7F,  // slice 1: voxel 7 only (padding bits set, ignored)
        0xFF, 0x00,  // slice 2: voxels 0..7, not 8
    };
    std::vector<unsigned char> out(27, 9);
    unpackBitSlices(packed.data(), 3, 3, 3, out.data());
    const std::vector<unsigned char> expected = {
        1, 0, 1, 0, 0, 0, 0, 0, 1,
        0, 0, 0, 0, 0, 0, 0, 1, 0,
        1, 1, 1, 1, 1, 1, 1, 1, 0,
    };
    EXPECT_EQ(out, expected);
}

TEST(UnpackBitSlices, RowsAreNotPadded) {
    // Within a slice, rows follow bit after bit: voxel (x, y) is bit y * columns + x.
    const std::vector<unsigned char> packed = {0x10, 0x00};  // 5 x 2 slice: bit 3 = (3, 0)
    std::vector<unsigned char> out(10, 9);
    unpackBitSlices(packed.data(), 5, 2, 1, out.data());
    EXPECT_EQ(out, (std::vector<unsigned char>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(LowBytesOf16, KeepsTheValueModulo256) {
    const std::vector<uint16_t> in = {0, 255, 256, 300, 65535};
    std::vector<unsigned char> out(in.size());
    lowBytesOf16(in.data(), in.size(), out.data());
    EXPECT_EQ(out, (std::vector<unsigned char>{0, 255, 0, 44, 255}));
}

TEST(DoubleHalves, LowOrderHalfComesFirst) {
    uint32_t low = 7, high = 7;
    halvesOfDouble(1.0, &low, &high);  // 0x3FF0000000000000
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(high, 0x3FF00000u);
    halvesOfDouble(-2.75e-300, &low, &high);
    EXPECT_EQ(doubleFromHalves(low, high), -2.75e-300);
}

struct SaturationCase {
    const char *name;
    double value;
    int32_t asInt;
    unsigned char byte;
    uint16_t word;
};

void PrintTo(const SaturationCase &c, std::ostream *os) { *os << c.name; }

class Saturation : public ::testing::TestWithParam<SaturationCase> {};

TEST_P(Saturation, TruncatesTowardZeroThenCuts) {
    const SaturationCase &c = GetParam();
    EXPECT_EQ(saturateToInt32(c.value), c.asInt);
    EXPECT_EQ(storedByte(c.value), c.byte);
    EXPECT_EQ(storedWord(c.value), c.word);
}

const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Values, Saturation,
    ::testing::Values(SaturationCase{"fraction_truncated", 2.9, 2, 2, 2},
                      SaturationCase{"negative_fraction", -0.5, 0, 0, 0},
                      SaturationCase{"negative_truncated_toward_zero", -2.9, -2, 254, 65534},
                      SaturationCase{"just_above_255", 255.5, 255, 255, 255},
                      SaturationCase{"beyond_16_bits", 70000.0, 70000, 112, 4464},
                      SaturationCase{"above_int32", 3.0e9, INT32_MAX, 255, 65535},
                      SaturationCase{"below_int32", -3.0e9, INT32_MIN, 0, 0},
                      SaturationCase{"plus_infinity", kInf, INT32_MAX, 255, 65535},
                      SaturationCase{"minus_infinity", -kInf, INT32_MIN, 0, 0},
                      SaturationCase{"not_a_number", std::nan(""), 0, 0, 0}),
    [](const ::testing::TestParamInfo<SaturationCase> &c) { return std::string(c.param.name); });

TEST(BytesFromDoubleHalves, SaturatesBeforeCuttingTo8Bits) {
    const std::vector<double> values = {300.7, -1.0, 1.0e12, -1.0e12, 255.0};
    std::vector<uint32_t> halves(2 * values.size());
    for (size_t i = 0; i < values.size(); ++i) halvesOfDouble(values[i], &halves[2 * i], &halves[2 * i + 1]);
    std::vector<unsigned char> out(values.size());
    bytesFromDoubleHalves(halves.data(), values.size(), out.data());
    // 1e12 saturates at 2^31 - 1 (low byte 0xFF), -1e12 at -2^31 (low byte 0);
    // cutting the 64-bit integer instead would give 0x00 and 0x00.
    EXPECT_EQ(out, (std::vector<unsigned char>{44, 255, 255, 0, 255}));
}

TEST(ChooseBitsPerVoxel, EightBitsOnlyWithinZeroTo255) {
    EXPECT_EQ(chooseBitsPerVoxel(0.0f, 255.0f, false), 8);
    EXPECT_EQ(chooseBitsPerVoxel(0.0f, 255.5f, false), 16);
    EXPECT_EQ(chooseBitsPerVoxel(-0.5f, 3.0f, false), 16);
    EXPECT_EQ(chooseBitsPerVoxel(0.0f, 70000.0f, false), 16);
    EXPECT_EQ(chooseBitsPerVoxel(0.0f, 1.0f, true), 64);
}
