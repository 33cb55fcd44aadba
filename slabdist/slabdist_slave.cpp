// The slave loop of slabdist: each work message holds whole slices of the
// feature mask; the slave runs the in-slice passes on them and answers with
// the squared distances and whole-grid feature indices. In the voxel
// transform across slaves the slave gets input slices instead, and runs the
// rest of the transform for its rows with the other slaves (runSlab).

#include <algorithm>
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

// The site transform of a chunk: its labels (after the spacings) are
// copied out of the message, whose buffer then takes the result, computed
// in place there (at offset 60 of a buffer from malloc: 4-byte aligned).
template <typename Label>
static void computeSitesAs(const WorkChunk &work, const SiteRun &site, unsigned char *&buffer, int count) {
    uint32_t t0 = readTickCounter();
    const unsigned char *data = workData(buffer + messageOffset);
    const int64_t n = work.volumeSize;
    distkernel::Grid grid = distkernel::uniformGrid(work.dim[0], work.dim[1], work.dim[2]);
    unpackSitePrefix(data, grid.sx, grid.sy);
    const auto sites = site.otherLabel ? distkernel::Sites::OtherLabel : distkernel::Sites::Labelled;
    std::vector<Label> labels(static_cast<size_t>(n));
    std::memcpy(labels.data(), data + sitePrefixBytes, static_cast<size_t>(n) * sizeof(Label));
    const int64_t resultBytes = siteResultMessageBytes(n);
    if (resultBytes > messageOffset + count) {
        auto *grown = static_cast<unsigned char *>(std::realloc(buffer, static_cast<size_t>(resultBytes)));
        if (!grown) slaveFailure("Can't allocate the result of " + std::to_string(resultBytes) + " bytes.");
        buffer = grown;
    }
    try {
        distkernel::nearestInSlices(labels.data(), grid, grid.nz, sites,
                                    reinterpret_cast<int32_t *>(resultDistances(buffer)));
    } catch (const std::invalid_argument &e) {
        slaveFailure(std::string("malformed work message: ") + e.what() + ".");
    }
    std::memset(buffer + resultBytes - 4, 0, 4);
    sendResult(work, t0, buffer, resultBytes);
}

static void computeSites(const WorkChunk &work, const SiteRun &site, unsigned char *&buffer, int count) {
    if (site.labelBytes == 2)
        computeSitesAs<uint16_t>(work, site, buffer, count);
    else
        computeSitesAs<uint8_t>(work, site, buffer, count);
}

// Computes the work message at buffer + messageOffset (count bytes) and sends
// its result to the master from the same buffer, which may move as it grows.
static void computeChunk(unsigned char *&buffer, int count) {
    uint32_t t0 = readTickCounter();
    const unsigned char *message = buffer + messageOffset;
    if (count < workHeadBytes) slaveFailure("work message of " + std::to_string(count) + " bytes is too short.");
    WorkChunk work = unpackWorkHead(message);
    int64_t n = static_cast<int64_t>(work.dim[0]) * work.dim[1] * work.dim[2];
    SiteRun site;
    const bool siteRun = work.reserved != 0;
    if (siteRun && !decodeSiteRun(work.reserved, site)) slaveFailure("malformed work message.");
    const int64_t dataBytes = siteRun ? sitePrefixBytes + site.labelBytes * n : n;
    if (work.dim[0] < 0 || work.dim[1] < 0 || work.dim[2] < 0 || n != work.volumeSize ||
        work.maskBytes != dataBytes || workHeadBytes + dataBytes > count)
        slaveFailure("malformed work message.");

    if (siteRun) {
        computeSites(work, site, buffer, count);
        return;
    }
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

// This slave's part of the voxel transform across slaves (see
// slabdist_messages.h); returns once the master's exit message has come.
void runSlab(const unsigned char *message, int count) {
    SlabRun run;
    if (!unpackSlabHead(message, count, run)) slaveFailure("malformed work message.");
    const int slaves = jobSize() - 1, me = processRank;
    const int64_t nx = run.nx, ny = run.ny, nz = run.nz, plane = nx * ny;
    const int64_t held = run.below + run.slices + run.above;
    const std::vector<SlabChunk> rows = slabChunks(ny, slaves), slabs = slabChunks(nz, slaves);
    if (static_cast<int64_t>(slabs[static_cast<size_t>(me - 1)].firstZSlice) != run.firstZSlice ||
        slabs[static_cast<size_t>(me - 1)].slices != run.slices)
        slaveFailure("malformed work message.");

    // Its slices and their neighbours, as packed in the file.
    const int64_t packed = static_cast<int64_t>(VPackedBytes(static_cast<size_t>(plane)));
    std::vector<unsigned char> bits(static_cast<size_t>(packed * held));
    for (int64_t got = 0; got < packed * held;) {
        int64_t piece = 0;
        if (!fromMaster(tagSlabData, bits.data() + got, packed * held - got, true, &piece)) return;
        if (piece <= 0 || piece % packed != 0) slaveFailure("malformed slices in the transform across slaves.");
        got += piece;
    }
    std::vector<unsigned char> volume(static_cast<size_t>(plane * held));
    for (int64_t z = 0; z < held; ++z)
        VUnpackBitSlice(bits.data() + packed * z, static_cast<size_t>(plane), volume.data() + plane * z,
                        backgroundByte, foregroundByte);
    std::vector<unsigned char>().swap(bits);

    // The in-slice passes of its slices (on the doubled grid for distType
    // 3): the neighbouring slices make its slices of the mask those of the
    // whole volume.
    const int64_t scale = run.boundary ? 2 : 1;
    const int64_t gx = scale * nx, gy = scale * ny, gplane = gx * gy, gslices = scale * run.slices;
    std::vector<unsigned char> mask(static_cast<size_t>(gplane * gslices));
    if (run.boundary)
        boundaryFeatureMaskSlices(volume.data(), nx, ny, held, 2 * run.below, 2 * (run.below + run.slices), mask.data());
    else
        voxelFeatureMaskSlices(volume.data(), nx, ny, held, run.below, run.below + run.slices, mask.data());
    std::vector<unsigned char>().swap(volume);
    std::vector<float> dist(mask.size());
    slabTransform(mask.data(), gx, gy, gslices, dist.data(), nullptr);
    std::vector<unsigned char>().swap(mask);

    // Every slave's rows of its slices to that slave (of the doubled grid,
    // the points (2x, 2y), which are all the pass across slices reads); its
    // own rows of every slice from all: whole columns, slice after slice.
    std::vector<float> outgoing(static_cast<size_t>(plane * gslices));
    std::vector<ExchangeBlock> sends, receives;
    const SlabChunk mine = rows[static_cast<size_t>(me - 1)];
    const int64_t ownWidth = nx * mine.slices;
    std::vector<float> columns(static_cast<size_t>(ownWidth * scale * nz));
    int64_t at = 0;
    for (int k = 1; k <= slaves; ++k) {
        const SlabChunk r = rows[static_cast<size_t>(k - 1)];
        const int64_t width = nx * r.slices;
        for (int64_t g = 0; g < gslices; ++g) {
            float *to = outgoing.data() + at + width * g;
            if (!run.boundary) {
                std::memcpy(to, dist.data() + plane * g + nx * r.firstZSlice, static_cast<size_t>(4 * width));
                continue;
            }
            for (int64_t y = 0; y < r.slices; ++y) {
                const float *row = dist.data() + gplane * g + gx * 2 * (r.firstZSlice + y);
                for (int64_t x = 0; x < nx; ++x) to[nx * y + x] = row[2 * x];
            }
        }
        sends.push_back(ExchangeBlock{outgoing.data() + at, width * gslices, k});
        at += width * gslices;
        const SlabChunk from = slabs[static_cast<size_t>(k - 1)];
        receives.push_back(ExchangeBlock{columns.data() + ownWidth * scale * from.firstZSlice,
                                         ownWidth * scale * from.slices, k});
    }
    std::vector<float>().swap(dist);
    exchangeBlocks(sends, receives, 4, tagColumns);
    std::vector<float>().swap(outgoing);

    // The pass across slices of its columns; the bytes of the master's M.
    std::vector<unsigned char> bytes(static_cast<size_t>(ownWidth * nz));
    float largest = 0.0f;
    std::vector<float> magnitudes;
    if (run.boundary) {
        magnitudes.resize(bytes.size());
        boundaryColumnsFinish(columns.data(), nx, mine.slices, nz, magnitudes.data());
        std::vector<float>().swap(columns);
        largest = largestMagnitude(magnitudes.data(), static_cast<int64_t>(magnitudes.size()));
    } else {
        largest = finishVoxelOutput(columns.data(), nx, mine.slices, nz, bytes.data());
    }
    sendItems(&largest, 1, 4, 0, tagLargest);
    float m = 0.0f;
    if (!fromMaster(tagScale, &m, 4)) return;
    if (run.boundary)
        scaleMagnitudes(magnitudes.data(), static_cast<int64_t>(bytes.size()), m, bytes.data());
    else
        scaleVoxelOutput(columns.data(), nx, mine.slices, nz, bytes.data(), m);
    std::vector<float>().swap(columns);
    std::vector<float>().swap(magnitudes);

    // Its rows of the output slices the master asks for, until it ends the job.
    const int64_t width = ownWidth;
    for (;;) {
        int32_t wanted[2] = {0, 0};
        if (!fromMaster(tagRowsWanted, wanted, sizeof wanted)) return;
        if (wanted[0] < 0 || wanted[0] > wanted[1] || wanted[1] > nz)
            slaveFailure("malformed request for output slices.");
        sendBytes(bytes.data() + width * wanted[0], static_cast<int>(width * (wanted[1] - wanted[0])), 0, tagRows);
    }
}

}  // namespace

static void slaveLoop() {
    printSlaveLine("hello");
    for (;;) {
        // Asleep while it waits: the master's threads want the cores of the
        // waiting slaves.
        ProbedMessage probe = awaitAnyMessage();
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
