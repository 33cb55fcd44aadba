/*
 * Converts message heads between structs and raw bytes, shares out a grid's slices, and checks
 * that the resulting messages fit their fields. Each pack function has an unpack twin that reads
 * the same offsets, so a change to one must be made in the other. On the planning side, slabChunks
 * makes the split, workCapacitySlices derives the size of the work buffer from it, and
 * checkChunksFit tests both against the 32-bit fields. No state is kept between calls.
 */
#include "slabdist_messages.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>
#include <sstream>

namespace slabdist {

// Goes through memcpy because message + offset need not be aligned for an int32_t.
static void putInt(unsigned char *message, int offset, int32_t value) {
    std::memcpy(message + offset, &value, sizeof value);
}
static int32_t getInt(const unsigned char *message, int offset) {
    int32_t value;
    std::memcpy(&value, message + offset, sizeof value);
    return value;
}

void packWorkHead(const WorkChunk &c, unsigned char *m) {
    putInt(m, 0, c.totalBytes);
    putInt(m, 4, c.operation);
    putInt(m, 8, c.dim[0]);
    putInt(m, 12, c.dim[1]);
    putInt(m, 16, c.dim[2]);
    putInt(m, 20, c.firstZSlice);
    putInt(m, 24, c.firstPos);
    putInt(m, 28, c.volumeSize);
    putInt(m, 32, c.reserved);
    putInt(m, 36, c.maskBytes);
}

WorkChunk unpackWorkHead(const unsigned char *m) {
    WorkChunk c;
    c.totalBytes = getInt(m, 0);
    c.operation = getInt(m, 4);
    c.dim[0] = getInt(m, 8);
    c.dim[1] = getInt(m, 12);
    c.dim[2] = getInt(m, 16);
    c.firstZSlice = getInt(m, 20);
    c.firstPos = getInt(m, 24);
    c.volumeSize = getInt(m, 28);
    c.reserved = getInt(m, 32);
    c.maskBytes = getInt(m, 36);
    return c;
}

void packResultHead(const ResultChunk &c, unsigned char *m) {
    putInt(m, 0, c.totalBytes);
    putInt(m, 4, c.operation);
    putInt(m, 8, c.dim[0]);
    putInt(m, 12, c.dim[1]);
    putInt(m, 16, c.dim[2]);
    putInt(m, 20, c.firstZSlice);
    putInt(m, 24, c.firstPos);
    putInt(m, 28, c.volumeSize);
    // The double fills bytes 32 to 39 and the zeros bytes 40 to 59, so distances already computed
    // in place from byte 60 on are left alone.
    std::memcpy(m + 32, &c.computeSeconds, sizeof c.computeSeconds);
    std::memset(m + 40, 0, 20);
}

ResultChunk unpackResultHead(const unsigned char *m) {
    ResultChunk c;
    c.totalBytes = getInt(m, 0);
    c.operation = getInt(m, 4);
    c.dim[0] = getInt(m, 8);
    c.dim[1] = getInt(m, 12);
    c.dim[2] = getInt(m, 16);
    c.firstZSlice = getInt(m, 20);
    c.firstPos = getInt(m, 24);
    c.volumeSize = getInt(m, 28);
    std::memcpy(&c.computeSeconds, m + 32, sizeof c.computeSeconds);
    return c;
}

void copyFromMessage(const unsigned char *src, int64_t n, void *dst) {
    if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n) * 4);
}
void copyToMessage(const void *src, int64_t n, unsigned char *dst) {
    if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n) * 4);
}

static const char *operationLabel(int32_t operation) {
    switch (operation) {
    case 0: return "(LTDT)";
    case 1: return "(results)";
    case 2: return "(exit)";
    default: return "(?)";
    }
}

void printWorkChunk(std::ostream &out, const unsigned char *m) {
    // Reads a full 40 bytes, so a shorter message has to be padded before the call.
    WorkChunk c = unpackWorkHead(m);
    out << "\n"
        << "WorkChunk " << reinterpret_cast<uintptr_t>(m) << "\n"
        << "  totalBytes=" << c.totalBytes << "  operation=" << c.operation << operationLabel(c.operation)
        << "  dim=(" << c.dim[0] << "," << c.dim[1] << "," << c.dim[2] << ")"
        << "  volumeSize=(" << c.volumeSize << ")"
        << "  firstZSlice=" << c.firstZSlice << "  firstPos=" << c.firstPos << "\n\n";
    out.flush();
}

std::vector<SlabChunk> slabChunks(int64_t slices, int slaves) {
    std::vector<SlabChunk> chunks;
    if (slaves < 1) return chunks;
    // Integer division leaves the remainder to the last slave: 10 slices for 4 slaves give 2, 2, 2
    // and 4, starting at 0, 2, 4 and 6. With 3 slices for 4 slaves c is 0, so the first three
    // chunks are empty and the last takes all 3.
    int64_t c = slices / slaves;
    for (int i = 1; i <= slaves; ++i) {
        SlabChunk chunk;
        chunk.firstZSlice = (i - 1) * c;
        chunk.slices = i == slaves ? slices - (slaves - 1) * c : c;
        chunks.push_back(chunk);
    }
    return chunks;
}

int64_t workCapacitySlices(const std::vector<SlabChunk> &chunks, int64_t sliceVoxels,
                           int64_t maxSlicesPerChunk) {
    int64_t largest = 0;
    for (const SlabChunk &c : chunks) largest = std::max(largest, c.slices);
    int64_t floorSlices = maxSlicesPerChunk;
    const int64_t limit = std::numeric_limits<int32_t>::max();
    // With slices of 1000000 voxels, a floor of 4096 slices would need 4096000040 bytes, so it
    // drops to (2147483647 - 40) / 1000000 = 2147 slices. The largest chunk is not lowered this
    // way; checkChunksFit reports it when its message is too big.
    if (sliceVoxels > 0 && workMessageBytes(floorSlices, sliceVoxels) > limit)
        floorSlices = (limit - workHeadBytes) / sliceVoxels;
    return std::max(largest, floorSlices);
}

std::string checkChunksFit(const std::vector<SlabChunk> &chunks, int64_t sliceVoxels,
                           int64_t gridVoxels, int64_t workBytes) {
    const int64_t limit = std::numeric_limits<int32_t>::max();
    std::ostringstream why;
    if (gridVoxels > limit) {
        why << "the grid of " << gridVoxels << " points has indices beyond the 32-bit fields of the messages";
        return why.str();
    }
    if (workBytes > limit) {
        why << "a work message of " << workBytes << " bytes does not fit its 32-bit size field";
        return why.str();
    }
    for (const SlabChunk &c : chunks) {
        // The sum is taken in 64 bits so that an oversized result can be detected: n = 268435448
        // voxels is the first count to exceed the limit.
        int64_t bytes = resultMessageBytes(c.slices * sliceVoxels);
        if (bytes > limit) {
            why << "the result of a chunk of " << c.slices << " slices (" << bytes
                << " bytes) does not fit its 32-bit size field";
            return why.str();
        }
    }
    return std::string();
}

}  // namespace slabdist
