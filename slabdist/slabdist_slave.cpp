// The slave loop of slabdist: each work message holds whole slices of the
// feature mask; the slave runs the in-slice passes on them and answers with
// the squared distances and whole-grid feature indices.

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
