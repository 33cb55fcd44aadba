#include "placement.h"

#include <gtest/gtest.h>

#include <cmath>

using orvelan::SceneIndex;

namespace {

// A geometry read as the converter reads it: origin and ITK direction
// matrix through sliceGeometry (which may reverse the slices).
im0::Geometry readGeometry(const double origin[3], const double dir[3][3], double sx, double sy, double sz,
                           int nx, int ny, int nz, bool &reversed) {
    im0::Geometry g;
    g.nx = nx;
    g.ny = ny;
    g.nz = nz;
    g.spacingX = sx;
    g.spacingY = sy;
    reversed = im0::sliceGeometry(origin, dir, sz, nz, g);
    return g;
}

// Where voxel (i, j, k) of the image as stored lies in space.
std::array<double, 3> position(const double origin[3], const double dir[3][3], const double sp[3], int i, int j,
                               int k) {
    const int ijk[3] = {i, j, k};
    std::array<double, 3> p;
    for (int r = 0; r < 3; ++r) {
        p[r] = origin[r];
        for (int c = 0; c < 3; ++c) p[r] += dir[r][c] * sp[c] * ijk[c];
    }
    return p;
}

}  // namespace

TEST(NumberLists, WellFormedAndMalformed) {
    EXPECT_EQ(orvelan::parseNumbers("1.5", "x"), std::vector<double>({1.5}));
    EXPECT_EQ(orvelan::parseNumbers("1,-2,3e1", "x"), std::vector<double>({1, -2, 30}));
    for (const char *bad : {"", "1,", ",1", "1,,2", "1x", "nan", "inf", "1e999", "1;2;3"})
        EXPECT_THROW(orvelan::parseNumbers(bad, "--spacing"), im0::ConvertError) << bad;
    EXPECT_EQ(orvelan::threeNumbers("2", "x"), (std::array<double, 3>{2, 2, 2}));
    EXPECT_THROW(orvelan::threeNumbers("1,2", "x"), im0::ConvertError);
}

// Every voxel of an image found again from its position in space, for a
// plain, a rotated and a downward image (whose slices the converter
// reverses), and the viewer index of the same voxel mapping to the same
// scene voxel.
TEST(SeedPlacement, PointAndViewerIndexAgreeOnEveryVoxel) {
    const double c = std::cos(0.3), s = std::sin(0.3);
    struct Case {
        const char *name;
        double dir[3][3];
    } cases[] = {
        {"plain", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"rotated", {{c, -s, 0}, {s, c, 0}, {0, 0, 1}}},
        {"downward", {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}},
        {"oblique downward", {{1, 0, 0}, {0, c, s}, {0, s, -c}}},
    };
    const double origin[3] = {-10.0, 4.5, 30.0};
    const double sp[3] = {0.8, 1.2, 2.5};
    const int n[3] = {5, 4, 6};
    for (const Case &k : cases) {
        bool reversed = false;
        im0::Geometry g = readGeometry(origin, k.dir, sp[0], sp[1], sp[2], n[0], n[1], n[2], reversed);
        EXPECT_EQ(reversed, k.dir[2][2] < 0) << k.name;
        for (int z = 0; z < n[2]; ++z)
            for (int y = 0; y < n[1]; ++y)
                for (int x = 0; x < n[0]; ++x) {
                    SceneIndex a = orvelan::sceneIndexOfPoint(g, position(origin, k.dir, sp, x, y, z), "p");
                    SceneIndex b = orvelan::sceneIndexOfVoxel(g, reversed, {double(x), double(y), double(z)}, "v");
                    ASSERT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z) << k.name << " voxel " << x << "," << y << "," << z;
                    EXPECT_EQ(b.z, reversed ? n[2] - 1 - z : z);
                }
        // Within half a voxel of the border is inside, beyond it outside.
        std::array<double, 3> near = position(origin, k.dir, sp, 0, 0, 0), far = near;
        for (int r = 0; r < 3; ++r) {
            near[r] -= 0.49 * sp[0] * k.dir[r][0];
            far[r] -= 0.51 * sp[0] * k.dir[r][0];
        }
        EXPECT_NO_THROW(orvelan::sceneIndexOfPoint(g, near, "p")) << k.name;
        EXPECT_THROW(orvelan::sceneIndexOfPoint(g, far, "p"), im0::ConvertError) << k.name;
    }
}

TEST(SeedPlacement, ViewerIndexOutsideOrFractionalIsRefused) {
    im0::Geometry g;
    g.nx = 4;
    g.ny = 3;
    g.nz = 2;
    g.locations = {0, 1};
    for (std::array<double, 3> v : {std::array<double, 3>{4, 0, 0}, {0, 3, 0}, {0, 0, 2}, {-1, 0, 0}, {0.5, 0, 0}})
        EXPECT_THROW(orvelan::sceneIndexOfVoxel(g, false, v, "--seed"), im0::ConvertError);
}

// A downward image read (slices reversed) and put back: the voxels in the
// stored order again, and the same origin, axes and spacing as the file had.
TEST(SliceOrder, RestoringGivesTheStoredImageBack) {
    const double origin[3] = {3.0, -2.0, 40.0};
    const double dir[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
    bool reversed = false;
    im0::SceneVolume scene;
    scene.geometry = readGeometry(origin, dir, 1.0, 1.0, 2.0, 2, 1, 3, reversed);
    ASSERT_TRUE(reversed);
    scene.voxels = {5, 6, 3, 4, 1, 2};   // stored slices 0, 1, 2 = {1,2}, {3,4}, {5,6}, read in reverse
    orvelan::restoreSliceOrder(scene);
    EXPECT_EQ(scene.voxels, std::vector<uint16_t>({1, 2, 3, 4, 5, 6}));
    im0::ExportGeometry e = im0::exportGeometry(scene.geometry);
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(e.origin[r], origin[r], 1e-12);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(scene.geometry.axes[c][r], dir[r][c], 1e-12);
    }
    EXPECT_NEAR(e.spacingZ, 2.0, 1e-12);
}
