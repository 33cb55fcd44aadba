// The on-disk layout: the fixed first bytes, group lengths, value coding and
// padding, the trailer, and the length fields completed by VCloseData.
#include <gtest/gtest.h>

#include <cstring>

#include "header_bytes.h"
#include "lib_util.h"
#include "scene_fixture.h"
#include "vheader.h"

using namespace scenetest;
using hb::be16;
using hb::be32;

namespace {

// The set-up runs before each test because writing and reading a header both load a dictionary
// from the environment's directory.
class Layout : public ::testing::Test {
  protected:
    void SetUp() override { useShippedEnvironment(); }
};

// Every group-length value equals the bytes up to the next group-length
// item; returns the groups in file order.
std::vector<uint16_t> checkGroupLengths(const std::string &b) {
    std::vector<uint16_t> groups;
    size_t at = 0;
    // A group-length item takes 12 bytes: group, element and length (2 + 2 + 4), then a 4-byte
    // value. A shorter remainder holds no further group and ends the walk.
    while (at + 12 <= b.size()) {
        uint16_t g = hb::get16(b, at);
        EXPECT_EQ(hb::get16(b, at + 2), 0) << "group " << std::hex << g << " does not open with its length";
        EXPECT_EQ(hb::get32(b, at + 4), 4u);
        groups.push_back(g);
        // The data group comes last and its length is 0 until VCloseData fills it in, so it is
        // listed but its items are not measured.
        if (g == 0x7FE0 || g == 0x8001 || g == 0x8021) break;
        // The value counts from the end of the group-length item itself: with a group at 24 and a
        // value of 40, the next group starts at 24 + 12 + 40 = 76. An empty group has the value 0
        // and ends at once.
        size_t end = at + 12 + hb::get32(b, at + 8);
        size_t walk = at + 12;
        while (walk < end) walk += 8 + hb::get32(b, walk + 4);
        // Stepping item by item must land exactly on the end; a length that cuts an item in two
        // leaves walk beyond it.
        EXPECT_EQ(walk, end) << "group " << std::hex << g;
        if (end + 12 <= b.size()) {
            // If the same group number followed here, the length would have stopped short of the
            // group's last item.
            EXPECT_NE(hb::get16(b, end), g);
        }
        at = end;
    }
    return groups;
}

}  // namespace

TEST_F(Layout, FirstFortyEightBytesAndTrailerAreFixed) {
    VHeader vh = lt::fullScene();
    lt::WriteResult w = lt::writeHeader(vh);
    ASSERT_EQ(w.rc, 0);
    // Group 0 holds a single 12-byte item, hence its length of 12. These 32 bytes stop just before
    // the value of group 8's length, which depends on the contents; bytes 32 to 35 are therefore
    // not compared.
    std::string fixed = hb::item(0, 0, be32(12)) + hb::item(0, 1, be32(0)) + be16(8) + be16(0) + be32(4);
    EXPECT_EQ(w.bytes.substr(0, 32), fixed);
    EXPECT_EQ(w.bytes.substr(36, 12), hb::item(8, 1, be32(0)));
    // The trailer is 20 bytes: the 12-byte group-length item and the 8-byte head of the data item,
    // both lengths still 0 because no data has been written or closed.
    EXPECT_EQ(w.bytes.substr(w.bytes.size() - 20),
              hb::item(0x7FE0, 0, be32(0)) + be16(0x7FE0) + be16(0x0010) + be32(0));
    std::vector<uint16_t> groups = checkGroupLengths(w.bytes);
    EXPECT_EQ(groups, (std::vector<uint16_t>{0x0000, 0x0008, 0x0009, 0x0010, 0x0018, 0x0020, 0x0028, 0x0029, 0x002B,
                                             0x002D, 0x7FE0}));
    freeHeader(vh);
}

TEST_F(Layout, StructureAndDisplayUseTheirGroupsAndLeaveTheOthersEmpty) {
    // Each row pairs a header maker with the one section group it fills and with the group and
    // element that introduce its data.
    struct {
        VHeader (*make)();
        uint16_t section, dataGroup, dataElement;
    } cases[] = {{lt::fullStructure, 0x002B, 0x8001, 0x8000}, {lt::fullDisplay, 0x002D, 0x8021, 0x8000}};
    for (auto &c : cases) {
        VHeader vh = c.make();
        lt::WriteResult w = lt::writeHeader(vh);
        ASSERT_EQ(w.rc, 0);
        checkGroupLengths(w.bytes);
        for (uint16_t g : {0x0029, 0x002B, 0x002D}) {
            // The search is for the 8-byte head of the group-length item, so the value lies at at
            // + 8. An unused section must still be present, with a length of 0.
            size_t at = w.bytes.find(be16(g) + be16(0) + be32(4));
            ASSERT_NE(at, std::string::npos);
            if (g == c.section)
                EXPECT_GT(hb::get32(w.bytes, at + 8), 0u);
            else
                EXPECT_EQ(hb::get32(w.bytes, at + 8), 0u) << std::hex << g;
        }
        EXPECT_EQ(w.bytes.substr(w.bytes.size() - 8), be16(c.dataGroup) + be16(c.dataElement) + be32(0));
        freeHeader(vh);
    }
}

TEST_F(Layout, ValuesAreCodedAndPaddedToEvenLengths) {
    VHeader vh = lt::fullScene();
    std::strcpy(vh.gen.date, "2026 12/21");
    std::strcpy(vh.gen.time, "10.20 30");
    vh.gen.kvp[0] = 1.0f;
    vh.gen.kvp[1] = 2.0f;
    // The copy is compared after the write to show that coding the values leaves the caller's
    // structure as it was. Pointers are compared as pointers, not what they point to.
    VHeader before = vh;
    lt::WriteResult w = lt::writeHeader(vh);
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(std::memcmp(&before, &vh, sizeof vh), 0);
    std::vector<hb::Item> items = hb::parse(w.bytes);
    EXPECT_EQ(hb::find(items, 8, 0x10)->value, "ORVELAN1.0");
    // In the date a blank becomes 0 and the slash a point; in the time below, the point becomes a
    // colon and the blank again 0.
    EXPECT_EQ(hb::find(items, 8, 0x20)->value, "2026012.21");
    EXPECT_EQ(hb::find(items, 8, 0x30)->value, "10:20030");
    EXPECT_EQ(hb::find(items, 8, 0x40)->value, be16(0));
    EXPECT_EQ(hb::find(items, 8, 0x50)->value, "ID7 ");  // odd text padded
    EXPECT_EQ(hb::find(items, 8, 0x60)->value, "first identifying text");
    EXPECT_EQ(hb::find(items, 0x18, 0x10)->value, "1.500000e+00");
    // Two numbers of 12 characters and one separator make 25, so a blank brings the value to 26.
    // The single number above has 12 and gets none.
    EXPECT_EQ(hb::find(items, 0x18, 0x20)->value, "1.000000e+00\\2.000000e+00 ");
    EXPECT_EQ(hb::find(items, 0x28, 0x50)->value, be16(0) + be16(100) + be16(4095));
    // The three names are joined by backslashes: 6 + 1 + 10 characters and 2 separators give 19,
    // padded to 20.
    EXPECT_EQ(hb::find(items, 0x29, 0x30)->value, "x axis\\y\\z axis odd ");
    EXPECT_EQ(hb::find(items, 0x29, 0xF0)->value, be16(6) + be16(4));
    EXPECT_EQ(hb::find(items, 0x29, 0x100)->value, be16(4));
    EXPECT_EQ(hb::find(items, 0x29, 0x120)->value, "0.000000e+00\\5.000000e-01\\1.000000e+00\\1.500000e+00 ");
    VHeader s = lt::fullStructure();
    items = hb::parse(lt::writeHeader(s).bytes);
    // These entries take four bytes each, unlike the two-byte values above, so 100000 fits.
    EXPECT_EQ(hb::find(items, 0x2B, 0x70)->value, be32(100000) + be32(7));  // int* entries
    freeHeader(vh);
    freeHeader(s);
}

TEST_F(Layout, FloatListsReadBackWithEitherSeparator) {
    VHeader vh = lt::fullScene();
    std::vector<hb::Item> items = hb::parse(lt::writeHeader(vh).bytes);
    // A slash separates the numbers here and a backslash in the next item; both must split the
    // list. The expected values are exact in binary, so they can be compared with ==.
    hb::set(items, 0x18, 0x20, "1.000000e+00/2.000000e+00 ");
    hb::set(items, 0x29, 0x110, "2.5e0\\0.125");
    VHeader back;
    ASSERT_EQ(lt::readHeader(hb::frame(items), &back).rc, 0);
    EXPECT_EQ(back.gen.kvp[0], 1.0f);
    EXPECT_EQ(back.gen.kvp[1], 2.0f);
    EXPECT_EQ(back.scn.xypixsz[0], 2.5f);
    EXPECT_EQ(back.scn.xypixsz[1], 0.125f);
    freeHeader(vh);
    freeHeader(back);
}

TEST_F(Layout, MinimalSceneRecordWritesACompleteHeader) {
    VHeader vh = makeHeader(Scene(4, 4, 2, 8));
    lt::WriteResult w = lt::writeHeader(vh);
    EXPECT_EQ(w.rc, 107);  // the absent general and scene items are of type "3"
    checkGroupLengths(w.bytes);
    FILE *fp = std::tmpfile();
    std::fwrite(w.bytes.data(), 1, w.bytes.size(), fp);
    int len = -1;
    // The stream still stands at its end after fwrite, so VGetHeaderLength has to find the start
    // by itself.
    EXPECT_EQ(VGetHeaderLength(fp, &len), 0);
    EXPECT_EQ(static_cast<size_t>(len), w.bytes.size());
    std::fclose(fp);
    freeHeader(vh);
}

TEST_F(Layout, CloseDataCompletesTheThreeLengthFields) {
    // 3 x 2 pixels, 2 slices and 8 bits give the 12 data bytes written below.
    VHeader vh = makeHeader(Scene(3, 2, 2, 8));
    FILE *fp = std::tmpfile();
    char g[6], e[6];
    ASSERT_EQ(VWriteHeader(fp, &vh, g, e), 107);
    // The stream stands right after the header, so its position is the header's length and the
    // offset of the first data byte.
    long header = std::ftell(fp);
    unsigned char data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    int n = 0;
    ASSERT_EQ(VWriteData(data, 1, 12, fp, &n), 0);
    EXPECT_EQ(n, 12);

    // The same file closed with fclose keeps zeros and reads alike.
    std::string open = lt::fileBytes(fp);
    EXPECT_EQ(hb::get32(open, 20), 0u);
    EXPECT_EQ(hb::get32(open, 44), 0u);
    EXPECT_EQ(hb::get32(open, static_cast<size_t>(header) - 12), 0u);

    ASSERT_EQ(std::fseek(fp, 0, SEEK_END), 0);
    // VCloseData closes the stream; keep a second handle on the same bytes.
    std::string path = makeTempDir("close") + "/c.IM0";
    FILE *named = std::fopen(path.c_str(), "wb+");
    ASSERT_EQ(VWriteHeader(named, &vh, g, e), 107);
    ASSERT_EQ(VWriteData(data, 1, 12, named, &n), 0);
    ASSERT_EQ(VCloseData(named), 0);
    std::string closed = readFileBytes(path);
    // Completing the lengths overwrites bytes in place, so the file does not grow.
    ASSERT_EQ(closed.size(), open.size());
    const uint32_t size = static_cast<uint32_t>(closed.size());
    // Each of these lengths counts the bytes after its own field, which ends at 24 and at 48.
    EXPECT_EQ(hb::get32(closed, 20), size - 24);
    EXPECT_EQ(hb::get32(closed, 44), size - 48);
    // The trailer's group length covers the data item's 8-byte head and the 12 data bytes, 20 in
    // all.
    EXPECT_EQ(hb::get32(closed, static_cast<size_t>(header) - 12), 12u + 8u);
    EXPECT_EQ(hb::get32(closed, static_cast<size_t>(header) - 4), 0u);  // the data item's own length

    for (const std::string &bytes : {open, closed}) {
        VHeader back;
        EXPECT_EQ(lt::readHeader(bytes, &back).rc, 107);
        EXPECT_EQ(back.scn.num_of_subscenes[0], 2);
        freeHeader(back);
        FILE *f = std::tmpfile();
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        int len = 0;
        EXPECT_EQ(VGetHeaderLength(f, &len), 0);
        // The header length must not depend on the length fields: zeros and completed values give
        // the same answer.
        EXPECT_EQ(len, header);
        // Slice 1 of 3 x 2 bytes begins 6 bytes into the data.
        ASSERT_EQ(VLocateData(f, 6), 0);
        // The data bytes run from 1 to 12, so offset 6 holds 7.
        EXPECT_EQ(std::fgetc(f), 7);
        std::fclose(f);
    }
    std::fclose(fp);
    freeHeader(vh);
}
