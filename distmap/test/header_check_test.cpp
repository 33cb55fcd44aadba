// The checks the reader makes on a header record before it takes the
// geometry, and the geometry it takes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "im0_file.h"
#include "scene_fixture.h"

using namespace distmap;

namespace {

// One row of the table below. A null `change` leaves the header as makeHeader built it, so such a
// row tests the result code alone.
struct HeaderCase {
    const char *name;
    int result;
    std::function<void(VHeader &)> change;
    const char *expected;  // a part of the problem text; "" means accepted
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class HeaderCheck : public ::testing::TestWithParam<HeaderCase> {};

// Each row starts from the same 4 x 3 x 2 header, so a changed extent shows up next to two known
// ones, as in "extents 4 x -3 x 2".
TEST_P(HeaderCheck, RefusesWhatTheReaderCannotUse) {
    const HeaderCase &c = GetParam();
    scenetest::Scene scene(4, 3, 2, 1);
    VHeader header = scenetest::makeHeader(scene);
    if (c.change) c.change(header);
    std::string problem = sceneHeaderProblem(c.result, header, "0029", "8080");
    scenetest::freeHeader(header);
    // The accepted rows need their own branch: find("") succeeds at position 0 of any text, so the
    // search below would pass whatever the problem was.
    if (std::string(c.expected).empty())
        EXPECT_EQ(problem, "");
    else
        EXPECT_NE(problem.find(c.expected), std::string::npos) << problem;
}

INSTANTIATE_TEST_SUITE_P(
    Records, HeaderCheck,
    ::testing::Values(
        HeaderCase{"complete", 0, nullptr, ""},
        HeaderCase{"optional_items_missing", 106, nullptr, ""},
        HeaderCase{"minor_items_missing", 107, nullptr, ""},
        HeaderCase{"needed_item_missing", 104, nullptr, "lacks item (0029,8080)"},
        HeaderCase{"not_a_scene_file", 105, nullptr, "recognition code"},
        HeaderCase{"header_cut", 2, nullptr, "header cannot be read"},
        HeaderCase{"framing", 100, nullptr, "(header result 100)"},
        HeaderCase{"dictionary_missing", 103, nullptr, "data dictionary"},
        HeaderCase{"structure_file", 0, [](VHeader &h) { h.gen.data_set_type = 100; }, "data set type 100"},
        HeaderCase{"four_dimensions", 0, [](VHeader &h) { h.scn.dimension = 4; }, "dimension 4"},
        HeaderCase{"zero_columns", 0, [](VHeader &h) { h.scn.xysize[0] = 0; }, "extents 0 x 3 x 2"},
        HeaderCase{"negative_rows", 0, [](VHeader &h) { h.scn.xysize[1] = -3; }, "extents 4 x -3 x 2"},
        HeaderCase{"no_slices", 0, [](VHeader &h) { h.scn.num_of_subscenes[0] = 0; }, "extents 4 x 3 x 0"},
        HeaderCase{"no_locations", 0,
                   [](VHeader &h) {
                       // The block is released and the pointer cleared together, so that no later
                       // step reads or frees it again.
                       std::free(h.scn.loc_of_subscenes);
                       h.scn.loc_of_subscenes = nullptr;
                       h.scn.loc_of_subscenes_valid = 0;
                   },
                   "location"}),
    [](const ::testing::TestParamInfo<HeaderCase> &c) { return std::string(c.param.name); });

TEST(SceneGeometry, SpacingFromPixelSizeAndFirstTwoLocations) {
    scenetest::Scene scene(5, 4, 3, 8);
    scene.pixelX = 0.5f;
    scene.pixelY = 0.75f;
    // 12.5 - 10.0 gives 2.5, while the second gap would give 7.5 and the mean gap 5.0.
    scene.locations = {10.0f, 12.5f, 20.0f};  // only the first two count
    VHeader header = scenetest::makeHeader(scene);
    SceneGeometry g = sceneGeometry(header);
    scenetest::freeHeader(header);
    EXPECT_EQ(g.columns, 5);
    EXPECT_EQ(g.rows, 4);
    EXPECT_EQ(g.slices, 3);
    EXPECT_EQ(g.bitsPerVoxel, 8);
    // These values have exact float and double forms, so comparing with == is sound here.
    EXPECT_EQ(g.spacing[0], 0.5);
    EXPECT_EQ(g.spacing[1], 0.75);
    EXPECT_EQ(g.spacing[2], 2.5);
}

TEST(SceneGeometry, OneSliceHasUnitSliceSpacing) {
    scenetest::Scene scene(2, 2, 1, 1);
    // With one location there is no gap to measure; the nonzero 7.0 would show if the location
    // itself were taken as the spacing.
    scene.locations = {7.0f};
    VHeader header = scenetest::makeHeader(scene);
    SceneGeometry g = sceneGeometry(header);
    scenetest::freeHeader(header);
    EXPECT_EQ(g.spacing[2], 1.0);
}

TEST(SceneDataBytes, ByDepth) {
    SceneGeometry g;
    g.columns = 3;
    g.rows = 3;
    g.slices = 3;
    // One-bit slices are padded to whole bytes: 9 voxels take 2 bytes, and 3 slices take 6, where
    // unbroken packing would need only 4. Depths 32 and 4 give 0 bytes.
    const int bits[] = {1, 8, 16, 64, 32, 4};
    const size_t bytes[] = {6, 27, 54, 216, 0, 0};
    for (int i = 0; i < 6; ++i) {
        g.bitsPerVoxel = bits[i];
        EXPECT_EQ(distmap::sceneDataBytes(g), bytes[i]) << bits[i] << " bits";
    }
}

}  // namespace
