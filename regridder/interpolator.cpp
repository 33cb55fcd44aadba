#include "interpolator.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "chunks.h"
#include "frame_messages.h"
#include "shape.h"
#include "vscene.h"

namespace regrid {

namespace {
// Samples a kernel needs along an axis it interpolates.
int samplesNeeded(int degree) { return degree == 3 ? 3 : 2; }
bool knownDegree(int degree) { return degree == 0 || degree == 1 || degree == 3; }
bool knownInputType(int type) { return type == typeBinary || type == typeUInt8 || type == typeUInt16; }
}  // namespace

void ChunkInterpolator::release() {
    for (CachedSlice &slot : sliceCache) slot = CachedSlice();
    columnTable = AxisTable();
    rowTable = AxisTable();
    std::vector<float>().swap(zBuffer);
    std::vector<float>().swap(scratch);
    std::vector<unsigned char>().swap(sliceGroup);
    std::vector<unsigned char>().swap(labelMask);
    std::vector<float>().swap(labelScore);
    std::vector<uint16_t>().swap(labelOf);
    distanceBuffers.release();
}

// Slices of D bytes a sink takes at once: about a mebibyte, at least one,
// at most the chunk's n.
int ChunkInterpolator::groupSlices(int64_t D, int n) {
    int64_t slices = D > 0 ? (int64_t{1} << 20) / D : 1;
    if (slices < 1) slices = 1;
    return static_cast<int>(slices < n ? slices : n);
}

// Slots in the order of sliceCache; fetchSlice reuses the one filled longest
// ago once all four are in use, so that every slot keeps its buffers.
int ChunkInterpolator::fetchSlice(int index) {
    for (int s = 0; s < 4; ++s)
        if (sliceCache[s].inUse && sliceCache[s].index == index) return s;
    int slot = -1;
    for (int s = 0; s < 4; ++s)
        if (!sliceCache[s].inUse) {
            slot = s;
            break;
        }
    if (slot < 0) {
        CachedSlice front = std::move(sliceCache[0]);
        for (int s = 0; s < 3; ++s) sliceCache[s] = std::move(sliceCache[s + 1]);
        sliceCache[3] = std::move(front);
        slot = 3;
    }
    CachedSlice &c = sliceCache[slot];
    c.zLocation = locations[index];
    c.index = index;
    c.inUse = true;
    if (!resampleSlice(slot)) return -1;
    return slot;
}

bool ChunkInterpolator::resampleSlice(int slot) {
    CachedSlice &c = sliceCache[slot];
    const unsigned char *in = data + inSliceBytes * c.index;
    float *target = copyPlane ? c.output.data() : c.input.data();
    std::size_t count = static_cast<std::size_t>(X) * static_cast<std::size_t>(Y);
    if (inDataType == typeBinary) {
        int code = distance_map(in, X, Y, target, chamferFlag, dx, dy, traceRank, distanceBuffers);
        if (code != 0) {
            distanceCode = code;
            return false;
        }
    } else if (inDataType == typeUInt8) {
        for (std::size_t k = 0; k < count; ++k) target[k] = static_cast<float>(in[k]);
    } else {
        for (std::size_t k = 0; k < count; ++k) {
            uint16_t v;
            std::memcpy(&v, in + 2 * k, 2);
            target[k] = static_cast<float>(v);
        }
    }
    if (!copyPlane)
        regrid::resampleSlice(plane, c.input.data(), c.output.data(), scratch.data());
    return true;
}

std::string ChunkInterpolator::readWork(int64_t length, const WorkChunk &w, ChunkShape &shape) {
    X = w.inCount[0];
    Y = w.inCount[1];
    m = w.inCount[2];
    Xo = w.outCount[0];
    Yo = w.outCount[1];
    shape.n = w.outCount[2];
    for (int a = 0; a < 3; ++a) degree[a] = w.degree[a];
    inDataType = w.inDataType;
    chamferFlag = w.chamferFlag & chamferBit;
    labels = (w.chamferFlag & labelsBit) != 0 && inDataType != typeBinary;
    if (X < 1 || Y < 1 || m < 1 || Xo < 1 || Yo < 1 || shape.n < 1) return "work message with empty extents";
    if (!knownDegree(degree[0]) || !knownDegree(degree[1]) || !knownDegree(degree[2]))
        return "work message with an unknown interpolation degree";
    if (!knownInputType(inDataType) || w.outDataType != inDataType)
        return "work message with an unknown data type " + std::to_string(inDataType);
    if (!(w.inSize[0] > 0) || !(w.inSize[1] > 0) || !(w.outSize[0] > 0) || !(w.outSize[1] > 0) ||
        !(w.outSize[2] > 0))
        return "work message with voxel sizes that are not positive";
    inSliceBytes = sliceBytes(inDataType, X, Y);
    shape.locationsAt = workHeaderBytes + static_cast<int64_t>(w.inZLocationOffset);
    shape.slicesAt = workHeaderBytes + static_cast<int64_t>(w.inDataOffset);
    if (w.inZLocationOffset < 0 || w.inDataOffset < 0 || shape.locationsAt + 4 * static_cast<int64_t>(m) > length ||
        shape.slicesAt + inSliceBytes * m > length)
        return "work message shorter than its slices";
    shape.D = sliceBytes(w.outDataType, Xo, Yo);
    shape.resultBytes = resultMessageBytes(shape.D, shape.n);
    if (!fitsMessage(shape.resultBytes))
        return "a result of " + std::to_string(shape.n) + " slices of " + std::to_string(shape.D) +
               " bytes would take " + std::to_string(shape.resultBytes) + " bytes, more than a message can hold";

    rx = w.outSize[0] / w.inSize[0];
    ry = w.outSize[1] / w.inSize[1];
    copyPlane = Xo == X && Yo == Y && rx == 1.0 && ry == 1.0;
    // An axis that keeps its grid needs no neighbours along it.
    const bool keepX = Xo == X && rx == 1.0, keepY = Yo == Y && ry == 1.0;
    if ((!keepX && X < samplesNeeded(degree[0])) || (!keepY && Y < samplesNeeded(degree[1])))
        return "input slices of " + std::to_string(X) + " x " + std::to_string(Y) +
               " voxels are too small for the in-plane kernels";
    dx = static_cast<float>(w.inSize[0]);
    dy = static_cast<float>(w.inSize[1]);
    return {};
}

std::string ChunkInterpolator::prepareBuffers(const ChunkShape &shape, bool withSink, std::vector<unsigned char> &result,
                                              std::vector<float> &chunkLocations) {
    const std::size_t inCountXY = static_cast<std::size_t>(X) * static_cast<std::size_t>(Y);
    const std::size_t outCountXY = static_cast<std::size_t>(Xo) * static_cast<std::size_t>(Yo);
    try {
        // With a sink the slices are made a group at a time and the result
        // holds the header alone.
        result.assign(static_cast<std::size_t>(withSink ? resultHeaderBytes : shape.resultBytes), 0);
        if (withSink) {
            const std::size_t groupBytes = static_cast<std::size_t>(shape.D * groupSlices(shape.D, shape.n));
            if (sliceGroup.size() < groupBytes) sliceGroup.resize(groupBytes);
        }
        chunkLocations.resize(static_cast<std::size_t>(m));
        columnTable = makeAxisTable(Xo, rx, X);
        rowTable = makeAxisTable(Yo, ry, Y);
        for (CachedSlice &c : sliceCache) {
            c.index = -1;
            c.inUse = false;
            c.zLocation = -1.0f;
            if (c.inX != X || c.inY != Y || c.outX != Xo || c.outY != Yo) {
                c.input.assign(copyPlane ? 0 : inCountXY, 0.0f);
                c.output.assign(outCountXY, 0.0f);
                c.inX = X;
                c.inY = Y;
                c.outX = Xo;
                c.outY = Yo;
            } else if (!copyPlane && c.input.size() != inCountXY) {
                c.input.assign(inCountXY, 0.0f);
            }
        }
        zBuffer.resize(std::min(zStripVoxels, outCountXY));
        scratch.resize(copyPlane ? 0 : static_cast<std::size_t>(Xo) * static_cast<std::size_t>(Y));
    } catch (const std::bad_alloc &) {
        return "out of memory for a chunk of " + std::to_string(m) + " slices of " + std::to_string(X) + " x " +
               std::to_string(Y) + " to " + std::to_string(Xo) + " x " + std::to_string(Yo);
    }
    plane.X = X;
    plane.Y = Y;
    plane.Xo = Xo;
    plane.Yo = Yo;
    plane.columns = &columnTable;
    plane.rows = &rowTable;
    plane.degreeX = degree[0];
    plane.degreeY = degree[1];
    return {};
}

const float *ChunkInterpolator::planeOf(int index) const {
    for (const CachedSlice &c : sliceCache)
        if (c.inUse && c.index == index) return c.output.data();
    return nullptr;
}

ChunkInterpolator::SlicesUsed ChunkInterpolator::slicesAt(float z) const {
    // The chunk slice at z, or the last one below it.
    int i = -1;
    for (int s = 0; s < m; ++s) {
        if (locations[s] == z) {
            i = s;
            break;
        }
        if (locations[s] < z) i = s;
    }
    SlicesUsed u;
    // Planning never asks for a location below the chunk; take its first slice.
    u.below = i < 0;
    u.i = u.below ? 0 : i;
    u.copied = u.below || std::fabs(locations[u.i] - z) < 0.001f || u.i == m - 1;
    const bool cubic = degree[2] == 3;
    u.first = u.copied ? u.i : std::max(0, cubic ? u.i - 1 : u.i);
    u.last = u.copied ? u.i : std::min(m - 1, cubic ? u.i + 2 : u.i + 1);
    return u;
}

bool ChunkInterpolator::planeAt(float z, const PlaneTaker &take) {
    const SlicesUsed used = slicesAt(z);
    const int i = used.i;
    const int dz = degree[2];
    if (dz == 3 && i > 0 && fetchSlice(i - 1) < 0) return false;
    if (fetchSlice(i) < 0) return false;
    if (i < m - 1 && fetchSlice(i + 1) < 0) return false;
    if (dz == 3 && i < m - 2 && fetchSlice(i + 2) < 0) return false;
    // fetchSlice may have moved slots: planeOf looks the slices up again.
    const std::size_t outCountXY = static_cast<std::size_t>(Xo) * static_cast<std::size_t>(Yo);
    if (used.copied) {
        take(planeOf(i), 0, outCountXY);
        return true;
    }
    // interpolateAlongZ reads planes[j] for chunk slices j = i-1 .. i+2.
    std::vector<const float *> byIndex(static_cast<std::size_t>(m), nullptr), strip(byIndex.size());
    for (int j = i - 1; j <= i + 2; ++j)
        if (j >= 0 && j < m) byIndex[j] = planeOf(j);
    // A strip at a time, interpolated and taken while it is in the cache.
    for (std::size_t at = 0; at < outCountXY; at += zStripVoxels) {
        const std::size_t count = std::min(zStripVoxels, outCountXY - at);
        for (std::size_t j = 0; j < byIndex.size(); ++j) strip[j] = byIndex[j] ? byIndex[j] + at : nullptr;
        interpolateAlongZ(dz, i, m, locations, strip.data(), z, zBuffer.data(), count);
        take(zBuffer.data(), at, count);
    }
    return true;
}

bool ChunkInterpolator::makeOutputSlice(int dataType, float z, unsigned char *dst, ResultChunk &r) {
    // A strip is whole bytes of a binary slice (zStripVoxels is a multiple of 8).
    const int bits = dataType == typeBinary ? 1 : 8 * itemBytes(dataType);
    return planeAt(z, [&](const float *values, std::size_t at, std::size_t count) {
        storeSlice(dataType, values, static_cast<int>(count), 1, dst + at * bits / 8, r.minValue, r.maxValue);
    });
}

uint16_t ChunkInterpolator::labelAt(int slice, std::size_t k) const {
    const unsigned char *p = labelValues + labelSliceBytes * slice;
    if (labelBytes) return p[k];
    uint16_t v;
    std::memcpy(&v, p + 2 * k, 2);
    return v;
}

bool ChunkInterpolator::labelWholePlanes(const WorkChunk &w, int n, uint16_t label, const std::vector<char> &held,
                                         const std::vector<int> &slicesWanted, const LabelPlaneTaker &take) {
    const std::size_t inCountXY = static_cast<std::size_t>(X) * static_cast<std::size_t>(Y);
    const int64_t packedBytes = sliceBytes(typeBinary, X, Y);
    labelMask.resize(static_cast<std::size_t>(packedBytes * m));
    std::vector<unsigned char> ones(inCountXY);
    for (int s = 0; s < m; ++s) {
        for (std::size_t k = 0; k < inCountXY; ++k) ones[k] = labelAt(s, k) == label;
        VPackBitSlice(ones.data(), inCountXY, labelMask.data() + packedBytes * s, static_cast<unsigned char>(0));
    }
    const int valueType = inDataType;
    const int64_t valueSliceBytes = inSliceBytes;
    const unsigned char *values = data;
    inDataType = typeBinary;
    inSliceBytes = packedBytes;
    data = labelMask.data();
    for (CachedSlice &c : sliceCache) {
        c.inUse = false;
        c.index = -1;
    }
    bool ok = true;
    std::size_t next = 0;  // in slicesWanted
    float z = w.outFirstZLoc;
    for (int k = 0; k < n && ok; ++k, z = static_cast<float>(static_cast<double>(z) + w.outSize[2])) {
        if (!slicesWanted.empty()) {
            if (next == slicesWanted.size()) break;
            if (slicesWanted[next] != k) continue;
            ++next;
        }
        const SlicesUsed used = slicesAt(z);
        bool isHeld = false;
        for (int j = used.first; j <= used.last; ++j) isHeld = isHeld || held[j];
        if (!isHeld) continue;
        ok = planeAt(z, [&](const float *d, std::size_t at, std::size_t count) { take(k, d, at, count); });
    }
    inDataType = valueType;
    inSliceBytes = valueSliceBytes;
    data = values;
    for (CachedSlice &c : sliceCache) {
        c.inUse = false;
        c.index = -1;
    }
    return ok;
}

bool ChunkInterpolator::makeLabelSlices(const WorkChunk &w, int n) {
    const std::size_t inCountXY = static_cast<std::size_t>(X) * static_cast<std::size_t>(Y);
    const std::size_t outCountXY = static_cast<std::size_t>(Xo) * static_cast<std::size_t>(Yo);
    labelValues = data;
    labelSliceBytes = inSliceBytes;
    labelBytes = inDataType == typeUInt8;
    // The labels of the chunk's slices, in increasing order, and the slices
    // that hold each: an output slice takes only the labels of the slices
    // it is made from (any other is outside there throughout).
    std::vector<uint16_t> present;
    std::vector<std::vector<char>> holds;   // [label][slice]
    {
        std::vector<char> seen(static_cast<std::size_t>(65536) * static_cast<std::size_t>(m), 0);
        std::vector<bool> any(65536, false);
        for (int s = 0; s < m; ++s)
            for (std::size_t k = 0; k < inCountXY; ++k) {
                const uint16_t v = labelAt(s, k);
                seen[static_cast<std::size_t>(v) * m + s] = 1;
                any[v] = true;
            }
        for (int v = 0; v < 65536; ++v)
            if (any[v]) {
                present.push_back(static_cast<uint16_t>(v));
                holds.emplace_back(seen.begin() + static_cast<std::ptrdiff_t>(v) * m,
                                   seen.begin() + static_cast<std::ptrdiff_t>(v + 1) * m);
            }
    }
    labelScore.assign(outCountXY * static_cast<std::size_t>(n), -std::numeric_limits<float>::infinity());
    labelOf.assign(labelScore.size(), present.front());
    if (present.size() < 2) return true;
    if (labelWindows && labelWindowsExact()) return makeLabelSlicesInWindows(w, n, present, holds);
    for (std::size_t l = 0; l < present.size(); ++l) {
        const uint16_t label = present[l];
        // The label's signed distance, resampled as a mask's is: each
        // voxel keeps the label most inside, the lower label on a tie.
        const bool ok = labelWholePlanes(w, n, label, holds[l], {}, [&](int k, const float *d, std::size_t at,
                                                                         std::size_t count) {
            float *score = labelScore.data() + outCountXY * k;
            uint16_t *best = labelOf.data() + outCountXY * k;
            for (std::size_t v = 0; v < count; ++v)
                if (d[v] > score[at + v]) {
                    score[at + v] = d[v];
                    best[at + v] = label;
                }
        });
        if (!ok) return false;
    }
    return true;
}

namespace {

// Whether every sum of the city-block passes over X x Y slices of spacing
// dx, dy is exact in floats: all values are whole multiples of the
// smallest power of two in dx / 2 and dy / 2, and the largest, big plus a
// step, stays below 2^24 of them.
bool cityBlockSumsExact(int X, int Y, float dx, float dy) {
    const auto unitOf = [](float v) {
        int e = 0;
        const float mant = std::frexp(v, &e);  // v = mant * 2^e, 0.5 <= mant < 1
        // The mantissa's lowest set bit among its 24.
        auto bits = static_cast<uint32_t>(std::ldexp(mant, 24));
        int low = 0;
        while (bits && !(bits & 1u)) {
            bits >>= 1;
            ++low;
        }
        return e - 24 + low;  // v is a whole multiple of 2^(that)
    };
    if (!(dx > 0.0f) || !(dy > 0.0f)) return false;
    const int unit = std::min(unitOf(dx), unitOf(dy)) - 1;  // of the halves too
    const double largest = static_cast<double>(distanceMapBig(X, Y, dx, dy)) + dx + dy;
    return std::ldexp(largest, -unit) < 16777216.0;
}

bool fractionsWithin(const AxisTable &t) {
    for (float f : t.fraction)
        if (!(f >= 0.0f && f <= 1.0f)) return false;
    return true;
}

}  // namespace

bool ChunkInterpolator::labelWindowsExact() const {
    // Kernels with weights of one sign, samples within the input, sums of
    // the maps exact.
    if (chamferFlag != 0 || degree[0] > 1 || degree[1] > 1 || degree[2] > 1 || X < 2 || Y < 2) return false;
    if (!copyPlane && (!fractionsWithin(columnTable) || !fractionsWithin(rowTable))) return false;
    return cityBlockSumsExact(X, Y, dx, dy);
}

bool ChunkInterpolator::makeLabelSlicesInWindows(const WorkChunk &w, int n, const std::vector<uint16_t> &present,
                                                 const std::vector<std::vector<char>> &holds) {
    const std::size_t outCountXY = static_cast<std::size_t>(Xo) * static_cast<std::size_t>(Yo);
    const std::size_t labelCount = present.size();
    // Each label's bounding box over the chunk's slices.
    std::vector<int> index(65536, -1);
    for (std::size_t l = 0; l < labelCount; ++l) index[present[l]] = static_cast<int>(l);
    struct Box {
        int x0 = INT32_MAX, x1 = -1, y0 = INT32_MAX, y1 = -1;
    };
    std::vector<Box> boxes(labelCount);
    for (int s = 0; s < m; ++s)
        for (int y = 0; y < Y; ++y)
            for (int x = 0; x < X; ++x) {
                Box &b = boxes[static_cast<std::size_t>(index[labelAt(s, static_cast<std::size_t>(y) * X + x)])];
                b.x0 = std::min(b.x0, x);
                b.x1 = std::max(b.x1, x);
                b.y0 = std::min(b.y0, y);
                b.y1 = std::max(b.y1, y);
            }
    // The input columns an output column reads (the same for rows).
    const auto reads = [this](const AxisTable &t, int c, int &first, int &last) {
        if (copyPlane) {
            first = last = c;
        } else {
            first = t.index[static_cast<std::size_t>(c)];
            last = first + 1;
        }
    };
    // The output positions (of count) whose input samples lie within lo..hi:
    // from..to, to < from when none.
    const auto outputSpan = [&reads](const AxisTable &t, int count, int lo, int hi, int &from, int &to) {
        from = count;
        to = -1;
        for (int c = 0; c < count; ++c) {
            int first, last;
            reads(t, c, first, last);
            if (first >= lo && last <= hi) {
                from = std::min(from, c);
                to = c;
            }
        }
    };
    const float big = distanceMapBig(X, Y, dx, dy);
    const float hmax = std::max(dx, dy) / 2.0f, stepMin = std::min(dx, dy);
    // The window reaches this many voxels past the label's boundary: beyond,
    // in most images, other labels are more inside than it, which pass 2
    // makes sure of voxel by voxel (a wider window takes longer to compute
    // than the few voxels it spares pass 2 take from whole slices).
    constexpr int margin = 3;

    // The window of each label: its box, the boundary voxels outside it
    // and the margin; the output voxels whose samples lie in it.
    struct Window {
        int x0, x1, y0, y1;      // input voxels
        int c0, c1, r0, r1;      // output columns and rows (c1 < c0 when none)
    };
    std::vector<Window> windows(labelCount);
    for (std::size_t l = 0; l < labelCount; ++l) {
        const Box &b = boxes[l];
        Window &win = windows[l];
        win.x0 = std::max(0, b.x0 - 1 - margin);
        win.x1 = std::min(X - 1, b.x1 + 1 + margin);
        win.y0 = std::max(0, b.y0 - 1 - margin);
        win.y1 = std::min(Y - 1, b.y1 + 1 + margin);
        outputSpan(columnTable, Xo, win.x0, win.x1, win.c0, win.c1);
        outputSpan(rowTable, Yo, win.y0, win.y1, win.r0, win.r1);
    }

    // Pass 1: each label within its window, in increasing order, the
    // higher score taken (the lower label on a tie).
    std::vector<unsigned char> mask;
    std::vector<float> maps, rowValues, planes, zPlane;
    std::vector<std::vector<char>> heldAt(labelCount, std::vector<char>(static_cast<std::size_t>(n), 0));
    for (std::size_t l = 0; l < labelCount; ++l) {
        const Window &win = windows[l];
        const uint16_t label = present[l];
        const int ww = win.x1 - win.x0 + 1, wh = win.y1 - win.y0 + 1;
        const int wc = win.c1 - win.c0 + 1, wr = win.r1 - win.r0 + 1;
        const std::size_t windowIn = static_cast<std::size_t>(ww) * static_cast<std::size_t>(wh);
        const std::size_t windowOut = wc > 0 && wr > 0 ? static_cast<std::size_t>(wc) * static_cast<std::size_t>(wr) : 0;
        // The in-plane result of each chunk slice the label's output slices
        // need, made once.
        std::vector<char> made(static_cast<std::size_t>(m), 0);
        mask.resize(windowIn);
        maps.resize(windowIn);
        rowValues.resize(static_cast<std::size_t>(std::max(wc, 0)) * static_cast<std::size_t>(wh));
        planes.resize(windowOut * static_cast<std::size_t>(m));
        zPlane.resize(windowOut);
        const auto makePlane = [&](int s) -> bool {
            if (made[static_cast<std::size_t>(s)]) return true;
            made[static_cast<std::size_t>(s)] = 1;
            for (int y = 0; y < wh; ++y)
                for (int x = 0; x < ww; ++x)
                    mask[static_cast<std::size_t>(y) * ww + x] =
                        labelAt(s, static_cast<std::size_t>(win.y0 + y) * X + (win.x0 + x)) == label;
            if (distanceMapWindow(mask.data(), ww, wh, maps.data(), chamferFlag, dx, dy, big, distanceBuffers) != 0) {
                distanceCode = 1;
                return false;
            }
            float *inPlane = planes.data() + windowOut * static_cast<std::size_t>(s);
            if (copyPlane) {
                for (int r = 0; r < wr; ++r)
                    std::memcpy(inPlane + static_cast<std::size_t>(r) * wc,
                                maps.data() + static_cast<std::size_t>(win.r0 + r - win.y0) * ww + (win.c0 - win.x0),
                                static_cast<std::size_t>(wc) * sizeof(float));
                return true;
            }
            // As resampleSlice does, on the window's rows and columns.
            for (int y = 0; y < wh; ++y) {
                const float *row = maps.data() + static_cast<std::size_t>(y) * ww;
                float *dst = rowValues.data() + static_cast<std::size_t>(y) * wc;
                for (int c = 0; c < wc; ++c) {
                    const std::size_t at = static_cast<std::size_t>(win.c0 + c);
                    dst[c] = sampleLine(row, 1, X, columnTable.index[at] - win.x0, columnTable.fraction[at], degree[0]);
                }
            }
            for (int r = 0; r < wr; ++r) {
                const std::size_t at = static_cast<std::size_t>(win.r0 + r);
                float *dst = inPlane + static_cast<std::size_t>(r) * wc;
                for (int c = 0; c < wc; ++c)
                    dst[c] = sampleLine(rowValues.data() + c, wc, Y, rowTable.index[at] - win.y0, rowTable.fraction[at],
                                        degree[1]);
            }
            return true;
        };
        float z = w.outFirstZLoc;
        for (int k = 0; k < n; ++k, z = static_cast<float>(static_cast<double>(z) + w.outSize[2])) {
            const SlicesUsed used = slicesAt(z);
            bool isHeld = false;
            for (int j = used.first; j <= used.last; ++j) isHeld = isHeld || holds[l][j];
            if (!isHeld) continue;
            heldAt[l][static_cast<std::size_t>(k)] = 1;
            if (windowOut == 0) continue;
            const float *values;
            if (used.copied) {
                if (!makePlane(used.i)) return false;
                values = planes.data() + windowOut * static_cast<std::size_t>(used.i);
            } else {
                if (!makePlane(used.i) || !makePlane(used.i + 1)) return false;
                std::vector<const float *> byIndex(static_cast<std::size_t>(m), nullptr);
                byIndex[static_cast<std::size_t>(used.i)] = planes.data() + windowOut * static_cast<std::size_t>(used.i);
                byIndex[static_cast<std::size_t>(used.i + 1)] =
                    planes.data() + windowOut * static_cast<std::size_t>(used.i + 1);
                interpolateAlongZ(degree[2], used.i, m, locations, byIndex.data(), z, zPlane.data(), windowOut);
                values = zPlane.data();
            }
            float *score = labelScore.data() + outCountXY * k;
            uint16_t *best = labelOf.data() + outCountXY * k;
            for (int r = 0; r < wr; ++r) {
                const std::size_t row = static_cast<std::size_t>(win.r0 + r) * Xo + win.c0;
                const float *d = values + static_cast<std::size_t>(r) * wc;
                for (int c = 0; c < wc; ++c)
                    if (d[c] > score[row + c]) {
                        score[row + c] = d[c];
                        best[row + c] = label;
                    }
            }
        }
    }

    // Pass 2: no voxel outside the label or beside it ever holds more than
    // the half step hmax, and each step away from them takes at least
    // stepMin: a voxel g voxels (city block) from the label's box holds at
    // most hmax - (g - 1) stepMin, and a kernel of weights of one sign
    // keeps the largest of its samples, up to the rounding of a few
    // operations. An output voxel where that bound does not stay below the
    // best score takes the label from its whole slices.
    std::vector<int> gapX(static_cast<std::size_t>(Xo)), gapY(static_cast<std::size_t>(Yo));
    // The lowest best score of each output row, which later labels only raise.
    std::vector<float> rowLowest(static_cast<std::size_t>(n) * static_cast<std::size_t>(Yo));
    for (int k = 0; k < n; ++k)
        for (int r = 0; r < Yo; ++r) {
            const float *score = labelScore.data() + outCountXY * k + static_cast<std::size_t>(r) * Xo;
            rowLowest[static_cast<std::size_t>(k) * Yo + r] = *std::min_element(score, score + Xo);
        }
    // Whether the bound at g voxels from the box stays below score.
    const auto outOfReach = [&](int g, float score) {
        const float bound = hmax - static_cast<float>(g - 1) * stepMin;
        const float slack = 1e-5f * (big + std::fabs(bound));
        return g >= 2 && bound + slack < score;
    };
    for (std::size_t l = 0; l < labelCount; ++l) {
        const Window &win = windows[l];
        const Box &b = boxes[l];
        for (int c = 0; c < Xo; ++c) {
            int first, last;
            reads(columnTable, c, first, last);
            gapX[static_cast<std::size_t>(c)] = first > b.x1 ? first - b.x1 : last < b.x0 ? b.x0 - last : 0;
        }
        for (int r = 0; r < Yo; ++r) {
            int first, last;
            reads(rowTable, r, first, last);
            gapY[static_cast<std::size_t>(r)] = first > b.y1 ? first - b.y1 : last < b.y0 ? b.y0 - last : 0;
        }
        // The nearest columns outside the window, for its rows.
        int gapBeside = INT32_MAX;
        if (win.c0 > 0) gapBeside = std::min(gapBeside, gapX[static_cast<std::size_t>(win.c0 - 1)]);
        if (win.c1 < Xo - 1) gapBeside = std::min(gapBeside, gapX[static_cast<std::size_t>(win.c1 + 1)]);
        int gapAny = INT32_MAX;
        for (int g : gapX) gapAny = std::min(gapAny, g);
        std::vector<int> unsure;
        for (int k = 0; k < n; ++k) {
            if (!heldAt[l][static_cast<std::size_t>(k)]) continue;
            const float *score = labelScore.data() + outCountXY * k;
            bool any = false;
            for (int r = 0; r < Yo && !any; ++r) {
                const bool rowIn = r >= win.r0 && r <= win.r1;
                const int nearest = rowIn ? gapBeside : gapAny;
                if (nearest == INT32_MAX) continue;  // the window takes the whole row
                // The whole row at once, else voxel by voxel.
                if (outOfReach(nearest + gapY[static_cast<std::size_t>(r)], rowLowest[static_cast<std::size_t>(k) * Yo + r]))
                    continue;
                for (int c = 0; c < Xo; ++c) {
                    if (rowIn && c >= win.c0 && c <= win.c1) continue;
                    if (!outOfReach(gapX[static_cast<std::size_t>(c)] + gapY[static_cast<std::size_t>(r)],
                                    score[static_cast<std::size_t>(r) * Xo + c])) {
                        any = true;
                        break;
                    }
                }
            }
            if (any) unsure.push_back(k);
        }
        if (unsure.empty()) continue;
        const uint16_t label = present[l];
        const bool ok = labelWholePlanes(w, n, label, holds[l], unsure, [&](int k, const float *d, std::size_t at,
                                                                             std::size_t count) {
            float *score = labelScore.data() + outCountXY * k;
            uint16_t *best = labelOf.data() + outCountXY * k;
            for (std::size_t v = 0; v < count; ++v) {
                const std::size_t p = at + v;
                const int r = static_cast<int>(p / static_cast<std::size_t>(Xo)), c = static_cast<int>(p % Xo);
                if (r >= win.r0 && r <= win.r1 && c >= win.c0 && c <= win.c1) continue;
                if (d[v] > score[p] || (d[v] == score[p] && label < best[p])) {
                    score[p] = d[v];
                    best[p] = label;
                }
            }
        });
        if (!ok) return false;
    }
    return true;
}

namespace {
// The result's header for the work w of n output slices in resultBytes;
// its value range and times are filled in as the slices are made.
ResultChunk resultHeader(const WorkChunk &w, int64_t resultBytes, int n) {
    ResultChunk r;
    r.totalBytes = static_cast<int32_t>(resultBytes);
    r.operation = opResults;
    r.count[0] = w.outCount[0];
    r.count[1] = w.outCount[1];
    r.count[2] = n;
    for (int a = 0; a < 3; ++a) r.size[a] = w.outSize[a];
    r.firstZSlice = w.outFirstZSlice;
    r.firstZLocation = w.outFirstZLoc;
    r.lastZLocation = w.outLastZLoc;
    r.dataType = w.outDataType;
    return r;
}
}  // namespace

std::string ChunkInterpolator::compute(const unsigned char *msg, int64_t length, std::vector<unsigned char> &result,
                                       int &failedCode, const SliceSink &sink) {
    failedCode = 0;
    distanceCode = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (length < exitMessageBytes) return "work message of " + std::to_string(length) + " bytes is too short";
    const WorkChunk w = unpackWorkChunk(msg);
    ChunkShape shape;
    std::string problem = readWork(length, w, shape);
    // The locations may sit anywhere in the message: copy them aligned.
    std::vector<float> chunkLocations;
    if (problem.empty()) problem = prepareBuffers(shape, static_cast<bool>(sink), result, chunkLocations);
    if (!problem.empty()) return problem;
    std::memcpy(chunkLocations.data(), msg + shape.locationsAt, 4 * static_cast<std::size_t>(m));
    locations = chunkLocations.data();
    data = msg + shape.slicesAt;

    ResultChunk r = resultHeader(w, shape.resultBytes, shape.n);
    const int64_t D = shape.D;
    float z = w.outFirstZLoc;
    // Slices not yet given to the sink start at pending.
    const int group = sink ? groupSlices(D, shape.n) : shape.n;
    int pending = 0;
    const std::size_t outCountXY = static_cast<std::size_t>(Xo) * static_cast<std::size_t>(Yo);
    std::vector<float> labelPlane;
    bool labelsMade = true;
    try {
        if (labels) {
            labelPlane.resize(outCountXY);
            labelsMade = makeLabelSlices(w, shape.n);
        }
    } catch (const std::bad_alloc &) {
        locations = nullptr;
        data = nullptr;
        return "out of memory for the labels of a chunk of " + std::to_string(m) + " slices of " + std::to_string(X) +
               " x " + std::to_string(Y) + " to " + std::to_string(shape.n) + " slices of " + std::to_string(Xo) +
               " x " + std::to_string(Yo);
    }
    for (int k = 0; k < shape.n && labelsMade; ++k) {
        unsigned char *dst = sink ? sliceGroup.data() + D * (k - pending) : result.data() + resultHeaderBytes + D * k;
        if (labels) {
            const uint16_t *best = labelOf.data() + outCountXY * k;
            for (std::size_t v = 0; v < outCountXY; ++v) labelPlane[v] = best[v];
            storeSlice(w.outDataType, labelPlane.data(), Xo, Yo, dst, r.minValue, r.maxValue);
        } else if (!makeOutputSlice(w.outDataType, z, dst, r)) {
            break;
        }
        z = static_cast<float>(static_cast<double>(z) + w.outSize[2]);
        if (sink && (k + 1 - pending == group || k == shape.n - 1)) {
            if (!sink(pending, k + 1 - pending, sliceGroup.data())) break;
            pending = k + 1;
        }
    }
    locations = nullptr;
    data = nullptr;
    if (distanceCode != 0) {
        failedCode = distanceCode;
        return "distance map failed";
    }
    r.computeTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpuTime = 0;
    packResultChunk(r, result.data());
    return {};
}

}  // namespace regrid
