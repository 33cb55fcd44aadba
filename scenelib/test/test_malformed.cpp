// Headers and dictionaries as outside input: truncated anywhere, with huge
// or wrong lengths and counts, wrong framing or damaged bytes, they give
// result codes, never a crash, an overrun or an endless loop (the sanitizer
// build runs these too).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "header_bytes.h"
#include "lib_util.h"
#include "scene_fixture.h"
#include "v_internal.h"
#include "vheader.h"
#include "vprogram.h"

using namespace scenetest;
using hb::be16;
using hb::be32;

namespace {

// The code each reader returned for one byte string. The initial -1 is in neither set of accepted
// codes, so a call that left its field unset would fail the test.
struct Outcome {
    int read = -1;
    int length = -1;
    int locate = -1;
    int hdrlen = -1;
};

// Runs the three readers one after another on a single temporary file holding the bytes. Only the
// first call follows a rewind; the other two get the stream wherever the call before left it, even
// after a failed read.
Outcome probe(const std::string &bytes) {
    Outcome o;
    FILE *fp = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    std::rewind(fp);
    VHeader vh;
    // freeHeader runs below whatever the read returned, so the record must not hold stray pointer
    // values when the read gave up early.
    std::memset(&vh, 0, sizeof vh);  // left untouched by early failures
    char g[6], e[6];
    o.read = VReadHeader(fp, &vh, g, e);
    freeHeader(vh);
    o.length = VGetHeaderLength(fp, &o.hdrlen);
    o.locate = VLocateData(fp, 0);
    std::fclose(fp);
    return o;
}

// The codes VReadHeader may return on damaged input. 0, 106 and 107 count as an accepted header in
// EveryDamagedByteGivesACode; 103 comes from the dictionary.
const std::set<int> kReadCodes = {0, 1, 2, 5, 100, 102, 103, 104, 105, 106, 107};
// Shared by VGetHeaderLength and VLocateData, which report framing problems but none of the item
// codes from 102 up.
const std::set<int> kLengthCodes = {0, 2, 5, 100};

// Uses EXPECT rather than ASSERT, so a sweep over many damaged files goes on after a mismatch; the
// text in what identifies the input.
void expectCodes(const Outcome &o, const std::string &what) {
    EXPECT_TRUE(kReadCodes.count(o.read)) << what << ": read " << o.read;
    EXPECT_TRUE(kLengthCodes.count(o.length)) << what << ": length " << o.length;
    EXPECT_TRUE(kLengthCodes.count(o.locate)) << what << ": locate " << o.locate;
}

// A complete scene file: every item present, 16 data bytes.
std::string sceneFile(size_t *headerLength) {
    // Writing a header needs the dictionary found through ORVELAN_ENV, so the environment is set
    // before anything is built.
    useShippedEnvironment();
    VHeader vh = lt::fullScene();
    std::string header = lt::writeHeader(vh).bytes;
    freeHeader(vh);
    *headerLength = header.size();
    // headerLength leaves these 16 bytes out, so the file is headerLength + 16 bytes long.
    return header + std::string(16, '\x5a');
}

// Offsets of the length fields of every item up to the data, and whether the
// reader decodes the item as a dictionary entry.
struct LengthField {
    // Offset of the four length bytes, not of the item: the group stands at at - 4, the element at
    // at - 2 and the value at at + 4.
    size_t at;
    bool decoded;
};

// Walks an intact file. Unlike hb::parse it keeps the group-length items, the length-to-end items
// and the trailer, because their length fields are to be damaged too.
std::vector<LengthField> lengthFields(const std::string &b, size_t headerLength) {
    std::vector<LengthField> out;
    size_t at = 0;
    while (at + 8 <= headerLength) {
        uint16_t g = hb::get16(b, at), e = hb::get16(b, at + 2);
        // Left out are the group-length items, all of group 0x0000, (0008,0001) and the data
        // group; damage there need not make the reader return 2.
        bool decoded = e != 0 && g != 0 && !(g == 8 && e == 1) && g < 0x7FE0;
        out.push_back({at + 4, decoded});
        // The data item is recorded first and then ends the walk, as what follows it is voxel data
        // and not another item.
        if (g == 0x7FE0 && e == 0x0010) break;
        // An item is 8 bytes of group, element and length, then its value: the first group-length
        // item, with 4 value bytes, takes the walk from 0 to 12.
        at += 8 + hb::get32(b, at + 4);
    }
    return out;
}

}  // namespace

TEST(MalformedHeaders, TruncatedAnywhere) {
    size_t headerLength = 0;
    std::string file = sceneFile(&headerLength);
    // An empty group is just its 12-byte group-length item, so 44 is 12 + 12 + 20.
    const size_t lastItemEnd = headerLength - 44;  // before the empty groups 0x002B, 0x002D and the trailer
    // The trailer is a 12-byte group-length item for the data group and the 8-byte head of the
    // data item, 20 in all.
    const size_t trailerStart = headerLength - 20;
    // The upper bound is included, so the last round probes the uncut file.
    for (size_t n = 0; n <= file.size(); ++n) {
        Outcome o = probe(file.substr(0, n));
        std::string what = "cut at " + std::to_string(n);
        // The reader needs every decoded item whole but nothing after them: a file cut exactly at
        // lastItemEnd still reads with 0.
        EXPECT_EQ(o.read, n < lastItemEnd ? 2 : 0) << what;
        // The length is known once the data group's group-length item is whole. The 8-byte data
        // item head may be missing, and the full header length is still reported.
        EXPECT_EQ(o.length, n < trailerStart + 12 ? 2 : 0) << what;
        EXPECT_EQ(o.locate, o.length) << what;
        if (o.length == 0) {
            EXPECT_EQ(o.hdrlen, static_cast<int>(headerLength)) << what;
        }
    }
}

TEST(MalformedHeaders, HugeItemLengthsAreReadFailures) {
    size_t headerLength = 0;
    const std::string file = sceneFile(&headerLength);
    for (const LengthField &f : lengthFields(file, headerLength)) {
        // As signed 32-bit numbers the first three are -1, the lowest and the highest value;
        // adding the 8-byte item head to 0xFFFFFFFF in 32 bits wraps to 7. The fourth is one byte
        // more than the file holds after the length field, the smallest length that cannot be met.
        for (uint32_t huge : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu,
                              static_cast<uint32_t>(file.size() - f.at - 4 + 1)}) {
            std::string bad = file;
            // Four bytes replace four, so the offsets taken from the intact file stay valid.
            bad.replace(f.at, 4, be32(huge));
            Outcome o = probe(bad);
            std::string what = "length at " + std::to_string(f.at) + " = " + std::to_string(huge);
            expectCodes(o, what);
            if (f.decoded) {
                EXPECT_EQ(o.read, 2) << what;
            }
        }
    }
}

TEST(MalformedHeaders, HugeGroupLengthsStopTheWalk) {
    size_t headerLength = 0;
    const std::string file = sceneFile(&headerLength);
    for (const LengthField &f : lengthFields(file, headerLength)) {
        // Element 0 with a 4-byte value marks a group-length item; the value to damage then starts
        // at f.at + 4.
        if (hb::get16(file, f.at - 2) != 0 || hb::get32(file, f.at) != 4) continue;  // group-length items only
        // 0xFFFFFFF0 is -16 when taken as signed, which would step the walk backwards and could
        // make it loop.
        for (uint32_t huge : {0xFFFFFFF0u, 0x7FFFFFFFu, static_cast<uint32_t>(file.size())}) {
            std::string bad = file;
            bad.replace(f.at + 4, 4, be32(huge));
            Outcome o = probe(bad);
            std::string what = "group length at " + std::to_string(f.at + 4);
            expectCodes(o, what);
            // The data group is the last one, so its length leads to no further group and only has
            // to give a listed code.
            if (hb::get16(file, f.at - 4) < 0x7FE0) {
                EXPECT_EQ(o.length, 2) << what;
            }
        }
    }
}

// A header is read from a regular file only: a FIFO without a writer and a
// device open at once through VOpenRead, and the reader refuses them before
// it reads a byte (on /dev/zero the walk would never end), the record
// untouched; the hint says what the path is.
TEST(MalformedHeaders, StreamsThatAreNoRegularFileAreRefusedUnread) {
    const std::string dir = makeTempDir("not_regular");
    const std::string fifo = dir + "/fifo.IM0", zero = dir + "/zero.IM0";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The link has the .IM0 name while its target is the device, so the hint has to name the kind
    // of the target, not of the link.
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    struct Row {
        std::string path, kind;
    } rows[] = {{fifo, "a FIFO (named pipe)"}, {zero, "a character device"}, {dir, "a directory"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        // An ordinary blocking open of a FIFO for reading waits for a writer, and there is none
        // here, so the test would hang.
        FILE *fp = VOpenRead(r.path.c_str());
        ASSERT_NE(fp, nullptr) << std::strerror(errno);
        VHeader vh;
        // A pattern other than zero shows a record that was cleared as well as one that was
        // filled. The record is never passed to freeHeader, since its pointers are pattern bytes.
        std::memset(&vh, 0x5A, sizeof vh);
        char g[6] = "g", e[6] = "e";
        EXPECT_EQ(VReadHeader(fp, &vh, g, e), 2);
        std::fclose(fp);
        EXPECT_EQ(reinterpret_cast<unsigned char *>(&vh)[0], 0x5A) << "the record was touched";
        EXPECT_STREQ(g, "g");
        const char *hint = VHeaderProblemHint(r.path.c_str(), 2);
        ASSERT_NE(hint, nullptr);
        EXPECT_EQ(std::string(hint), r.path + ": not a regular file but " + r.kind + "; a scene is read from a regular file");
    }
    EXPECT_EQ(VOpenRead((dir + "/missing.IM0").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // rmdir takes only an empty directory, so both entries go first; remove deletes the link and
    // leaves /dev/zero alone.
    std::remove(fifo.c_str());
    std::remove(zero.c_str());
    rmdir(dir.c_str());
}

TEST(MalformedHeaders, EveryDamagedByteGivesACode) {
    size_t headerLength = 0;
    const std::string file = sceneFile(&headerLength);
    for (size_t i = 0; i < headerLength; ++i) {
        // All bits set, none set, and only the top bit, which is the sign bit of a signed byte.
        // Where the byte already has the value, the intact file is probed.
        for (char v : {'\xff', '\x00', '\x80'}) {
            std::string bad = file;
            bad[i] = v;
            std::string what = "byte " + std::to_string(i);
            expectCodes(probe(bad), what);
            // A header that programs accept can be written back as it was read.
            VHeader vh;
            lt::ReadResult r = lt::readHeader(bad, &vh);
            // With these codes the record is filled and usable; after any other code it is not
            // written back.
            if (r.rc == 0 || r.rc == 106 || r.rc == 107) {
                lt::WriteResult w = lt::writeHeader(vh);
                EXPECT_TRUE(w.rc == 0 || w.rc == 106 || w.rc == 107) << what << ": write back " << w.rc;
            }
            freeHeader(vh);
        }
    }
}

TEST(MalformedHeaders, WrongFramingTable) {
    useShippedEnvironment();
    VHeader vh = lt::fullScene();
    // Taking the header apart lets hb::frame recompute the group lengths, so each changed case is
    // wrong in the one item and not in its framing.
    std::vector<hb::Item> items = hb::parse(lt::writeHeader(vh).bytes);
    freeHeader(vh);
    // Works on a copy, so the cases do not build on each other. hb::set changes an existing item
    // only; for an absent one the header would come out unaltered.
    auto with = [&](uint16_t g, uint16_t e, const std::string &v) {
        std::vector<hb::Item> c = items;
        hb::set(c, g, e, v);
        return hb::frame(c);
    };
    auto without = [&](uint16_t g, uint16_t e) {
        std::vector<hb::Item> c = items;
        hb::erase(c, g, e);
        return hb::frame(c);
    };
    struct Case {
        const char *name;
        std::string bytes;
        // Expected codes of VReadHeader and VGetHeaderLength. The length is 100 in just the four
        // rows whose first item is not (0000,0000) with a 4-byte value; the reader is less strict
        // and accepts an extra (0000,0001) in front. In the recognition code row, 18 is the 8-byte
        // item head plus 10 characters.
        int read, length;
    } cases[] = {
        {"empty file", "", 2, 2},
        {"zeros", std::string(4096, '\0'), 2, 100},
        {"ones", std::string(4096, '\xff'), 100, 100},
        {"first item not a group length", hb::item(0, 1, be32(0)) + hb::frame(items), 0, 100},
        {"group length of 2 bytes", hb::item(0, 0, be16(12)) + std::string(40, '\0'), 2, 100},
        {"recognition code in the wrong group", hb::item(0, 0, be32(0)) + hb::item(9, 0, be32(18)) +
                                                    hb::item(9, 0x10, "ORVELAN1.0"), 100, 2},
        {"data set type of length 0", with(8, 0x40, ""), 102, 0},
        {"data set type of one byte", with(8, 0x40, "\x01"), 102, 0},
        {"no data set type", without(8, 0x40), 100, 0},
        {"scalar of one byte", with(0x29, 0x10, std::string(1, '\0')), 104, 0},
        {"text holding NULs", with(8, 0x60, std::string("ab\0\0cd", 6)), 0, 0},
        {"float text that does not scan", with(0x29, 0x110, "abc\\def"), 0, 0},
        {"only separators", with(0x29, 0x120, "\\\\/"), 0, 0},
        {"no trailer", hb::item(0, 0, be32(12)) + hb::item(0, 1, be32(0)), 2, 2},
    };
    for (const Case &c : cases) {
        Outcome o = probe(c.bytes);
        EXPECT_EQ(o.read, c.read) << c.name;
        EXPECT_EQ(o.length, c.length) << c.name;
    }
}

namespace {

class Dictionaries : public ::testing::Test {
  protected:
    void SetUp() override {
        shipped_ = useShippedEnvironment();
        env_ = makeTempDir("dict");
        mkdir((env_ + "/FILES").c_str(), 0755);
    }
    // A test may end with ORVELAN_ENV still on the private directory, as MalformedFilesGive103
    // does, so it is put back here for the tests that follow.
    void TearDown() override { setenv("ORVELAN_ENV", shipped_.c_str(), 1); }
    std::string shippedText(const char *name) { return readFileBytes(shipped_ + "/FILES/" + name); }
    // Loads the text as the scene dictionary from the private directory. The variable is switched
    // for this one call, so later steps find the shipped files again.
    int loadScene(const std::string &text) {
        writeFileBytes(env_ + "/FILES/SCENE_V1.0.SPC", text);
        setenv("ORVELAN_ENV", env_.c_str(), 1);
        // The path is the same for every case and only the contents change, so the load has to
        // read the file anew each time.
        int rc = v_load_dictionary("1.0", V_KIND_SCENE);
        setenv("ORVELAN_ENV", shipped_.c_str(), 1);
        return rc;
    }
    std::string shipped_, env_;
};

}  // namespace

TEST_F(Dictionaries, ShippedFilesMeetWhatTheLibraryReliesOn) {
    struct Kind {
        const char *file;
        int kind, items;
        uint16_t group;
    } kinds[] = {{"SCENE_V1.0.SPC", V_KIND_SCENE, V_SCENE_ITEMS, 0x0029},
                 {"STRUCTURE_V1.0.SPC", V_KIND_STRUCTURE, V_STRUCTURE_ITEMS, 0x002B},
                 {"DISPLAY_V1.0.SPC", V_KIND_DISPLAY, V_DISPLAY_ITEMS, 0x002D}};
    const std::set<std::string> required = {"recognition_code", "data_set_type", "dimension",
                                            "num_of_density_values", "smallest_density_value",
                                            "largest_density_value", "num_of_bits", "bit_fields", "xysize",
                                            "num_of_subscenes", "xypixsz", "loc_of_subscenes"};
    // The first 32 entries are common to the three kinds; the entries of the kind's own group
    // follow.
    const uint16_t generalGroup[32] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 0x10, 0x10,
                                       0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x20, 0x20,
                                       0x28, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28};
    for (const Kind &k : kinds) {
        ASSERT_EQ(v_load_dictionary("1.0", k.kind), 0) << k.file;
        // Stops the test on a wrong count, because the checks below index the table by fixed
        // positions.
        ASSERT_EQ(v_dictionary_entries, 32 + k.items) << k.file;
        EXPECT_EQ(v_dictionary[0].group, 8);
        EXPECT_EQ(v_dictionary[0].element, 0x10);
        EXPECT_EQ(v_dictionary[3].element, 0x40);
        for (int i = 0; i < v_dictionary_entries; ++i) {
            const VDictEntry &d = v_dictionary[i];
            EXPECT_EQ(d.group, i < 32 ? generalGroup[i] : k.group) << k.file << " entry " << i;
            EXPECT_NE(d.element, 0) << k.file << " entry " << i;
            // Strictly ascending by group and then element, which also rules out duplicates.
            if (i > 0) {
                const VDictEntry &p = v_dictionary[i - 1];
                EXPECT_TRUE(p.group < d.group || (p.group == d.group && p.element < d.element))
                    << k.file << " entry " << i;
            }
            EXPECT_TRUE(std::set<std::string>({"1", "1D", "2", "2D", "3"}).count(d.type)) << k.file << " entry " << i;
        }
        // Exactly two entries lie between (0008,0010) and (0008,0040), which keeps the data set
        // type at index 3.
        EXPECT_TRUE(v_dictionary[1].element > 0x10 && v_dictionary[2].element < 0x40);
        EXPECT_GT(v_dictionary[4].element, 0x40);
        // Type "1" marks exactly the items some program reads.
        std::istringstream in(shippedText(k.file));
        std::string line;
        // Reads the text itself, as the item names are needed here. A blank line leaves type and
        // name empty and passes.
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string g, e, type, name;
            words >> g >> e >> type >> name;
            // For structures and displays only the first two names count, so any other line there
            // must not have type "1".
            bool read = required.count(name) && (k.kind == V_KIND_SCENE || name == "recognition_code" ||
                                                 name == "data_set_type");
            EXPECT_EQ(type == "1", read) << k.file << ": " << line;
        }
    }
}

TEST_F(Dictionaries, MalformedFilesGive103) {
    const std::string good = shippedText("SCENE_V1.0.SPC");
    std::string extra;
    // The suffix runs from 10 to 59, giving the four-digit elements 0010 to 0059.
    for (int i = 0; i < 50; ++i) extra += "0030 00" + std::to_string(10 + i) + " 3 extra\n";
    // Each row edits the shipped text, and the first row loads it unedited to show that a 103
    // comes from the edit. Group 10029 would pass for 0029 if it were cut to 16 bits, so it has to
    // be refused before that.
    struct Case {
        const char *name;
        std::string text;
        int rc;
    } cases[] = {
        {"the shipped file", good, 0},
        {"blank lines and no final newline", "\n  \n" + good.substr(0, good.size() - 1), 0},
        {"more than 100 entries", good + extra, 103},
        {"a line that does not scan", good + "zz 0010 1 word\n", 103},
        {"a line of three words", "0008 0010 1\n" + good, 103},
        {"a type code of four characters", good.substr(0, good.find('\n') + 1) + "0008 0020 1DDD date\n" +
                                               good.substr(good.find('\n') + 1), 103},
        {"a group of more than 16 bits", good + "10029 0140 3 x\n", 103},
        {"a line longer than any dictionary line", good + std::string(2000, 'x') + "\n", 103},
        {"fewer entries than the scene uses", good.substr(0, good.rfind("0029 0130")), 103},
        {"an empty file", "", 103},
    };
    for (const Case &c : cases) EXPECT_EQ(loadScene(c.text), c.rc) << c.name;

    // The header operations report it too.
    writeFileBytes(env_ + "/FILES/SCENE_V1.0.SPC", good + extra);
    VHeader vh = lt::fullScene();
    // Written while the shipped dictionary is still in force, so the bytes are good and the 103 on
    // reading them can come only from the dictionary.
    std::string bytes = lt::writeHeader(vh).bytes;
    setenv("ORVELAN_ENV", env_.c_str(), 1);
    VHeader back;
    EXPECT_EQ(lt::readHeader(bytes, &back).rc, 103);
    EXPECT_EQ(lt::writeHeader(vh).rc, 103);
    freeHeader(vh);
}
