// Round trips: records of each kind written, read and written again give the
// same bytes; scenes with their voxel data come back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "header_bytes.h"
#include "lib_util.h"
#include "scene_fixture.h"
#include "vheader.h"

using namespace scenetest;

namespace {

// One kind of record under test: a label and the function that builds a full record of it. PrintTo
// makes gtest show the label in its messages instead of the raw bytes of the struct.
struct KindCase {
    friend void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    VHeader (*make)();
};

class RecordRoundTrip : public ::testing::TestWithParam<KindCase> {
  protected:
    void SetUp() override { useShippedEnvironment(); }
};

// Tests raw bytes, so a pointer left set counts as filled just as a number does. An n of 0 gives
// true.
bool allZero(const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

}  // namespace

TEST_P(RecordRoundTrip, WriteReadWriteGivesTheSameBytes) {
    VHeader vh = GetParam().make();
    // The copy is shallow: the later memcmp catches a changed number or a replaced pointer, but
    // not a change inside an array. It shares its arrays with vh, so only vh is freed.
    VHeader before = vh;
    lt::WriteResult first = lt::writeHeader(vh);
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(std::memcmp(&before, &vh, sizeof vh), 0) << "the writer changed the record";

    VHeader back;
    lt::ReadResult r = lt::readHeader(first.bytes, &back);
    ASSERT_EQ(r.rc, 0);
    EXPECT_STREQ(r.group, "");
    EXPECT_STREQ(r.element, "");
    // The two records hold different heap pointers and can't be compared byte for byte, so the
    // second writing is compared with the first instead.
    lt::WriteResult second = lt::writeHeader(back);
    ASSERT_EQ(second.rc, 0);
    EXPECT_EQ(second.bytes, first.bytes);

    // Only the kind's section is filled; the others stay zero.
    int kind = vh.gen.data_set_type;
    // Each line checks both ways: the kind's own section must hold something and the other two
    // must be all zero. With kind 200, scn must be zero (200 is not 0), str must be zero (200 >
    // 122) and dsp must not be.
    EXPECT_EQ(allZero(&back.scn, sizeof back.scn), kind != 0);
    EXPECT_EQ(allZero(&back.str, sizeof back.str), kind < 100 || kind > 122);
    EXPECT_EQ(allZero(&back.dsp, sizeof back.dsp), kind != 200);

    // The header measures as what was written.
    FILE *fp = std::tmpfile();
    // The stream is left at its end, with no rewind, so VGetHeaderLength has to find the start of
    // the header by itself.
    std::fwrite(first.bytes.data(), 1, first.bytes.size(), fp);
    int len = 0;
    EXPECT_EQ(VGetHeaderLength(fp, &len), 0);
    EXPECT_EQ(static_cast<size_t>(len), first.bytes.size());
    std::fclose(fp);
    freeHeader(vh);
    freeHeader(back);
}

// The last argument turns the label into the end of the test's name. gtest takes only letters,
// digits and underscores there, and each name must be unique, which limits what a new label may
// be.
INSTANTIATE_TEST_SUITE_P(Kinds, RecordRoundTrip,
                         ::testing::Values(KindCase{"scene", lt::fullScene}, KindCase{"structure", lt::fullStructure},
                                           KindCase{"display", lt::fullDisplay}),
                         [](const ::testing::TestParamInfo<KindCase> &i) { return std::string(i.param.name); });

TEST(RecordValues, SceneFieldsComeBackWithTheirFlags) {
    useShippedEnvironment();
    VHeader vh = lt::fullScene();
    VHeader back;
    ASSERT_EQ(lt::readHeader(lt::writeHeader(vh).bytes, &back).rc, 0);
    const VGeneralSection &g = back.gen;
    EXPECT_STREQ(g.recognition_code, "ORVELAN1.0");
    EXPECT_STREQ(g.ident_code, "ID7 ");  // odd texts come back with their padding space
    EXPECT_STREQ(g.ident_text_1, "first identifying text");
    EXPECT_STREQ(g.private_string_2, "x ");
    EXPECT_EQ(g.kvp[0], 120.0f);
    EXPECT_EQ(g.kvp[1], -0.25f);
    // 0.001 has no exact binary form, so this equality holds only if the stored value leads back
    // to the very same float.
    EXPECT_EQ(g.acq_value_3, 1.0e-3f);
    // The flag is asserted, not just expected, so that the test stops before it indexes an array
    // that may not be there. The flags below are used in the same way.
    ASSERT_TRUE(g.gray_lookup_data_valid);
    EXPECT_EQ(g.gray_lookup_data[2], 4095);
    EXPECT_EQ(g.red_lookup_data[0], -1);

    const VSceneSection &s = back.scn;
    EXPECT_EQ(s.dimension, 3);
    ASSERT_TRUE(s.domain_valid);
    // The domain of dimension 3 has 12 values: three zeros, then a 3 x 3 identity matrix. Its ones
    // stand at 3, 7 and 11.
    EXPECT_EQ(s.domain[3], 1.0f);
    EXPECT_EQ(s.domain[7], 1.0f);
    EXPECT_EQ(s.domain[11], 1.0f);
    ASSERT_TRUE(s.axis_text_valid);
    EXPECT_STREQ(s.axis_text[0], "x axis");
    // "y" has an odd length but gets no space, while the last text does: the padding goes by the
    // joined texts, not by each one. With two separators they have 6 + 1 + 1 + 1 + 10 = 19
    // characters, so one space is added at the end.
    EXPECT_STREQ(s.axis_text[1], "y");
    EXPECT_STREQ(s.axis_text[2], "z axis odd ");
    EXPECT_EQ(s.aux_code_2, -3);
    EXPECT_EQ(s.num_of_bits, 16);
    EXPECT_EQ(s.xysize[0], 6);
    EXPECT_EQ(s.xysize[1], 4);
    ASSERT_TRUE(s.num_of_subscenes_valid);
    EXPECT_EQ(s.num_of_subscenes[0], 4);
    ASSERT_TRUE(s.loc_of_subscenes_valid);
    EXPECT_EQ(s.loc_of_subscenes[3], 1.5f);
    EXPECT_EQ(s.largest_density_value[0], 1000.0f);
    EXPECT_STREQ(s.description, "a scene for the tests ");
    freeHeader(vh);
    freeHeader(back);
}

// Turns a 3-D record into one of dimension 4 by swapping its arrays. Each old array is freed
// first, and the new ones come from the heap because freeHeader releases them with the rest.
TEST(RecordValues, FourDimensionalSceneCountsNestedEntries) {
    useShippedEnvironment();
    VHeader vh = makeHeader(Scene(2, 2, 1, 8));
    vh.scn.dimension = 4;
    std::free(vh.scn.domain);
    vh.scn.domain_valid = 0;
    vh.scn.domain = nullptr;
    std::free(vh.scn.measurement_unit);
    vh.scn.measurement_unit = lt::heap<short>({3, 3, 3, 3});
    std::free(vh.scn.num_of_subscenes);
    // The first entry counts the outer level, and one count follows for each of its 2 members. The
    // locations then number 2 + 10 + 12 = 24.
    vh.scn.num_of_subscenes = lt::heap<short>({2, 10, 12});
    std::free(vh.scn.loc_of_subscenes);
    vh.scn.loc_of_subscenes = static_cast<float *>(std::calloc(24, sizeof(float)));
    for (int i = 0; i < 24; ++i) vh.scn.loc_of_subscenes[i] = static_cast<float>(i);

    lt::WriteResult w = lt::writeHeader(vh);
    // 106 still counts as usable, so the bytes are complete enough to be read back, and reading
    // them reports 106 again.
    ASSERT_EQ(w.rc, 106);  // the domain of type "1D" is absent
    std::vector<hb::Item> items = hb::parse(w.bytes);
    EXPECT_EQ(hb::find(items, 0x0029, 0x0100)->value, hb::be16(2) + hb::be16(10) + hb::be16(12));
    const std::string &locs = hb::find(items, 0x0029, 0x0120)->value;
    // 24 values have 23 separators between them.
    EXPECT_EQ(std::count(locs.begin(), locs.end(), '\\'), 23);

    VHeader back;
    ASSERT_EQ(lt::readHeader(w.bytes, &back).rc, 106);
    ASSERT_TRUE(back.scn.num_of_subscenes_valid);
    // This entry and location 23 are the last of their arrays, so a reader that sized them as for
    // dimension 3 would fail here.
    EXPECT_EQ(back.scn.num_of_subscenes[2], 12);
    ASSERT_TRUE(back.scn.loc_of_subscenes_valid);
    EXPECT_EQ(back.scn.loc_of_subscenes[23], 23.0f);
    // The absent domain gets the identity of dimension 4.
    EXPECT_FALSE(back.scn.domain_valid);
    // The pointer is set although the flag is not: the flag tells whether the item was in the
    // file, so code that needs to know that must not test the pointer.
    ASSERT_NE(back.scn.domain, nullptr);
    // Four zeros come first, then a 4 x 4 identity, so the ones are 5 apart: 4, 9, 14 and 19.
    EXPECT_EQ(back.scn.domain[4], 1.0f);
    EXPECT_EQ(back.scn.domain[9], 1.0f);
    EXPECT_EQ(back.scn.domain[19], 1.0f);
    EXPECT_EQ(back.scn.domain[5], 0.0f);
    freeHeader(vh);
    freeHeader(back);
}

TEST(SceneRoundTrip, EightBitSceneComesBackWhole) {
    std::string dir = makeTempDir("rt8");
    Scene s(5, 3, 4, 8);
    // 7 and 256 share no factor, so the 60 voxels all differ and a shifted or swapped one shows.
    // Voxel 37, for example, holds 259 % 256 = 3. The three extents differ too, which exposes
    // mixed-up axes.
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
    EXPECT_EQ(r.pixelY, 0.25f);
    EXPECT_EQ(r.locations, s.locations);
    EXPECT_EQ(r.voxels, s.voxels);
    freeHeader(vh);
}

TEST(SceneRoundTrip, OneBitSlicesArePackedFromTheTopBit) {
    std::string dir = makeTempDir("rt1");
    Scene b(3, 3, 2, 1);
    // In its slice this voxel has index 2 + 3 * 2 = 8. In the second slice the indexes are 0 and 1
    // + 3 * 2 = 7, the top and bottom bits of one byte, which gives 0x81.
    b.at(2, 2, 0) = 1;
    b.at(0, 0, 1) = 1;
    b.at(1, 2, 1) = 1;
    writeScene(dir + "/b.IM0", b);
    EXPECT_EQ(readScene(dir + "/b.IM0").voxels, b.voxels);
    // Two bytes per 3 x 3 slice, each slice from a byte boundary; the ninth
    // voxel is the top bit of the second byte.
    EXPECT_EQ(sceneDataBytes(dir + "/b.IM0"), std::string("\x00\x80\x81\x00", 4));
}

TEST(SceneRoundTrip, SixteenBitDataAreBigEndianOnDisk) {
    std::string dir = makeTempDir("rt16");
    Scene w(2, 1, 2, 16);
    // The two bytes of each word differ, so a swap shows, and the last two words have the top bit
    // set. The bytes on disk are checked apart from the round trip, since a writer and a reader
    // that both swapped would still agree.
    w.voxels = {0x0102, 0x0304, 0xFFFE, 0x8000};
    writeScene(dir + "/w.IM0", w);
    EXPECT_EQ(sceneDataBytes(dir + "/w.IM0"), std::string("\x01\x02\x03\x04\xFF\xFE\x80\x00", 8));
    EXPECT_EQ(readScene(dir + "/w.IM0").voxels, w.voxels);
}

namespace {

// Every test of this program sees the shipped environment unless the caller
// set ORVELAN_ENV. Death tests re-execute the program, so that their children
// start clean (the sanitizer build's leak check does not run in a bare fork).
class ShippedEnvironment : public ::testing::Environment {
  public:
    // gtest calls this once, before the first test and after the command line is parsed, so the
    // style set here replaces one given there. gtest also deletes the registered object, so
    // nothing here may do so.
    void SetUp() override {
        useShippedEnvironment();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

::testing::Environment *const shippedEnvironment = ::testing::AddGlobalTestEnvironment(new ShippedEnvironment);

}  // namespace
