// The slave loop of slabdist: each work message holds whole slices of the
// feature mask; the slave runs the in-slice passes on them and answers with
// the squared distances and whole-grid feature indices. In a run across
// slaves (every run of a job with slaves) the slave gets input slices
// instead, runs the rest of the transform for its rows with the other
// slaves (runSlab), and writes or sends its rows of the output.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>
#include <vector>
#include <string>

#include <mpi.h>

#include "distkernel.h"
#include "frame.h"
#include "job_end.h"
#include "joined_output.h"
#include "message_layout.h"
#include "slabdist.h"
#include "slabdist_kernels.h"
#include "slabdist_messages.h"
#include "vscene.h"

namespace slabdist {

// A slave that cannot go on aborts the whole job with its line.
[[noreturn]] static void slaveFailure(const std::string &what) {
    jobAbort(1, "    slave " + std::to_string(processRank) + ": " + what);
}

// A work message is received at this offset of its buffer, so that its mask
// starts where the result's distances do: the result is computed over the
// message (see slabTransform), and the pages the message filled serve the
// result.
constexpr int64_t messageOffset = resultHeadBytes - workHeadBytes;

// Completes the head of the result of `work` in `result` (resultBytes
// long, computed since tick t0) and sends it to the master.
static void sendResult(const WorkChunk &work, uint32_t t0, unsigned char *result, int64_t resultBytes) {
    ResultChunk head;
    head.totalBytes = static_cast<int32_t>(resultBytes);
    head.operation = opResults;
    for (int k = 0; k < 3; ++k) head.dim[k] = work.dim[k];
    head.firstZSlice = work.firstZSlice;
    head.firstPos = work.firstPos;
    head.volumeSize = work.volumeSize;
    head.computeSeconds = elapsedSeconds(t0, readTickCounter());
    packResultHead(head, result);
    sendBytes(result, static_cast<int>(resultBytes), 0, 0);
}

// Computes the work message at buffer + messageOffset (count bytes) and sends
// its result to the master from the same buffer, which may move as it grows.
static void computeChunk(unsigned char *&buffer, int count) {
    uint32_t t0 = readTickCounter();
    const unsigned char *message = buffer + messageOffset;
    if (count < workHeadBytes) slaveFailure("work message of " + std::to_string(count) + " bytes is too short.");
    WorkChunk work = unpackWorkHead(message);
    int64_t n = static_cast<int64_t>(work.dim[0]) * work.dim[1] * work.dim[2];
    const int64_t dataBytes = n;
    if (work.dim[0] < 0 || work.dim[1] < 0 || work.dim[2] < 0 || n != work.volumeSize ||
        work.maskBytes != dataBytes || workHeadBytes + dataBytes > count)
        slaveFailure("malformed work message.");

    int64_t resultBytes = resultMessageBytes(n);
    if (resultBytes > messageOffset + count) {
        // Grown in place where the system can (a large buffer is remapped,
        // not copied); the message keeps its offset.
        auto *grown = static_cast<unsigned char *>(std::realloc(buffer, static_cast<size_t>(resultBytes)));
        if (!grown) slaveFailure("Can't allocate the result of " + std::to_string(resultBytes) + " bytes.");
        buffer = grown;
    }
    unsigned char *result = buffer;
    // The arrays are computed in place in the result message, the distances
    // over the mask.
    auto *dist = reinterpret_cast<float *>(resultDistances(result));
    auto *feat = reinterpret_cast<int32_t *>(resultFeatures(result, n));
    slabTransform(result + messageOffset + workHeadBytes, work.dim[0], work.dim[1], work.dim[2], dist, feat);
    for (int64_t i = 0; i < n; ++i) feat[i] += work.firstPos;
    std::memset(result + resultBytes - 4, 0, 4);

    sendResult(work, t0, result, resultBytes);
}

namespace {

// The next message from the master, which must carry `tag` and `bytes`
// bytes (at most, with upTo); received into place. False when it is the
// master's exit message instead (received and dropped): the job is over.
bool fromMaster(int tag, void *place, int64_t bytes, bool upTo = false, int64_t *received = nullptr) {
    ProbedMessage probe = awaitMessage(0, anyTag);
    if (probe.tag == opExit) {
        std::vector<unsigned char> exit(static_cast<size_t>(std::max(probe.count, 1)));
        receiveProbed(probe, exit.data());
        return false;
    }
    if (probe.tag != tag || (upTo ? probe.count > bytes : probe.count != bytes))
        slaveFailure("malformed message (tag " + std::to_string(probe.tag) + ", " + std::to_string(probe.count) +
                     " bytes) in the transform across slaves.");
    receiveProbed(probe, place);
    if (received) *received = probe.count;
    return true;
}

// The layout of one slave's part of the transform across slaves.
struct SlabPart {
    SlabRun run;
    int slaves = 0, me = 0;
    std::vector<SlabChunk> rows, slabs;  // every slave's rows and slices
    int64_t plane = 0, held = 0;         // voxels a slice; slices received
    int64_t scale = 1;                   // 2 on the doubled grid of distType 3
    int64_t ownWidth = 0;                // voxels of this slave's rows in one slice
};

SlabPart slabPart(const unsigned char *message, int count) {
    SlabPart p;
    if (!unpackSlabHead(message, count, p.run)) slaveFailure("malformed work message.");
    const SlabRun &run = p.run;
    p.slaves = jobSize() - 1;
    p.me = processRank;
    p.plane = run.nx * run.ny;
    p.held = run.below + run.slices + run.above;
    p.rows = slabChunks(run.ny, p.slaves);
    p.slabs = slabChunks(run.nz, p.slaves);
    const SlabChunk &slab = p.slabs[static_cast<size_t>(p.me - 1)];
    if (static_cast<int64_t>(slab.firstZSlice) != run.firstZSlice || slab.slices != run.slices)
        slaveFailure("malformed work message.");
    p.scale = run.boundary ? 2 : 1;
    p.ownWidth = run.nx * p.rows[static_cast<size_t>(p.me - 1)].slices;
    return p;
}

// `bytes` bytes of slices from the master into place, in messages of whole
// slices of sliceBytes each; false when the master ended the job instead.
bool receivePieces(unsigned char *place, int64_t bytes, int64_t sliceBytes) {
    for (int64_t got = 0; got < bytes;) {
        int64_t piece = 0;
        if (!fromMaster(tagSlabData, place + got, bytes - got, true, &piece)) return false;
        if (piece <= 0 || piece % sliceBytes != 0) slaveFailure("malformed slices in the transform across slaves.");
        got += piece;
    }
    return true;
}

// Its slices and their neighbours, as packed in the file, unpacked to
// bytes; false when the master ended the job instead.
bool receiveSlices(const SlabPart &p, std::vector<unsigned char> &volume) {
    const int64_t packed = static_cast<int64_t>(VPackedBytes(static_cast<size_t>(p.plane)));
    std::vector<unsigned char> bits(static_cast<size_t>(packed * p.held));
    if (!receivePieces(bits.data(), packed * p.held, packed)) return false;
    volume.resize(static_cast<size_t>(p.plane * p.held));
    for (int64_t z = 0; z < p.held; ++z)
        VUnpackBitSlice(bits.data() + packed * z, static_cast<size_t>(p.plane), volume.data() + p.plane * z,
                        backgroundByte, foregroundByte);
    return true;
}

// The in-slice passes of its slices (on the doubled grid for distType 3):
// the neighbouring slices make its slices of the mask those of the whole
// volume. The volume is freed on the way.
std::vector<float> inSliceDistances(const SlabPart &p, std::vector<unsigned char> &volume) {
    const SlabRun &run = p.run;
    const int64_t gx = p.scale * run.nx, gy = p.scale * run.ny, gslices = p.scale * run.slices;
    std::vector<unsigned char> mask(static_cast<size_t>(gx * gy * gslices));
    if (run.boundary)
        boundaryFeatureMaskSlices(volume.data(), run.nx, run.ny, p.held, 2 * run.below, 2 * (run.below + run.slices),
                                  mask.data());
    else
        voxelFeatureMaskSlices(volume.data(), run.nx, run.ny, p.held, run.below, run.below + run.slices, mask.data());
    std::vector<unsigned char>().swap(volume);
    std::vector<float> dist(mask.size());
    slabTransform(mask.data(), gx, gy, gslices, dist.data(), nullptr);
    return dist;
}

// Every slave's rows of its slices of an array to that slave (with scale 2
// of the doubled grid, the points (2x, 2y), which are all the pass across
// slices reads); its own rows of every slice from all: whole columns, slice
// after slice. Its columns are allocated once the array is gone.
template <typename T>
std::vector<T> exchangeRows(const SlabPart &p, std::vector<T> &dist, int64_t scale) {
    const SlabRun &run = p.run;
    const int64_t nx = run.nx, gx = scale * nx, gplane = gx * scale * run.ny, gslices = scale * run.slices;
    std::vector<T> outgoing(static_cast<size_t>(p.plane * gslices));
    std::vector<ExchangeBlock> sends, receives;
    int64_t at = 0;
    for (int k = 1; k <= p.slaves; ++k) {
        const SlabChunk r = p.rows[static_cast<size_t>(k - 1)];
        const int64_t width = nx * r.slices;
        for (int64_t g = 0; g < gslices; ++g) {
            T *to = outgoing.data() + at + width * g;
            if (scale == 1) {
                std::memcpy(to, dist.data() + p.plane * g + nx * r.firstZSlice, static_cast<size_t>(width) * sizeof(T));
                continue;
            }
            for (int64_t y = 0; y < r.slices; ++y) {
                const T *row = dist.data() + gplane * g + gx * 2 * (r.firstZSlice + y);
                for (int64_t x = 0; x < nx; ++x) to[nx * y + x] = row[2 * x];
            }
        }
        sends.push_back(ExchangeBlock{outgoing.data() + at, width * gslices, k});
        at += width * gslices;
    }
    std::vector<T>().swap(dist);
    std::vector<T> columns(static_cast<size_t>(p.ownWidth * scale * run.nz));
    for (int k = 1; k <= p.slaves; ++k) {
        const SlabChunk from = p.slabs[static_cast<size_t>(k - 1)];
        receives.push_back(ExchangeBlock{columns.data() + p.ownWidth * scale * from.firstZSlice,
                                         p.ownWidth * scale * from.slices, k});
    }
    exchangeBlocks(sends, receives, static_cast<int>(sizeof(T)), tagColumns);
    return columns;
}

// The pass across slices of its columns, scaled by the master's M from the
// largest value of every slave; the output bytes of its rows, or false when
// the master ended the job instead.
bool finishColumns(const SlabPart &p, std::vector<float> &columns, std::vector<unsigned char> &bytes) {
    const SlabRun &run = p.run;
    const int64_t rowsOwned = p.rows[static_cast<size_t>(p.me - 1)].slices;
    bytes.assign(static_cast<size_t>(p.ownWidth * run.nz), 0);
    float largest = 0.0f;
    std::vector<float> magnitudes;
    if (run.boundary) {
        magnitudes.resize(bytes.size());
        boundaryColumnsFinish(columns.data(), run.nx, rowsOwned, run.nz, magnitudes.data());
        std::vector<float>().swap(columns);
        largest = largestMagnitude(magnitudes.data(), static_cast<int64_t>(magnitudes.size()));
    } else {
        largest = finishVoxelOutput(columns.data(), run.nx, rowsOwned, run.nz, bytes.data());
    }
    sendItems(&largest, 1, 4, 0, tagLargest);
    float m = 0.0f;
    if (!fromMaster(tagScale, &m, 4)) return false;
    if (run.boundary)
        scaleMagnitudes(magnitudes.data(), static_cast<int64_t>(bytes.size()), m, bytes.data());
    else
        scaleVoxelOutput(columns.data(), run.nx, rowsOwned, run.nz, bytes.data(), m);
    std::vector<float>().swap(columns);
    return true;
}

// One output's rows of this slave: ownWidth voxels of itemBytes bytes a
// slice, slice after slice (in the file's order).
struct OwnRows {
    const unsigned char *data;
    int64_t itemBytes;
};

// Its rows of the output slices the master asks for, until it ends the job:
// one message an output.
void serveRows(const SlabPart &p, const std::vector<OwnRows> &outputs) {
    for (;;) {
        int32_t wanted[2] = {0, 0};
        if (!fromMaster(tagRowsWanted, wanted, sizeof wanted)) return;
        if (wanted[0] < 0 || wanted[0] > wanted[1] || wanted[1] > p.run.nz)
            slaveFailure("malformed request for output slices.");
        for (const OwnRows &o : outputs) {
            const int64_t bytes = o.itemBytes * p.ownWidth * (wanted[1] - wanted[0]);
            if (bytes > INT_MAX) slaveFailure("a request for output slices too large for one message.");
            sendBytes(o.data + o.itemBytes * p.ownWidth * wanted[0], static_cast<int>(bytes), 0, tagRows);
        }
    }
}

// The master's output target message (tag tagTarget); false when the
// master ended the job instead.
bool receiveTargets(std::vector<JoinTarget> &targets) {
    std::vector<unsigned char> message(static_cast<size_t>(targetHeadBytes + 2 * joinTargetBytes));
    int64_t length = 0;
    if (!fromMaster(tagTarget, message.data(), static_cast<int64_t>(message.size()), true, &length)) return false;
    MessageReader m(message.data(), static_cast<size_t>(length));
    const int32_t outputs = length >= targetHeadBytes ? m.get<int32_t>(0) : -1;
    if (outputs < 0 || outputs > 2 || length != targetHeadBytes + outputs * static_cast<int64_t>(joinTargetBytes))
        slaveFailure("malformed output target message.");
    targets.clear();
    for (int32_t k = 0; k < outputs; ++k)
        targets.push_back(unpackJoinTarget(m, static_cast<size_t>(targetHeadBytes + k * joinTargetBytes)));
    return true;
}

// Its rows of the outputs: written into the master's temporaries when this
// slave can open every one of them (on the master's host), else sent to
// the master as it asks; returns once the master's exit message has come.
void deliverRows(const SlabPart &p, const std::vector<JoinTarget> &targets, const std::vector<OwnRows> &outputs) {
    std::vector<JoinedOutput> placed(outputs.size());
    int32_t joined = targets.size() == outputs.size() ? 1 : 0;
    for (size_t k = 0; joined && k < outputs.size(); ++k) joined = placed[k].open(targets[k]) ? 1 : 0;
    sendItems(&joined, 1, 4, 0, tagJoined);
    if (joined) {
        const SlabChunk own = p.rows[static_cast<size_t>(p.me - 1)];
        int32_t error[2] = {0, 0};
        for (size_t k = 0; error[0] == 0 && k < outputs.size(); ++k) {
            const int64_t bytes = outputs[k].itemBytes * p.ownWidth;
            error[1] = static_cast<int32_t>(k);
            if (bytes > INT_MAX) error[0] = EFBIG;
            for (int64_t z = 0; error[0] == 0 && bytes > 0 && z < p.run.nz; ++z) {
                const int64_t at = outputs[k].itemBytes * (p.plane * z + p.run.nx * own.firstZSlice);
                if (!placed[k].writeCopy(at, outputs[k].data + bytes * z, 1, static_cast<int>(bytes)))
                    error[0] = placed[k].error() ? placed[k].error() : EIO;
            }
        }
        for (JoinedOutput &j : placed) j.close();
        sendItems(error, 2, 4, 0, tagPlaced);
    }
    serveRows(p, outputs);
}

// This slave's part of the float run across slaves: the slice stage of its
// slices, then, once the master has sent the output targets, the column
// stage of its rows and their delivery.
template <typename Label>
void runFloatAs(const SlabPart &p, const FloatRun &f) {
    using distkernel::Sites;
    const SlabRun &run = p.run;
    const int64_t own = p.plane * run.slices;
    std::vector<Label> labels(static_cast<size_t>(own));
    if (f.packed) {
        const int64_t packed = static_cast<int64_t>(VPackedBytes(static_cast<size_t>(p.plane)));
        std::vector<unsigned char> bits(static_cast<size_t>(packed * run.slices));
        if (!receivePieces(bits.data(), packed * run.slices, packed)) return;
        for (int64_t z = 0; z < run.slices; ++z)
            VUnpackBitSlice(bits.data() + packed * z, static_cast<size_t>(p.plane), labels.data() + p.plane * z,
                            Label(0), Label(1));
    } else if (!receivePieces(reinterpret_cast<unsigned char *>(labels.data()), own * f.labelBytes,
                              p.plane * f.labelBytes)) {
        return;
    }
    distkernel::Grid grid = distkernel::uniformGrid(run.nx, run.ny, run.nz, f.sx, f.sy, f.sz);
    grid.z = f.locations;
    const Sites sites = f.otherLabel ? Sites::OtherLabel : Sites::Labelled;
    std::vector<int32_t> inPlane(static_cast<size_t>(own)), labelledPlane;
    std::vector<Label> siteLabels;
    try {
        distkernel::checkGrid(grid);
        distkernel::nearestInSlices(labels.data(), grid, run.slices, sites, inPlane.data());
        if (f.secondPass) {
            labelledPlane.resize(static_cast<size_t>(own));
            distkernel::nearestInSlices(labels.data(), grid, run.slices, Sites::Labelled, labelledPlane.data());
        }
    } catch (const std::invalid_argument &e) {
        slaveFailure(std::string("malformed work message: ") + e.what() + ".");
    }
    if (f.nearest) {
        siteLabels.resize(static_cast<size_t>(own));
        distkernel::siteLabelsInSlices(labels.data(), p.plane, run.slices,
                                       f.secondPass ? labelledPlane.data() : inPlane.data(), siteLabels.data());
    }
    std::vector<JoinTarget> targets;
    if (!receiveTargets(targets)) return;

    // One array at a time, so that no more than one is held twice.
    labels = exchangeRows(p, labels, 1);
    inPlane = exchangeRows(p, inPlane, 1);
    if (f.secondPass) labelledPlane = exchangeRows(p, labelledPlane, 1);
    if (f.nearest) siteLabels = exchangeRows(p, siteLabels, 1);
    distkernel::ColumnPart<Label> part;
    part.firstRow = p.rows[static_cast<size_t>(p.me - 1)].firstZSlice;
    part.rows = p.rows[static_cast<size_t>(p.me - 1)].slices;
    part.siteLabels = siteLabels.data();
    distkernel::Outputs<Label> out;
    out.distance = reinterpret_cast<float *>(inPlane.data());
    out.sign = static_cast<distkernel::Sign>(f.sign);
    out.value = f.squared ? distkernel::Value::Squared : distkernel::Value::Distance;
    std::vector<Label> nearest(f.nearest ? static_cast<size_t>(p.ownWidth * run.nz) : 0);
    if (f.nearest && !f.secondPass) out.nearestLabel = nearest.data();
    distkernel::acrossColumns(labels.data(), grid, sites, inPlane.data(), part, out);
    if (f.secondPass) {
        distkernel::Outputs<Label> second;
        second.nearestLabel = nearest.data();
        distkernel::acrossColumns(labels.data(), grid, Sites::Labelled, labelledPlane.data(), part, second);
    }
    std::vector<Label>().swap(labels);
    std::vector<int32_t>().swap(labelledPlane);
    std::vector<Label>().swap(siteLabels);
    std::vector<OwnRows> outputs = {OwnRows{reinterpret_cast<const unsigned char *>(inPlane.data()), 4}};
    if (f.nearest) outputs.push_back(OwnRows{reinterpret_cast<const unsigned char *>(nearest.data()), f.labelBytes});
    deliverRows(p, targets, outputs);
}

// The float run's distType 3: the site transform of the face midpoints on
// the doubled grid of its slices (their neighbours make the sites those of
// the whole volume), the points (2x, 2y) of its rows exchanged, and the
// distances of the voxels' centres, negative inside the object.
void runFloatBoundary(const SlabPart &p, const FloatRun &f) {
    const SlabRun &run = p.run;
    std::vector<unsigned char> volume;
    if (!receiveSlices(p, volume)) return;
    const int64_t gplane = 4 * p.plane, gslices = 2 * run.slices;
    std::vector<unsigned char> sites(static_cast<size_t>(gplane * gslices));
    boundaryFeatureMaskSlices(volume.data(), run.nx, run.ny, p.held, 2 * run.below, 2 * (run.below + run.slices),
                              sites.data());
    for (unsigned char &v : sites) v = v == 0;
    std::vector<unsigned char> object(volume.begin() + p.plane * run.below,
                                      volume.begin() + p.plane * (run.below + run.slices));
    std::vector<unsigned char>().swap(volume);
    distkernel::Grid grid = distkernel::uniformGrid(run.nx, run.ny, run.nz, f.sx, f.sy, f.sz);
    grid.z = f.locations;
    distkernel::Grid doubled;
    std::vector<int32_t> inPlane(static_cast<size_t>(gplane * gslices));
    try {
        distkernel::checkGrid(grid);
        doubled = doubledGrid(grid);
        distkernel::nearestInSlices(sites.data(), doubled, gslices, distkernel::Sites::Labelled, inPlane.data());
    } catch (const std::invalid_argument &e) {
        slaveFailure(std::string("malformed work message: ") + e.what() + ".");
    }
    std::vector<unsigned char>().swap(sites);
    std::vector<JoinTarget> targets;
    if (!receiveTargets(targets)) return;

    std::vector<int32_t> columns = exchangeRows(p, inPlane, 2);
    object = exchangeRows(p, object, 1);
    // The sites' labels are not read by the distances of a labelled-site
    // transform: zeros stand for them.
    std::vector<unsigned char> none(columns.size(), 0);
    distkernel::ColumnPart<unsigned char> part;
    part.firstRow = 2 * p.rows[static_cast<size_t>(p.me - 1)].firstZSlice;
    part.rows = p.rows[static_cast<size_t>(p.me - 1)].slices;
    part.step = 2;
    distkernel::Outputs<unsigned char> out;
    auto *all = reinterpret_cast<float *>(columns.data());
    out.distance = all;
    out.value = f.squared ? distkernel::Value::Squared : distkernel::Value::Distance;
    distkernel::acrossColumns(none.data(), doubled, distkernel::Sites::Labelled, columns.data(), part, out);
    std::vector<unsigned char>().swap(none);
    std::vector<float> distances(static_cast<size_t>(p.ownWidth * run.nz));
    for (int64_t z = 0; z < run.nz; ++z)
        for (int64_t i = 0; i < p.ownWidth; ++i) {
            const float d = all[p.ownWidth * 2 * z + i];
            distances[static_cast<size_t>(p.ownWidth * z + i)] = object[static_cast<size_t>(p.ownWidth * z + i)] != 0 ? -d : d;
        }
    std::vector<int32_t>().swap(columns);
    deliverRows(p, targets, {OwnRows{reinterpret_cast<const unsigned char *>(distances.data()), 4}});
}

// The float run's part: its float head, then runFloatAs.
void runFloatSlab(const SlabPart &p) {
    std::vector<unsigned char> head(static_cast<size_t>(floatHeadBytes(p.run.nz)));
    int64_t length = 0;
    if (!fromMaster(tagFloatRun, head.data(), static_cast<int64_t>(head.size()), true, &length)) return;
    FloatRun f;
    if ((!p.run.boundary && (p.run.below || p.run.above)) || !unpackFloatHead(head.data(), length, p.run.nz, f) ||
        (p.run.boundary && (!f.packed || f.nearest)))
        slaveFailure("malformed float run message.");
    if (p.run.boundary)
        runFloatBoundary(p, f);
    else if (f.labelBytes == 2)
        runFloatAs<uint16_t>(p, f);
    else
        runFloatAs<uint8_t>(p, f);
}

// This slave's part of the voxel transform across slaves (see
// slabdist_messages.h); returns once the master's exit message has come.
void runSlab(const unsigned char *message, int count) {
    const SlabPart p = slabPart(message, count);
    if (p.run.floatRun) {
        runFloatSlab(p);
        return;
    }
    std::vector<unsigned char> volume;
    if (!receiveSlices(p, volume)) return;
    std::vector<float> dist = inSliceDistances(p, volume);
    std::vector<float> columns = exchangeRows(p, dist, p.scale);
    std::vector<unsigned char> bytes;
    if (!finishColumns(p, columns, bytes)) return;
    std::vector<JoinTarget> targets;
    if (!receiveTargets(targets)) return;
    deliverRows(p, targets, {OwnRows{bytes.data(), 1}});
}

}  // namespace

static void slaveLoop() {
    printSlaveLine("hello");
    for (;;) {
        // Asleep while it waits: the master's threads want the cores of the
        // waiting slaves. From the master only: in the transform across
        // slaves a quicker peer's rows may come before this slave's work.
        ProbedMessage probe = awaitMessage(0, anyTag);
        printSlaveLine("hello, in for loop");
        if (probe.count < 1) continue;
        auto *buffer = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(messageOffset + probe.count)));
        if (!buffer)
            slaveFailure("Can't allocate a message of " + std::to_string(probe.count) + " bytes.");
        unsigned char *message = buffer + messageOffset;
        int tag = receiveFromMaster(message, probe.count);
        if (tag == opExit) {
            std::free(buffer);
            return;
        }
        if (tag == opSlab) {
            runSlab(message, probe.count);
            std::free(buffer);
            return;
        }
        if (tag != opWork) {
            printSlaveLine("unrecognized command.");
            if (probe.count >= workHeadBytes) {
                printWorkChunk(std::cout, message);
            } else {
                unsigned char head[workHeadBytes] = {0};  // a short message, shown zero-filled
                std::memcpy(head, message, static_cast<size_t>(probe.count));
                printWorkChunk(std::cout, head);
            }
            std::free(buffer);
            continue;
        }
        computeChunk(buffer, probe.count);
        std::free(buffer);
    }
}

void runSlave() {
    try {
        slaveLoop();
    } catch (const std::bad_alloc &) {
        slaveFailure("out of memory for the transform of a chunk.");
    }
}

}  // namespace slabdist
