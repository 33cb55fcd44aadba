// The header reader on absent and malformed items: header status and its
// missing-item pair, defaults, discards, mismatched counts, and what is left
// untouched when reading fails early.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "header_bytes.h"
#include "lib_util.h"
#include "scene_fixture.h"
#include "v_internal.h"
#include "vheader.h"

using namespace scenetest;
using hb::be16;
using hb::be32;

namespace {

// The items come from the library's own writer, so each test starts from a complete header and
// damages just what it names. The writer needs the dictionaries, hence the environment is set
// first. The record can be freed before returning because the items are parsed from the written
// bytes.
std::vector<hb::Item> itemsOf(VHeader (*make)()) {
    useShippedEnvironment();
    VHeader vh = make();
    std::vector<hb::Item> items = hb::parse(lt::writeHeader(vh).bytes);
    freeHeader(vh);
    return items;
}

std::vector<hb::Item> sceneItems() { return itemsOf(lt::fullScene); }

// Reads a damaged header and owns the resulting record for the length of a test. The record is
// zeroed before reading because some failures return without touching it, and the destructor frees
// it in every case.
struct Read {
    lt::ReadResult r;
    VHeader vh;
    Read(const std::vector<hb::Item> &items, uint16_t dataGroup = 0x7FE0, uint16_t dataElement = 0x0010) {
        std::memset(&vh, 0, sizeof vh);
        r = lt::readHeader(hb::frame(items, dataGroup, dataElement), &vh);
    }
    ~Read() { freeHeader(vh); }
};

const uint16_t SCN = 0x0029;

}  // namespace

TEST(HeaderStatus, AbsentLocationsAreReportedByTheirTypeAndPair) {
    // An item that is present with an empty value must be reported exactly like one that is
    // absent.
    for (bool emptyInstead : {false, true}) {
        std::vector<hb::Item> items = sceneItems();
        if (emptyInstead)
            hb::set(items, SCN, 0x120, "");
        else
            hb::erase(items, SCN, 0x120);
        Read rd(items);
        // 104 is the status for a missing type 1 item; the pair comes back as four-digit
        // hexadecimal text.
        EXPECT_EQ(rd.r.rc, 104);
        EXPECT_STREQ(rd.r.group, "0029");
        EXPECT_STREQ(rd.r.element, "0120");
        EXPECT_FALSE(rd.vh.scn.loc_of_subscenes_valid);
        EXPECT_EQ(rd.vh.scn.loc_of_subscenes, nullptr);
        // Items after it are still read.
        EXPECT_TRUE(rd.vh.scn.description_valid);
    }
}

// Type 1 gives 104, type 1D 106, types 2 and 3 give 107, so the more serious class has the lower
// number. The pair names the first item of the winning class, not the first one absent: dropping
// 0030 and 0040 reports 0040, because 0030 is only type 3.
TEST(HeaderStatus, MostSeriousClassWinsAndNamesItsFirstItem) {
    struct Case {
        const char *name;
        std::vector<uint16_t> dropped;
        int status;
        const char *element;
    } cases[] = {
        {"type 3 only", {0x130}, 107, "0130"},
        {"type 3 then 1D", {0x30, 0x40}, 106, "0040"},
        {"type 2 then 1", {0x60, 0x70}, 104, "0070"},
        {"two of type 1", {0xB0, 0xF0}, 104, "00b0"},
        {"type 1 then 3", {0xB0, 0xD0}, 104, "00b0"},
    };
    for (const Case &c : cases) {
        std::vector<hb::Item> items = sceneItems();
        for (uint16_t e : c.dropped) hb::erase(items, SCN, e);
        Read rd(items);
        EXPECT_EQ(rd.r.rc, c.status) << c.name;
        EXPECT_STREQ(rd.r.group, "0029") << c.name;
        EXPECT_STREQ(rd.r.element, c.element) << c.name;
    }
}

TEST(HeaderStatus, NoteMissingItemRaisesAndRecordsAsTheTableSays) {
    // One entry for each way of handling a type, each with its own group so that the recorded pair
    // shows which call stored it. "4" is no type that raises the status.
    VDictEntry unknown = {0x0009, 0x0010, "4"}, t3 = {0x0010, 0x0020, "3"}, t2d = {0x0018, 0x0030, "2D"},
               t1d = {0x0029, 0x0040, "1D"}, t1 = {0x002b, 0x0aBC, "1"};
    // The pair is shared state that outlives a call, so whatever an earlier test left must go
    // first.
    v_clear_missing_item();
    int status = 0;
    v_note_missing_item(&status, &unknown);  // recorded while the status is 0, not raised
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(v_missing_group, "0009");
    // The status is still 0 after the unknown type, so this entry replaces the pair as well as
    // raising the status.
    v_note_missing_item(&status, &t3);
    EXPECT_EQ(status, 107);
    EXPECT_STREQ(v_missing_group, "0010");
    v_note_missing_item(&status, &t2d);  // same class: first one kept
    EXPECT_STREQ(v_missing_group, "0010");
    v_note_missing_item(&status, &t1d);
    EXPECT_EQ(status, 106);
    v_note_missing_item(&status, &t1);
    EXPECT_EQ(status, 104);
    EXPECT_STREQ(v_missing_group, "002b");
    // The element 0x0aBC is recorded in lower case and padded to four digits.
    EXPECT_STREQ(v_missing_element, "0abc");
    v_note_missing_item(&status, &t1d);  // never falls
    EXPECT_EQ(status, 104);
    EXPECT_STREQ(v_missing_element, "0abc");
}

TEST(HeaderStatus, WriterReportsAbsentItemsAndKeepsAnEarlierPair) {
    useShippedEnvironment();
    VHeader vh = lt::fullScene();
    vh.scn.xypixsz_valid = 0;
    lt::WriteResult w = lt::writeHeader(vh);
    EXPECT_EQ(w.rc, 104);
    EXPECT_STREQ(w.group, "0029");
    EXPECT_STREQ(w.element, "0110");
    std::vector<hb::Item> items = hb::parse(w.bytes);
    // The item is written even though its value is not valid, just with nothing in it, so the
    // header keeps its full list of items.
    EXPECT_EQ(hb::find(items, SCN, 0x110)->value, "");
    vh.scn.xypixsz_valid = 1;
    w = lt::writeHeader(vh);
    EXPECT_EQ(w.rc, 0);
    // The pair has a meaning only together with a nonzero status; after a successful write it
    // still names the item of the earlier one.
    EXPECT_STREQ(w.element, "0110");  // the writer does not clear the pair
    freeHeader(vh);
}

TEST(SceneRules, DefaultsFillAbsentArraysWhoseCountsAreValid) {
    std::vector<hb::Item> items = sceneItems();
    // The counts in 0x10, 0x50 and 0x90 stay in place, which is what lets the reader size the
    // arrays it fills with defaults.
    for (uint16_t e : {0x20, 0x40, 0x70, 0x80, 0xA0, 0xD0, 0xE0}) hb::erase(items, SCN, e);
    Read rd(items);
    EXPECT_EQ(rd.r.rc, 104);
    const VSceneSection &s = rd.vh.scn;
    ASSERT_NE(s.domain, nullptr);
    // A default fills the array but leaves its flag false, so a caller can tell it from a stored
    // value.
    EXPECT_FALSE(s.domain_valid);
    // For dimension 3 the domain has 3 * (3 + 1) = 12 floats: a triple of zeros, then the three
    // unit vectors.
    const float identity[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(s.domain, identity, sizeof identity), 0);
    ASSERT_NE(s.measurement_unit, nullptr);
    EXPECT_EQ(s.measurement_unit[2], 3);
    ASSERT_NE(s.smallest_density_value, nullptr);
    EXPECT_EQ(s.smallest_density_value[0], 0.0f);
    ASSERT_NE(s.largest_density_value, nullptr);
    EXPECT_FALSE(s.largest_density_value_valid);
    EXPECT_EQ(s.largest_density_value[0], 32767.0f);
    ASSERT_NE(s.signed_bits, nullptr);
    EXPECT_EQ(s.signed_bits[0], 0);
    EXPECT_EQ(s.aux_code_1, 2);
    EXPECT_EQ(s.aux_code_2, 1);
    EXPECT_FALSE(s.aux_code_1_valid);
}

// The arrays' own items are still in the header, but without a count their length cannot be
// checked, so both the pointers and the flags must come back cleared.
TEST(SceneRules, ArraysWhoseCountItemIsAbsentAreDiscarded) {
    std::vector<hb::Item> items = sceneItems();
    hb::erase(items, SCN, 0x10);  // dimension
    hb::erase(items, SCN, 0x50);  // num_of_density_values
    hb::erase(items, SCN, 0x90);  // num_of_integers
    Read rd(items);
    EXPECT_EQ(rd.r.rc, 104);
    // Three counts are missing with the same status, and the first one in the header is named.
    EXPECT_STREQ(rd.r.element, "0010");
    const VSceneSection &s = rd.vh.scn;
    // The arrays have different element types, so the pointers are compared as const void*.
    for (const void *p : {(const void *)s.domain, (const void *)s.measurement_unit,
                          (const void *)s.smallest_density_value, (const void *)s.largest_density_value,
                          (const void *)s.bit_fields, (const void *)s.signed_bits})
        EXPECT_EQ(p, nullptr);
    EXPECT_FALSE(s.domain_valid || s.measurement_unit_valid || s.smallest_density_value_valid ||
                 s.largest_density_value_valid || s.bit_fields_valid || s.signed_bits_valid);
}

TEST(SceneRules, StoredCountsThatDifferAreFilledButNotValid) {
    std::vector<hb::Item> items = sceneItems();
    // xysize has two entries: 7 and 8 are kept and 9 is dropped, but the surplus makes the flag
    // false.
    hb::set(items, SCN, 0xF0, be16(7) + be16(8) + be16(9));        // xysize with three entries
    hb::set(items, SCN, 0x70, "1.0\\2.0");                          // two smallest values for one
    // Seven bytes are three whole 16-bit entries and one byte left over; three entries match
    // dimension 3, so the array stays valid.
    hb::set(items, SCN, 0x40, be16(1) + be16(2) + be16(3) + "\x7f");  // a stray byte after three entries
    hb::set(items, SCN, 0xC0, be16(0));                             // one bit field for two
    Read rd(items);
    EXPECT_EQ(rd.r.rc, 104);
    // xysize and bit_fields are wrong as well, but they come later in the header, so the pair
    // stays at 0070.
    EXPECT_STREQ(rd.r.element, "0070");
    const VSceneSection &s = rd.vh.scn;
    EXPECT_FALSE(s.xysize_valid);
    EXPECT_EQ(s.xysize[0], 7);
    EXPECT_EQ(s.xysize[1], 8);
    EXPECT_FALSE(s.smallest_density_value_valid);
    ASSERT_NE(s.smallest_density_value, nullptr);
    EXPECT_EQ(s.smallest_density_value[0], 1.0f);
    EXPECT_TRUE(s.measurement_unit_valid);  // whole entries only
    EXPECT_EQ(s.measurement_unit[2], 3);
    EXPECT_FALSE(s.bit_fields_valid);
    ASSERT_NE(s.bit_fields, nullptr);
    EXPECT_EQ(s.bit_fields[0], 0);
    // Entries that the item did not supply are set to -1, here the second of two bit fields.
    EXPECT_EQ(s.bit_fields[1], -1);
    // The walk stays in step after the stray byte.
    EXPECT_TRUE(s.num_of_bits_valid);
    EXPECT_EQ(s.num_of_bits, 16);
    EXPECT_TRUE(s.loc_of_subscenes_valid);
}

// Nothing is stored for either array, so each entry checked gets the -1 that marks a missing
// value, in integers and floats alike.
TEST(SceneRules, EmptyFixedArraysReadAsMinusOne) {
    std::vector<hb::Item> items = sceneItems();
    hb::set(items, SCN, 0xF0, "");
    hb::set(items, SCN, 0x110, "");
    Read rd(items);
    EXPECT_EQ(rd.r.rc, 104);
    EXPECT_EQ(rd.vh.scn.xysize[0], -1);
    EXPECT_EQ(rd.vh.scn.xysize[1], -1);
    EXPECT_EQ(rd.vh.scn.xypixsz[1], -1.0f);
}

TEST(SceneRules, NegativeAndHugeCountsMakeNoArrays) {
    // The counts are signed 16-bit values: 0xFFFE is read as -2, 0xFFFB as -5 and 0x8000 as
    // -32768. None of them may reach an allocation as a size.
    struct Case {
        const char *name;
        uint16_t element;
        std::string value;
        int status;  // the arrays sized by the count no longer match
    } cases[] = {
        {"negative dimension", 0x10, be16(0xFFFE), 106},
        {"huge dimension", 0x10, be16(30000), 104},  // its one-entry slice list is incomplete
        {"negative density values", 0x50, be16(0x8000), 104},
        {"negative slice count", 0x100, be16(0xFFFB), 104},
    };
    for (const Case &c : cases) {
        std::vector<hb::Item> items = sceneItems();
        hb::set(items, SCN, c.element, c.value);
        Read rd(items);
        EXPECT_EQ(rd.r.rc, c.status) << c.name;
        const VSceneSection &s = rd.vh.scn;
        if (c.element == 0x10) {
            // By the d * (d + 1) layout, dimension 30000 would need 900,030,000 floats; the domain
            // is left null, as it is for a negative dimension.
            EXPECT_EQ(s.domain, nullptr) << c.name;
            EXPECT_FALSE(s.domain_valid || s.measurement_unit_valid) << c.name;
            // Only a negative dimension rules out the other two arrays; with 30000 this test
            // demands nothing of their pointers.
            if (s.dimension < 0) {
                EXPECT_EQ(s.axis_text, nullptr) << c.name;
                EXPECT_EQ(s.measurement_unit, nullptr) << c.name;
            }
        } else if (c.element == 0x50) {
            EXPECT_EQ(s.smallest_density_value, nullptr) << c.name;
            EXPECT_EQ(s.bit_fields, nullptr) << c.name;
        } else {
            EXPECT_EQ(s.loc_of_subscenes, nullptr) << c.name;
        }
    }
    // Dimension 4 with a negative volume count: no list at all.
    std::vector<hb::Item> items = sceneItems();
    hb::set(items, SCN, 0x10, be16(4));
    // In dimension 4 the first entry is the number of volumes, here -1, and the slice count of
    // each volume follows.
    hb::set(items, SCN, 0x100, be16(0xFFFF) + be16(3));
    Read rd(items);
    EXPECT_EQ(rd.vh.scn.num_of_subscenes, nullptr);
    EXPECT_EQ(rd.vh.scn.loc_of_subscenes, nullptr);
}

TEST(SceneRules, OneEntryListAboveDimensionFourIsIncomplete) {
    // Dimension 5 reads one entry; a count of volumes in it needs more, so
    // writing the record back must not trust it.
    std::vector<hb::Item> items = sceneItems();
    hb::set(items, SCN, 0x10, be16(5));
    Read rd(items);
    ASSERT_NE(rd.vh.scn.num_of_subscenes, nullptr);
    // The entry that was read is still handed over; the false flag is what keeps it from being
    // used as a complete list.
    EXPECT_EQ(rd.vh.scn.num_of_subscenes[0], 4);
    EXPECT_FALSE(rd.vh.scn.num_of_subscenes_valid);
    EXPECT_EQ(rd.r.rc, 104);
}

TEST(SceneRules, FourDimensionalListShorterThanItsCount) {
    std::vector<hb::Item> items = sceneItems();
    hb::set(items, SCN, 0x10, be16(4));
    // Three volumes need 1 + 3 = 4 entries, but only the volume count and two slice counts are
    // stored.
    hb::set(items, SCN, 0x100, be16(3) + be16(1) + be16(2));
    Read rd(items);
    const VSceneSection &s = rd.vh.scn;
    EXPECT_FALSE(s.num_of_subscenes_valid);
    ASSERT_NE(s.num_of_subscenes, nullptr);
    EXPECT_EQ(s.num_of_subscenes[2], 2);
    // This filler takes part in the sum below as the third volume's slice count, which is why five
    // locations are expected and not six.
    EXPECT_EQ(s.num_of_subscenes[3], -1);
    // Locations expected: 3 + (1 + 2 - 1) = 5, stored 4.
    EXPECT_FALSE(s.loc_of_subscenes_valid);
    ASSERT_NE(s.loc_of_subscenes, nullptr);
    EXPECT_EQ(s.loc_of_subscenes[3], 1.5f);
    EXPECT_EQ(s.loc_of_subscenes[4], -1.0f);
}

TEST(GeneralItems, LongTextsKeepWhatTheirFieldsHold) {
    std::vector<hb::Item> items = sceneItems();
    std::string long81(81, 'a');
    // The 'b' is the 79th character. Finding it last in the field shows that exactly 79 were kept
    // and that the rest, with the trailing space, was dropped.
    long81[78] = 'b';
    hb::set(items, 8, 0x60, long81 + " ");
    hb::set(items, 8, 0x50, "0123456789AB");  // ident_code holds 9 characters
    std::string slot(310, 's');
    // Five texts for three axes, the first longer than its field. It is cut to 299 characters
    // without shifting the ones after it, and the two surplus texts are ignored.
    hb::set(items, SCN, 0x30, slot + "\\two\\three\\four\\five");
    Read rd(items);
    // Cutting a text to its field is not an error: the status stays 0.
    EXPECT_EQ(rd.r.rc, 0);
    EXPECT_EQ(std::string(rd.vh.gen.ident_text_1), std::string(78, 'a') + "b");
    EXPECT_STREQ(rd.vh.gen.ident_code, "012345678");
    EXPECT_EQ(std::string(rd.vh.scn.axis_text[0]), std::string(299, 's'));
    EXPECT_STREQ(rd.vh.scn.axis_text[1], "two");
    EXPECT_STREQ(rd.vh.scn.axis_text[2], "three");
}

TEST(GeneralItems, LongNumberTextsAreCutNotOverrun) {
    std::vector<hb::Item> items = sceneItems();
    // The digits cut off are all zeros, so the value is 2.5 wherever the cut falls.
    hb::set(items, 0x18, 0x10, "2.5" + std::string(200, '0'));
    // The long first number is not checked, since its value depends on where it is cut. The second
    // shows that reading goes on correctly behind the backslash.
    hb::set(items, SCN, 0x110, std::string(150, '1') + "\\0.5");
    Read rd(items);
    EXPECT_EQ(rd.r.rc, 0);
    EXPECT_EQ(rd.vh.gen.acq_value_1, 2.5f);
    EXPECT_TRUE(rd.vh.scn.xypixsz_valid);
    EXPECT_EQ(rd.vh.scn.xypixsz[1], 0.5f);
}

TEST(StructureRules, DefaultsAndDiscardsFollowTheStructureCount) {
    std::vector<hb::Item> items = itemsOf(lt::fullStructure);
    const uint16_t STR = 0x002B;
    for (uint16_t e : {0x20, 0x30, 0x1C0, 0x1A0, 0x1B0}) hb::erase(items, STR, e);
    Read rd(items);
    const VStructureSection &s = rd.vh.str;
    EXPECT_EQ(rd.r.rc, 107);
    EXPECT_STREQ(rd.r.element, "0020");
    EXPECT_EQ(s.num_of_structures, 1);
    // The count has a usable default of 1 but is not valid, and arrays sized by it are discarded
    // on the flag, not on the number. The domain is the exception below: it gets one identity.
    EXPECT_FALSE(s.num_of_structures_valid);
    EXPECT_EQ(s.num_of_TSE, nullptr);  // discarded without a valid structure count
    EXPECT_EQ(s.volume, nullptr);
    EXPECT_EQ(s.smallest_value, nullptr);
    EXPECT_EQ(s.min_max_coordinates, nullptr);
    ASSERT_NE(s.domain, nullptr);  // one identity domain
    EXPECT_EQ(s.domain[3], 1.0f);
    EXPECT_EQ(s.num_of_elements, 1);
    ASSERT_NE(s.description_of_element, nullptr);
    EXPECT_EQ(s.description_of_element[0], 1);
    ASSERT_NE(s.parameter_vectors, nullptr);
    EXPECT_EQ(s.parameter_vectors[0], 1.0f);
    EXPECT_FALSE(s.parameter_vectors_valid);
    // The stored text is kept although the structure count is missing.
    ASSERT_TRUE(s.structure_text_valid);
    EXPECT_STREQ(s.structure_text[0], "first");
}

TEST(StructureRules, ParameterVectorsDefaultToOnesThenTwos) {
    std::vector<hb::Item> items = itemsOf(lt::fullStructure);
    hb::erase(items, 0x002B, 0x1C0);
    hb::erase(items, 0x002B, 0x1E0);
    Read rd(items);
    const VStructureSection &s = rd.vh.str;
    ASSERT_NE(s.parameter_vectors, nullptr);
    // Two vectors of two entries, each vector filled with its own number counted from 1.
    const float expected[4] = {1.0f, 1.0f, 2.0f, 2.0f};
    EXPECT_EQ(std::memcmp(s.parameter_vectors, expected, sizeof expected), 0);
    // The structure count is stored this time, so a missing volume array is filled with zeros
    // instead of being discarded as in the test above.
    ASSERT_NE(s.volume, nullptr);
    EXPECT_EQ(s.volume[1], 0.0f);
    EXPECT_TRUE(s.num_of_TSE_valid);
    // 100000 does not fit in 16 bits, so a count read from two bytes would show here.
    EXPECT_EQ(s.num_of_TSE[0], 100000);
}

TEST(DisplayRules, DefaultsAndDiscards) {
    std::vector<hb::Item> items = itemsOf(lt::fullDisplay);
    const uint16_t DSP = 0x002D;
    for (uint16_t e : {0x10, 0x20, 0x50, 0xA0, 0xC0, 0xE0}) hb::erase(items, DSP, e);
    Read rd(items);
    const VDisplaySection &d = rd.vh.dsp;
    EXPECT_EQ(rd.r.rc, 107);
    EXPECT_STREQ(rd.r.group, "002d");
    // Several absent items share status 107, so the first of them in the header is named.
    EXPECT_STREQ(rd.r.element, "0010");
    EXPECT_EQ(d.measurement_unit[0], 3);
    EXPECT_EQ(d.measurement_unit[1], 3);
    ASSERT_NE(d.largest_value, nullptr);
    EXPECT_EQ(d.largest_value[0], 32767.0f);
    EXPECT_EQ(d.aux_code_1, 2);
    EXPECT_EQ(d.xypixsz[0], 1.0f);
    EXPECT_EQ(d.image_text, nullptr);  // no dimension
    EXPECT_EQ(d.pv, nullptr);          // no image count
    // None of the items erased above affects the bit fields, so they must come through as stored.
    EXPECT_TRUE(d.bit_fields_valid);
}

TEST(EarlyFailures, RecognitionCodeAndKindDecideBeforeAnythingIsDecoded) {
    struct Case {
        const char *name;
        // Status 100 occurs with the record cleared and with it untouched, so the status alone
        // does not tell whether the record may be freed. A caller who zeroes it before reading, as
        // Read does, can free it either way.
        int status;
        bool recordCleared;
        bool pairHandedBack;
    };
    const Case cases[] = {
        {"code differs in one character", 105, true, false},
        {"code with a trailing space", 105, true, false},
        {"code longer than its buffer", 105, true, false},
        {"data set type 2", 102, true, true},
        {"data set type missing", 100, true, true},
        {"code missing", 100, false, false},
        {"truncated inside the code", 2, false, false},
    };
    for (const Case &c : cases) {
        std::vector<hb::Item> items = sceneItems();
        std::string n = c.name;
        uint16_t dataGroup = 0x7FE0;
        if (n == "code differs in one character") hb::set(items, 8, 0x10, "ORVELAN1.1");
        // The code is compared with its trailing spaces, so padding makes it a different code.
        if (n == "code with a trailing space") hb::set(items, 8, 0x10, "ORVELAN1.0  ");
        if (n == "code longer than its buffer") hb::set(items, 8, 0x10, "ORVELAN1.0" + std::string(300, 'x'));
        if (n == "data set type 2") hb::set(items, 8, 0x40, be16(2));
        if (n == "data set type missing") hb::erase(items, 8, 0x40);
        if (n == "code missing") hb::erase(items, 8, 0x10);
        std::string bytes = hb::frame(items, dataGroup);
        if (n == "truncated inside the code") bytes = bytes.substr(0, 60);

        VHeader vh;
        // The pattern tells an untouched record from one the reader cleared; zeroing it here would
        // make the two look alike.
        std::memset(&vh, 0xAB, sizeof vh);
        char group[6] = "gggg", element[6] = "eeee";
        FILE *fp = std::tmpfile();
        std::fwrite(bytes.data(), 1, bytes.size(), fp);
        std::rewind(fp);
        // Called directly because the Read helper zeroes the record beforehand and would hide what
        // the reader does to it.
        EXPECT_EQ(VReadHeader(fp, &vh, group, element), c.status) << n;
        std::fclose(fp);
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&vh);
        bool zero = true, pattern = true;
        // Each flag falls at the first byte that breaks it, so a record changed only in part
        // satisfies neither.
        for (size_t i = 0; i < sizeof vh; ++i) {
            zero = zero && b[i] == 0;
            pattern = pattern && b[i] == 0xAB;
        }
        EXPECT_TRUE(c.recordCleared ? zero : pattern) << n;
        // When the pair is handed back without a missing item it is empty; otherwise the caller's
        // buffers keep their old text.
        EXPECT_STREQ(group, c.pairHandedBack ? "" : "gggg") << n;
        EXPECT_STREQ(element, c.pairHandedBack ? "" : "eeee") << n;
    }
}

TEST(EarlyFailures, EnvironmentAndDictionaryProblems) {
    useShippedEnvironment();
    std::string saved = std::getenv("ORVELAN_ENV");
    VHeader vh = lt::fullScene();
    // The bytes have to be written while the dictionaries can still be found, since both failures
    // below are tried on this same header.
    std::string bytes = lt::writeHeader(vh).bytes;

    unsetenv("ORVELAN_ENV");
    VHeader back;
    EXPECT_EQ(lt::readHeader(bytes, &back).rc, 7);
    lt::WriteResult w = lt::writeHeader(vh);
    EXPECT_EQ(w.rc, 7);
    // The writer must notice the missing environment before it puts out the first byte, so no
    // partial header is left behind.
    EXPECT_TRUE(w.bytes.empty());

    std::string empty = makeTempDir("noenv");
    setenv("ORVELAN_ENV", empty.c_str(), 1);
    EXPECT_EQ(lt::readHeader(bytes, &back).rc, 103);
    w = lt::writeHeader(vh);
    EXPECT_EQ(w.rc, 103);
    EXPECT_TRUE(w.bytes.empty());
    // Put back before the next checks, so that their 102 comes from the data set type and not from
    // missing dictionaries.
    setenv("ORVELAN_ENV", saved.c_str(), 1);

    // The type must be both flagged valid and a known kind: a cleared flag fails, and so does 150
    // with the flag set.
    vh.gen.data_set_type_valid = 0;
    EXPECT_EQ(lt::writeHeader(vh).rc, 102);
    vh.gen.data_set_type_valid = 1;
    vh.gen.data_set_type = 150;
    EXPECT_EQ(lt::writeHeader(vh).rc, 102);
    freeHeader(vh);
}
