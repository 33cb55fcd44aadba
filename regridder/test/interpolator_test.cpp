// The chunk computation of the slave on hand-made work messages, without MPI.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chunks.h"
#include "regrid_kernels.h"
#include "shape.h"
#include "slave.h"
#include "vscene.h"

using namespace regrid;

namespace {
// A work message of the given slices (raw bytes of B each) and locations.
std::vector<unsigned char> workMessage(WorkChunk w, const std::vector<float> &locs,
                                       const std::vector<std::vector<unsigned char>> &slices, int S) {
    // S is the number of slice places the message is laid out for and may exceed the slices given;
    // inCount[2] tells how many are real. With three 4-byte slices and S = 4, the slices start 16
    // bytes after the header, not 12, and the fourth location and slice stay zero. S must be at
    // least the size of both locs and slices, or the copies below run past the buffer. The header
    // w is a copy, so the caller's keeps its own counts and offsets.
    int64_t B = sliceBytes(w.inDataType, w.inCount[0], w.inCount[1]);
    w.totalBytes = static_cast<int32_t>(workMessageBytes(S, B));
    w.inCount[2] = static_cast<int32_t>(slices.size());
    w.inZLocationOffset = 0;
    w.inDataOffset = 4 * S;
    std::vector<unsigned char> msg(static_cast<size_t>(w.totalBytes), 0);
    packWorkChunk(w, msg.data());
    std::memcpy(msg.data() + workHeaderBytes, locs.data(), 4 * locs.size());
    for (size_t k = 0; k < slices.size(); ++k)
        std::memcpy(msg.data() + workHeaderBytes + w.inDataOffset + B * k, slices[k].data(), static_cast<size_t>(B));
    return msg;
}
// Gives input and output the same extents and voxel sizes in the plane, so that a test sees the z
// stage alone unless it changes them. dz is the degree along z, p3 the spacing of the output
// slices and first the location of the first one. The number of input slices and the offsets are
// left to workMessage.
WorkChunk baseWork(int type, int X, int Y, int dz, double p3, int outSlices, float first) {
    WorkChunk w;
    w.degree[0] = 1; w.degree[1] = 1; w.degree[2] = dz;
    w.inCount[0] = X; w.inCount[1] = Y;
    w.inSize[0] = 1; w.inSize[1] = 1; w.inSize[2] = 1;
    w.outCount[0] = X; w.outCount[1] = Y; w.outCount[2] = outSlices;
    w.outSize[0] = 1; w.outSize[1] = 1; w.outSize[2] = p3;
    w.outDataType = type; w.inDataType = type;
    w.outFirstZLoc = first;
    return w;
}
// Makes a slice of count equal voxels, in the machine's byte order as the messages hold them.
std::vector<unsigned char> u16Slice(int count, uint16_t value) {
    std::vector<unsigned char> s(2 * count);
    for (int k = 0; k < count; ++k) std::memcpy(&s[2 * k], &value, 2);
    return s;
}
// The offset counts bytes from the start of the message, so callers add resultHeaderBytes
// themselves.
uint16_t u16At(const std::vector<unsigned char> &result, int64_t offset) {
    uint16_t v;
    std::memcpy(&v, result.data() + offset, 2);
    return v;
}
}  // namespace

TEST(ChunkInterpolator, LinearRampAlongZIsExactAndTheRangeIsKept) {
    // Five outputs 0.5 apart from location 0 lie at 0, 0.5, 1, 1.5 and 2. Three of them fall on
    // input slices and two half-way, and the last one sits on the last slice, where no interval
    // follows.
    WorkChunk w = baseWork(typeUInt8, 2, 2, 1, 0.5, 5, 0.0f);
    // Laid out for four slices but holding three: the zero slice in the spare place must not enter
    // the result or its range.
    std::vector<unsigned char> msg = workMessage(w, {0, 1, 2}, {{0, 0, 0, 0}, {100, 100, 100, 100}, {200, 200, 200, 200}}, 4);
    ChunkInterpolator interpolator;
    std::vector<unsigned char> result;
    int code = 0;
    ASSERT_EQ(interpolator.compute(msg.data(), static_cast<int64_t>(msg.size()), result, code), "");
    ResultChunk r = unpackResultChunk(result.data());
    // Five slices of 2 * 2 bytes and the 104-byte header make 124.
    EXPECT_EQ(r.totalBytes, 4 * 5 + 104);
    EXPECT_EQ(static_cast<size_t>(r.totalBytes), result.size());
    EXPECT_EQ(r.count[2], 5);
    EXPECT_EQ(r.minValue, 0);
    EXPECT_EQ(r.maxValue, 200);
    const int expected[5] = {0, 50, 100, 150, 200};
    for (int k = 0; k < 5; ++k)
        for (int v = 0; v < 4; ++v) EXPECT_EQ(result[resultHeaderBytes + 4 * k + v], expected[k]) << k;
}

TEST(ChunkInterpolator, OutputWithinOneThousandthOfASliceIsThatSlice) {
    ChunkInterpolator interpolator;
    std::vector<unsigned char> result;
    int code = 0;
    // Slice 1 lies 0.0005 below the output location 1: it is taken as it is.
    WorkChunk w = baseWork(typeUInt16, 2, 1, 1, 1.0, 2, 1.0f);
    std::vector<unsigned char> msg =
        workMessage(w, {0.0f, 0.9995f, 2.0f}, {u16Slice(2, 1000), u16Slice(2, 0), u16Slice(2, 60000)}, 3);
    ASSERT_EQ(interpolator.compute(msg.data(), static_cast<int64_t>(msg.size()), result, code), "");
    // Interpolated between slices 1 and 2, this voxel would be 60000 * 0.0005 / 1.0005, about 30.
    // The 0 shows that slice 1 was taken whole.
    EXPECT_EQ(u16At(result, resultHeaderBytes), 0);
    // A slice is two voxels of 2 bytes, so the second output slice starts 4 bytes on. It lies at
    // location 2, on the last input slice.
    EXPECT_EQ(u16At(result, resultHeaderBytes + 4), 60000);
    // At 0.002 below, the output is interpolated: 60000 * 0.002 / 1.002 = 119.76.
    msg = workMessage(w, {0.0f, 0.998f, 2.0f}, {u16Slice(2, 1000), u16Slice(2, 0), u16Slice(2, 60000)}, 3);
    ASSERT_EQ(interpolator.compute(msg.data(), static_cast<int64_t>(msg.size()), result, code), "");
    // 119.76 becomes 120, so values are rounded when stored, not cut.
    EXPECT_EQ(u16At(result, resultHeaderBytes), 120);
    ResultChunk r = unpackResultChunk(result.data());
    // The range is that of the output voxels: the inputs 0 and 1000 appear in no output slice and
    // do not count.
    EXPECT_EQ(r.minValue, 120);
    EXPECT_EQ(r.maxValue, 60000);
}

TEST(ChunkInterpolator, BinarySlicesThroughTheirDistanceMaps) {
    ChunkInterpolator interpolator;
    std::vector<unsigned char> result;
    int code = 0;
    // 4 x 4 slices: a 2 x 2 block in the middle on both; then a full and an empty slice.
    std::vector<float> block(16, 0.0f);
    for (int k : {5, 6, 9, 10}) block[k] = 1.0f;
    std::vector<unsigned char> packed(2), full = {0xFF, 0xFF}, empty = {0, 0};
    VPackBitSlice(block.data(), block.size(), packed.data());
    // Both slices are the same, so their distance maps are too, and each output between them must
    // give the block back whichever way the maps are made. Degree 3 is asked for with only two
    // slices, so the z stage must also cope with fewer than four neighbours.
    for (int chamfer : {0, 1}) {
        WorkChunk w = baseWork(typeBinary, 4, 4, 3, 0.5, 3, 0.0f);
        w.chamferFlag = chamfer;
        std::vector<unsigned char> msg = workMessage(w, {0, 1}, {packed, packed}, 4);
        ASSERT_EQ(interpolator.compute(msg.data(), static_cast<int64_t>(msg.size()), result, code), "");
        ResultChunk r = unpackResultChunk(result.data());
        // For binary slices the range is in voxel values, 0 and 1, not in distances or packed
        // bytes.
        EXPECT_EQ(r.minValue, 0);
        EXPECT_EQ(r.maxValue, 1);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(result[resultHeaderBytes + 2 * k], packed[0]) << k;
            EXPECT_EQ(result[resultHeaderBytes + 2 * k + 1], packed[1]) << k;
        }
    }
    // Each 4 x 4 slice packs into 2 bytes, so the outputs at locations 0, 0.5 and 1 start at
    // offsets 0, 2 and 4 after the header.
    WorkChunk w = baseWork(typeBinary, 4, 4, 1, 0.5, 3, 0.0f);
    std::vector<unsigned char> msg = workMessage(w, {0, 1}, {full, empty}, 2);
    ASSERT_EQ(interpolator.compute(msg.data(), static_cast<int64_t>(msg.size()), result, code), "");
    EXPECT_EQ(result[resultHeaderBytes], 0xFF);
    EXPECT_EQ(result[resultHeaderBytes + 2], 0x00);  // half-way the empty map's large negative values win
    EXPECT_EQ(result[resultHeaderBytes + 4], 0x00);
}

TEST(ChunkInterpolator, InPlaneAndCubicAlongZTogether) {
    // 3 x 3 ramp 10*x in every slice, resampled to 0.5 voxels in x and y
    // (6 x 6) with cubic along all axes: a ramp stays exact.
    WorkChunk w = baseWork(typeUInt8, 3, 3, 3, 1.0, 5, 0.0f);
    // Degree 3 on a plane only three voxels wide: cubic interpolation has to work here with fewer
    // than four columns and rows.
    w.degree[0] = 3;
    w.degree[1] = 3;
    w.outCount[0] = 6;
    w.outCount[1] = 6;
    w.outSize[0] = 0.5;
    w.outSize[1] = 0.5;
    // Replaces the spacing of 1.0 given to baseWork, so the five outputs run from 0 to 2. All
    // slices are alike, so the z stage must leave the in-plane result unchanged.
    w.outSize[2] = 0.5;
    std::vector<unsigned char> ramp = {0, 10, 20, 0, 10, 20, 0, 10, 20};
    std::vector<unsigned char> msg = workMessage(w, {0, 1, 2, 3}, {ramp, ramp, ramp, ramp}, 4);
    ChunkInterpolator interpolator;
    std::vector<unsigned char> result;
    int code = 0;
    ASSERT_EQ(interpolator.compute(msg.data(), static_cast<int64_t>(msg.size()), result, code), "");
    // Checks row 2 of each 6 x 6 slice. Column c lies at x = 0.5 * c, where the ramp is 5 * c. The
    // last column, at 2.5, is beyond the last input voxel at 2 and must continue the ramp to 25
    // rather than hold 20.
    for (int k = 0; k < 5; ++k)
        for (int c = 0; c < 6; ++c) EXPECT_EQ(result[resultHeaderBytes + 36 * k + 6 * 2 + c], 5 * c) << k << "," << c;
}

TEST(ChunkInterpolator, RefusesMessagesItCannotCompute) {
    ChunkInterpolator interpolator;
    std::vector<unsigned char> result;
    int code = 0;
    WorkChunk w = baseWork(typeUInt8, 2, 2, 1, 0.5, 5, 0.0f);
    std::vector<unsigned char> msg = workMessage(w, {0, 1}, {{0, 0, 0, 0}, {1, 1, 1, 1}}, 2);
    // The message itself is whole; only the stated length is too short, less than the work header.
    EXPECT_NE(interpolator.compute(msg.data(), 100, result, code), "");
    // Keeps the header, both locations and one slice of 4 bytes, while the header still announces
    // two slices.
    msg.resize(workHeaderBytes + 8 + 4);  // slices cut off
    EXPECT_NE(interpolator.compute(msg.data(), static_cast<int64_t>(msg.size()), result, code), "");
    // Four output columns from one input column cannot be copied, so the plane has to be
    // resampled, and one column is too few for that.
    w.outCount[0] = 4;  // in-plane stage on one-voxel-wide slices
    w.inCount[0] = 1;
    msg = workMessage(w, {0, 1}, {{0, 0}, {1, 1}}, 2);
    EXPECT_NE(interpolator.compute(msg.data(), static_cast<int64_t>(msg.size()), result, code).find("too small"),
              std::string::npos);
    // A refusal is told by its text alone; the code is for failures of the distance map.
    EXPECT_EQ(code, 0);
}

// A slave that writes its own slices takes them from a sink a group of about
// a mebibyte at a time: the groups follow each other, hold the bytes of the
// whole result, and the result is its header alone. A sink that fails is
// called no more.
TEST(ChunkInterpolator, SinkTakesTheSlicesOfTheWholeResultInGroups) {
    const int X = 512, Y = 512, n = 5;  // 512 KiB slices: groups of two
    WorkChunk w = baseWork(typeUInt16, X, Y, 1, 0.5, n, 0.0f);
    std::vector<std::vector<unsigned char>> slices;
    for (int s = 0; s < 3; ++s) {
        std::vector<unsigned char> slice(2 * X * Y);
        for (int v = 0; v < X * Y; ++v) {
            // The pattern differs from slice to slice, so slices handed over twice or in the wrong
            // order would not match the whole result.
            uint16_t value = static_cast<uint16_t>((v * 7 + s * 9001) % 60000);
            std::memcpy(&slice[2 * v], &value, 2);
        }
        slices.push_back(slice);
    }
    std::vector<unsigned char> msg = workMessage(w, {0, 1, 2}, slices, 4);
    ChunkInterpolator interpolator;
    std::vector<unsigned char> whole, header;
    int code = 0;
    // The run without a sink gives the reference that the groups are compared with.
    ASSERT_EQ(interpolator.compute(msg.data(), static_cast<int64_t>(msg.size()), whole, code), "");

    const int64_t D = 2 * X * Y;
    std::vector<unsigned char> sunk;
    std::vector<int> firsts, counts;
    // Copies the bytes within the call, so the test does not depend on how long the interpolator
    // keeps them.
    SliceSink collect = [&](int first, int count, unsigned char *bytes) {
        firsts.push_back(first);
        counts.push_back(count);
        sunk.insert(sunk.end(), bytes, bytes + D * count);
        return true;
    };
    ASSERT_EQ(interpolator.compute(msg.data(), static_cast<int64_t>(msg.size()), header, code, collect), "");
    // Two slices of 524288 bytes fill a mebibyte, so five slices leave as 2, 2 and 1. The short
    // last group must be handed over as well.
    EXPECT_EQ(firsts, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(counts, (std::vector<int>{2, 2, 1}));
    EXPECT_TRUE(std::equal(sunk.begin(), sunk.end(), whole.begin() + resultHeaderBytes) && sunk.size() == D * n);
    ASSERT_EQ(header.size(), static_cast<size_t>(resultHeaderBytes));
    ResultChunk a = unpackResultChunk(whole.data()), b = unpackResultChunk(header.data());
    // The header still describes the whole result: totalBytes is 5 * 524288 + 104 = 2621544,
    // although only 104 bytes are held here. Code that takes totalBytes for the size of this
    // buffer would read past it.
    EXPECT_EQ(b.totalBytes, a.totalBytes);
    EXPECT_EQ(b.count[2], a.count[2]);
    EXPECT_EQ(b.minValue, a.minValue);
    EXPECT_EQ(b.maxValue, a.maxValue);

    int calls = 0;
    // Accepts the first group and fails on the second, so the third must never come. compute still
    // returns an empty text: whoever supplies the sink has to remember the failure.
    SliceSink failing = [&calls](int, int, unsigned char *) { return ++calls < 2; };
    ASSERT_EQ(interpolator.compute(msg.data(), static_cast<int64_t>(msg.size()), header, code, failing), "");
    EXPECT_EQ(calls, 2);
}

// The z stage runs a strip of the slice at a time: for slices of several
// strips and a length that is no multiple of 8, the output is that of the
// whole planes interpolated and stored at once (16 bits, and binary slices
// through their distance maps), for linear and cubic interpolation.
TEST(ChunkInterpolator, StripsOfTheZStageGiveTheWholePlaneResult) {
    const int X = 101, Y = 83, m = 4, n = 7;  // 8383 voxels: three strips, the last one ragged
    const std::vector<float> locs = {0.0f, 1.0f, 2.0f, 3.0f};
    for (int type : {typeUInt16, typeBinary}) {
        for (int dz : {1, 3}) {
            WorkChunk w = baseWork(type, X, Y, dz, 0.5, n, 0.0f);
            std::vector<std::vector<unsigned char>> slices;
            std::vector<std::vector<float>> planes;
            const int64_t B = sliceBytes(type, X, Y);
            for (int s = 0; s < m; ++s) {
                std::vector<unsigned char> slice(static_cast<size_t>(B));
                std::vector<float> plane(static_cast<size_t>(X * Y));
                if (type == typeUInt16) {
                    for (int v = 0; v < X * Y; ++v) {
                        uint16_t value = static_cast<uint16_t>((v * 13 + s * 5003) % 50000);
                        std::memcpy(&slice[2 * v], &value, 2);
                        plane[v] = value;
                    }
                } else {
                    for (int v = 0; v < X * Y; ++v)
                        if ((v % X - 50) * (v % X - 50) + (v / X - 40) * (v / X - 40) < (20 + 5 * s) * (20 + 5 * s))
                            slice[v / 8] |= static_cast<unsigned char>(0x80u >> (v % 8));
                    DistanceMapBuffers buffers;
                    ASSERT_EQ(distance_map(slice.data(), X, Y, plane.data(), 0, 1.0f, 1.0f, 0, buffers), 0);
                }
                slices.push_back(slice);
                planes.push_back(plane);
            }
            std::vector<unsigned char> msg = workMessage(w, locs, slices, m);
            ChunkInterpolator interpolator;
            std::vector<unsigned char> result;
            int code = 0;
            ASSERT_EQ(interpolator.compute(msg.data(), static_cast<int64_t>(msg.size()), result, code), "");

            const int64_t D = sliceBytes(type, X, Y);
            std::vector<const float *> byIndex;
            for (const std::vector<float> &p : planes) byIndex.push_back(p.data());
            std::vector<float> whole(static_cast<size_t>(X * Y));
            std::vector<unsigned char> expected(static_cast<size_t>(D));
            for (int k = 0; k < n; ++k) {
                const float z = 0.5f * static_cast<float>(k);
                const int i = std::min(static_cast<int>(z), m - 1);
                int32_t lo = 0, hi = 0;
                if (z == locs[i] || i == m - 1) {
                    storeSlice(type, planes[i].data(), X, Y, expected.data(), lo, hi);
                } else {
                    interpolateAlongZ(dz, i, m, locs.data(), byIndex.data(), z, whole.data(), whole.size());
                    storeSlice(type, whole.data(), X, Y, expected.data(), lo, hi);
                }
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), result.begin() + resultHeaderBytes + D * k))
                    << "type " << type << " degree " << dz << " slice " << k;
            }
        }
    }
}

namespace {
// Atlases of X x Y x m voxels for the labels chunks.
using Atlas = std::vector<std::vector<uint16_t>>;  // [slice][x + X*y]

// Labels of the nearest of `count` random points (ties to the first), in
// an ellipse of background 0 that shrinks along z: labels that touch, and
// labels that leave the slices.
Atlas voronoiAtlas(int X, int Y, int m, int count, unsigned seed, uint16_t first) {
    std::srand(seed);
    std::vector<int> px(count), py(count), pz(count);
    for (int i = 0; i < count; ++i) {
        px[i] = std::rand() % X;
        py[i] = std::rand() % Y;
        pz[i] = std::rand() % m;
    }
    Atlas a(m, std::vector<uint16_t>(static_cast<size_t>(X) * Y, 0));
    for (int z = 0; z < m; ++z)
        for (int y = 0; y < Y; ++y)
            for (int x = 0; x < X; ++x) {
                const double ex = (x - X / 2.0) / (X * (0.5 - 0.03 * z)), ey = (y - Y / 2.0) / (Y * 0.45);
                if (ex * ex + ey * ey > 1.0) continue;
                int best = 0, bestD = 1 << 30;
                for (int i = 0; i < count; ++i) {
                    const int d = (x - px[i]) * (x - px[i]) + (y - py[i]) * (y - py[i]) + 4 * (z - pz[i]) * (z - pz[i]);
                    if (d < bestD) {
                        bestD = d;
                        best = i;
                    }
                }
                a[z][static_cast<size_t>(y) * X + x] = static_cast<uint16_t>(first + best);
            }
    return a;
}

// The work message of an atlas chunk, in 8 or 16 bits, spacing dx x dy in
// the slices and 1 between them, to p1 x p2 x p3 with the degrees given.
std::vector<unsigned char> atlasWork(const Atlas &a, int X, int Y, int bits, float dx, float dy, double p1,
                                     double p2, double p3, int degree, int chamfer, int outX, int outY) {
    const int m = static_cast<int>(a.size());
    WorkChunk w;
    w.degree[0] = degree; w.degree[1] = degree; w.degree[2] = degree;
    w.inCount[0] = X; w.inCount[1] = Y;
    w.inSize[0] = dx; w.inSize[1] = dy; w.inSize[2] = 1;
    w.outCount[0] = outX; w.outCount[1] = outY;
    w.outCount[2] = static_cast<int32_t>(std::floor((m - 1) / p3)) + 1;
    w.outSize[0] = p1; w.outSize[1] = p2; w.outSize[2] = p3;
    w.inDataType = w.outDataType = bits == 8 ? typeUInt8 : typeUInt16;
    w.chamferFlag = labelsBit | chamfer;
    w.outFirstZLoc = 0.0f;
    std::vector<float> locs(static_cast<size_t>(m));
    std::vector<std::vector<unsigned char>> slices;
    for (int z = 0; z < m; ++z) {
        locs[static_cast<size_t>(z)] = static_cast<float>(z);
        std::vector<unsigned char> s(static_cast<size_t>(X) * Y * (bits / 8));
        for (size_t k = 0; k < a[z].size(); ++k) {
            if (bits == 8) s[k] = static_cast<unsigned char>(a[z][k]);
            else std::memcpy(&s[2 * k], &a[z][k], 2);
        }
        slices.push_back(s);
    }
    return workMessage(w, locs, slices, m);
}
}  // namespace

// Labels within windows around each label give the bits of every label
// over whole slices: atlases of touching labels, ties, labels at the
// border, one-voxel labels, labels that leave the slices and a label
// wound around another; on the same grid in the plane and coarser ones,
// nearest and linear, anisotropic slices; and the runs the windows leave
// alone (chamfer steps, the cubic, samples past the input).
TEST(ChunkInterpolator, LabelWindowsGiveTheBitsOfWholeSlices) {
    const int X = 41, Y = 37, m = 6;
    std::vector<std::pair<std::string, Atlas>> atlases;
    atlases.push_back({"voronoi", voronoiAtlas(X, Y, m, 24, 3, 1)});
    atlases.push_back({"voronoi_16bit", voronoiAtlas(X, Y, m, 60, 11, 700)});
    {
        // Stripes of two labels, equally wide: distances tie between them.
        Atlas a(m, std::vector<uint16_t>(static_cast<size_t>(X) * Y));
        for (int z = 0; z < m; ++z)
            for (int k = 0; k < X * Y; ++k) a[z][k] = static_cast<uint16_t>(((k % X) / 4) % 2 ? 9 : 4);
        atlases.push_back({"ties", a});
    }
    {
        // Labels at every edge and corner, and single voxels of their own.
        Atlas a(m, std::vector<uint16_t>(static_cast<size_t>(X) * Y, 1));
        for (int z = 0; z < m; ++z) {
            for (int x = 0; x < X; ++x) a[z][x] = 2, a[z][static_cast<size_t>(Y - 1) * X + x] = 3;
            for (int y = 0; y < Y; ++y) a[z][static_cast<size_t>(y) * X] = 4;
            a[z][0] = 5;
            a[z][static_cast<size_t>(Y) * X - 1] = 6;
            for (int i = 0; i < 12; ++i) a[z][static_cast<size_t>(3 + (i * 7 + z) % (Y - 6)) * X + 3 + (i * 13) % (X - 6)] =
                static_cast<uint16_t>(10 + i + 12 * (z % 2));
        }
        atlases.push_back({"edges_and_single_voxels", a});
    }
    {
        // A spiral of one label around a core of another, on background
        // that a third label takes in every other slice.
        Atlas a(m, std::vector<uint16_t>(static_cast<size_t>(X) * Y, 0));
        for (int z = 0; z < m; ++z)
            for (int y = 0; y < Y; ++y)
                for (int x = 0; x < X; ++x) {
                    const double ax = x - 20.0, ay = y - 18.0, r = std::sqrt(ax * ax + ay * ay);
                    const double turn = std::atan2(ay, ax) / (2 * M_PI) + 0.5;
                    uint16_t v = z % 2 ? 7 : 0;
                    if (r < 3) v = 2;
                    else if (r < 17 && std::fmod(r / 4.0 - turn + 4, 1.0) < 0.45) v = 5;
                    a[z][static_cast<size_t>(y) * X + x] = v;
                }
        atlases.push_back({"spiral", a});
    }
    {
        // Slices of label 1 and of label 2 in turn, a small block of 8 in
        // all: between the slices, where each of 1 and 2 is in one of them
        // only, 8 is most inside everywhere, far from its block.
        Atlas a(m, std::vector<uint16_t>(static_cast<size_t>(X) * Y));
        for (int z = 0; z < m; ++z)
            for (int k = 0; k < X * Y; ++k) a[z][k] = (k % X) < 3 && (k / X) < 3 ? 8 : z % 2 ? 2 : 1;
        atlases.push_back({"alternating_slices", a});
    }
    {
        // Random labels of five, voxel by voxel.
        std::srand(5);
        Atlas a(m, std::vector<uint16_t>(static_cast<size_t>(X) * Y));
        for (auto &s : a)
            for (auto &v : s) v = static_cast<uint16_t>(std::rand() % 5);
        atlases.push_back({"noise", a});
    }
    struct Grid {
        float dx, dy;
        double p1, p2, p3;
        int degree, chamfer;
        bool past;  // output positions past the input's last sample
    };
    const Grid grids[] = {
        {1, 1, 1, 1, 0.5, 1, 0, false},     {1, 1, 1.5, 1.5, 1.5, 1, 0, false}, {1, 1, 2, 1.25, 0.7, 0, 0, false},
        {0.5, 1, 1, 1.5, 0.4, 1, 0, false}, {1, 1, 1.5, 1.5, 1.5, 1, 1, false}, {1, 1, 1.5, 1.5, 0.5, 3, 0, false},
        {1, 1, 0.75, 0.75, 0.5, 1, 0, true},
    };
    for (const auto &[name, atlas] : atlases)
        for (const Grid &g : grids)
            for (int bits : {8, 16}) {
                if (bits == 8 && name == "voronoi_16bit") continue;
                const auto extent = [&](int n, float d, double p) {
                    return g.past ? static_cast<int>(n * d / p) : static_cast<int>(std::floor((n - 1) * d / p)) + 1;
                };
                const std::vector<unsigned char> msg = atlasWork(atlas, X, Y, bits, g.dx, g.dy, g.p1, g.p2, g.p3,
                                                                 g.degree, g.chamfer, extent(X, g.dx, g.p1),
                                                                 extent(Y, g.dy, g.p2));
                std::vector<unsigned char> windowed, whole;
                int code = 0;
                ChunkInterpolator fast, plain;
                plain.useLabelWindows(false);
                ASSERT_EQ(fast.compute(msg.data(), static_cast<int64_t>(msg.size()), windowed, code), "");
                ASSERT_EQ(plain.compute(msg.data(), static_cast<int64_t>(msg.size()), whole, code), "");
                ASSERT_EQ(windowed.size(), whole.size());
                // The result but its times.
                EXPECT_TRUE(std::equal(windowed.begin() + resultHeaderBytes, windowed.end(),
                                       whole.begin() + resultHeaderBytes))
                    << name << " " << bits << " bits, " << g.dx << " x " << g.dy << " to " << g.p1 << " x " << g.p2
                    << " x " << g.p3 << ", degree " << g.degree << ", chamfer " << g.chamfer;
                EXPECT_EQ(unpackResultChunk(windowed.data()).maxValue, unpackResultChunk(whole.data()).maxValue);
            }
}
