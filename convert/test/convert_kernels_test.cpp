// Kernels of the conversion programs on tiny hand-checked arrays: depth and
// out-of-range rules, binary scenes, 1-bit packing, slice order, previews
// and the phantom.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>

#include "convert_kernels.h"
#include "convert_options.h"
#include "phantom.h"
#include "preview.h"

using namespace im0;

namespace {

// Small arrays go through free functions that either fill an output vector or throw ConvertError,
// and the results are compared with values worked out by hand. Rules with many cases run as
// parameterised tables, where one test body reads its inputs and expected result from a row.
// Preview tests build a scene with ramp(), render it, and read it back through tilePixel(), which
// uses the tile positions stored in the Picture, so margins may change without breaking them. The
// phantom tests compare whole generated scenes, first by seed and then by the set of values they
// hold.
struct DepthCase {
    const char *name;
    std::vector<double> values;
    int bits;
    RangeRule rule;
    std::vector<uint16_t> expected;  // empty: the rule refuses
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name when a case fails.
// It has to stay in the same namespace as DepthCase, or the lookup misses it and the report falls
// back to raw bytes.
void PrintTo(const DepthCase &c, std::ostream *os) { *os << c.name; }

class DepthRule : public ::testing::TestWithParam<DepthCase> {};

TEST_P(DepthRule, FollowsTheRule) {
    const DepthCase &c = GetParam();
    std::vector<uint16_t> out;
    // An empty expectation selects the throwing branch, so a row cannot describe an empty input
    // that converts to an empty output.
    if (c.expected.empty()) {
        EXPECT_THROW(toDepth(c.values.data(), c.values.size(), c.bits, c.rule, out), ConvertError);
        return;
    }
    toDepth(c.values.data(), c.values.size(), c.bits, c.rule, out);
    EXPECT_EQ(out, c.expected);
}

// The uint16 form follows the rule as the double form does, for the cases
// whose values it holds.
TEST_P(DepthRule, TheWordFormFollowsItToo) {
    const DepthCase &c = GetParam();
    if (!std::all_of(c.values.begin(), c.values.end(),
                     [](double v) { return v >= 0.0 && v <= 65535.0 && std::floor(v) == v; }))
        GTEST_SKIP() << "values a uint16 does not hold";
    const std::vector<uint16_t> words(c.values.begin(), c.values.end());
    std::vector<uint16_t> out;
    if (c.expected.empty()) {
        EXPECT_THROW(toDepth(words.data(), words.size(), c.bits, c.rule, out), ConvertError);
        return;
    }
    toDepth(words.data(), words.size(), c.bits, c.rule, out);
    EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DepthRule,
    ::testing::Values(
        DepthCase{"FitsKeptAndRounded", {0, 3.5, 254.4, 255}, 8, RangeRule::Fail, {0, 4, 254, 255}},
        DepthCase{"OutsideRefused", {-5, 0, 300}, 8, RangeRule::Fail, {}},
        DepthCase{"OutsideClamped", {-5, 0, 100.4, 300}, 8, RangeRule::Clamp, {0, 0, 100, 255}},
        // (v + 5) * 255 / 305, halves up: 0, 4.18, 88.12, 255
        DepthCase{"OutsideRescaled", {-5, 0, 100.4, 300}, 8, RangeRule::Rescale, {0, 4, 88, 255}},
        // (v - 2) * 255 / 198: a fitting scene is spread over the depth too
        DepthCase{"RescaleSpreadsAFittingScene", {2, 7, 200}, 8, RangeRule::Rescale, {0, 6, 255}},
        DepthCase{"RescaleOfOneValueIsZero", {5, 5}, 8, RangeRule::Rescale, {0, 0}},
        DepthCase{"SixteenBitsClampAboveTop", {70000, 65535, 1}, 16, RangeRule::Clamp, {65535, 65535, 1}},
        DepthCase{"SixteenBitsNegativeRefused", {-1, 4000}, 16, RangeRule::Fail, {}},
        DepthCase{"SixteenBitsKept", {0, 1, 65535}, 16, RangeRule::Fail, {0, 1, 65535}},
        DepthCase{"AboveEightBitsRefused", {0, 300}, 8, RangeRule::Fail, {}},
        DepthCase{"RescaleOfAnInfiniteValueRefused", {0, 7, std::numeric_limits<double>::infinity()}, 8,
                  RangeRule::Rescale, {}},
        DepthCase{"RescaleOfMinusInfinityRefused", {-std::numeric_limits<double>::infinity(), 7}, 16,
                  RangeRule::Rescale, {}}),
    [](const auto &c) { return std::string(c.param.name); });

// 255 is the last value that keeps 8 bits. A negative value also moves the choice to 16 although
// it fits neither depth; the range rule in toDepth() then decides what happens to it.
TEST(DepthChoice, EightBitsOnlyWhenEveryValueFits) {
    std::vector<double> a{0, 255}, b{0, 256}, c{-1, 3};
    EXPECT_EQ(chooseBits(scanRange(a.data(), a.size())), 8);
    EXPECT_EQ(chooseBits(scanRange(b.data(), b.size())), 16);
    EXPECT_EQ(chooseBits(scanRange(c.data(), c.size())), 16);
}

// Even the Fail rule lets a NaN through, so the count in the report is how a caller learns that a
// stored 0 was not a real zero.
TEST(DepthChoice, NotANumberStoredAsZeroAndCounted) {
    std::vector<double> v{std::numeric_limits<double>::quiet_NaN(), 9};
    std::vector<uint16_t> out;
    DepthReport r = toDepth(v.data(), v.size(), 8, RangeRule::Fail, out);
    EXPECT_EQ(out, (std::vector<uint16_t>{0, 9}));
    EXPECT_EQ(r.notANumber, 1u);
}

TEST(Binary, ThresholdLabelAndNonZero) {
    std::vector<double> v{0, 1, 2, 3, -1};
    std::vector<uint16_t> out;
    thresholdToBinary(v.data(), v.size(), 2, out);
    EXPECT_EQ(out, (std::vector<uint16_t>{0, 0, 1, 1, 0}));
    labelToBinary(v.data(), v.size(), 1, out);
    EXPECT_EQ(out, (std::vector<uint16_t>{0, 1, 0, 0, 0}));
    nonZeroToBinary(v.data(), v.size(), out);
    EXPECT_EQ(out, (std::vector<uint16_t>{0, 1, 1, 1, 1}));
    const std::vector<uint16_t> words{0, 1, 2, 3, 65535};
    labelToBinary(words.data(), words.size(), 65535, out);
    EXPECT_EQ(out, (std::vector<uint16_t>{0, 0, 0, 0, 1}));
    nonZeroToBinary(words.data(), words.size(), out);
    EXPECT_EQ(out, (std::vector<uint16_t>{0, 1, 1, 1, 1}));
}

TEST(BitPacking, SlicesBeginOnByteBoundariesMostSignificantBitFirst) {
    // Two 3 x 3 slices: 9 voxels take 2 bytes each; the ninth voxel is the
    // top bit of the second byte, the rest of that byte is fill.
    std::vector<uint16_t> v(18, 0);
    v[0] = 1;       // slice 0, first voxel
    v[8] = 1;       // slice 0, ninth voxel
    // A slice holds 9 voxels, so this is index 1 of slice 1. It lands in the third byte, because
    // slice 1 starts on a fresh byte, and the second bit from the top gives 0x40.
    v[9 + 1] = 1;   // slice 1, second voxel
    std::vector<uint8_t> packed = packBits(v.data(), 3, 3, 2);
    EXPECT_EQ(packed, (std::vector<uint8_t>{0x80, 0x80, 0x40, 0x00}));
    // Filling with 7 shows that unpacking writes the zeros as well as the ones; a zeroed buffer
    // would hide voxels that were skipped.
    std::vector<uint16_t> back(18, 7);
    unpackBits(packed.data(), 3, 3, 2, back.data());
    EXPECT_EQ(back, v);
    // Nine voxels of one bit round up to 2 bytes, while at 16 bits they take 9 * 2 = 18.
    EXPECT_EQ(sliceBytes(3, 3, 1), 2u);
    EXPECT_EQ(sliceBytes(3, 3, 16), 18u);
}

TEST(SliceOrder, UpwardAxisKeepsOrderAndTakesLocationsFromOrigin) {
    double origin[3] = {90, 125, -71};
    double lps[3][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
    Geometry g;
    g.nz = 3;
    // The return value says whether the slices must be reversed. Here the third axis already
    // points up, so locations simply step from the origin: -71, -71 + 2, -71 + 4.
    EXPECT_FALSE(sliceGeometry(origin, lps, 2.0, 3, g));
    EXPECT_EQ(g.locations, (std::vector<double>{-71, -69, -67}));
    EXPECT_EQ(g.axes[0][0], -1.0);
    EXPECT_EQ(g.axes[2][2], 1.0);
}

TEST(SliceOrder, DownwardAxisIsReversedSoLocationsIncrease) {
    double origin[3] = {0, 0, 10};
    double down[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
    Geometry g;
    // A true result goes with a geometry that is already turned round: the origin moves to the far
    // end, 10 - 3 * 2.5 = 2.5, and the slice axis changes sign.
    EXPECT_TRUE(sliceGeometry(origin, down, 2.5, 4, g));
    // Slices lay at z = 10, 7.5, 5, 2.5; reversed, slice 0 is the one at 2.5.
    EXPECT_EQ(g.locations, (std::vector<double>{2.5, 5, 7.5, 10}));
    EXPECT_EQ(g.origin[2], 2.5);
    EXPECT_EQ(g.axes[2][2], 1.0);
    std::vector<int> values{0, 1, 2, 3};
    // sliceGeometry() is given no voxels, so the caller has to reverse them in a separate step.
    // Without it the data would stay in the old order under the new locations. The arguments here
    // mean one value per slice and four slices.
    reverseSlices(values, 1, 4);
    EXPECT_EQ(values, (std::vector<int>{3, 2, 1, 0}));
}

TEST(SliceOrder, ExportMovesTheOriginToTheFirstLocationAndAveragesUnevenSteps) {
    Geometry g;
    g.nz = 3;
    g.origin[2] = 0.0;
    g.locations = {4, 6, 8};
    ExportGeometry e = exportGeometry(g);
    EXPECT_EQ(e.origin[2], 4.0);
    EXPECT_EQ(e.spacingZ, 2.0);
    EXPECT_TRUE(e.uniform);
    // The steps are 1 and 3, so the spacing is the mean, (4 - 0) / 2 = 2. That equals the spacing
    // of the even case above, and only the uniform flag tells the two apart.
    g.locations = {0, 1, 4};
    e = exportGeometry(g);
    EXPECT_EQ(e.spacingZ, 2.0);
    EXPECT_FALSE(e.uniform);
}

// One bad extent is enough for a refusal, whichever position it is in. 40000 is above 32767, the
// largest value of a signed 16-bit field, and a single voxel is the smallest scene accepted.
TEST(Extents, RefusedWhenNotPositiveOrBeyondAHeader) {
    EXPECT_THROW(checkExtents(0, 4, 4, "x"), ConvertError);
    EXPECT_THROW(checkExtents(4, -1, 4, "x"), ConvertError);
    EXPECT_THROW(checkExtents(4, 4, 40000, "x"), ConvertError);
    EXPECT_NO_THROW(checkExtents(1, 1, 1, "x"));
}

// Builds a scene whose voxels count up from 10 in storage order, x fastest, so a pixel's value
// tells which voxel it came from. One-bit scenes alternate 0 and 1 instead. The extents must be
// set before voxelCount() is called, and all locations stay 0 unless a test fills them in.
SceneVolume ramp(int nx, int ny, int nz, int bits) {
    SceneVolume s;
    s.geometry.nx = nx;
    s.geometry.ny = ny;
    s.geometry.nz = nz;
    s.geometry.locations.resize(nz);
    s.bits = bits;
    s.voxels.resize(s.geometry.voxelCount());
    for (size_t i = 0; i < s.voxels.size(); ++i) s.voxels[i] = static_cast<uint16_t>(bits == 1 ? i % 2 : 10 + i);
    return s;
}

// Pixel (x, y) of tile t's image, first channel.
uint8_t tilePixel(const Picture &p, int t, int x, int y) {
    // Rows are stored one after another with the channels of a pixel side by side, so the pixel
    // index is multiplied by the channel count last.
    return p.pixels[(static_cast<size_t>(p.tileY[t] + y) * p.width + p.tileX[t] + x) * p.channels];
}

TEST(Preview, EvenSlicesAndGridOfTiles) {
    // The result matches the middles of four equal parts of ten slices, 1.25, 3.75, 6.25 and 8.75,
    // cut down to whole numbers. Asking for more slices than exist gives each one once.
    EXPECT_EQ(evenSlices(10, 4), (std::vector<int>{1, 3, 6, 8}));
    EXPECT_EQ(evenSlices(3, 12), (std::vector<int>{0, 1, 2}));
    SceneVolume s = ramp(7, 5, 10, 16);
    Picture p = renderPreview(s, nullptr, {0, 1, 2, 3});   // 2 x 2 tiles
    EXPECT_EQ(p.channels, 1);
    EXPECT_EQ(p.tileWidth, 7);
    EXPECT_EQ(p.tileHeight, 5);
    ASSERT_EQ(p.tileX.size(), 4u);
    EXPECT_EQ(p.tileY[0], p.tileY[1]);
    EXPECT_EQ(p.tileX[2], p.tileX[0]);
    EXPECT_GT(p.tileY[2], p.tileY[0] + 5);
    // The distance between two tile origins is the full cell width including margins, so the
    // picture must be a whole number of cells wide.
    EXPECT_EQ(p.width, 2 * (p.tileX[1] - p.tileX[0]));
    p = renderPreview(s, nullptr, {0, 1, 2, 3, 4});        // 3 x 2 tiles, one empty
    EXPECT_EQ(p.width, 3 * (p.tileX[1] - p.tileX[0]));
    // The last pixel belongs to the unused sixth cell, which has to stay black.
    EXPECT_EQ(p.pixels[p.pixels.size() - 1], 0);
}

TEST(Preview, GreyFromSmallestToLargestAndBinaryBlackWhite) {
    SceneVolume s = ramp(4, 1, 2, 16);                      // values 10 .. 17
    Picture p = renderPreview(s, nullptr, {0, 1});
    EXPECT_EQ(tilePixel(p, 0, 0, 0), 0);                    // 10 -> 0
    EXPECT_EQ(tilePixel(p, 1, 3, 0), 255);                  // 17 -> 255
    SceneVolume b = ramp(4, 1, 1, 1);                       // 0 1 0 1
    p = renderPreview(b, nullptr, {0});
    for (int x = 0; x < 4; ++x) EXPECT_EQ(tilePixel(p, 0, x, 0), x % 2 ? 255 : 0) << x;
    EXPECT_FALSE(p.constant);
}

// A 16-bit image's window leaves out its extreme half-percents: one
// saturated voxel does not darken the rest.
TEST(Preview, SixteenBitWindowSkipsTheExtremes) {
    SceneVolume s = ramp(100, 10, 1, 16);                   // values 10 .. 1009
    s.voxels[0] = 65535;
    Picture p = renderPreview(s, nullptr, {0});
    // Sorted, the values are 11 .. 1009, 65535: the window runs from the
    // sixth, 16, to the 995th, 1005.
    EXPECT_EQ(tilePixel(p, 0, 6, 0), 0);                    // 16
    EXPECT_EQ(tilePixel(p, 0, 2, 0), 0);                    // 12: below, drawn black
    EXPECT_EQ(tilePixel(p, 0, 95, 9), 255);                 // 1005
    EXPECT_EQ(tilePixel(p, 0, 0, 0), 255);                  // 65535: above, drawn white
    EXPECT_EQ(tilePixel(p, 0, 99, 9), 255);                 // 1009
    EXPECT_EQ(tilePixel(p, 0, 9, 5), ((519u - 16u) * 255u + 989u / 2) / 989u);   // 519
    EXPECT_EQ(tilePixel(p, 0, 94, 9), ((1004u - 16u) * 255u + 989u / 2) / 989u);  // 1004: below the top
}

// Under the tiles a bar runs from black to white with the window's ends
// written under it; a binary scene has none.
TEST(Preview, GreyBarShowsTheWindow) {
    SceneVolume s = ramp(30, 4, 2, 8);                      // values 10 .. 249
    Picture p = renderPreview(s, nullptr, {0, 1});
    ASSERT_GT(p.barY, p.tileY[0] + p.tileHeight);
    EXPECT_EQ(p.barLow, 10);
    EXPECT_EQ(p.barHigh, 249);
    const size_t row = static_cast<size_t>(p.barY + 3) * p.width;
    EXPECT_EQ(p.pixels[row + 2], 0);
    EXPECT_EQ(p.pixels[row + 2 + p.barWidth - 1], 255);
    EXPECT_LT(p.pixels[row + 2 + p.barWidth / 3], p.pixels[row + 2 + 2 * p.barWidth / 3]);
    Picture numbers = p;
    std::fill(numbers.pixels.begin(), numbers.pixels.end(), 0);
    drawText(numbers, 2, p.barY + 8, "10", 255);
    drawText(numbers, 2 + p.barWidth - 17, p.barY + 8, "249", 255);
    for (int y = p.barY + 8; y < p.barY + 15; ++y)
        for (int x = 0; x < p.width; ++x)
            EXPECT_EQ(p.pixels[static_cast<size_t>(y) * p.width + x], numbers.pixels[static_cast<size_t>(y) * p.width + x])
                << x << "," << y;
    EXPECT_EQ(renderPreview(ramp(4, 1, 1, 1), nullptr, {0}).barY, -1);
}

// A label map is drawn in colours, one a label, 0 black, without a bar.
TEST(Preview, LabelMapInItsOwnColours) {
    SceneVolume s = ramp(3, 1, 1, 16);
    s.voxels = {0, 1, 300};
    Picture p = renderPreview(s, nullptr, {0}, true);
    ASSERT_EQ(p.channels, 3);
    EXPECT_EQ(p.barY, -1);
    uint8_t expected[3][3] = {{0, 0, 0}, {255, 0, 0}, {0, 0, 0}};
    labelColour(300, expected[2]);
    for (int x = 0; x < 3; ++x)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(p.pixels[(static_cast<size_t>(p.tileY[0]) * p.width + p.tileX[0] + x) * 3 + c], expected[x][c])
                << x << "," << c;
    // Neighbouring labels differ clearly, and none is black.
    for (uint16_t v = 1; v < 200; ++v) {
        uint8_t a[3], b[3];
        labelColour(v, a);
        labelColour(static_cast<uint16_t>(v + 1), b);
        EXPECT_GT(std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]), 60) << v;
        EXPECT_GT(a[0] + a[1] + a[2], 150) << v;
    }
}

TEST(Preview, OverlayBlendsItsColourAndMustMatchTheScene) {
    SceneVolume s = ramp(2, 1, 1, 8);                       // 10, 11: grey 0, 255
    SceneVolume o = ramp(2, 1, 1, 1);                       // 0, 1
    Picture p = renderPreview(s, &o, {0});
    EXPECT_EQ(p.channels, 3);
    const size_t at = (static_cast<size_t>(p.tileY[0]) * p.width + p.tileX[0]) * 3;
    // Six bytes cover two RGB pixels. Where the overlay is 0 the grey 0 is kept; where it is 1,
    // grey 255 is mixed half and half with red, giving 255, then 255 / 2 = 127 twice.
    EXPECT_EQ(std::vector<uint8_t>(p.pixels.begin() + at, p.pixels.begin() + at + 6),
              (std::vector<uint8_t>{0, 0, 0, 255, 127, 127}));
    SceneVolume other = ramp(3, 1, 1, 1);
    EXPECT_THROW(renderPreview(s, &other, {0}), ConvertError);
    // Slices are numbered from 0, so slice 1 of a one-slice scene is out of range.
    EXPECT_THROW(renderPreview(s, nullptr, {1}), ConvertError);
}

// Tiles are axial with anterior at the top and the body's right on the left
// whatever the scene's axes (x to the left, y to the back, z up): one set
// voxel, (1, 0, 0) of a 4 x 3 x 2 scene, lands where its side says.
struct OrientationCase {
    const char *name;
    // Row i is the direction in which the scene's index i runs. In the swapped case x runs to the
    // back, so the voxel at x = 1 lands one row down, at (0, 1).
    double axes[3][3];
    int width, height;          // of a tile
    int x, y;                   // where the voxel lands in tile 0
    const char *letters;        // top, bottom, left, right
};
void PrintTo(const OrientationCase &c, std::ostream *os) { *os << c.name; }

class PreviewOrientation : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(PreviewOrientation, AnteriorUpRightOnTheLeft) {
    const OrientationCase &c = GetParam();
    SceneVolume s = ramp(4, 3, 2, 1);
    std::fill(s.voxels.begin(), s.voxels.end(), 0);
    // x runs fastest in storage, so index 1 is voxel (1, 0, 0).
    s.voxels[1] = 1;
    std::memcpy(s.geometry.axes, c.axes, sizeof c.axes);
    const TileLayout layout = tileLayout(s.geometry);
    EXPECT_EQ(std::string({layout.top, layout.bottom, layout.left, layout.right}), c.letters);
    Picture p = renderPreview(s, nullptr, {0});
    // These must stop the test on a mismatch, because the loop below reads pixels using the
    // expected size.
    ASSERT_EQ(p.tileWidth, c.width);
    ASSERT_EQ(p.tileHeight, c.height);
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            EXPECT_EQ(tilePixel(p, 0, x, y), x == c.x && y == c.y ? 255 : 0) << x << "," << y;
}

// An axis that runs against the picture is mirrored: with columns running right, x = 1 of 4 lands
// at 4 - 1 - 1 = 2. In the sagittal case the tile is as wide as the scene has slices, 2, and as
// high as it has columns, 4.
INSTANTIATE_TEST_SUITE_P(
    Axes, PreviewOrientation,
    ::testing::Values(
        OrientationCase{"scanner_axes", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 4, 3, 1, 0, "APRL"},
        OrientationCase{"rows_run_forward", {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}}, 4, 3, 1, 2, "APRL"},
        OrientationCase{"columns_run_right", {{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 4, 3, 2, 0, "APRL"},
        OrientationCase{"rows_and_columns_swapped", {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}}, 3, 4, 0, 1, "APRL"},
        // Sagittal slices: the tiles go through the scene's rows (which run down).
        OrientationCase{"sagittal_scene", {{0, 1, 0}, {0, 0, -1}, {1, 0, 0}}, 2, 4, 0, 1, "APRL"},
        // A slight turn keeps the letters of the nearest axis.
        OrientationCase{"turned_a_little", {{0.99, 0.14, 0}, {-0.14, 0.99, 0}, {0, 0, 1}}, 4, 3, 1, 0, "APRL"}),
    [](const auto &c) { return std::string(c.param.name); });

TEST(Preview, LabelsGiveEachSlicesNumberAndLocation) {
    SceneVolume s = ramp(20, 6, 4, 8);
    s.geometry.locations = {-3, -1.5, 0, 7.25};
    Picture p = renderPreview(s, nullptr, {1, 3});
    // The label line under each tile, against the same text drawn alone.
    for (int t = 0; t < 2; ++t) {
        Picture expected = p;
        std::fill(expected.pixels.begin(), expected.pixels.end(), 0);
        const std::string text = t == 0 ? "1: -1.5" : "3: 7.25";
        const int cell = p.tileX[1] - p.tileX[0];
        const int cellX = t * cell, textWidth = 6 * static_cast<int>(text.size()) - 1;
        const int y = p.tileY[t] + std::max(p.tileHeight, 7) + 11;   // under the bottom letter
        drawText(expected, cellX + (cell - textWidth) / 2, y, text, 255);
        for (int row = y; row < y + 7; ++row)
            for (int x = cellX; x < cellX + cell; ++x)
                EXPECT_EQ(p.pixels[static_cast<size_t>(row) * p.width + x],
                          expected.pixels[static_cast<size_t>(row) * p.width + x])
                    << text << " at " << x << "," << row;
    }
}

// The orientation letters keep two pixels from the tile and from each
// other (and from the slice's label), for tiles of any size, even those
// smaller than a letter: white pixels outside the tile, joined when less
// than two pixels apart, make seven groups, the four letters and the three
// marks of the label "0: 0".
TEST(Preview, LettersTouchNeitherTheTileNorEachOther) {
    for (const auto &size : std::vector<std::pair<int, int>>{{1, 2}, {2, 3}, {7, 5}, {12, 2}, {30, 20}}) {
        SceneVolume s = ramp(size.first, size.second, 1, 1);
        std::fill(s.voxels.begin(), s.voxels.end(), 1);
        s.voxels[0] = 0;                                    // not constant
        const Picture p = renderPreview(s, nullptr, {0});
        const int x0 = p.tileX[0], y0 = p.tileY[0], w = p.tileWidth, h = p.tileHeight;
        auto inTile = [&](int x, int y) { return x >= x0 && x < x0 + w && y >= y0 && y < y0 + h; };
        auto white = [&](int x, int y) {
            return x >= 0 && y >= 0 && x < p.width && y < p.height && !inTile(x, y) &&
                   p.pixels[static_cast<size_t>(y) * p.width + x] == 255;
        };
        for (int y = y0 - 2; y < y0 + h + 2; ++y)
            for (int x = x0 - 2; x < x0 + w + 2; ++x)
                EXPECT_FALSE(white(x, y)) << size.first << "x" << size.second << " at " << x << "," << y;
        std::vector<int> group(static_cast<size_t>(p.width) * p.height, -1);
        int groups = 0;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) {
                if (!white(x, y) || group[static_cast<size_t>(y) * p.width + x] >= 0) continue;
                std::vector<std::pair<int, int>> stack = {{x, y}};
                group[static_cast<size_t>(y) * p.width + x] = groups;
                while (!stack.empty()) {
                    auto [cx, cy] = stack.back();
                    stack.pop_back();
                    for (int dy = -2; dy <= 2; ++dy)
                        for (int dx = -2; dx <= 2; ++dx) {
                            const int nx = cx + dx, ny = cy + dy;
                            if (!white(nx, ny) || group[static_cast<size_t>(ny) * p.width + nx] >= 0) continue;
                            group[static_cast<size_t>(ny) * p.width + nx] = groups;
                            stack.push_back({nx, ny});
                        }
                }
                ++groups;
            }
        EXPECT_EQ(groups, 7) << size.first << "x" << size.second;
    }
}

// Connectivity in the heat scale over a fixed window: the same value, the
// same colour, in the tiles and along the bar, every level brighter than
// the one below; the bar's ends say the values and the units line says
// what they are.
TEST(Preview, HeatScaleWithFixedWindowAndUnits) {
    SceneVolume s = ramp(3, 1, 1, 16);
    s.voxels = {0, 2048, 4096};
    PreviewStyle style;
    style.colours = Colours::Heat;
    style.fixedWindow = true;
    style.windowLow = 0;
    style.windowHigh = 4096;
    style.units = "connectivity 0 to 4096";
    const Picture p = renderPreview(s, nullptr, {0}, style);
    ASSERT_EQ(p.channels, 3);
    const int levels[3] = {0, 128, 255};
    for (int x = 0; x < 3; ++x) {
        uint8_t rgb[3];
        heatColour(static_cast<uint8_t>(levels[x]), rgb);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(p.pixels[(static_cast<size_t>(p.tileY[0]) * p.width + p.tileX[0] + x) * 3 + c], rgb[c]) << x;
    }
    double last = -1.0;
    for (int level = 0; level < 256; ++level) {
        uint8_t rgb[3];
        heatColour(static_cast<uint8_t>(level), rgb);
        const double luminance = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
        EXPECT_GT(luminance, last) << level;
        last = luminance;
    }
    ASSERT_GT(p.barY, 0);
    uint8_t darkest[3], brightest[3];
    heatColour(0, darkest);
    heatColour(255, brightest);
    const size_t bar = static_cast<size_t>(p.barY + 3) * p.width;
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(p.pixels[(bar + 2) * 3 + c], darkest[c]);
        EXPECT_EQ(p.pixels[(bar + 2 + p.barWidth - 1) * 3 + c], brightest[c]);
    }
    EXPECT_EQ(p.barLowText, "0");
    EXPECT_EQ(p.barHighText, "4096");
    Picture units = p;
    std::fill(units.pixels.begin(), units.pixels.end(), 0);
    drawText(units, 2, p.barY + 17, "CONNECTIVITY 0 TO 4096", 255);
    ASSERT_EQ(p.height, p.barY + 26);
    for (size_t i = static_cast<size_t>(p.barY + 17) * p.width * 3; i < p.pixels.size(); ++i)
        EXPECT_EQ(p.pixels[i], units.pixels[i]) << i;
}

// A mapped image's bar gives its ends in the image's units.
TEST(Preview, BarNumbersInTheImagesUnits) {
    SceneVolume s = ramp(40, 2, 1, 16);                     // stored 10 .. 89
    PreviewStyle style;
    style.slope = 0.5;
    style.inter = -1024.0;
    style.units = "HU";
    const Picture p = renderPreview(s, nullptr, {0}, style);
    EXPECT_EQ(p.barLowText, "-1019");                       // 10 * 0.5 - 1024
    EXPECT_EQ(p.barHighText, "-979.5");                     // 89 * 0.5 - 1024
}

TEST(Preview, ConstantSceneIsSaidAndDrawnMidGrey) {
    // A Voronoi map of a one-label mask: every voxel 1.
    SceneVolume s = ramp(6, 4, 3, 8);
    std::fill(s.voxels.begin(), s.voxels.end(), 1);
    Picture p = renderPreview(s, nullptr, {0, 2});
    EXPECT_TRUE(p.constant);
    EXPECT_EQ(p.constantValue, 1);
    // With smallest and largest equal there is no range to stretch, so the tiles get a fixed 128
    // instead of a scaled grey.
    EXPECT_EQ(tilePixel(p, 0, 0, 0), 128);
    EXPECT_EQ(tilePixel(p, 1, 5, 3), 128);
    // "CONSTANT VALUE 1" above the tiles.
    Picture title = p;
    std::fill(title.pixels.begin(), title.pixels.end(), 0);
    drawText(title, 1, 1, "CONSTANT VALUE 1", 255);
    EXPECT_GT(p.tileY[0], 8 + 9);
    // The title starts at row 1 and is 7 rows high, so nine rows also check the blank row above
    // and below it.
    for (int row = 0; row < 9; ++row)
        for (int x = 0; x < p.width; ++x)
            EXPECT_EQ(p.pixels[static_cast<size_t>(row) * p.width + x],
                      title.pixels[static_cast<size_t>(row) * p.width + x])
                << x << "," << row;
    // A binary scene of zeros is constant too; one of both values is not.
    SceneVolume zeros = ramp(6, 4, 3, 1);
    std::fill(zeros.voxels.begin(), zeros.voxels.end(), 0);
    EXPECT_TRUE(renderPreview(zeros, nullptr, {0}).constant);
    EXPECT_FALSE(renderPreview(ramp(6, 4, 3, 1), nullptr, {0}).constant);
}

TEST(Phantom, SameSeedSameScene) {
    PhantomOptions o;
    o.nx = 24;
    o.ny = 28;
    o.nz = 20;
    SceneVolume a = makePhantom(o), b = makePhantom(o);
    EXPECT_EQ(a.voxels, b.voxels);
    o.seed = 2;
    EXPECT_NE(makePhantom(o).voxels, a.voxels);
}

TEST(Phantom, BackgroundZeroTissuesNearTheirValues) {
    PhantomOptions o;
    o.nx = 64;
    o.ny = 64;
    o.nz = 48;
    // Without noise each tissue keeps its exact value, which lets the checks below use equality.
    o.noise = 0.0;
    SceneVolume s = makePhantom(o);
    const Geometry &g = s.geometry;
    auto at = [&](int x, int y, int z) { return s.voxels[x + g.nx * (y + static_cast<size_t>(g.ny) * z)]; };
    EXPECT_EQ(at(0, 0, 0), 0);
    EXPECT_EQ(at(32, 3, 24), kPhantomGrey);      // near the edge of the brain
    size_t counts[3] = {0, 0, 0};
    for (uint16_t v : s.voxels) {
        counts[0] += v == kPhantomFluid;
        counts[1] += v == kPhantomGrey;
        counts[2] += v == kPhantomWhite;
    }
    EXPECT_GT(counts[0], 0u);
    EXPECT_GT(counts[1], counts[0]);
    EXPECT_GT(counts[2], counts[0]);
    // Noise is still 0 here. At 16 bits the tissue values are multiplied by 8, and with two
    // classes no fluid value may appear.
    o.bits = 16;
    o.classes = 2;
    SceneVolume w = makePhantom(o);
    // ASSERT stops at the first wrong voxel instead of reporting thousands.
    for (uint16_t v : w.voxels) ASSERT_TRUE(v == 0 || v == 8 * kPhantomGrey || v == 8 * kPhantomWhite) << v;
}

// The factor of an 8-bit distance scene comes from the end of slabdist's
// description, and from nothing else.
TEST(DistanceScale, ReadFromSlabdistsDescription) {
    EXPECT_DOUBLE_EQ(distanceScaleOf("slabdist in.IM0 out.IM0 0 0 distances scaled by 255/M = 0.85, M = 300 "),
                     300.0 / 255.0);
    EXPECT_EQ(distanceScaleOf("slabdist in.IM0 out.IM0 0 0 "), 1.0);
    EXPECT_EQ(distanceScaleOf("distances scaled by 255/M = junk"), 1.0);
    EXPECT_EQ(distanceScaleOf("distances scaled by 255/M = 1, M = 255"), 1.0);
}

}  // namespace
