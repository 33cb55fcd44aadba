// slabdist_messages.h - the byte layouts of slabdist's work, result and exit
// messages, packed and unpacked here only, and the slab decomposition.
//
// Every field is a 32-bit signed integer in the machine's byte order, except
// computeSeconds (64-bit float). Work message (operation 0, tag 0):
//   0 totalBytes, 4 operation, 8 dim[0], 12 dim[1], 16 dim[2] (slices),
//   20 firstZSlice, 24 firstPos, 28 volumeSize, 32 reserved (0),
//   36 maskBytes, 40 mask bytes of the chunk.
// Exit message (operation 2, tag 2): the first 40 bytes of the work buffer.
// Result message (operation 1, tag 0), n = volumeSize:
//   0 totalBytes = 8n + 64, 4 operation, 8..28 dim, firstZSlice, firstPos,
//   volumeSize copied, 32 computeSeconds, 40 reserved, 60 n squared
//   distances (float), 60 + 4n n feature indices (whole-grid), 60 + 8n reserved.
// A job with slaves runs across them, so that no process holds the volume:
//   slab head (operation and tag opSlab, slabHeadBytes): 0 totalBytes,
//     4 operation, 8 nx, 12 ny, 16 nz, 20 firstZSlice, 24 slices, 28 below,
//     32 above (the slices the slave owns and the neighbouring slices it is
//     sent beside them, 0 or 1 each), 36 kind (1 for distType 3, plus 2
//     for the float run);
//   its input slices, packed bits as in the file (the float run's labels of
//     a grey scene as they are), in order, whole slices per message (tag
//     tagSlabData);
//   among the slaves, each one's squared in-slice distances of the rows of
//     every other, float32 (tag tagColumns; the rows of slabChunks(ny, P));
//     for distType 3 those of the points (2x, 2y) of the doubled grid;
//   each slave's largest truncated distance, one float32 (tag tagLargest),
//     and the master's M of the whole output back (tag tagScale);
//   the master's request for output slices [z0, z1), two int32
//     (tag tagRowsWanted), answered with the slave's rows of those slices,
//     (z1 - z0) * rows * nx bytes (tag tagRows);
//   the master's output target (tag tagTarget): 0 outputs (int32, 0..2),
//     4 reserved, then one join target (joined_output.h) per output at
//     8 + k * joinTargetBytes; a slave that opens every output answers
//     joined = 1 (one int32, tag tagJoined), writes its rows of every
//     output slice itself and then sends the errno of its writes (an
//     int32, 0 when all were written, then the index of the output whose
//     write failed; tag tagPlaced), after which a slave whose write failed
//     is asked for its rows as one that cannot join; one that cannot
//     answers 0 and is asked for its rows window by window as above;
//   the exit message as for the other runs.
// The float run across slaves sends, after the slab head, its float head
// (tag tagFloatRun, floatHeadBytes(locations)): 0 totalBytes, 4 labelBytes
// (1 or 2), 8 packed (1: the slices come as packed bits, a binary scene;
// 0: labels of labelBytes each, in the machine's order), 12 otherLabel,
// 16 sign (distkernel::Sign), 20 squared, 24 nearest (a nearest-label
// output), 28 secondPass (its sites are every labelled voxel, in a second
// slice stage), 32 locations (0, or nz slice locations follow), 36 reserved,
// 40 sx, 48 sy, 56 sz (64-bit floats), 64 the slice locations. Its slices
// follow (tag tagSlabData); its output target waits until the master has
// checked the whole input, and is the signal to go on: the slaves exchange
// the labels and the in-plane indices (and the nearest sites' labels) of
// each other's rows, and the window requests are answered with the rows'
// distances (float32) and then, with nearest, their labels (labelBytes).
#ifndef SLABDIST_MESSAGES_H
#define SLABDIST_MESSAGES_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace slabdist {

constexpr int64_t workHeadBytes = 40;
constexpr int64_t resultHeadBytes = 60;
constexpr int64_t exitMessageBytes = 40;
constexpr int64_t slabHeadBytes = 40;
constexpr int32_t opSlab = 3;
constexpr int tagSlabData = 4, tagColumns = 5, tagLargest = 6, tagScale = 7, tagRowsWanted = 8, tagRows = 9;
constexpr int tagFloatRun = 10, tagTarget = 11, tagJoined = 12, tagPlaced = 13;
constexpr int64_t floatHeadFixedBytes = 64;
inline int64_t floatHeadBytes(int64_t locations) { return floatHeadFixedBytes + 8 * locations; }

// A slave's part of the voxel transform across slaves.
struct SlabRun {
    int32_t nx = 0, ny = 0, nz = 0;
    int32_t firstZSlice = 0, slices = 0;
    int32_t below = 0, above = 0;
    int32_t boundary = 0;
    int32_t floatRun = 0;  // the float run
};
void packSlabHead(const SlabRun &run, unsigned char *message);
// False when the message is not a consistent slab head of `length` bytes.
bool unpackSlabHead(const unsigned char *message, int64_t length, SlabRun &run);

// The float run's part of a slave across slaves (see above).
struct FloatRun {
    int32_t labelBytes = 1;
    bool packed = true;
    bool otherLabel = false;
    int32_t sign = 0;
    bool squared = false;
    bool nearest = false;
    bool secondPass = false;
    double sx = 1.0, sy = 1.0, sz = 1.0;
    std::vector<double> locations;  // empty, or one per slice
};
std::vector<unsigned char> packFloatHead(const FloatRun &run);
// False when the message is not a consistent float head of `length` bytes
// for a scene of nz slices.
bool unpackFloatHead(const unsigned char *message, int64_t length, int64_t nz, FloatRun &run);

// The output target message for `outputs` targets (see above).
constexpr int64_t targetHeadBytes = 8;

// Output slices a window request asks one slave for: as many as keep its
// rows of them (partVoxels a slice, bytesPerVoxel over the outputs) within
// 16 MB, at least one, at most nz.
int64_t outputWindowSlices(int64_t partVoxels, int64_t nz, int64_t bytesPerVoxel);

// The 40-byte head of a work (or exit) message.
struct WorkChunk {
    int32_t totalBytes = 0;
    int32_t operation = 0;
    int32_t dim[3] = {0, 0, 0};
    int32_t firstZSlice = 0;
    int32_t firstPos = 0;
    int32_t volumeSize = 0;
    int32_t reserved = 0;
    int32_t maskBytes = 0;
};

// The head of a result message (the fields before the arrays).
struct ResultChunk {
    int32_t totalBytes = 0;
    int32_t operation = 0;
    int32_t dim[3] = {0, 0, 0};
    int32_t firstZSlice = 0;
    int32_t firstPos = 0;
    int32_t volumeSize = 0;
    double computeSeconds = 0.0;
};

void packWorkHead(const WorkChunk &chunk, unsigned char *message);
WorkChunk unpackWorkHead(const unsigned char *message);
inline unsigned char *workData(unsigned char *message) { return message + workHeadBytes; }
inline const unsigned char *workData(const unsigned char *message) { return message + workHeadBytes; }

// Bytes of the result of a chunk of n voxels: 8n + 64, in 64 bits.
inline int64_t resultMessageBytes(int64_t n) { return 8 * n + 64; }

// Writes the head of a result; the arrays are filled in place through
// resultDistances and resultFeatures (which point into the message).
void packResultHead(const ResultChunk &chunk, unsigned char *message);
ResultChunk unpackResultHead(const unsigned char *message);
inline unsigned char *resultDistances(unsigned char *message) { return message + resultHeadBytes; }
inline const unsigned char *resultDistances(const unsigned char *message) { return message + resultHeadBytes; }
inline unsigned char *resultFeatures(unsigned char *message, int64_t n) { return message + resultHeadBytes + 4 * n; }
inline const unsigned char *resultFeatures(const unsigned char *message, int64_t n) {
    return message + resultHeadBytes + 4 * n;
}

// Copies n 32-bit values between a message and an array (the message's
// arrays need not be aligned for the array type).
void copyFromMessage(const unsigned char *src, int64_t n, void *dst);
void copyToMessage(const void *src, int64_t n, unsigned char *dst);

// Diagnostic dump of a message head, as the slave prints an unknown message:
// a line end, "WorkChunk <address>", then the fields on one line and two
// line ends.
void printWorkChunk(std::ostream &out, const unsigned char *message);

// The slices of the grid given to one slave.
struct SlabChunk {
    int64_t firstZSlice = 0;
    int64_t slices = 0;
};

// Splits `slices` slices among `slaves` slaves: c = slices / slaves each, the
// last slave taking all the remaining slices. Empty when slaves < 1.
std::vector<SlabChunk> slabChunks(int64_t slices, int slaves);

// Slices a work message of a run holds: the largest chunk of the run, with
// maxSlicesPerChunk as the floor as long as the floor keeps the message size
// within 32 bits.
int64_t workCapacitySlices(const std::vector<SlabChunk> &chunks, int64_t sliceVoxels,
                           int64_t maxSlicesPerChunk);

// Total bytes of the work message for that capacity.
inline int64_t workMessageBytes(int64_t capacitySlices, int64_t sliceVoxels) {
    return capacitySlices * sliceVoxels + workHeadBytes;
}

// Empty when every chunk of the run fits the 32-bit fields of its messages
// (grid indices, the work size and 8n + 64 result bytes); else the reason.
std::string checkChunksFit(const std::vector<SlabChunk> &chunks, int64_t sliceVoxels,
                           int64_t gridVoxels, int64_t workBytes);

}  // namespace slabdist

#endif
