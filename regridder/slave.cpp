/*
 * Receives work messages from the master in a loop, interpolates each one and sends back the
 * result, until the exit message comes. An output target message points the loop at a file to
 * write into; while that file is open, slices go straight into it and the reply carries only the
 * header. Otherwise the slices travel in the reply. The open file is kept from one work message to
 * the next. A failure in computing ends the whole job, whereas a failed write is reported to the
 * master in the reply.
 */
#include "slave.h"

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
#include "joined_output.h"
#include "shape.h"
#include "vheader.h"

namespace regrid {

void abort_gridblend(int code) {
    // Holds a usable text in case decoding writes nothing; the last byte is zeroed afterwards so
    // that a text filling all 200 bytes still ends.
    char msg[200] = "the distance map could not be computed";
    VDecodeError("regridder", "abort_gridblend", code, msg);
    msg[sizeof msg - 1] = '\0';
    jobAbort(1, msg);
}

namespace {

// The master's temporary, when this slave can open it (joined_output.h):
// takes the master's target message (length bytes).
void joinOutput(JoinedOutput &placed, const unsigned char *msg, int length) {
    // Closing comes first, so a message that is too short or of another operation leaves no file
    // open and later slices go back in the replies.
    placed.close();
    if (length < outputTargetBytes) return;
    OutputTarget target = unpackOutputTarget(msg);
    if (target.operation != opOutputTarget) return;
    placed.open(target.join);
}

// A sink writing the slices of a chunk whose first output slice is
// firstZSlice into the joined output; slices counts those written. A write
// that fails closes the file; the master is told and ends the run.
SliceSink sinkInto(JoinedOutput &placed, int dataType, int64_t D, int firstZSlice, int &slices) {
    // The sink keeps references to placed and slices, so both must outlive it.
    slices = 0;
    return [&placed, dataType, D, firstZSlice, &slices](int first, int count, unsigned char *bytes) {
        const int item = itemBytes(dataType);
        const int items = static_cast<int>(D * count / item);
        // For 480 x 320 slices of 16 bits D is 307200; with firstZSlice 99, first 2 and count 2
        // the write starts at 307200 * 101 = 31027200 and takes 307200 items.
        if (!placed.write(D * (static_cast<int64_t>(firstZSlice) + first), bytes, item, items)) return false;
        slices += count;
        return true;
    };
}

}  // namespace

void runSlave() {
    ChunkInterpolator interpolator(processRank);
    JoinedOutput placed;
    printSlaveLine("hello");
    std::vector<unsigned char> result;
    for (;;) {
        // Asleep while it waits, leaving the core to the slaves that compute.
        ProbedMessage probe = awaitAnyMessage();
        if (probe.tag == tagOutputTarget) {
            // At least one byte is allocated, so an empty target message has a buffer too;
            // joinOutput then only closes the current file.
            std::vector<unsigned char> target(static_cast<std::size_t>(probe.count > 0 ? probe.count : 1));
            receiveFromMaster(target.data(), probe.count);
            joinOutput(placed, target.data(), probe.count);
            continue;
        }
        std::cout << "    slave " << processRank << ": receiving; length is " << probe.count << std::endl;
        if (probe.count < 1) continue;
        unsigned char *msg = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(probe.count)));
        if (!msg)
            jobAbort(1, "    slave " + std::to_string(processRank) + ": out of memory for a message of " +
                            std::to_string(probe.count) + " bytes");
        // The message tag, not the operation field inside the message, selects the command.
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
        // Unpacking reads fields at fixed offsets, so it needs a message long enough to hold them.
        if (probe.count >= exitMessageBytes) {
            WorkChunk w = unpackWorkChunk(msg);
            int64_t size = resultMessageBytes(sliceBytes(w.outDataType, w.outCount[0], w.outCount[1]), w.outCount[2]);
            std::cout << "    slave " << processRank << ": allocating " << size << " for result." << std::endl;
        }
        int distanceCode = 0;
        // Declared outside the block below because the sink counts into it while compute runs.
        int placedSlices = 0;
        // Left empty, it makes compute put the slices behind the header in result.
        SliceSink sink;
        if (placed.isOpen() && probe.count >= exitMessageBytes) {
            WorkChunk work = unpackWorkChunk(msg);
            sink = sinkInto(placed, work.outDataType, sliceBytes(work.outDataType, work.outCount[0], work.outCount[1]),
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
        // totalBytes counts the slices even when a sink took them and result is the header alone,
        // so it is the length to send only without a sink.
        if (!sink) {
            sendBytes(result.data(), r.totalBytes, 0, 0);
        } else if (placedSlices == r.count[2]) {
            sendBytes(result.data(), resultHeaderBytes, 0, tagPlacedResult);
        } else {
            // Some slices were not written. EIO stands in when no errno was kept, because 0 is
            // what unpackWriteError gives for a message without a code.
            unsigned char unplaced[unplacedResultBytes];
            std::memcpy(unplaced, result.data(), resultHeaderBytes);
            packWriteError(placed.error() ? placed.error() : EIO, unplaced);
            sendBytes(unplaced, unplacedResultBytes, 0, tagUnplacedResult);
        }
        std::cout << "    slave " << processRank << ": sent." << std::endl;
        std::cout << "slave: free result chunk" << std::endl;
        // Swapping with an empty vector gives the memory back before the next wait; clear would
        // keep the capacity.
        std::vector<unsigned char>().swap(result);
        std::cout << "slave: free work chunk" << std::endl;
        std::free(msg);
    }
    interpolator.release();
}

}  // namespace regrid
