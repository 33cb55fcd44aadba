/*
 * Turns the work, slab, float-run and result heads into bytes at fixed offsets and back, and
 * computes how slices are divided and how large messages may grow. Each pack function and its
 * unpack partner must agree on every offset, so a field is added or moved in both. The slab and
 * float heads are checked while being read and refused as a whole; the work and result heads are
 * copied field by field. The size functions work in 64 bits because the messages store sizes and
 * positions in 32-bit fields. slabChunks comes first there: its chunks feed workCapacitySlices and
 * checkChunksFit.
 */
#include "slabdist_messages.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>
#include <sstream>

#include "message_layout.h"

namespace slabdist {

namespace {

// The fields a work message's head and a result's head share, at 0..31.
template <typename Head>
void putChunkPrefix(MessageWriter &m, const Head &c) {
    m.put<int32_t>(0, c.totalBytes);
    m.put<int32_t>(4, c.operation);
    m.put<int32_t>(8, c.dim[0]);
    m.put<int32_t>(12, c.dim[1]);
    m.put<int32_t>(16, c.dim[2]);
    m.put<int32_t>(20, c.firstZSlice);
    m.put<int32_t>(24, c.firstPos);
    m.put<int32_t>(28, c.volumeSize);
}

// Mirrors putChunkPrefix offset for offset; work and result heads both depend on it, so a change
// here alters both messages.
template <typename Head>
void getChunkPrefix(const MessageReader &m, Head &c) {
    c.totalBytes = m.get<int32_t>(0);
    c.operation = m.get<int32_t>(4);
    c.dim[0] = m.get<int32_t>(8);
    c.dim[1] = m.get<int32_t>(12);
    c.dim[2] = m.get<int32_t>(16);
    c.firstZSlice = m.get<int32_t>(20);
    c.firstPos = m.get<int32_t>(24);
    c.volumeSize = m.get<int32_t>(28);
}

}  // namespace

void packWorkHead(const WorkChunk &c, unsigned char *message) {
    MessageWriter m(message, workHeadBytes);
    putChunkPrefix(m, c);
    m.put<int32_t>(32, c.reserved);
    m.put<int32_t>(36, c.maskBytes);
}

WorkChunk unpackWorkHead(const unsigned char *message) {
    MessageReader m(message, workHeadBytes);
    WorkChunk c;
    getChunkPrefix(m, c);
    c.reserved = m.get<int32_t>(32);
    c.maskBytes = m.get<int32_t>(36);
    return c;
}

// The first two fields, the head's own length and opSlab, are what unpackSlabHead tests before it
// reads anything else.
void packSlabHead(const SlabRun &r, unsigned char *message) {
    MessageWriter m(message, slabHeadBytes);
    m.put<int32_t>(0, static_cast<int32_t>(slabHeadBytes));
    m.put<int32_t>(4, opSlab);
    m.put<int32_t>(8, r.nx);
    m.put<int32_t>(12, r.ny);
    m.put<int32_t>(16, r.nz);
    m.put<int32_t>(20, r.firstZSlice);
    m.put<int32_t>(24, r.slices);
    m.put<int32_t>(28, r.below);
    m.put<int32_t>(32, r.above);
    // Two flags share one field: bit 0 is boundary, bit 1 is floatRun, so a float run with
    // boundary set stores 3.
    m.put<int32_t>(36, (r.boundary ? 1 : 0) + (r.floatRun ? 2 : 0));
}

// Returns false on a wrong length, tag or range and leaves r as it was, since the fields are
// gathered in a local copy first.
bool unpackSlabHead(const unsigned char *message, int64_t length, SlabRun &r) {
    if (length != slabHeadBytes) return false;
    MessageReader m(message, slabHeadBytes);
    if (m.get<int32_t>(0) != slabHeadBytes || m.get<int32_t>(4) != opSlab) return false;
    SlabRun got;
    got.nx = m.get<int32_t>(8);
    got.ny = m.get<int32_t>(12);
    got.nz = m.get<int32_t>(16);
    got.firstZSlice = m.get<int32_t>(20);
    got.slices = m.get<int32_t>(24);
    got.below = m.get<int32_t>(28);
    got.above = m.get<int32_t>(32);
    const int32_t kind = m.get<int32_t>(36);
    got.boundary = kind & 1;
    got.floatRun = (kind >> 1) & 1;
    // Sums are widened to 64 bits so that large fields cannot overflow. The OR of below and above
    // is negative if either one is, which tests both signs at once. A neighbour slice must exist
    // in the grid: with nz 10, firstZSlice 8 and slices 2, above has to be 0, and a slab starting
    // at slice 0 must have below 0.
    const bool fits = got.nx > 0 && got.ny > 0 && got.nz > 0 && got.firstZSlice >= 0 && got.slices >= 0 &&
                      static_cast<int64_t>(got.firstZSlice) + got.slices <= got.nz && (got.below | got.above) >= 0 &&
                      got.below <= 1 && got.above <= 1 && got.below <= got.firstZSlice &&
                      kind >= 0 && kind <= 3 &&
                      static_cast<int64_t>(got.firstZSlice) + got.slices + got.above <= got.nz;
    if (!fits) return false;
    r = got;
    return true;
}

// The length varies: 8 bytes for each location follow the fixed fields, from offset 64.
std::vector<unsigned char> packFloatHead(const FloatRun &r) {
    const int64_t locations = static_cast<int64_t>(r.locations.size());
    std::vector<unsigned char> bytes(static_cast<size_t>(floatHeadBytes(locations)));
    MessageWriter m(bytes.data(), bytes.size());
    m.put<int32_t>(0, static_cast<int32_t>(bytes.size()));
    m.put<int32_t>(4, r.labelBytes);
    m.put<int32_t>(8, r.packed ? 1 : 0);
    m.put<int32_t>(12, r.otherLabel ? 1 : 0);
    m.put<int32_t>(16, r.sign);
    m.put<int32_t>(20, r.squared ? 1 : 0);
    m.put<int32_t>(24, r.nearest ? 1 : 0);
    m.put<int32_t>(28, r.secondPass ? 1 : 0);
    m.put<int32_t>(32, static_cast<int32_t>(locations));
    // Fills the gap before the doubles, which then start at a multiple of 8; unpackFloatHead does
    // not read it.
    m.put<int32_t>(36, 0);
    m.put<double>(40, r.sx);
    m.put<double>(48, r.sy);
    m.put<double>(56, r.sz);
    for (int64_t k = 0; k < locations; ++k) m.put<double>(static_cast<size_t>(64 + 8 * k), r.locations[static_cast<size_t>(k)]);
    return bytes;
}

// Accepts either no locations or exactly one for each of the nz slices, so the caller's nz must be
// that of the same run. On false, r is unchanged.
bool unpackFloatHead(const unsigned char *message, int64_t length, int64_t nz, FloatRun &r) {
    if (length < floatHeadFixedBytes) return false;
    MessageReader m(message, static_cast<size_t>(length));
    const int32_t locations = m.get<int32_t>(32);
    const auto flag = [&](size_t at) { return m.get<int32_t>(at) == 0 || m.get<int32_t>(at) == 1; };
    // The count is held to 0 or nz before the expected length is computed from it, and that length
    // must match both the stored and the received one. This keeps the loop over locations inside
    // the message.
    if (m.get<int32_t>(0) != length || !(locations == 0 || locations == nz) || length != floatHeadBytes(locations) ||
        !(m.get<int32_t>(4) == 1 || m.get<int32_t>(4) == 2) || !flag(8) || !flag(12) || !flag(20) || !flag(24) ||
        !flag(28) || m.get<int32_t>(16) < 0 || m.get<int32_t>(16) > 3)
        return false;
    FloatRun got;
    got.labelBytes = m.get<int32_t>(4);
    got.packed = m.get<int32_t>(8) == 1;
    got.otherLabel = m.get<int32_t>(12) == 1;
    got.sign = m.get<int32_t>(16);
    got.squared = m.get<int32_t>(20) == 1;
    got.nearest = m.get<int32_t>(24) == 1;
    got.secondPass = m.get<int32_t>(28) == 1;
    got.sx = m.get<double>(40);
    got.sy = m.get<double>(48);
    got.sz = m.get<double>(56);
    for (int32_t k = 0; k < locations; ++k) got.locations.push_back(m.get<double>(static_cast<size_t>(64 + 8 * k)));
    // Packed labels go only with one-byte labels; a head claiming both packed and two-byte labels
    // is refused.
    if (got.packed && got.labelBytes != 1) return false;
    r = got;
    return true;
}

// Slices whose rows fit in 16 MB, at least 1 and otherwise at most nz. A part of 65536 voxels at 4
// bytes takes 262144 bytes a slice, giving 64 slices, or 40 if nz is 40.
int64_t outputWindowSlices(int64_t partVoxels, int64_t nz, int64_t bytesPerVoxel) {
    // An empty part counts as one byte, which avoids a division by zero below.
    const int64_t slice = std::max<int64_t>(1, partVoxels * bytesPerVoxel);
    return std::max<int64_t>(1, std::min<int64_t>(nz, (int64_t{16} << 20) / slice));
}

void packResultHead(const ResultChunk &c, unsigned char *message) {
    MessageWriter m(message, resultHeadBytes);
    putChunkPrefix(m, c);
    m.put<double>(32, c.computeSeconds);
    // These bytes hold no field that unpackResultHead reads; zeroing them keeps old buffer
    // contents out of the message.
    m.zero(40, 20);
}

ResultChunk unpackResultHead(const unsigned char *message) {
    MessageReader m(message, resultHeadBytes);
    ResultChunk c;
    getChunkPrefix(m, c);
    c.computeSeconds = m.get<double>(32);
    return c;
}

// n counts 4-byte elements, not bytes. Going through memcpy means src need not be aligned, and n
// of 0 touches neither pointer.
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
    WorkChunk c = unpackWorkHead(m);
    out << "\n"
        << "WorkChunk " << reinterpret_cast<uintptr_t>(m) << "\n"
        << "  totalBytes=" << c.totalBytes << "  operation=" << c.operation << operationLabel(c.operation)
        << "  dim=(" << c.dim[0] << "," << c.dim[1] << "," << c.dim[2] << ")"
        << "  volumeSize=(" << c.volumeSize << ")"
        << "  firstZSlice=" << c.firstZSlice << "  firstPos=" << c.firstPos << "\n\n";
    out.flush();
}

// Entry i - 1 belongs to slave i. With no slaves the list is empty.
std::vector<SlabChunk> slabChunks(int64_t slices, int slaves) {
    std::vector<SlabChunk> chunks;
    if (slaves < 1) return chunks;
    int64_t c = slices / slaves;
    for (int i = 1; i <= slaves; ++i) {
        SlabChunk chunk;
        chunk.firstZSlice = (i - 1) * c;
        // The last slave also takes the remainder: 10 slices over 4 slaves give 2, 2, 2 and 4.
        // With fewer slices than slaves, the others get 0 and the last gets everything.
        chunk.slices = i == slaves ? slices - (slaves - 1) * c : c;
        chunks.push_back(chunk);
    }
    return chunks;
}

// The larger of the largest chunk and the floor maxSlicesPerChunk. Only the floor is lowered to
// suit the 32-bit size field; a chunk that is itself too large is returned as it is and left for
// checkChunksFit to report.
int64_t workCapacitySlices(const std::vector<SlabChunk> &chunks, int64_t sliceVoxels,
                           int64_t maxSlicesPerChunk) {
    int64_t largest = 0;
    for (const SlabChunk &c : chunks) largest = std::max(largest, c.slices);
    int64_t floorSlices = maxSlicesPerChunk;
    const int64_t limit = std::numeric_limits<int32_t>::max();
    // The division counts one byte a voxel: at 10 million voxels a slice, a floor of 300 drops to
    // 214.
    if (sliceVoxels > 0 && workMessageBytes(floorSlices, sliceVoxels) > limit)
        floorSlices = (limit - workHeadBytes) / sliceVoxels;
    return std::max(largest, floorSlices);
}

// An empty string means everything fits; otherwise the text names the first limit exceeded.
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
