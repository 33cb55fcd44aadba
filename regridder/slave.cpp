#include "slave.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

#include "chunks.h"
#include "frame.h"
#include "job_end.h"
#include "shape.h"
#include "vheader.h"
#include "voutput.h"

namespace regrid {

void abort_gridblend(int code) {
    char msg[200] = "the distance map could not be computed";
    VDecodeError("regridder", "abort_gridblend", code, msg);
    msg[sizeof msg - 1] = '\0';
    jobAbort(1, msg);
}

namespace {

// The slave's share in writing the output: the master's temporary, when it
// can be opened from this host, into which the slices of each result go as
// they are made, so that the master receives only the result's header.
class PlacedOutput {
public:
    PlacedOutput() = default;
    PlacedOutput(const PlacedOutput &) = delete;
    PlacedOutput &operator=(const PlacedOutput &) = delete;
    ~PlacedOutput() { close(); }

    // Takes the master's target message (length bytes).
    void open(const unsigned char *msg, int length) {
        close();
        if (length < outputTargetBytes) return;
        OutputTarget target = unpackOutputTarget(msg);
        if (target.operation != opOutputTarget || target.dataStart < 0) return;
        int fd = VOutputJoin(&target.share);
        if (fd < 0) return;
        stream = fdopen(fd, "wb");
        if (!stream) {
            ::close(fd);
            return;
        }
        dataStart = target.dataStart;
    }
    bool isOpen() const { return stream != nullptr; }
    // The errno of the write that failed, 0 while none has.
    int writeError() const { return error; }

    // A sink writing the slices of a chunk whose first output slice is
    // firstZSlice; slices counts those written. A write that fails closes
    // the file; the master is told and ends the run.
    SliceSink sinkFor(int dataType, int64_t D, int firstZSlice, int &slices) {
        slices = 0;
        return [this, dataType, D, firstZSlice, &slices](int first, int count, unsigned char *bytes) {
            if (!stream) return false;
            const int64_t size = D * count;
            const int item = itemBytes(dataType);
            const long long at = dataStart + D * (static_cast<int64_t>(firstZSlice) + first);
            const int items = static_cast<int>(size / item);
            int written = 0;
            if (VWriteDataAt(bytes, item, items, stream, at, &written) != 0 || written != items) {
                error = errno ? errno : EIO;
                close();
                return false;
            }
            VStartWriteback(fileno(stream), at, size);
            slices += count;
            return true;
        };
    }

private:
    void close() {
        if (stream) std::fclose(stream);
        stream = nullptr;
    }

    FILE *stream = nullptr;
    int64_t dataStart = -1;
    int error = 0;
};

}  // namespace

void runSlave() {
    ChunkInterpolator interpolator(processRank);
    PlacedOutput placed;
    printSlaveLine("hello");
    std::vector<unsigned char> result;
    for (;;) {
        // Asleep while it waits, leaving the core to the slaves that compute.
        ProbedMessage probe = awaitAnyMessage();
        if (probe.tag == tagOutputTarget) {
            std::vector<unsigned char> target(static_cast<std::size_t>(probe.count > 0 ? probe.count : 1));
            receiveFromMaster(target.data(), probe.count);
            placed.open(target.data(), probe.count);
            continue;
        }
        std::cout << "    slave " << processRank << ": receiving; length is " << probe.count << std::endl;
        if (probe.count < 1) continue;
        unsigned char *msg = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(probe.count)));
        if (!msg)
            jobAbort(1, "    slave " + std::to_string(processRank) + ": out of memory for a message of " +
                            std::to_string(probe.count) + " bytes");
        int tag = receiveFromMaster(msg, probe.count);
        if (tag == opExit) {
            std::cout << "    slave " << processRank << ": received; length is " << probe.count
                      << " command is exit." << std::endl;
            if (probe.count >= exitMessageBytes) printWorkChunk(std::cout, msg, probe.count);
            std::free(msg);
            break;
        }
        if (tag != opWork) {
            std::cout << "    slave " << processRank << ": " << hostName << ": unrecognized command." << std::endl;
            if (probe.count >= exitMessageBytes) printWorkChunk(std::cout, msg, probe.count);
            std::free(msg);
            continue;
        }
        std::cout << "    slave " << processRank << ": received; length is " << probe.count << std::endl;
        printWorkChunk(std::cout, msg, probe.count);
        if (probe.count >= exitMessageBytes) {
            WorkChunk w = unpackWorkChunk(msg);
            int64_t size = resultMessageBytes(sliceBytes(w.outDataType, w.outCount[0], w.outCount[1]), w.outCount[2]);
            std::cout << "    slave " << processRank << ": allocating " << size << " for result." << std::endl;
        }
        int distanceCode = 0;
        int placedSlices = 0;
        SliceSink sink;
        if (placed.isOpen() && probe.count >= exitMessageBytes) {
            WorkChunk work = unpackWorkChunk(msg);
            sink = placed.sinkFor(work.outDataType, sliceBytes(work.outDataType, work.outCount[0], work.outCount[1]),
                                  work.outFirstZSlice, placedSlices);
        }
        std::string problem = interpolator.compute(msg, probe.count, result, distanceCode, sink);
        if (distanceCode != 0) abort_gridblend(distanceCode);
        if (!problem.empty())
            jobAbort(1, "    slave " + std::to_string(processRank) + ": " + problem + ".");
        ResultChunk r = unpackResultChunk(result.data());
        std::cout << "    slave " << processRank << ": compute time=" << r.computeTime << std::endl;
        std::cout << "    slave " << processRank << ": cpu time=" << r.cpuTime << std::endl;
        std::cout << "    slave " << processRank << ": sending." << std::endl;
        if (!sink) {
            sendBytes(result.data(), r.totalBytes, 0, 0);
        } else if (placedSlices == r.count[2]) {
            sendBytes(result.data(), resultHeaderBytes, 0, tagPlacedResult);
        } else {
            unsigned char unplaced[unplacedResultBytes];
            std::memcpy(unplaced, result.data(), resultHeaderBytes);
            packWriteError(placed.writeError() ? placed.writeError() : EIO, unplaced);
            sendBytes(unplaced, unplacedResultBytes, 0, tagUnplacedResult);
        }
        std::cout << "    slave " << processRank << ": sent." << std::endl;
        std::cout << "slave: free result chunk" << std::endl;
        std::vector<unsigned char>().swap(result);
        std::cout << "slave: free work chunk" << std::endl;
        std::free(msg);
    }
    interpolator.release();
}

}  // namespace regrid
