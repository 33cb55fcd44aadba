// Chunk planning: the worked examples, uneven slice locations, and the
// cover of every output slice exactly once.
#include <gtest/gtest.h>

#include <vector>

#include "plan.h"

using namespace regrid;

namespace {
// Locations come from repeated addition. Steps such as 1, 2 and 0.5 have exact float sums here,
// which is why the planned locations can be compared with EXPECT_EQ.
std::vector<float> steps(int count, float from, float step) {
    std::vector<float> v;
    float l = from;
    for (int k = 0; k < count; ++k, l += step) v.push_back(l);
    return v;
}
// One expected chunk: the zero-based index of its first input slice and how many it reads, the
// same pair for the output slices it claims, and the locations of the first and last claimed
// output slice.
struct Expected {
    int inFirst, inSlices, outFirst, outSlices;
    float firstLoc, lastLoc;
};
// Calls planChunk once per expected chunk on the same done flags. The flags are the only state
// carried from call to call, so a chunk's expectation holds only after all chunks before it have
// been planned.
void expectPlans(const std::vector<float> &in, const std::vector<float> &out, int dz, int S,
                 const std::vector<Expected> &expected) {
    std::vector<unsigned char> done(out.size(), 0);
    for (size_t c = 0; c < expected.size(); ++c) {
        // The last output slice's flag ends the sequence: if it is set here, the planner needed
        // fewer chunks than the list expects.
        ASSERT_FALSE(done.back()) << "chunk " << c;
        ChunkPlan p = planChunk(in, out, done, dz, S);
        EXPECT_EQ(p.inFirstZSlice, expected[c].inFirst) << "chunk " << c;
        EXPECT_EQ(p.inSlices, expected[c].inSlices) << "chunk " << c;
        EXPECT_EQ(p.outFirstZSlice, expected[c].outFirst) << "chunk " << c;
        EXPECT_EQ(p.outSlices, expected[c].outSlices) << "chunk " << c;
        EXPECT_EQ(p.outFirstZLoc, expected[c].firstLoc) << "chunk " << c;
        EXPECT_EQ(p.outLastZLoc, expected[c].lastLoc) << "chunk " << c;
    }
    EXPECT_TRUE(done.back());
    for (unsigned char f : done) EXPECT_TRUE(f);
}
}  // namespace

// The worked examples: 50 input slices 1 apart to 99 output slices 0.5
// apart, 10 input slices a chunk; the cubic's chunks overlap more.
TEST(PlanChunk, WorkedExamplesLinearAndCubic) {
    struct Row {
        int degree;
        int firstSlices;
        float firstLast;
        int secondIn;
        float secondFirst, secondLast;
    };
    // Linear: input slices 0 to 9 give outputs 0 to 9.0, which is 19 slices, and 9.5 needs slices
    // 9 and 10, so the second chunk starts at 9. Cubic also needs a slice beyond each end of an
    // interval: the first chunk stops at 8.0 after 17 slices, and 8.5, between 8 and 9, needs
    // slice 7.
    for (const Row &row : {Row{1, 19, 9.0f, 9, 9.5f, 18.0f}, Row{3, 17, 8.0f, 7, 8.5f, 15.0f}}) {
        std::vector<float> in = steps(50, 0, 1), out = steps(99, 0, 0.5f);
        std::vector<unsigned char> done(out.size(), 0);
        ChunkPlan first = planChunk(in, out, done, row.degree, 10);
        EXPECT_EQ(first.inFirstZSlice, 0) << "degree " << row.degree;
        EXPECT_EQ(first.outFirstZLoc, 0.0f) << "degree " << row.degree;
        EXPECT_EQ(first.outLastZLoc, row.firstLast) << "degree " << row.degree;
        EXPECT_EQ(first.outSlices, row.firstSlices) << "degree " << row.degree;
        ChunkPlan second = planChunk(in, out, done, row.degree, 10);
        EXPECT_EQ(second.inFirstZSlice, row.secondIn) << "degree " << row.degree;
        EXPECT_EQ(second.outFirstZLoc, row.secondFirst) << "degree " << row.degree;
        EXPECT_EQ(second.outLastZLoc, row.secondLast) << "degree " << row.degree;
    }
}

TEST(PlanChunk, UnevenLocationsLinearAndCubic) {
    const std::vector<float> in = {0, 1, 3, 6, 10, 15};
    const std::vector<float> out = {0, 2, 4, 6, 8, 10, 12, 14};
    // Output 4 lies between the inputs at 3 and 6, so the second chunk starts at index 2 and its
    // three slices (3, 6, 10) give 4, 6, 8 and 10. Only two input slices are left for 12 and 14.
    expectPlans(in, out, 1, 3, {{0, 3, 0, 2, 0, 2}, {2, 3, 2, 4, 4, 10}, {4, 2, 6, 2, 12, 14}});
    expectPlans(in, out, 0, 3, {{0, 3, 0, 2, 0, 2}, {2, 3, 2, 4, 4, 10}, {4, 2, 6, 2, 12, 14}});
    // The third chunk reads up to the last input slice, at 15, yet claims only up to 10. A fourth
    // chunk of three slices takes 12 and 14.
    expectPlans(in, out, 3, 4,
                {{0, 4, 0, 2, 0, 2}, {1, 4, 2, 2, 4, 6}, {2, 4, 4, 2, 8, 10}, {3, 3, 6, 2, 12, 14}});
}

TEST(PlanChunk, OneChunkReachingTheEndAndOneSlice) {
    std::vector<float> in = steps(4, 0, 2), out = {0, 1.5f, 3, 4.5f, 6};
    // A chunk may hold ten slices but the input has four, so the single chunk reads four and
    // claims everything.
    expectPlans(in, out, 1, 10, {{0, 4, 0, 5, 0, 6}});
    expectPlans({5.0f}, {5.0f}, 3, 4, {{0, 1, 0, 1, 5, 5}});
}

TEST(PlanChunk, EveryOutputSliceOnceForManyShapes) {
    for (int dz : {0, 1, 3})
        for (int S : {4, 5, 7, 16})
            for (float p3 : {0.3f, 1.0f, 2.5f, 7.0f}) {
                std::vector<float> in;
                float z = -3;
                // The gaps repeat as 0.5, 1.5 and 2.5, starting at -2.5. Three gaps in a row
                // always span 4.5, so with S = 4 and p3 = 7 the planner has to pass over input
                // slices that no output slice lies between.
                for (int k = 0; k < 23; ++k) in.push_back(z += 0.5f + (k % 3));
                std::vector<float> out;
                for (float l = in[0]; l <= in.back(); l += p3) out.push_back(l);
                std::vector<unsigned char> done(out.size(), 0);
                int covered = 0, chunks = 0;
                // The bound on chunks turns a planner that stops advancing into a failed count
                // below instead of an endless loop.
                while (!done.back() && chunks < 1000) {
                    int before = 0;
                    for (unsigned char f : done) before += f;
                    ChunkPlan p = planChunk(in, out, done, dz, S);
                    int after = 0;
                    for (unsigned char f : done) after += f;
                    ASSERT_GE(p.outSlices, 1);
                    // A slice that was already claimed adds nothing to the sum of flags, so
                    // claiming it again makes the growth smaller than outSlices.
                    EXPECT_EQ(after - before, p.outSlices);
                    // The chunk's slices enclose every output slice it claims.
                    int lastIn = p.inFirstZSlice + p.inSlices - 1;
                    EXPECT_LE(in[p.inFirstZSlice], p.outFirstZLoc);
                    EXPECT_GE(in[lastIn], p.outLastZLoc);
                    covered += p.outSlices;
                    ++chunks;
                }
                EXPECT_EQ(covered, static_cast<int>(out.size())) << "dz " << dz << " S " << S << " p3 " << p3;
            }
}
