// Work and result message layouts: fixed offsets, round trips, sizes and
// the printers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "chunks.h"

using namespace regrid;

namespace {
// Nearly every field gets a value of its own, so that two fields swapped in packing show up. The
// fields need not agree with each other: totalBytes is not the size of 256 x 200 x 7 voxels, and
// the tests here pack no slices of that size.
WorkChunk sampleWork() {
    WorkChunk w;
    w.totalBytes = 1310896;
    w.operation = 0;
    w.degree[0] = 0; w.degree[1] = 1; w.degree[2] = 3;
    w.chamferFlag = 1;
    w.inCount[0] = 256; w.inCount[1] = 200; w.inCount[2] = 7;
    w.inSize[0] = 0.9375; w.inSize[1] = 0.8; w.inSize[2] = 2.5;
    w.inFirstZSlice = 41;
    w.outCount[0] = 480; w.outCount[1] = 320; w.outCount[2] = 13;
    w.outSize[0] = 0.5; w.outSize[1] = 0.25; w.outSize[2] = 1.5;
    w.outDataType = 6; w.outFirstZSlice = 99;
    w.outFirstZLoc = 12.5f; w.outLastZLoc = 30.5f;
    w.inZLocationOffset = 0; w.inDataOffset = 40; w.inDataType = 6;
    return w;
}
template <typename T>
T at(const std::vector<unsigned char> &m, int offset) {
    // Copied out rather than read through a cast pointer, which the aliasing and alignment rules
    // would not allow for raw bytes.
    T v;
    std::memcpy(&v, m.data() + offset, sizeof v);
    return v;
}

// A field expected at its offset of a message: a 32-bit integer, a double
// or a float, and its value.
struct Field {
    int offset;
    enum { i32, f64, f32 } type;
    // A double holds every 32-bit integer and every float exactly, so one type serves all three
    // kinds and the comparison can be exact.
    double value;
};

void expectFields(const std::vector<unsigned char> &msg, std::initializer_list<Field> fields) {
    for (const Field &f : fields) {
        const double got = f.type == Field::i32   ? at<int32_t>(msg, f.offset)
                           : f.type == Field::f64 ? at<double>(msg, f.offset)
                                                  : at<float>(msg, f.offset);
        EXPECT_EQ(got, f.value) << "field at offset " << f.offset;
    }
}

// Unpacking msg and packing it again gives the same bytes.
template <typename Chunk>
void expectRoundTrip(const std::vector<unsigned char> &msg, Chunk (*unpack)(const unsigned char *),
                     void (*pack)(const Chunk &, unsigned char *)) {
    // Starts as zeros, while the tests fill msg with 0xEE before packing. A byte that pack leaves
    // unwritten therefore differs between the two, so gaps between fields are checked as well.
    std::vector<unsigned char> again(msg.size());
    pack(unpack(msg.data()), again.data());
    EXPECT_EQ(again, msg);
}
}  // namespace

TEST(WorkChunkLayout, FieldsSitAtTheirOffsetsAndRoundTrip) {
    WorkChunk w = sampleWork();
    std::vector<unsigned char> msg(workHeaderBytes, 0xEE);
    packWorkChunk(w, msg.data());
    // Offset 36 is the gap between inCount, which ends there, and inSize, which starts at 40 for
    // its doubles. It must be packed as zero and not keep the 0xEE of the fill.
    expectFields(msg, {{0, Field::i32, 1310896},
                       {16, Field::i32, 3},
                       {20, Field::i32, 1},
                       {32, Field::i32, 7},
                       {36, Field::i32, 0},
                       {56, Field::f64, 2.5},
                       {64, Field::i32, 41},
                       {76, Field::i32, 13},
                       {96, Field::f64, 1.5},
                       {108, Field::i32, 99},
                       {112, Field::f32, 12.5},
                       {116, Field::f32, 30.5},
                       {124, Field::i32, 40},
                       {128, Field::i32, 6}});
    expectRoundTrip(msg, unpackWorkChunk, packWorkChunk);
}

TEST(ResultChunkLayout, FieldsSitAtTheirOffsetsAndRoundTrip) {
    ResultChunk r;
    r.totalBytes = 1234; r.count[0] = 4; r.count[1] = 5; r.count[2] = 6;
    r.size[0] = 0.5; r.size[1] = 0.75; r.size[2] = 1.25;
    r.firstZSlice = 17; r.firstZLocation = 8.5; r.lastZLocation = 11.0;
    r.computeTime = 0.25; r.cpuTime = 0; r.minValue = 3; r.maxValue = 250; r.dataType = 5;
    std::vector<unsigned char> msg(resultHeaderBytes, 0xEE);
    packResultChunk(r, msg.data());
    // Offset 4 is the operation, which the test leaves at its default of 1.
    expectFields(msg, {{4, Field::i32, 1},
                       {16, Field::i32, 6},
                       {40, Field::f64, 1.25},
                       {48, Field::i32, 17},
                       {56, Field::f64, 8.5},
                       {72, Field::f64, 0.25},
                       {88, Field::i32, 3},
                       {92, Field::i32, 250},
                       {96, Field::i32, 5}});
    expectRoundTrip(msg, unpackResultChunk, packResultChunk);
    const std::vector<unsigned char> again = msg;

    // An unplaced result: the write's errno after the header, the header
    // unchanged; a message without it gives 0.
    msg.resize(unplacedResultBytes);
    packWriteError(28, msg.data());
    EXPECT_EQ(at<int32_t>(msg, resultHeaderBytes), 28);
    EXPECT_EQ(unpackWriteError(msg.data(), unplacedResultBytes), 28);
    // The length passed in decides: the code is still in the buffer, but a message of header
    // length is taken to have none.
    EXPECT_EQ(unpackWriteError(msg.data(), resultHeaderBytes), 0);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), msg.begin()));
}

// The target message: its two words, then the join target whole.
TEST(OutputTargetLayout, RoundTrip) {
    OutputTarget t;
    t.totalBytes = outputTargetBytes;
    t.operation = opOutputTarget;
    // Larger than 32 bits can hold; cut to 32 bits it would come back as 7. The inode below
    // likewise uses the top bit of its 64.
    t.join.dataStart = (int64_t{1} << 33) + 7;
    t.join.share.inode = 0xfedcba9876543210ULL;
    std::strcpy(t.join.share.path, "/data/.out.orvelan-tmp-abc.IM0");
    // The fill is not zero, so the path compares equal only if its terminating zero is packed too.
    std::vector<unsigned char> msg(static_cast<size_t>(outputTargetBytes), 0xAA);
    packOutputTarget(t, msg.data());
    OutputTarget back = unpackOutputTarget(msg.data());
    EXPECT_EQ(back.totalBytes, t.totalBytes);
    EXPECT_EQ(back.operation, opOutputTarget);
    EXPECT_EQ(back.join.dataStart, t.join.dataStart);
    EXPECT_EQ(back.join.share.inode, t.join.share.inode);
    EXPECT_STREQ(back.join.share.path, t.join.share.path);
}

TEST(MessageSizes, SlicesWorkAndResults) {
    // A slice takes 256 * 256 * 2 = 131072 bytes. Ten of them and ten 4-byte locations make
    // 1310760, which leaves 136 for the header.
    EXPECT_EQ(workMessageBytes(10, sliceBytes(6, 256, 256)), 1310896);
    // Type 0 packs eight voxels to a byte and rounds up over the whole slice, not per row: 900
    // bits need 113 bytes, and 9 bits need 2.
    EXPECT_EQ(sliceBytes(0, 30, 30), 113);
    EXPECT_EQ(sliceBytes(5, 30, 30), 900);
    EXPECT_EQ(sliceBytes(0, 3, 3), 2);
    EXPECT_EQ(resultMessageBytes(113, 3), 113 * 3 + 104);
    EXPECT_TRUE(fitsMessage(2147483647));
    EXPECT_FALSE(fitsMessage(2147483648LL));
    // 64-bit arithmetic: 32767 x 32767 16-bit slices overflow 32 bits at once.
    EXPECT_FALSE(fitsMessage(workMessageBytes(2, sliceBytes(6, 32767, 32767))));
    EXPECT_EQ(itemBytes(0), 1);
    EXPECT_EQ(itemBytes(5), 1);
    EXPECT_EQ(itemBytes(6), 2);
}

TEST(Printers, WorkChunkShowsLocationsLabelsAndTheWarning) {
    WorkChunk w = sampleWork();
    w.inCount[2] = 2;
    // Two 4-byte locations end at 8, where the slice data begins. Only 4 bytes of data follow,
    // since the printer is given the real length and need not see whole slices.
    w.inDataOffset = 8;
    std::vector<unsigned char> msg(workHeaderBytes + 8 + 4, 0);
    packWorkChunk(w, msg.data());
    float locs[2] = {0.0f, 1.5f};
    std::memcpy(msg.data() + workHeaderBytes, locs, sizeof locs);
    std::ostringstream out;
    printWorkChunk(out, msg.data(), static_cast<int64_t>(msg.size()));
    std::string text = out.str();
    // Searching backwards from position 0 can match only there, so this tests how the text begins.
    EXPECT_EQ(text.rfind("\nWorkChunk ", 0), 0u);
    EXPECT_NE(text.find("  operation=0(interpolate)  degree=(0,1,3)  chamferFlag=1  inCount=(256,200,2)"), std::string::npos);
    EXPECT_NE(text.find("  inSize=(0.9375,0.8,2.5)"), std::string::npos);
    EXPECT_NE(text.find("  inZLocationOffset=0, values=[ 0 1.5 ]  inDataOffset=8  inDataType=6  inData="), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");

    w.operation = 2;
    // Equal offsets leave no room for a location, and equality is enough for the warning.
    w.inZLocationOffset = 8;  // not below inDataOffset
    packWorkChunk(w, msg.data());
    std::ostringstream exitOut;
    printWorkChunk(exitOut, msg.data(), exitMessageBytes);
    EXPECT_NE(exitOut.str().find("operation=2(exit)"), std::string::npos);
    EXPECT_NE(exitOut.str().find(", values=[...] *** warning: inZLocationOffset>=inDataOffset ***   inDataOffset=8"),
              std::string::npos);

    // An operation without a name prints as a question mark, and a negative location offset gives
    // empty brackets instead of reading in front of the data.
    w.operation = 9;
    w.inZLocationOffset = -1;
    packWorkChunk(w, msg.data());
    std::ostringstream odd;
    printWorkChunk(odd, msg.data(), exitMessageBytes);
    EXPECT_NE(odd.str().find("operation=9(?)"), std::string::npos);
    EXPECT_NE(odd.str().find("inZLocationOffset=-1, values=[]  inDataOffset"), std::string::npos);

    // A message shorter than the fields: what it lacks is shown as zero,
    // nothing past it is read.
    std::vector<unsigned char> shortMsg(msg.begin(), msg.begin() + 12);
    std::ostringstream cut;
    printWorkChunk(cut, shortMsg.data(), static_cast<int64_t>(shortMsg.size()));
    EXPECT_NE(cut.str().find("operation=9(?)  degree=(0,0,0)  chamferFlag=0"), std::string::npos);
    EXPECT_NE(cut.str().find("inZLocationOffset=0, values=[ ]"), std::string::npos);
}

TEST(Printers, ResultChunkLines) {
    ResultChunk r;
    // 304 is two slices of 10 * 10 bytes and the header of 104.
    r.totalBytes = 304; r.count[0] = 10; r.count[1] = 10; r.count[2] = 2;
    r.size[0] = 0.5; r.size[1] = 0.5; r.size[2] = 1.5;
    r.firstZSlice = 4; r.firstZLocation = 6; r.lastZLocation = 7.5;
    r.computeTime = 0.125; r.minValue = 3; r.maxValue = 250; r.dataType = 5;
    std::vector<unsigned char> msg(resultHeaderBytes);
    packResultChunk(r, msg.data());
    std::ostringstream out;
    printResultChunk(out, msg.data());
    std::string text = out.str();
    EXPECT_EQ(text.rfind("ResultChunk 0x", 0), 0u);
    EXPECT_NE(text.find("\n  totalBytes=304  operation=1  count=(10,10,2)  size=(0.5,0.5,1.5)\n"), std::string::npos);
    // cpuTime is not set above, so the 0 printed here is its default.
    EXPECT_NE(text.find("\n  firstZSlice=4  firstZLocation=6  lastZLocation=7.5  computeTime=0.125 cpuTime=0"
                        "  min,max=3,250  dataType=5\n"),
              std::string::npos);
}
