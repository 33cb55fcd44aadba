// The scene-data layer: result predicates, the input scene, the fresh scene
// header, the deep copy of a record, and the 1-bit slice packing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_util.h"
#include "scene_fixture.h"
#include "vscene.h"

using namespace scenetest;

TEST(HeaderResults, TheProgramsTakeZero106And107AndTheListingAlso104) {
    // The range takes in -1, which VInputScene::result() gives after a failed open, and the
    // neighbours 105 and 108 of the accepted codes, so a check written as a plain range such as
    // 104 to 107 would fail here.
    for (int r = -1; r < 120; ++r) {
        SCOPED_TRACE(r);
        bool usable = r == 0 || r == 106 || r == 107;
        EXPECT_EQ(VHeaderResultUsable(r) != 0, usable);
        EXPECT_EQ(VHeaderResultWhole(r) != 0, usable || r == 104);
    }
}

TEST(FreshSceneHeader, WritesAndReadsBackTheSceneItGives) {
    useShippedEnvironment();
    // Spacing of 2.5 differs from the default 0, 1, 2, so a header that ignored the given
    // locations would be noticed. The fractions used here are exact in binary, which lets the
    // checks below compare floats with EXPECT_EQ.
    const float locations[3] = {0.0f, 2.5f, 5.0f};
    VHeader vh;
    ASSERT_EQ(VInitSceneHeader(&vh, 5, 4, 3, 16, 0.75f, 0.5f, locations, 2.0f, 900.0f, V_SCENE_FRAME), 0);
    lt::WriteResult w = lt::writeHeader(vh);
    // The bytes in w stand apart from the record, so it can go now; everything checked below comes
    // from the bytes alone.
    VReleaseHeader(&vh);
    ASSERT_TRUE(VHeaderResultUsable(w.rc)) << w.rc << " " << w.group << "," << w.element;

    VHeader back;
    lt::ReadResult r = lt::readHeader(w.bytes, &back);
    ASSERT_TRUE(VHeaderResultUsable(r.rc)) << r.rc << " " << r.group << "," << r.element;
    const VSceneSection &s = back.scn;
    EXPECT_EQ(back.gen.data_set_type, 0);
    EXPECT_EQ(s.dimension, 3);
    EXPECT_EQ(s.xysize[0], 5);
    EXPECT_EQ(s.xysize[1], 4);
    EXPECT_EQ(s.num_of_subscenes[0], 3);
    EXPECT_EQ(s.xypixsz[0], 0.75f);
    EXPECT_EQ(s.xypixsz[1], 0.5f);
    for (int z = 0; z < 3; ++z) EXPECT_EQ(s.loc_of_subscenes[z], locations[z]);
    EXPECT_EQ(s.num_of_bits, 16);
    // First and last bit of a voxel, counted from 0: 16 bits give 0 and 15, and the 1-bit scene of
    // the next test gives 0 and 0.
    EXPECT_EQ(s.bit_fields[0], 0);
    EXPECT_EQ(s.bit_fields[1], 15);
    EXPECT_EQ(s.smallest_density_value[0], 2.0f);
    EXPECT_EQ(s.largest_density_value[0], 900.0f);
    // Four triples: the origin 0,0,0 and then the three unit axes. memcmp compares bytes, so a
    // negative zero would count as a difference.
    const float identity[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(s.domain, identity, sizeof identity), 0);
    // Must stay last: s refers into back, and its arrays go with this call.
    VReleaseHeader(&back);
}

TEST(FreshSceneHeader, BasicItemsLeaveTheFrameOutAndCountSlicesByDefault) {
    VHeader vh;
    // With nullptr for the locations, slice z is placed at z.
    ASSERT_EQ(VInitSceneHeader(&vh, 2, 2, 4, 1, 1.0f, 1.0f, nullptr, 0.0f, 1.0f, V_SCENE_BASIC), 0);
    EXPECT_FALSE(vh.scn.domain_valid || vh.scn.measurement_unit_valid || vh.scn.signed_bits_valid);
    EXPECT_EQ(vh.scn.domain, nullptr);
    for (int z = 0; z < 4; ++z) EXPECT_EQ(vh.scn.loc_of_subscenes[z], static_cast<float>(z));
    EXPECT_EQ(vh.scn.bit_fields[1], 0);
    VReleaseHeader(&vh);
}

// A copy of every kind of record writes the same bytes as its source, owns
// all its heap items (the source is released before the copy is written)
// and leaves out what the source does not flag valid.
TEST(HeaderCopy, ACopyOwnsEveryItemAndWritesTheSameBytes) {
    useShippedEnvironment();
    for (VHeader (*make)() : {lt::fullScene, lt::fullStructure, lt::fullDisplay}) {
        VHeader source = make();
        lt::WriteResult before = lt::writeHeader(source);
        ASSERT_EQ(before.rc, 0);
        VHeader copy;
        ASSERT_EQ(VCopyHeader(&copy, &source), 0);
        VReleaseHeader(&source);
        lt::WriteResult after = lt::writeHeader(copy);
        EXPECT_EQ(after.rc, 0);
        EXPECT_EQ(after.bytes, before.bytes);
        VReleaseHeader(&copy);
    }
    VHeader source = lt::fullScene();
    // Only the flag is cleared, so the copy has to decide by the flag and not by whether the
    // source's pointer is set.
    source.scn.description_valid = 0;
    VHeader copy;
    ASSERT_EQ(VCopyHeader(&copy, &source), 0);
    EXPECT_EQ(copy.scn.description, nullptr);
    // Here the source is still alive, so its pointer can be compared: the copy must hold an array
    // of its own with equal contents.
    EXPECT_NE(copy.scn.loc_of_subscenes, source.scn.loc_of_subscenes);
    EXPECT_EQ(copy.scn.loc_of_subscenes[3], 1.5f);
    VReleaseHeader(&source);
    VReleaseHeader(&copy);
}

TEST(BitSlices, PackMostSignificantBitFirstWithFillBitsClear) {
    // Any nonzero voxel becomes a 1: the first eight give 10100001, which is 0xA1, and the ninth
    // is the top bit of the second byte, 0x80. The 0xFF start values show that fill bits are
    // cleared, not just left alone.
    const uint16_t voxels[9] = {1, 0, 7, 0, 0, 0, 0, 300, 1};
    unsigned char packed[2] = {0xFF, 0xFF};
    VPackBitSlice(voxels, 9, packed);
    EXPECT_EQ(packed[0], 0xA1);
    EXPECT_EQ(packed[1], 0x80);
    const float values[3] = {0.5f, 0.25f, 0.75f};
    VPackBitSlice(values, 3, packed, 0.5f);  // greater than the threshold only
    // 0.5 equals the threshold and gives 0, 0.25 gives 0 and 0.75 gives 1: 001 and five fill bits
    // make 0x20.
    EXPECT_EQ(packed[0], 0x20);
}

TEST(BitSlices, UnpackGivesTheChosenValuesAndRoundTripsEveryLength) {
    const unsigned char packed[2] = {0xA1, 0xFF};  // fill bits set: not read
    unsigned char voxels[10];
    // The tenth element keeps its 9, which shows that unpacking stops at the ninth voxel.
    std::memset(voxels, 9, sizeof voxels);
    VUnpackBitSlice(packed, 9, voxels, static_cast<unsigned char>(0), static_cast<unsigned char>(255));
    const unsigned char expected[10] = {255, 0, 255, 0, 0, 0, 0, 255, 255, 9};
    EXPECT_EQ(std::memcmp(voxels, expected, sizeof expected), 0);

    // Lengths on both sides of the byte boundaries, and the empty slice, for which bits holds the
    // guard byte alone.
    for (size_t n : {0, 1, 7, 8, 9, 16, 23}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> in(n), out(n, 5);
        // Ones at every third voxel, shifted by the length: for n = 8 they fall on 1, 4 and 7. The
        // 5s in out reveal a voxel that was never unpacked.
        for (size_t i = 0; i < n; ++i) in[i] = (i * 7 + n) % 3 == 0;
        std::vector<unsigned char> bits(VPackedBytes(n) + 1, 0xEE);
        VPackBitSlice(in.data(), n, bits.data());
        EXPECT_EQ(bits.back(), 0xEE);  // nothing past the packed bytes
        VUnpackBitSlice(bits.data(), n, out.data());
        EXPECT_EQ(out, in);
    }
}

TEST(InputScene, OpensReadsAndRefusesAsTheProgramsNeed) {
    useShippedEnvironment();
    const std::string dir = makeTempDir("input_scene");
    Scene scene(3, 2, 2, 8);
    // The last voxel in file order: 2 + 3 * (1 + 2 * 1) = 11, checked below as voxels[11].
    scene.at(2, 1, 1) = 77;
    writeScene(dir + "/good.IM0", scene);
    // The length 10 is passed because the literal contains NUL bytes, at which a string built
    // without it would end.
    writeFileBytes(dir + "/packed.IM0", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) +
                                            std::string(40, '\0'));

    VInputScene input;
    ASSERT_EQ(input.open((dir + "/good.IM0").c_str()), VInputScene::OPENED);
    EXPECT_EQ(input.header().scn.xysize[0], 3);
    EXPECT_EQ(input.header().scn.num_of_subscenes[0], 2);
    EXPECT_EQ(input.hint(), nullptr);
    // The stream reaches the voxels.
    unsigned char voxels[12] = {0};
    int items = 0;
    // Finds the header's length and seeks past it, so the read below starts at the first voxel
    // wherever the open left the stream.
    ASSERT_EQ(VLocateData(input.stream(), 0), 0);
    // 3 * 2 * 2 voxels of one byte; a short read would give an error and leave the smaller count
    // in items.
    ASSERT_EQ(VReadData(voxels, 1, 12, input.stream(), &items), 0);
    EXPECT_EQ(items, 12);
    EXPECT_EQ(voxels[11], 77);

    // A second open gives back the first file's stream and record.
    EXPECT_EQ(input.open((dir + "/missing.IM0").c_str()), VInputScene::NOT_OPENED);
    EXPECT_EQ(input.openError(), ENOENT);
    EXPECT_EQ(input.stream(), nullptr);
    EXPECT_EQ(input.header().scn.num_of_subscenes, nullptr);
    EXPECT_EQ(input.result(), -1);
    EXPECT_EQ(input.hint(), nullptr);

    // A refused header: the stream stays open, the hint says what the file is.
    EXPECT_EQ(input.open((dir + "/packed.IM0").c_str()), VInputScene::REFUSED);
    EXPECT_FALSE(VHeaderResultUsable(input.result()));
    EXPECT_NE(input.stream(), nullptr);
    // An assertion that ends the test, since the next line builds a std::string from the pointer.
    ASSERT_NE(input.hint(), nullptr);
    EXPECT_NE(std::string(input.hint()).find("gzip"), std::string::npos) << input.hint();

    // What is taken is the caller's to release; the object keeps nothing.
    ASSERT_EQ(input.open((dir + "/good.IM0").c_str()), VInputScene::OPENED);
    VHeader taken = input.takeHeader();
    FILE *stream = input.takeStream();
    EXPECT_EQ(taken.scn.xysize[1], 2);
    EXPECT_EQ(input.header().scn.num_of_subscenes, nullptr);
    EXPECT_EQ(input.stream(), nullptr);
    std::fclose(stream);
    VReleaseHeader(&taken);
}
