// Message layouts, the slab decomposition and the capacity of the work
// message.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "slabdist_messages.h"

using namespace slabdist;

// The values agree with one another: a slice is 4 x 3 = 12 voxels, so slice 5 starts at position
// 60, two slices hold 24 voxels, and 300 slices plus the 40-byte head make 3640 bytes.
TEST(WorkMessage, RoundTripAtTheDocumentedOffsets) {
    WorkChunk c;
    c.totalBytes = 300 * 12 + 40;
    c.operation = 0;
    c.dim[0] = 4;
    c.dim[1] = 3;
    c.dim[2] = 2;
    c.firstZSlice = 5;
    c.firstPos = 60;
    c.volumeSize = 24;
    c.maskBytes = 24;
    // The 0xEE fill exposes words the packer skips: the ninth word must come out as 0 although no
    // field set above supplies it.
    std::vector<unsigned char> m(40, 0xEE);
    packWorkHead(c, m.data());
    int32_t words[10];
    std::memcpy(words, m.data(), 40);
    EXPECT_EQ((std::vector<int32_t>(words, words + 10)),
              (std::vector<int32_t>{3640, 0, 4, 3, 2, 5, 60, 24, 0, 24}));
    WorkChunk back = unpackWorkHead(m.data());
    EXPECT_EQ(back.totalBytes, c.totalBytes);
    EXPECT_EQ(back.dim[2], 2);
    EXPECT_EQ(back.firstPos, 60);
    EXPECT_EQ(back.maskBytes, 24);
}

// Three points take 60 + 3 * 4 + 3 * 4 = 84 bytes, yet the message is 88: the size is 8n + 64,
// which leaves four bytes after the features and gives 64 for no points.
TEST(ResultMessage, RoundTripWithArraysAfterSixtyBytes) {
    const int64_t n = 3;
    std::vector<unsigned char> m(static_cast<size_t>(resultMessageBytes(n)), 0xEE);
    ASSERT_EQ(m.size(), 88u);
    ResultChunk c;
    c.totalBytes = 88;
    c.operation = 1;
    c.dim[0] = 3;
    c.dim[1] = 1;
    c.dim[2] = 1;
    c.firstZSlice = 2;
    c.firstPos = 6;
    c.volumeSize = 3;
    c.computeSeconds = 0.25;
    packResultHead(c, m.data());
    float d[3] = {0.0f, 1.0f, 4.0f};
    int32_t f[3] = {6, 6, 8};
    copyToMessage(d, n, resultDistances(m.data()));
    copyToMessage(f, n, resultFeatures(m.data(), n));

    double seconds;
    // Eight 4-byte words come before the seconds, hence byte 32. Reading at literal offsets
    // catches a layout change that packing and unpacking would both follow unnoticed.
    std::memcpy(&seconds, m.data() + 32, 8);
    EXPECT_EQ(seconds, 0.25);
    float d0;
    // Byte 64 is the second distance, one float past the start of the array at 60.
    std::memcpy(&d0, m.data() + 64, 4);
    EXPECT_EQ(d0, 1.0f);
    int32_t f2;
    // The features follow the 12 bytes of distances, so the third one lies 8 bytes into its array,
    // at byte 80.
    std::memcpy(&f2, m.data() + 60 + 12 + 8, 4);
    EXPECT_EQ(f2, 8);

    ResultChunk back = unpackResultHead(m.data());
    EXPECT_EQ(back.totalBytes, 88);
    EXPECT_EQ(back.operation, 1);
    EXPECT_EQ(back.firstPos, 6);
    EXPECT_EQ(back.volumeSize, 3);
    EXPECT_EQ(back.computeSeconds, 0.25);
    float dback[3];
    int32_t fback[3];
    copyFromMessage(resultDistances(m.data()), n, dback);
    copyFromMessage(resultFeatures(m.data(), n), n, fback);
    EXPECT_EQ(std::vector<float>(dback, dback + 3), std::vector<float>(d, d + 3));
    EXPECT_EQ(std::vector<int32_t>(fback, fback + 3), std::vector<int32_t>(f, f + 3));
    EXPECT_EQ(resultMessageBytes(0), 64);
}

// The printer reads the packed bytes, not the struct, so each row is packed first. Operation 7
// stands for a code without a name, which must still print, with a question mark.
TEST(PrintWorkChunk, LabelsEveryOperation) {
    struct Row {
        int32_t operation;
        const char *label;
    } rows[] = {{0, "operation=0(LTDT)"}, {1, "operation=1(results)"}, {2, "operation=2(exit)"}, {7, "operation=7(?)"}};
    for (const Row &r : rows) {
        WorkChunk c;
        c.totalBytes = 3640;
        c.operation = r.operation;
        c.dim[0] = 4;
        c.dim[1] = 3;
        c.dim[2] = 2;
        c.firstZSlice = 5;
        c.firstPos = 60;
        c.volumeSize = 24;
        unsigned char m[40];
        packWorkHead(c, m);
        std::ostringstream out;
        printWorkChunk(out, m);
        // The buffer's address is expected as a decimal number, so the text has to be built anew
        // for each buffer.
        std::string expected = std::string("\nWorkChunk ") + std::to_string(reinterpret_cast<uintptr_t>(m)) +
                               "\n  totalBytes=3640  " + r.label +
                               "  dim=(4,3,2)  volumeSize=(24)  firstZSlice=5  firstPos=60\n\n";
        EXPECT_EQ(out.str(), expected);
    }
}

// Each slave gets slices / slaves rounded down and the last one the rest too: 10 over 3 gives 3, 3
// and 4. With 2 over 4 the quotient is 0, so the first three chunks are empty and all start at
// slice 0. No slaves gives an empty list.
TEST(SlabChunks, LastSlaveTakesTheRemainder) {
    struct Row {
        int64_t slices;
        int slaves;
        std::vector<std::pair<int64_t, int64_t>> chunks;  // first slice, slices
    } rows[] = {
        {10, 3, {{0, 3}, {3, 3}, {6, 4}}},
        {2, 4, {{0, 0}, {0, 0}, {0, 0}, {0, 2}}},  // fewer slices than slaves
        {7, 1, {{0, 7}}},
        {5, 0, {}},
    };
    for (const Row &r : rows) {
        std::vector<SlabChunk> got = slabChunks(r.slices, r.slaves);
        // A wrong count must stop the test here, since the loop indexes the expected chunks by the
        // size of the result.
        ASSERT_EQ(got.size(), r.chunks.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].firstZSlice, r.chunks[i].first);
            EXPECT_EQ(got[i].slices, r.chunks[i].second);
        }
    }
}

// The largest chunk decides, not the average: 1201 slices over 4 slaves leave 301 for the last
// one, just above the floor of 300.
TEST(WorkCapacity, ThreeHundredSlicesUnlessALargerChunkNeedsMore) {
    EXPECT_EQ(workCapacitySlices(slabChunks(100, 2), 64, 300), 300);
    EXPECT_EQ(workCapacitySlices(slabChunks(700, 2), 64, 300), 350);
    EXPECT_EQ(workCapacitySlices(slabChunks(1201, 4), 64, 300), 301);
    EXPECT_EQ(workMessageBytes(300, 64), 300 * 64 + 40);
    // Where 300 slices would not fit a 32-bit size, the floor gives way.
    const int64_t big = 4096 * 4096;
    // At 2^24 bytes a slice, 127 slices and the head still fit in 2^31 - 1 bytes but 128 do not.
    // The capacity must therefore drop below 300, yet still hold the chunks of 5 slices.
    int64_t cap = workCapacitySlices(slabChunks(10, 2), big, 300);
    EXPECT_LE(workMessageBytes(cap, big), std::numeric_limits<int32_t>::max());
    EXPECT_GE(cap, 5);
}

// Each refusal has one cause. With one slave the work message of about 629 MB fits, and only the
// result of about 5 GB does not. In the last check the largest of 64 chunks has 94 slices, whose
// result fits, but 4000 * 2^20 grid points pass 2^31 - 1.
TEST(ChunksFit, RefusesResultsBeyondThirtyTwoBits) {
    // Boundary transform of a 512 x 512 x 300 scene with one slave: 1024 x 1024
    // x 600 points, a result of 8n + 64 bytes far above 2^31 - 1.
    std::vector<SlabChunk> one = slabChunks(600, 1);
    int64_t slice = 1024 * 1024;
    std::string why = checkChunksFit(one, slice, slice * 600, workMessageBytes(600, slice));
    EXPECT_NE(why.find("result"), std::string::npos) << why;
    // With enough slaves every chunk fits.
    std::vector<SlabChunk> many = slabChunks(600, 8);
    // Eight slaves get 75 slices each, a result of about 629 MB; an empty string means that
    // nothing was refused.
    EXPECT_EQ(checkChunksFit(many, slice, slice * 600, workMessageBytes(workCapacitySlices(many, slice, 300), slice)),
              "");
    // Grid indices beyond 32 bits cannot be carried at all.
    EXPECT_NE(checkChunksFit(slabChunks(4000, 64), slice, slice * 4000, 1000), "");
}

// The site run's code in the work head's reserved word, and its spacings
// after the head, round trip; codes outside 1..4 are refused.
namespace slabdist {
namespace {

// The slab owns slices 3 to 6 of 9, so a neighbour slice exists on both sides and the head is
// valid.
TEST(SlabHead, RoundTripAndRefusals) {
    SlabRun run;
    run.nx = 7;
    run.ny = 5;
    run.nz = 9;
    run.firstZSlice = 3;
    run.slices = 4;
    run.below = 1;
    run.above = 1;
    run.boundary = 1;
    unsigned char head[slabHeadBytes];
    packSlabHead(run, head);
    int32_t words[10];
    std::memcpy(words, head, sizeof words);
    EXPECT_EQ(std::vector<int32_t>(words, words + 10), (std::vector<int32_t>{40, opSlab, 7, 5, 9, 3, 4, 1, 1, 1}));
    SlabRun back;
    ASSERT_TRUE(unpackSlabHead(head, slabHeadBytes, back));
    EXPECT_EQ(back.firstZSlice, 3);
    EXPECT_EQ(back.slices, 4);
    // A head one byte short is refused even though its contents are valid.
    EXPECT_FALSE(unpackSlabHead(head, slabHeadBytes - 1, back));
    // Slices beyond the scene, or a neighbour below the first slice.
    const struct {
        // With 9 slices in the scene, 6 + 4 runs past the end; a slab at slice 0 has nothing below
        // it; 5 + 4 ends exactly at 9, so nothing lies above; and a negative count is refused.
        int32_t first, slices, below, above;
    } bad[] = {{6, 4, 1, 0}, {0, 2, 1, 1}, {5, 4, 1, 1}, {3, -1, 0, 0}};
    for (const auto &b : bad) {
        // Just these four fields change, so the refusal comes from them and not from the extents,
        // which passed above. The packer writes them unchecked; the check belongs to unpacking.
        run.firstZSlice = b.first;
        run.slices = b.slices;
        run.below = b.below;
        run.above = b.above;
        packSlabHead(run, head);
        EXPECT_FALSE(unpackSlabHead(head, slabHeadBytes, back)) << b.first << " " << b.slices;
    }
}

}  // namespace
}  // namespace slabdist
