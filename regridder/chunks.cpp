/*
 * Converts work, result and output-target records to and from flat byte messages, sizes those
 * messages and prints work and result messages for inspection. A work message starts from
 * runWorkChunk, which fills what stays the same for a whole run; applyChunkPlan then sets what
 * differs from chunk to chunk, and packWorkChunk writes the header. The pack and unpack functions
 * address fields by fixed byte offsets, so a field moved or retyped in one has to change in its
 * partner too. Behind the work header come the slice locations and then the voxels, at offsets
 * counted from the header's end.
 */
#include "chunks.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>

#include "frame_messages.h"
#include "message_layout.h"

namespace regrid {

WorkChunk runWorkChunk(const Options &options, int X, int Y, float px, float py,
                       const std::vector<float> &inLocations, int Xo, int Yo, float outFirstLocation, int dataType,
                       int64_t workBytes) {
    const int S = options.slicesPerChunk;
    const int n = static_cast<int>(inLocations.size());
    WorkChunk work;
    // workBytes must already have passed fitsMessage, or this cast would change it.
    work.totalBytes = static_cast<int32_t>(workBytes);
    work.operation = opWork;
    for (int a = 0; a < 3; ++a) work.degree[a] = options.degree[a];
    // One integer carries two independent flags, so a reader has to test the bits, not compare the
    // whole value.
    work.chamferFlag = (options.mb ? chamferBit : 0) | (options.labels ? labelsBit : 0);
    work.inCount[0] = X;
    work.inCount[1] = Y;
    work.inCount[2] = S;
    work.inSize[0] = px;
    work.inSize[1] = py;
    // Only the first gap between slices is used; a single slice has none and takes the output
    // spacing.
    work.inSize[2] = n > 1 ? inLocations[1] - inLocations[0] : options.p3;
    work.inFirstZSlice = 0;
    work.outCount[0] = Xo;
    work.outCount[1] = Yo;
    work.outCount[2] = 0;
    work.outSize[0] = options.p1;
    work.outSize[1] = options.p2;
    work.outSize[2] = options.p3;
    work.outDataType = dataType;
    work.inDataType = dataType;
    work.outFirstZSlice = 0;
    work.outFirstZLoc = outFirstLocation;
    work.inZLocationOffset = 0;
    // S four-byte locations fill the start of the payload, so with S = 5 the voxels begin 20 bytes
    // after the header.
    work.inDataOffset = 4 * S;
    return work;
}

// Overwrites just the fields that depend on the chunk, so one WorkChunk from runWorkChunk can
// serve chunk after chunk.
void applyChunkPlan(WorkChunk &w, const ChunkPlan &plan) {
    w.inFirstZSlice = plan.inFirstZSlice;
    w.outFirstZSlice = plan.outFirstZSlice;
    w.outFirstZLoc = plan.outFirstZLoc;
    w.outLastZLoc = plan.outLastZLoc;
    w.outCount[2] = plan.outSlices;
}

void packWorkChunk(const WorkChunk &w, unsigned char *msg) {
    MessageWriter m(msg, workHeaderBytes);
    m.put(0, w.totalBytes);
    m.put(4, w.operation);
    for (int a = 0; a < 3; ++a) m.put(8 + 4 * a, w.degree[a]);
    m.put(20, w.chamferFlag);
    for (int a = 0; a < 3; ++a) m.put(24 + 4 * a, w.inCount[a]);
    // Four filler bytes bring the doubles that follow to offset 40, a multiple of 8.
    // unpackWorkChunk skips them.
    m.put(36, int32_t{0});
    for (int a = 0; a < 3; ++a) m.put(40 + 8 * a, w.inSize[a]);
    m.put(64, w.inFirstZSlice);
    for (int a = 0; a < 3; ++a) m.put(68 + 4 * a, w.outCount[a]);
    for (int a = 0; a < 3; ++a) m.put(80 + 8 * a, w.outSize[a]);
    m.put(104, w.outDataType);
    m.put(108, w.outFirstZSlice);
    m.put(112, w.outFirstZLoc);
    m.put(116, w.outLastZLoc);
    m.put(120, w.inZLocationOffset);
    m.put(124, w.inDataOffset);
    m.put(128, w.inDataType);
}

WorkChunk unpackWorkChunk(const unsigned char *msg) {
    MessageReader m(msg, workHeaderBytes);
    WorkChunk w;
    w.totalBytes = m.get<int32_t>(0);
    w.operation = m.get<int32_t>(4);
    for (int a = 0; a < 3; ++a) w.degree[a] = m.get<int32_t>(8 + 4 * a);
    w.chamferFlag = m.get<int32_t>(20);
    for (int a = 0; a < 3; ++a) w.inCount[a] = m.get<int32_t>(24 + 4 * a);
    for (int a = 0; a < 3; ++a) w.inSize[a] = m.get<double>(40 + 8 * a);
    w.inFirstZSlice = m.get<int32_t>(64);
    for (int a = 0; a < 3; ++a) w.outCount[a] = m.get<int32_t>(68 + 4 * a);
    for (int a = 0; a < 3; ++a) w.outSize[a] = m.get<double>(80 + 8 * a);
    w.outDataType = m.get<int32_t>(104);
    w.outFirstZSlice = m.get<int32_t>(108);
    w.outFirstZLoc = m.get<float>(112);
    w.outLastZLoc = m.get<float>(116);
    w.inZLocationOffset = m.get<int32_t>(120);
    w.inDataOffset = m.get<int32_t>(124);
    w.inDataType = m.get<int32_t>(128);
    return w;
}

void packResultChunk(const ResultChunk &r, unsigned char *msg) {
    MessageWriter m(msg, resultHeaderBytes);
    m.put(0, r.totalBytes);
    m.put(4, r.operation);
    for (int a = 0; a < 3; ++a) m.put(8 + 4 * a, r.count[a]);
    // Filler as in the work header: the doubles start at 24 here and, after the filler at 52,
    // again at 56.
    m.put(20, int32_t{0});
    for (int a = 0; a < 3; ++a) m.put(24 + 8 * a, r.size[a]);
    m.put(48, r.firstZSlice);
    m.put(52, int32_t{0});
    m.put(56, r.firstZLocation);
    m.put(64, r.lastZLocation);
    m.put(72, r.computeTime);
    m.put(80, r.cpuTime);
    m.put(88, r.minValue);
    m.put(92, r.maxValue);
    m.put(96, r.dataType);
}

ResultChunk unpackResultChunk(const unsigned char *msg) {
    MessageReader m(msg, resultHeaderBytes);
    ResultChunk r;
    r.totalBytes = m.get<int32_t>(0);
    r.operation = m.get<int32_t>(4);
    for (int a = 0; a < 3; ++a) r.count[a] = m.get<int32_t>(8 + 4 * a);
    for (int a = 0; a < 3; ++a) r.size[a] = m.get<double>(24 + 8 * a);
    r.firstZSlice = m.get<int32_t>(48);
    r.firstZLocation = m.get<double>(56);
    r.lastZLocation = m.get<double>(64);
    r.computeTime = m.get<double>(72);
    r.cpuTime = m.get<double>(80);
    r.minValue = m.get<int32_t>(88);
    r.maxValue = m.get<int32_t>(92);
    r.dataType = m.get<int32_t>(96);
    return r;
}

// The error code sits right behind the header of a result message, and the buffer must hold
// unplacedResultBytes.
void packWriteError(int32_t error, unsigned char *msg) {
    MessageWriter(msg, unplacedResultBytes).put(resultHeaderBytes, error);
}

int32_t unpackWriteError(const unsigned char *msg, int length) {
    // A message too short to carry the code counts as no error, and the length test also keeps the
    // read inside the buffer.
    return length >= unplacedResultBytes ? MessageReader(msg, unplacedResultBytes).get<int32_t>(resultHeaderBytes) : 0;
}

int64_t sliceBytes(int dataType, int64_t W, int64_t H) {
    int64_t voxels = W * H;
    switch (dataType) {
    // Bits are packed across the whole slice, not row by row: 3 by 3 voxels need 2 bytes.
    case 0: return (voxels + 7) / 8;
    case 1: case 5: return voxels;
    case 2: case 6: return 2 * voxels;
    case 3: case 7: return 4 * voxels;
    case 4: return 8 * voxels;
    // Test for -1 before going on: workMessageBytes would add the 4 location bytes to it and
    // return a size that looks valid.
    default: return -1;
    }
}

int itemBytes(int dataType) {
    switch (dataType) {
    case 2: case 6: return 2;
    case 3: case 7: return 4;
    case 4: return 8;
    // Covers the one-byte types, the bit-packed type 0 and unknown types alike, so slice sizes
    // have to come from sliceBytes.
    default: return 1;
    }
}

int64_t workMessageBytes(int64_t slicesPerChunk, int64_t inSliceBytes) {
    // A slice brings its voxels and a four-byte location: 5 slices of 1000 bytes make 5020, plus
    // exitMessageBytes.
    return slicesPerChunk * (inSliceBytes + 4) + exitMessageBytes;
}

int64_t resultMessageBytes(int64_t outSliceBytes, int64_t outSlices) {
    return outSliceBytes * outSlices + resultHeaderBytes + 4;
}

// The limit is that of int32_t because totalBytes is stored as one; a negative size, such as
// sliceBytes gives for an unknown type, is refused as well.
bool fitsMessage(int64_t bytes) { return bytes >= 0 && bytes <= std::numeric_limits<int32_t>::max(); }

static const char *workLabel(int operation) {
    switch (operation) {
    case 0: return "(interpolate)";
    case 1: return "(results)";
    case 2: return "(exit)";
    default: return "(?)";
    }
}

void printWorkChunk(std::ostream &out, const unsigned char *msg, int64_t length) {
    // Bounded by the length passed in, not by the header's totalBytes, so a message cut short can
    // still be printed.
    MessageReader m(msg, static_cast<size_t>(length));
    // A message shorter than the fields is shown with the missing ones zero.
    unsigned char head[workHeaderBytes] = {};
    m.getBytes(0, head, static_cast<size_t>(std::min<int64_t>(length, workHeaderBytes)));
    WorkChunk w = unpackWorkChunk(head);
    out << "\n"
        << "WorkChunk " << reinterpret_cast<uintptr_t>(msg) << "\n";
    out << "  totalBytes=" << w.totalBytes << "  operation=" << w.operation << workLabel(w.operation)
        << "  degree=(" << w.degree[0] << "," << w.degree[1] << "," << w.degree[2] << ")"
        << "  chamferFlag=" << w.chamferFlag << "  inCount=(" << w.inCount[0] << "," << w.inCount[1] << ","
        << w.inCount[2] << ")"
        << "  inSize=(" << w.inSize[0] << "," << w.inSize[1] << "," << w.inSize[2] << ")"
        << "  inFirstZSlice=" << w.inFirstZSlice << "  outCount=(" << w.outCount[0] << "," << w.outCount[1]
        << "," << w.outCount[2] << ")"
        << "  outSize=(" << w.outSize[0] << "," << w.outSize[1] << "," << w.outSize[2] << ")"
        << "  outDataType=" << w.outDataType << "  outFirstZSlice=" << w.outFirstZSlice
        << "  outFirstZLoc=" << w.outFirstZLoc << "  outLastZLoc=" << w.outLastZLoc
        << "  inZLocationOffset=" << w.inZLocationOffset;
    if (w.inZLocationOffset < 0) {
        out << ", values=[]";
    } else if (w.operation == 2) {
        out << ", values=[...]";
    } else {
        out << ", values=[ ";
        for (int k = 0; k < w.inCount[2]; ++k) {
            int64_t at = workHeaderBytes + static_cast<int64_t>(w.inZLocationOffset) + 4 * static_cast<int64_t>(k);
            // inCount comes from the message itself, so the list ends where the bytes do, even if
            // the count promises more.
            if (!m.holds(static_cast<size_t>(at), 4)) break;
            out << m.get<float>(static_cast<size_t>(at)) << " ";
        }
        out << "]";
    }
    // -1 marks a part as absent, and then the order cannot be judged. Otherwise the locations have
    // to start before the voxels, as runWorkChunk lays them out with 0 and 4 * S.
    if (w.inZLocationOffset != -1 && w.inDataOffset != -1 && w.inZLocationOffset >= w.inDataOffset)
        out << " *** warning: inZLocationOffset>=inDataOffset *** ";
    out << "  inDataOffset=" << w.inDataOffset << "  inDataType=" << w.inDataType
        << "  inData=" << reinterpret_cast<uintptr_t>(msg + workHeaderBytes) << "\n\n";
    out.flush();
}

void packOutputTarget(const OutputTarget &t, unsigned char *msg) {
    MessageWriter m(msg, outputTargetBytes);
    m.put(0, t.totalBytes);
    m.put(4, t.operation);
    // The join part follows the two four-byte integers and is packed by its own function from byte
    // 8 on.
    packJoinTarget(t.join, m, 8);
}

OutputTarget unpackOutputTarget(const unsigned char *msg) {
    MessageReader m(msg, outputTargetBytes);
    OutputTarget t;
    t.totalBytes = m.get<int32_t>(0);
    t.operation = m.get<int32_t>(4);
    t.join = unpackJoinTarget(m, 8);
    return t;
}

void printResultChunk(std::ostream &out, const unsigned char *msg) {
    // Takes no length, unlike printWorkChunk, so msg must hold a complete result header.
    ResultChunk r = unpackResultChunk(msg);
    out << "ResultChunk " << static_cast<const void *>(msg) << "\n";
    out << "  totalBytes=" << r.totalBytes << "  operation=" << r.operation << "  count=(" << r.count[0] << ","
        << r.count[1] << "," << r.count[2] << ")"
        << "  size=(" << r.size[0] << "," << r.size[1] << "," << r.size[2] << ")\n";
    out << "  firstZSlice=" << r.firstZSlice << "  firstZLocation=" << r.firstZLocation
        << "  lastZLocation=" << r.lastZLocation << "  computeTime=" << r.computeTime
        << " cpuTime=" << r.cpuTime << "  min,max=" << r.minValue << "," << r.maxValue
        << "  dataType=" << r.dataType << "\n";
    out.flush();
}

}  // namespace regrid
