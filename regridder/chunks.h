// chunks.h - the work and result messages of regridder: their fields, the
// byte layouts (packed and unpacked here and nowhere else), their sizes and
// the two printers.
//
// Every message begins with totalBytes and operation (see frame.h). All fields
// are in the machine's byte order; sizes are computed in 64 bits and a size
// that does not fit the 32-bit totalBytes field is reported by the callers.
#ifndef REGRIDDER_CHUNKS_H
#define REGRIDDER_CHUNKS_H

#include <cstdint>
#include <iosfwd>

#include <vector>

#include "joined_output.h"
#include "options.h"
#include "plan.h"

namespace regrid {

// Work message, operation 0 (interpolate) with tag 0, or 2 (exit) with tag 2.
// The data area starts at workHeaderBytes: S floats of slice locations
// (at inZLocationOffset), then S input slices of B bytes (at inDataOffset),
// then 4 bytes of zero.
struct WorkChunk {
    int32_t totalBytes = 0;
    int32_t operation = 0;
    int32_t degree[3] = {0, 0, 0};
    int32_t chamferFlag = 0;
    int32_t inCount[3] = {0, 0, 0};
    double inSize[3] = {0, 0, 0};
    int32_t inFirstZSlice = 0;
    int32_t outCount[3] = {0, 0, 0};
    double outSize[3] = {0, 0, 0};
    int32_t outDataType = 0;
    int32_t outFirstZSlice = 0;
    float outFirstZLoc = 0;
    float outLastZLoc = 0;
    int32_t inZLocationOffset = 0;
    int32_t inDataOffset = 0;
    int32_t inDataType = 0;
};

// The bits of WorkChunk::chamferFlag: chamfer distances for the masks'
// distance maps (else city block), and labels: the 8- or 16-bit input
// slices are labels, each resampled shape-based through its own mask's
// distance map, every output voxel taking the label most inside.
constexpr int32_t chamferBit = 1;
constexpr int32_t labelsBit = 2;

// Result message, operation 1, sent to rank 0 with tag 0; the count[2]
// output slices follow at resultHeaderBytes.
struct ResultChunk {
    int32_t totalBytes = 0;
    int32_t operation = 1;
    int32_t count[3] = {0, 0, 0};
    double size[3] = {0, 0, 0};
    int32_t firstZSlice = 0;
    double firstZLocation = 0;
    double lastZLocation = 0;
    double computeTime = 0;
    double cpuTime = 0;
    int32_t minValue = 2147483647;
    int32_t maxValue = -2147483647 - 1;
    int32_t dataType = 0;
};

// The output's temporary, sent once to every slave (tag tagOutputTarget,
// operation opOutputTarget) before its first work message: a slave on the
// master's host opens it (VOutputJoin), writes the slices of its results
// at dataStart + D * slice itself and answers with the result's header
// alone (tag tagPlacedResult, totalBytes still that of the whole result).
// A slave that cannot open it sends whole results as before; one whose
// write failed sends the header under tagUnplacedResult with the write's
// errno after it (unplacedResultBytes in all), and the run ends.
struct OutputTarget {
    int32_t totalBytes = 0;
    int32_t operation = 0;
    JoinTarget join;  // its dataStart: the file position of output slice 0
};
constexpr int32_t opOutputTarget = 3;
constexpr int tagOutputTarget = 3;
constexpr int tagPlacedResult = 4;
constexpr int tagUnplacedResult = 5;
constexpr int outputTargetBytes = 8 + static_cast<int>(joinTargetBytes);

constexpr int workHeaderBytes = 132;    // fields before the data area
constexpr int exitMessageBytes = 136;   // bytes sent with an exit message
constexpr int resultHeaderBytes = 100;  // fields before the result's slices
constexpr int unplacedResultBytes = resultHeaderBytes + 4;

// The fields every work message of a run shares: X x Y input slices of
// px x py mm at inLocations, output slices of Xo x Yo from the location
// outFirstLocation, the options' voxel sizes, degrees and distance map, one
// data type in and out, messages of workBytes for options.slicesPerChunk
// slices. The chunk's own fields come from applyChunkPlan.
WorkChunk runWorkChunk(const Options &options, int X, int Y, float px, float py,
                       const std::vector<float> &inLocations, int Xo, int Yo, float outFirstLocation, int dataType,
                       int64_t workBytes);
// Sets the chunk's first input and output slices, its output slice count
// and locations from its plan.
void applyChunkPlan(WorkChunk &w, const ChunkPlan &plan);

// Writes the fields into the first workHeaderBytes bytes of msg / reads them.
void packWorkChunk(const WorkChunk &w, unsigned char *msg);
WorkChunk unpackWorkChunk(const unsigned char *msg);
// The same for the first resultHeaderBytes bytes of a result; the reserved
// words are written as zero.
void packResultChunk(const ResultChunk &r, unsigned char *msg);
ResultChunk unpackResultChunk(const unsigned char *msg);

// The errno of an unplaced result's failed write, after its header; a
// message of length bytes that is too short for it gives 0.
void packWriteError(int32_t error, unsigned char *msg);
int32_t unpackWriteError(const unsigned char *msg, int length);

// The same for the outputTargetBytes of a target message: the two words,
// then the join target (joined_output.h).
void packOutputTarget(const OutputTarget &t, unsigned char *msg);
OutputTarget unpackOutputTarget(const unsigned char *msg);

// Bytes of one slice of W x H voxels of a data type code: (W*H + 7) / 8 for
// binary, W*H times the bytes per voxel otherwise; -1 for an unknown code.
int64_t sliceBytes(int dataType, int64_t W, int64_t H);
// Bytes per voxel of a code as written to a file (1 for binary).
int itemBytes(int dataType);
// S*(B + 4) + 136: the size of every work message of a run.
int64_t workMessageBytes(int64_t slicesPerChunk, int64_t inSliceBytes);
// D*n + 104: the size of a result of n output slices of D bytes.
int64_t resultMessageBytes(int64_t outSliceBytes, int64_t outSlices);
// True when a message size fits the 32-bit totalBytes field.
bool fitsMessage(int64_t bytes);

// Diagnostic printers. printWorkChunk shows the slice locations of the
// chunk, never reading past length bytes of the message.
void printWorkChunk(std::ostream &out, const unsigned char *msg, int64_t length);
void printResultChunk(std::ostream &out, const unsigned char *msg);

}  // namespace regrid

#endif
