#include "chunks.h"

#include "frame_messages.h"

#include <cstring>
#include <limits>
#include <ostream>

namespace regrid {

WorkChunk runWorkChunk(const Options &options, int X, int Y, float px, float py,
                       const std::vector<float> &inLocations, int Xo, int Yo, float outFirstLocation, int dataType,
                       int64_t workBytes) {
    const int S = options.slicesPerChunk;
    const int n = static_cast<int>(inLocations.size());
    WorkChunk work;
    work.totalBytes = static_cast<int32_t>(workBytes);
    work.operation = opWork;
    for (int a = 0; a < 3; ++a) work.degree[a] = options.degree[a];
    work.chamferFlag = options.mb;
    work.inCount[0] = X;
    work.inCount[1] = Y;
    work.inCount[2] = S;
    work.inSize[0] = px;
    work.inSize[1] = py;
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
    work.inDataOffset = 4 * S;
    return work;
}

void applyChunkPlan(WorkChunk &w, const ChunkPlan &plan) {
    w.inFirstZSlice = plan.inFirstZSlice;
    w.outFirstZSlice = plan.outFirstZSlice;
    w.outFirstZLoc = plan.outFirstZLoc;
    w.outLastZLoc = plan.outLastZLoc;
    w.outCount[2] = plan.outSlices;
}

namespace {
template <typename T>
void put(unsigned char *msg, int offset, T value) {
    std::memcpy(msg + offset, &value, sizeof value);
}
template <typename T>
T get(const unsigned char *msg, int offset) {
    T value;
    std::memcpy(&value, msg + offset, sizeof value);
    return value;
}
}  // namespace

void packWorkChunk(const WorkChunk &w, unsigned char *msg) {
    put(msg, 0, w.totalBytes);
    put(msg, 4, w.operation);
    for (int a = 0; a < 3; ++a) put(msg, 8 + 4 * a, w.degree[a]);
    put(msg, 20, w.chamferFlag);
    for (int a = 0; a < 3; ++a) put(msg, 24 + 4 * a, w.inCount[a]);
    put(msg, 36, int32_t{0});
    for (int a = 0; a < 3; ++a) put(msg, 40 + 8 * a, w.inSize[a]);
    put(msg, 64, w.inFirstZSlice);
    for (int a = 0; a < 3; ++a) put(msg, 68 + 4 * a, w.outCount[a]);
    for (int a = 0; a < 3; ++a) put(msg, 80 + 8 * a, w.outSize[a]);
    put(msg, 104, w.outDataType);
    put(msg, 108, w.outFirstZSlice);
    put(msg, 112, w.outFirstZLoc);
    put(msg, 116, w.outLastZLoc);
    put(msg, 120, w.inZLocationOffset);
    put(msg, 124, w.inDataOffset);
    put(msg, 128, w.inDataType);
}

WorkChunk unpackWorkChunk(const unsigned char *msg) {
    WorkChunk w;
    w.totalBytes = get<int32_t>(msg, 0);
    w.operation = get<int32_t>(msg, 4);
    for (int a = 0; a < 3; ++a) w.degree[a] = get<int32_t>(msg, 8 + 4 * a);
    w.chamferFlag = get<int32_t>(msg, 20);
    for (int a = 0; a < 3; ++a) w.inCount[a] = get<int32_t>(msg, 24 + 4 * a);
    for (int a = 0; a < 3; ++a) w.inSize[a] = get<double>(msg, 40 + 8 * a);
    w.inFirstZSlice = get<int32_t>(msg, 64);
    for (int a = 0; a < 3; ++a) w.outCount[a] = get<int32_t>(msg, 68 + 4 * a);
    for (int a = 0; a < 3; ++a) w.outSize[a] = get<double>(msg, 80 + 8 * a);
    w.outDataType = get<int32_t>(msg, 104);
    w.outFirstZSlice = get<int32_t>(msg, 108);
    w.outFirstZLoc = get<float>(msg, 112);
    w.outLastZLoc = get<float>(msg, 116);
    w.inZLocationOffset = get<int32_t>(msg, 120);
    w.inDataOffset = get<int32_t>(msg, 124);
    w.inDataType = get<int32_t>(msg, 128);
    return w;
}

void packResultChunk(const ResultChunk &r, unsigned char *msg) {
    put(msg, 0, r.totalBytes);
    put(msg, 4, r.operation);
    for (int a = 0; a < 3; ++a) put(msg, 8 + 4 * a, r.count[a]);
    put(msg, 20, int32_t{0});
    for (int a = 0; a < 3; ++a) put(msg, 24 + 8 * a, r.size[a]);
    put(msg, 48, r.firstZSlice);
    put(msg, 52, int32_t{0});
    put(msg, 56, r.firstZLocation);
    put(msg, 64, r.lastZLocation);
    put(msg, 72, r.computeTime);
    put(msg, 80, r.cpuTime);
    put(msg, 88, r.minValue);
    put(msg, 92, r.maxValue);
    put(msg, 96, r.dataType);
}

ResultChunk unpackResultChunk(const unsigned char *msg) {
    ResultChunk r;
    r.totalBytes = get<int32_t>(msg, 0);
    r.operation = get<int32_t>(msg, 4);
    for (int a = 0; a < 3; ++a) r.count[a] = get<int32_t>(msg, 8 + 4 * a);
    for (int a = 0; a < 3; ++a) r.size[a] = get<double>(msg, 24 + 8 * a);
    r.firstZSlice = get<int32_t>(msg, 48);
    r.firstZLocation = get<double>(msg, 56);
    r.lastZLocation = get<double>(msg, 64);
    r.computeTime = get<double>(msg, 72);
    r.cpuTime = get<double>(msg, 80);
    r.minValue = get<int32_t>(msg, 88);
    r.maxValue = get<int32_t>(msg, 92);
    r.dataType = get<int32_t>(msg, 96);
    return r;
}

int64_t sliceBytes(int dataType, int64_t W, int64_t H) {
    int64_t voxels = W * H;
    switch (dataType) {
    case 0: return (voxels + 7) / 8;
    case 1: case 5: return voxels;
    case 2: case 6: return 2 * voxels;
    case 3: case 7: return 4 * voxels;
    case 4: return 8 * voxels;
    default: return -1;
    }
}

int itemBytes(int dataType) {
    switch (dataType) {
    case 2: case 6: return 2;
    case 3: case 7: return 4;
    case 4: return 8;
    default: return 1;
    }
}

int64_t workMessageBytes(int64_t slicesPerChunk, int64_t inSliceBytes) {
    return slicesPerChunk * (inSliceBytes + 4) + exitMessageBytes;
}

int64_t resultMessageBytes(int64_t outSliceBytes, int64_t outSlices) {
    return outSliceBytes * outSlices + resultHeaderBytes + 4;
}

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
    WorkChunk w = unpackWorkChunk(msg);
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
            if (at + 4 > length) break;
            out << get<float>(msg, static_cast<int>(at)) << " ";
        }
        out << "]";
    }
    if (w.inZLocationOffset != -1 && w.inDataOffset != -1 && w.inZLocationOffset >= w.inDataOffset)
        out << " *** warning: inZLocationOffset>=inDataOffset *** ";
    out << "  inDataOffset=" << w.inDataOffset << "  inDataType=" << w.inDataType
        << "  inData=" << reinterpret_cast<uintptr_t>(msg + workHeaderBytes) << "\n\n";
    out.flush();
}

void packOutputTarget(const OutputTarget &t, unsigned char *msg) {
    std::memset(msg, 0, outputTargetBytes);
    put(msg, 0, t.totalBytes);
    put(msg, 4, t.operation);
    put(msg, 8, t.dataStart);
    put(msg, 16, static_cast<uint64_t>(t.share.device));
    put(msg, 24, static_cast<uint64_t>(t.share.inode));
    const size_t hostBytes = sizeof t.share.host, pathBytes = sizeof t.share.path;
    std::memcpy(msg + 32, t.share.host, hostBytes - 1);
    std::memcpy(msg + 32 + hostBytes, t.share.path, pathBytes - 1);
    msg[32 + hostBytes - 1] = 0;
    msg[32 + hostBytes + pathBytes - 1] = 0;
}

OutputTarget unpackOutputTarget(const unsigned char *msg) {
    OutputTarget t;
    t.totalBytes = get<int32_t>(msg, 0);
    t.operation = get<int32_t>(msg, 4);
    t.dataStart = get<int64_t>(msg, 8);
    t.share.device = get<uint64_t>(msg, 16);
    t.share.inode = get<uint64_t>(msg, 24);
    const size_t hostBytes = sizeof t.share.host, pathBytes = sizeof t.share.path;
    std::memcpy(t.share.host, msg + 32, hostBytes - 1);
    std::memcpy(t.share.path, msg + 32 + hostBytes, pathBytes - 1);
    t.share.host[hostBytes - 1] = '\0';
    t.share.path[pathBytes - 1] = '\0';
    return t;
}

void printResultChunk(std::ostream &out, const unsigned char *msg) {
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
