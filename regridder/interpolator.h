// interpolator.h - the computation of one regridder work message: the
// in-plane kernels on its slices (through their distance maps for binary
// slices), the z stage and the stored output slices. Free of MPI and files;
// run by the slaves, by the master of a one-process job and in process.
#ifndef REGRIDDER_INTERPOLATOR_H
#define REGRIDDER_INTERPOLATOR_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chunks.h"
#include "regrid_kernels.h"
#include "shape.h"

namespace regrid {

// One slot of the slice cache: the in-plane result of one chunk slice.
struct CachedSlice {
    int inX = -1, inY = -1, outX = -1, outY = -1;  // extents its buffers were made for
    std::vector<float> input;                      // converted slice or distance map, X*Y
    std::vector<float> output;                     // in-plane result, X'*Y'
    float zLocation = -1.0f;
    int index = -1;                                // chunk slice held, -1 when empty
    bool inUse = false;
};

// Takes the finished output slices of a chunk as they are made, in order
// and in groups of about a mebibyte: the index of the group's first slice
// within the chunk, the number of slices, and their bytes (in the machine's
// order, as they would be in the result; the sink may change them). Returns
// false when it failed: the chunk ends there.
using SliceSink = std::function<bool(int first, int count, unsigned char *bytes)>;

// Turns work messages into results. Keeps its four cache slots and buffers
// from chunk to chunk; a chunk of other extents resizes them.
class ChunkInterpolator {
public:
    // traceRank: the rank named in the distance map's trace lines; below 0,
    // no trace lines.
    explicit ChunkInterpolator(int rank = -1) : traceRank(rank) {}

    // Computes the result of the work message msg (length bytes) into result
    // (resized to the result's totalBytes). Returns an empty text on success,
    // else the line that says why the chunk cannot be computed; distanceCode
    // is set when the distance map failed (its result code), else 0. A
    // sink, when given, takes the slices as they are made, and the result
    // is its header alone.
    std::string compute(const unsigned char *msg, int64_t length, std::vector<unsigned char> &result,
                        int &distanceCode, const SliceSink &sink = nullptr);
    void release();

    // A labels chunk is computed per label within a window around the
    // label where that gives the same bits (city-block maps of exact sums,
    // nearest or linear kernels within the input); false makes every label
    // take whole slices, the straightforward way, as a test compares.
    void useLabelWindows(bool use) { labelWindows = use; }

private:
    // What a work message asks beyond the members: its n output slices of
    // D bytes, a result of resultBytes, and where its locations and slices
    // begin in the message.
    struct ChunkShape {
        int n = 0;
        int64_t D = 0, resultBytes = 0, locationsAt = 0, slicesAt = 0;
    };

    static int groupSlices(int64_t D, int n);
    // The members and shape from the work w of a message of length bytes;
    // an empty text, else why the chunk cannot be computed.
    std::string readWork(int64_t length, const WorkChunk &w, ChunkShape &shape);
    // The cache slots, tables and buffers for the chunk, result sized for
    // it (its header alone with a sink); an empty text, else why not.
    std::string prepareBuffers(const ChunkShape &shape, bool withSink, std::vector<unsigned char> &result,
                               std::vector<float> &chunkLocations);
    // The values of the output plane at z, given to take a strip at a time
    // (the values, the index of the strip's first voxel, its count); false
    // when a distance map failed.
    using PlaneTaker = std::function<void(const float *values, std::size_t at, std::size_t count)>;
    // The chunk slices the output plane at z is made from: first..last,
    // around i, the one at z or the last below it; copied when the plane is
    // slice i's own (at its location, below the chunk or at its end).
    struct SlicesUsed {
        int i = 0, first = 0, last = 0;
        bool below = false, copied = false;
    };
    SlicesUsed slicesAt(float z) const;
    bool planeAt(float z, const PlaneTaker &take);
    // The output slice at z into dst, r's value range widened; false when
    // a distance map failed.
    bool makeOutputSlice(int dataType, float z, unsigned char *dst, ResultChunk &r);
    // A labels chunk: for each of its n output slices, each voxel's label
    // (labelOf) whose own mask, resampled shape-based, is most inside there.
    // False when a distance map failed.
    bool makeLabelSlices(const WorkChunk &w, int n);
    // Whether the windows of the labels give the same bits for this chunk.
    bool labelWindowsExact() const;
    // makeLabelSlices through the windows: each label's maps over the
    // bounding box of its voxels in the chunk with a margin, the output
    // voxels whose samples lie within taken there; every other output voxel
    // is shown out of the label's reach by a bound on its distance, or
    // else taken from the label's whole slices. present: the labels of the
    // chunk in increasing order; holds[l][s]: label l is in chunk slice s.
    bool makeLabelSlicesInWindows(const WorkChunk &w, int n, const std::vector<uint16_t> &present,
                                  const std::vector<std::vector<char>> &holds);
    // Label l's output planes at the n slices of w from its whole slices,
    // given to take (output slice, values, first voxel, count); false when a
    // distance map failed.
    using LabelPlaneTaker =
        std::function<void(int k, const float *values, std::size_t at, std::size_t count)>;
    bool labelWholePlanes(const WorkChunk &w, int n, uint16_t label, const std::vector<char> &held,
                          const std::vector<int> &slicesWanted, const LabelPlaneTaker &take);
    // The in-plane result of chunk slice index in the cache, null if absent.
    const float *planeOf(int index) const;
    int fetchSlice(int index);
    bool resampleSlice(int slot);

    CachedSlice sliceCache[4];
    AxisTable columnTable, rowTable;
    SliceResampling plane;  // over columnTable and rowTable
    DistanceMapBuffers distanceBuffers;
    static constexpr std::size_t zStripVoxels = 4096;  // a multiple of 8
    std::vector<float> zBuffer, scratch;  // zBuffer: one strip of the z stage
    std::vector<unsigned char> sliceGroup;  // the slices a sink has not yet taken
    std::vector<unsigned char> labelMask;   // a labels chunk: one label's packed slices
    std::vector<float> labelScore;          // the best label's resampled distance so far
    std::vector<uint16_t> labelOf;          // and that label, for the chunk's output
    // The chunk being computed.
    const unsigned char *data = nullptr;
    const float *locations = nullptr;
    int X = 0, Y = 0, Xo = 0, Yo = 0, m = 0;
    int degree[3] = {0, 0, 0};
    int inDataType = 0, chamferFlag = 0;
    bool labels = false;
    bool labelWindows = true;
    // A labels chunk's values: its slices of labelSliceBytes, one byte a
    // voxel when labelBytes, else two.
    const unsigned char *labelValues = nullptr;
    int64_t labelSliceBytes = 0;
    bool labelBytes = true;
    uint16_t labelAt(int slice, std::size_t k) const;
    int64_t inSliceBytes = 0;
    double rx = 1, ry = 1;
    float dx = 1, dy = 1;
    bool copyPlane = false;
    int distanceCode = 0;
    int traceRank = -1;
};

}  // namespace regrid

#endif
