// Round trips of scene records and voxel data through the writer and reader.
#include <gtest/gtest.h>

#include <cstring>

#include "scene_fixture.h"
#include "vheader.h"

using namespace scenetest;

// Writes small scenes with writeScene and compares what readScene returns, so writer and reader
// are checked against each other at 8, 1 and 16 bits per voxel. A mistake made alike on both sides
// would cancel out, so the second test also compares the raw bytes from sceneDataBytes.
TEST(SceneRoundTrip, EightBitSceneComesBackWhole) {
    useShippedEnvironment();
    std::string dir = makeTempDir("rt8");
    Scene s(5, 3, 4, 8);
    // The factor 7 gives all 60 voxels different values, so a swapped or shifted voxel shows; from
    // i = 37 the product wraps (259 becomes 3).
    for (size_t i = 0; i < s.voxels.size(); ++i) s.voxels[i] = static_cast<uint16_t>(i * 7 % 256);
    s.pixelX = 0.5f;
    s.pixelY = 0.25f;
    s.locations = {0.0f, 1.5f, 3.0f, 4.5f};
    writeScene(dir + "/a.IM0", s);
    VHeader vh;
    Scene r = readScene(dir + "/a.IM0", &vh);
    EXPECT_EQ(r.width, 5);
    EXPECT_EQ(r.height, 3);
    EXPECT_EQ(r.slices, 4);
    EXPECT_EQ(r.bits, 8);
    EXPECT_EQ(r.pixelX, 0.5f);
    EXPECT_EQ(r.locations, s.locations);
    EXPECT_EQ(r.voxels, s.voxels);
    freeHeader(vh);
}

TEST(SceneRoundTrip, OneAndSixteenBitScenes) {
    useShippedEnvironment();
    std::string dir = makeTempDir("rtbits");
    Scene b(3, 3, 2, 1);
    b.at(2, 2, 0) = 1;
    b.at(0, 0, 1) = 1;
    b.at(1, 2, 1) = 1;
    writeScene(dir + "/b.IM0", b);
    EXPECT_EQ(readScene(dir + "/b.IM0").voxels, b.voxels);
    std::string data = sceneDataBytes(dir + "/b.IM0");
    ASSERT_EQ(data.size(), 4u);  // two bytes per 3 x 3 slice
    EXPECT_EQ(static_cast<unsigned char>(data[1]), 0x80);  // ninth voxel: top bit of the second byte

    Scene w(2, 1, 1, 16);
    w.voxels = {0x0102, 0x0304};
    writeScene(dir + "/w.IM0", w);
    // The high byte of each voxel comes first in the file, whatever the host's order.
    EXPECT_EQ(sceneDataBytes(dir + "/w.IM0"), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(readScene(dir + "/w.IM0").voxels, w.voxels);
}
