// The one-dimensional kernels, the in-plane stage, the z stage and the
// storing of output values, on tiny arrays with hand-computed values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "regrid_kernels.h"

using namespace regrid;

TEST(Interpolate1D, NearestSwitchesAtOneHalf) {
    const float s[2] = {10.0f, 20.0f};
    EXPECT_EQ(interpolate1D(0, 0.49f, s), 10.0f);
    EXPECT_EQ(interpolate1D(0, 0.5f, s), 20.0f);
}

TEST(Interpolate1D, LinearWeighsBothSamples) {
    const float s[2] = {10.0f, 20.0f};
    EXPECT_EQ(interpolate1D(1, 0.25f, s), 12.5f);
    EXPECT_EQ(interpolate1D(1, 1.5f, s), 25.0f);  // beyond the second sample it extrapolates
}

TEST(Interpolate1D, ParabolaReproducesAQuadratic) {
    // (x + 2)^2 at x = -1, 0, 1.
    const float s[3] = {1.0f, 4.0f, 9.0f};
    EXPECT_EQ(interpolate1D(2, 0.5f, s), 6.25f);
    EXPECT_EQ(interpolate1D(2, -0.5f, s), 2.25f);
    EXPECT_EQ(interpolate1D(2, 1.5f, s), 12.25f);
}

TEST(Interpolate1D, CatmullRomHandValues) {
    const float square[4] = {1.0f, 0.0f, 1.0f, 4.0f};  // x^2 at -1 .. 2
    EXPECT_EQ(interpolate1D(3, 0.5f, square), 0.25f);
    const float spike[4] = {0.0f, 0.0f, 1.0f, 0.0f};
    // 0.25 * (1 + 0.5 * (4 + 0.5 * -3)) = 0.5625
    EXPECT_EQ(interpolate1D(3, 0.5f, spike), 0.5625f);
    EXPECT_EQ(interpolate1D(3, 0.0f, spike), 0.0f);
    EXPECT_EQ(interpolate1D(3, 1.0f, spike), 1.0f);
}

TEST(CubicSpacing, EqualSpacingIsCatmullRom) {
    const float spike[4] = {0.0f, 0.0f, 1.0f, 0.0f};
    for (float step : {1.0f, 2.0f, 1.5f}) {
        CubicSpacing h = makeCubicSpacing(0.0f, step, 2 * step, 3 * step);
        EXPECT_EQ(h.hL, 1.0f);
        EXPECT_EQ(h.hR, 1.0f);
        for (float t : {0.0f, 0.25f, 0.5f, 0.9f})
            EXPECT_EQ(cubicSpacing(h, t, spike), interpolate1D(3, t, spike)) << "step " << step << " t " << t;
    }
}

TEST(CubicSpacing, UnequalSpacingTakesTheParabolaSlopes) {
    // Slices at 0, 2, 3, 5 holding z^2: the parabolas through three slices are
    // exact, so a cubic with their slopes at s1 and s2 reproduces z^2.
    const float z[4] = {0.0f, 2.0f, 3.0f, 5.0f};
    float s[4];
    for (int k = 0; k < 4; ++k) s[k] = z[k] * z[k];
    CubicSpacing h = makeCubicSpacing(z[0], z[1], z[2], z[3]);
    EXPECT_EQ(h.hL, 2.0f);
    EXPECT_EQ(h.hR, 2.0f);
    for (float t : {0.0f, 0.25f, 0.5f, 1.0f})
        EXPECT_NEAR(cubicSpacing(h, t, s), (2.0f + t) * (2.0f + t), 1e-5f) << "t " << t;

    // Other values: the slopes at both ends are those of the parabolas
    // through the three nearest slices at their true spacing.
    const float v[4] = {3.0f, -1.0f, 2.0f, 7.0f};
    CubicSpacing u = makeCubicSpacing(0.0f, 0.5f, 1.5f, 4.5f);  // hL = 0.5, hR = 3
    const float e = 1e-3f;
    float slope0 = (cubicSpacing(u, e, v) - cubicSpacing(u, 0.0f, v)) / e;
    float slope1 = (cubicSpacing(u, 1.0f, v) - cubicSpacing(u, 1.0f - e, v)) / e;
    // Parabola through (-0.5, 3), (0, -1), (1, 2): slope at 0 = (3*0.25 + (-4)) / (0.5*1.5).
    float left = (3.0f * 0.25f + (-1.0f - 3.0f)) / (0.5f * 1.5f);
    // Parabola through (0, -1), (1, 2), (4, 7): slope at 1.
    float right = (7.0f - 2.0f) / (3.0f * 4.0f) + 3.0f * 3.0f / 4.0f;
    EXPECT_NEAR(slope0, left, 2e-2f);
    EXPECT_NEAR(slope1, right, 2e-2f);
    EXPECT_NEAR(cubicSpacing(u, 0.0f, v), -1.0f, 1e-6f);
    EXPECT_NEAR(cubicSpacing(u, 1.0f, v), 2.0f, 1e-6f);
}

TEST(AxisTable, CapsTheStartAndLetsTheFractionPassOne) {
    AxisTable t = makeAxisTable(6, 0.5, 3);
    const int index[6] = {0, 0, 1, 1, 1, 1};
    const float fraction[6] = {0.0f, 0.5f, 0.0f, 0.5f, 1.0f, 1.5f};
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(t.index[c], index[c]) << c;
        EXPECT_EQ(t.fraction[c], fraction[c]) << c;
    }
}

namespace {
// A 4 x 3 slice holding 10*x + 100*y, resampled to twice the density along
// both axes with 8 x 6 outputs, so the last output column and row lie half a
// voxel beyond the input (fraction 1.5).
std::vector<float> resampleRamp(int dx, int dy) {
    const int X = 4, Y = 3, Xo = 8, Yo = 6;
    std::vector<float> in(X * Y), out(Xo * Yo), scratch(Xo * Y);
    for (int y = 0; y < Y; ++y)
        for (int x = 0; x < X; ++x) in[x + X * y] = 10.0f * x + 100.0f * y;
    AxisTable columns = makeAxisTable(Xo, 0.5, X);
    AxisTable rows = makeAxisTable(Yo, 0.5, Y);
    resampleSlice(SliceResampling{X, Y, Xo, Yo, &columns, &rows, dx, dy}, in.data(), out.data(), scratch.data());
    return out;
}
}  // namespace

TEST(ResampleSlice, LinearAndCubicAreExactOnARampAndExtrapolateAtTheFarEdge) {
    for (int degree : {1, 3}) {
        std::vector<float> out = resampleRamp(degree, degree);
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 8; ++c)
                EXPECT_FLOAT_EQ(out[c + 8 * r], 5.0f * c + 50.0f * r) << "degree " << degree << " at " << c << "," << r;
    }
}

TEST(ResampleSlice, NearestTakesTheLastColumnAtTheFarEdge) {
    std::vector<float> out = resampleRamp(0, 0);
    const float columnValue[8] = {0, 10, 10, 20, 20, 30, 30, 30};
    const float rowValue[6] = {0, 100, 100, 200, 200, 200};
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 8; ++c) EXPECT_EQ(out[c + 8 * r], columnValue[c] + rowValue[r]) << c << "," << r;
}

TEST(ResampleSlice, CubicUsesTheEdgeParabolasAndCatmullRomInside) {
    // One row of 5 samples of a spike; degree 3 along x, nearest along y.
    const int X = 5, Y = 2, Xo = 10, Yo = 2;
    std::vector<float> in = {0, 0, 1, 0, 0, 0, 0, 1, 0, 0}, out(Xo * Yo), scratch(Xo * Y);
    AxisTable columns = makeAxisTable(Xo, 0.5, X);
    AxisTable rows = makeAxisTable(Yo, 1.0, Y);
    resampleSlice(SliceResampling{X, Y, Xo, Yo, &columns, &rows, 3, 0}, in.data(), out.data(), scratch.data());
    // c = 1: x0 = 0, parabola through 0, 0, 1 centred on column 1 at t = -0.5: 0 + -0.25*(1 + -0.5*1) = -0.125.
    EXPECT_FLOAT_EQ(out[1], -0.125f);
    // c = 3: x0 = 1, Catmull-Rom through 0, 0, 1, 0 at 0.5.
    EXPECT_FLOAT_EQ(out[3], 0.5625f);
    // c = 7: x0 = 3 = X - 2, parabola through 1, 0, 0 centred on column 3 at t = 0.5: 0 + 0.25*(-1 + 0.5*1) = -0.125.
    EXPECT_FLOAT_EQ(out[7], -0.125f);
    // c = 9: x0 = 3, t = 1.5: 0 + 0.75*(-1 + 1.5*1) = 0.375.
    EXPECT_FLOAT_EQ(out[9], 0.375f);
    EXPECT_FLOAT_EQ(out[Xo + 3], 0.5625f);
}

TEST(InterpolateAlongZ, DegreesAndTheLinearFallbackAtChunkEnds) {
    const float locs[4] = {0.0f, 1.0f, 2.0f, 3.0f};
    const float p0[1] = {0.0f}, p1[1] = {0.0f}, p2[1] = {1.0f}, p3[1] = {0.0f};
    const float *planes[4] = {p0, p1, p2, p3};
    struct Row {
        int degree, i;
        float z, expected;
    };
    const Row rows[] = {
        {1, 1, 1.25f, 0.25f}, {0, 1, 1.4f, 0.0f}, {0, 1, 1.5f, 1.0f}, {3, 1, 1.5f, 0.5625f},
        // Between the first two and the last two slices the cubic is linear.
        {3, 0, 0.5f, 0.0f}, {3, 2, 2.25f, 0.75f},
    };
    for (const Row &row : rows) {
        float out[1];
        interpolateAlongZ(row.degree, row.i, 4, locs, planes, row.z, out, 1);
        EXPECT_EQ(out[0], row.expected) << "degree " << row.degree << " after slice " << row.i << " at " << row.z;
    }
}

struct StoreCase {
    const char *name;
    int type;
    float source;
    int expected;
};

void PrintTo(const StoreCase &c, std::ostream *os) { *os << c.name; }

class StoreSliceTest : public ::testing::TestWithParam<StoreCase> {};

TEST_P(StoreSliceTest, RoundsAndClamps) {
    const StoreCase &c = GetParam();
    unsigned char dst[4] = {0, 0, 0, 0};
    int32_t lo = 2147483647, hi = -2147483647 - 1;
    storeSlice(c.type, &c.source, 1, 1, dst, lo, hi);
    int stored = 0;
    switch (c.type) {
    case typeUInt8: stored = dst[0]; break;
    case typeInt8: stored = static_cast<int8_t>(dst[0]); break;
    case typeUInt16: { uint16_t v; std::memcpy(&v, dst, 2); stored = v; break; }
    case typeInt16: { int16_t v; std::memcpy(&v, dst, 2); stored = v; break; }
    }
    EXPECT_EQ(stored, c.expected);
    EXPECT_EQ(lo, c.expected);
    EXPECT_EQ(hi, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    EveryOutputType, StoreSliceTest,
    ::testing::Values(StoreCase{"u8_254_6", typeUInt8, 254.6f, 255}, StoreCase{"u8_minus_0_4", typeUInt8, -0.4f, 0},
                      StoreCase{"u8_300", typeUInt8, 300.0f, 255}, StoreCase{"u8_3_49", typeUInt8, 3.49f, 3},
                      StoreCase{"u8_minus_7", typeUInt8, -7.0f, 0}, StoreCase{"u16_65535_2", typeUInt16, 65535.2f, 65535},
                      StoreCase{"u16_70000", typeUInt16, 70000.0f, 65535}, StoreCase{"u16_1000_5", typeUInt16, 1000.5f, 1001},
                      StoreCase{"u16_minus_3", typeUInt16, -3.0f, 0}, StoreCase{"s8_minus_128_6", typeInt8, -128.6f, -128},
                      StoreCase{"s8_minus_3_7", typeInt8, -3.7f, -3}, StoreCase{"s8_127_4", typeInt8, 127.4f, 127},
                      StoreCase{"s8_200", typeInt8, 200.0f, 127}, StoreCase{"s16_minus_40000", typeInt16, -40000.0f, -32768},
                      StoreCase{"s16_minus_0_7", typeInt16, -0.7f, 0}, StoreCase{"s16_40000", typeInt16, 40000.0f, 32767}),
    [](const ::testing::TestParamInfo<StoreCase> &c) { return std::string(c.param.name); });

// The store as first written, one branch per bound, for the vector form to
// be held against.
template <typename T>
void storeRoundedByBranches(const float *source, std::size_t count, unsigned char *dst, float low, float high,
                            int32_t &minValue, int32_t &maxValue) {
    for (std::size_t k = 0; k < count; ++k) {
        float v = source[k] + 0.5f;
        int32_t stored;
        if (v < low)
            stored = static_cast<int32_t>(low);
        else if (v > high)
            stored = static_cast<int32_t>(high);
        else
            stored = static_cast<int32_t>(v);
        T value = static_cast<T>(stored);
        std::memcpy(dst + k * sizeof(T), &value, sizeof(T));
        if (stored < minValue) minValue = stored;
        if (stored > maxValue) maxValue = stored;
    }
}

TEST(StoreSlice, SameBytesAndRangeAsTheBranchingStore) {
    // Values around every bound and every half, and random ones far beyond,
    // at a length that is no multiple of a vector.
    std::vector<float> values;
    for (float edge : {-40000.0f, -32768.0f, -128.0f, 0.0f, 127.0f, 255.0f, 32767.0f, 65535.0f})
        for (float d : {-1.0f, -0.5f, -0.49999997f, 0.0f, 0.49999997f, 0.5f, 1.0f})
            values.push_back(edge + d);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> wide(-80000.0f, 80000.0f);
    while (values.size() < 4099) values.push_back(wide(random));
    struct Type {
        int code;
        float low, high;
        int bytes;
    };
    for (const Type &t : {Type{typeUInt8, 0.0f, 255.0f, 1}, Type{typeInt8, -128.0f, 127.0f, 1},
                          Type{typeUInt16, 0.0f, 65535.0f, 2}, Type{typeInt16, -32768.0f, 32767.0f, 2}}) {
        std::vector<unsigned char> fast(values.size() * t.bytes), reference(fast.size());
        int32_t lo = 5, hi = 6, refLo = 5, refHi = 6;
        storeSlice(t.code, values.data(), static_cast<int>(values.size()), 1, fast.data(), lo, hi);
        switch (t.code) {
        case typeUInt8: storeRoundedByBranches<uint8_t>(values.data(), values.size(), reference.data(), t.low, t.high, refLo, refHi); break;
        case typeInt8: storeRoundedByBranches<int8_t>(values.data(), values.size(), reference.data(), t.low, t.high, refLo, refHi); break;
        case typeUInt16: storeRoundedByBranches<uint16_t>(values.data(), values.size(), reference.data(), t.low, t.high, refLo, refHi); break;
        case typeInt16: storeRoundedByBranches<int16_t>(values.data(), values.size(), reference.data(), t.low, t.high, refLo, refHi); break;
        }
        EXPECT_TRUE(fast == reference) << "type " << t.code;
        EXPECT_EQ(lo, refLo) << "type " << t.code;
        EXPECT_EQ(hi, refHi) << "type " << t.code;
    }
}

TEST(StoreSlice, RunningRangeAndBinaryPacking) {
    const float values[5] = {3.2f, 250.0f, 17.0f, 2.6f, 100.0f};
    unsigned char dst[5];
    int32_t lo = 2147483647, hi = -2147483647 - 1;
    storeSlice(typeUInt8, values, 5, 1, dst, lo, hi);
    EXPECT_EQ(lo, 3);
    EXPECT_EQ(hi, 250);

    const float signedDistances[9] = {-1.0f, 0.0f, 0.1f, 5.0f, -0.5f, 0.0f, 0.0f, 0.0f, 2.0f};
    unsigned char bits[2] = {0xFF, 0xFF};
    lo = 7;
    hi = 7;
    storeSlice(typeBinary, signedDistances, 3, 3, bits, lo, hi);
    EXPECT_EQ(bits[0], 0x30);  // only voxels 2 and 3 are above 0
    EXPECT_EQ(bits[1], 0x80);  // the ninth voxel is the top bit of the second byte; fill bits clear
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 1);
}
