// frame.h - the master/slave process frame of slabdist and regridder, and
// the messages that every MPI program of the suite sends through it.
//
// slabdist and regridder run every process through frameMain: rank 0
// becomes the master and runs the tool's runMaster, every other rank its
// runSlave. Their messages are contiguous byte buffers that begin with two
// 32-bit words, totalBytes and operation; the master sends work with tag 0
// and exit with tag 2, slaves answer with tag 0. fuzzyseg and the scale
// tools start their roles themselves and use the sends, receives and waits
// below with their own tags. Message fields are packed with
// message_layout.h.
#ifndef MPIFRAME_FRAME_H
#define MPIFRAME_FRAME_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "frame_messages.h"
#include "memory_fit.h"

// Process-wide state, one copy per process.
extern int processRank;        // rank in MPI_COMM_WORLD; 0 until asked
extern char hostName[128];     // host the process runs on, empty if unknown
extern double startTicks;      // tick counter at start, in milliseconds


// Milliseconds of a monotonic clock, as an unsigned 32-bit counter that may
// wrap.
uint32_t readTickCounter();

// Seconds between two tick readings, taken modulo 2^32 so that a counter
// that wraps between them still gives the right time.
double elapsedSeconds(uint32_t startTick, uint32_t endTick);

// Writes the master's elapsed-time line:
// "master <rank>: elapsed time=<s> sec (<min> min)".
void printElapsedTime(std::ostream &out, int rank, uint32_t startTick, uint32_t endTick);

// Prints the two fixed memory-check lines of this process.
void reportMemoryCheck();

// "master <rank>: <host>: hello" and the ORVELAN_ENV line.
void printMasterHello();

// "    slave <rank>: <host>: <what>", e.g. what = "hello" or "hello, in for loop".
void printSlaveLine(const char *what);

// The roles a tool plugs into the frame. runMaster returns the exit status of
// the job (0 on success); beforeStart, when given, runs before MPI starts.
struct FrameRoles {
    int (*runMaster)(int argc, char **argv);
    void (*runSlave)();
    void (*beforeStart)();
};

// The whole life of a process: memory checks, MPI start, role dispatch,
// elapsed time (master), MPI_Finalize. Returns the exit status of main.
int frameMain(int argc, char **argv, const FrameRoles &roles);

// On the master, one entry a rank of the job: the host the process runs on
// and the memory it could still allocate when the job started
// (memfit::usableMemory; the need left 0 for the tool to fill in). Empty on
// the slaves.
const std::vector<memfit::ProcessShare> &jobMemory();

// Number of processes of the job (1 when only the master runs).
int jobSize();

// This process's rank in the job (0 for the master).
int jobRank();

// A probed message: its source, tag and length in bytes.
struct ProbedMessage {
    int source;
    int tag;
    int count;
};

// Blocks until a message from any source with any tag is pending.
ProbedMessage probeAnyMessage();

// The same, looking every 0.1 ms and asleep in between instead of spinning
// in MPI: a process that waits leaves its core to those that work.
ProbedMessage awaitAnyMessage();

// Receives the probed message into buf (at least probe.count bytes).
void receiveProbed(const ProbedMessage &probe, void *buf);

// One stretch of a message received into a place of its own.
struct MessagePart {
    void *place;
    int bytes;
};

// Receives the probed message in pieces: its first parts[0].bytes bytes to
// parts[0].place, the next ones to parts[1].place, and so on, without an
// intermediate copy. The parts' bytes must add up to probe.count; when
// they do not, the job is aborted with a line saying so.
void receiveProbedInParts(const ProbedMessage &probe, const MessagePart *parts, int count);

// Wildcards for the source and tag of probeMessage, awaitMessage,
// receiveMessage and receiveItems.
constexpr int anySource = -1;
constexpr int anyTag = -1;

// Blocks until a message from source with tag (either may be a wildcard)
// is pending; returns it without receiving it.
ProbedMessage probeMessage(int source, int tag);

// The same as a sleeping wait, looking every 0.1 ms (see awaitAnyMessage).
ProbedMessage awaitMessage(int source, int tag);

// Receives the next message from source with tag (either may be a
// wildcard) into buf of capacity bytes and returns what it was. A message
// longer than capacity aborts the job with a line naming its sender, tag
// and length; a shorter one is received whole.
ProbedMessage receiveMessage(int source, int tag, void *buf, int capacity);

// Receives from rank 0 with any tag, as the slaves do; returns the tag.
int receiveFromMaster(void *buf, int count);

// Blocking send of count bytes as MPI_UNSIGNED_CHAR.
void sendBytes(const void *buf, int count, int dest, int tag);

// Sends the same count bytes with tag to every rank of [firstRank, endRank),
// one after the other.
void sendToEach(const void *buf, int count, int firstRank, int endRank, int tag);

// Blocking send of count items of itemBytes bytes each (1, 2, 4 or 8), so
// that a message may hold more than INT_MAX bytes.
void sendItems(const void *buf, int count, int itemBytes, int dest, int tag);

// Receives exactly count items of itemBytes bytes from source with tag
// (sent with sendItems or sendBytes); a message of another length ends the
// job with a line naming the source.
void receiveItems(void *buf, int count, int itemBytes, int source, int tag);

// One block of an exchange among processes: count items at place, sent to
// or received from peer.
struct ExchangeBlock {
    void *place;
    int64_t count;
    int peer;
};

// Sends every block of `sends` to its peer and receives every block of
// `receives` from its peer, items of itemBytes bytes, all with tag: the
// receives are posted first and all complete together, so that peers need
// no order among themselves. A block of more than INT_MAX items, or a
// message of another length than its block, ends the job with a line.
void exchangeBlocks(const std::vector<ExchangeBlock> &sends, const std::vector<ExchangeBlock> &receives,
                    int itemBytes, int tag);

// Sends started one after the other and completed together (MPI_Isend,
// MPI_Waitall), so that their receivers take them at the same time. Every
// buffer must stay as it is until finish() (or the destructor) returns.
class SendBatch {
public:
    SendBatch();
    SendBatch(const SendBatch &) = delete;
    SendBatch &operator=(const SendBatch &) = delete;
    ~SendBatch();

    void start(const void *buf, int count, int dest, int tag);
    // The same for count items of itemBytes bytes (as sendItems).
    void startItems(const void *buf, int count, int itemBytes, int dest, int tag);
    // Waits until every send started has completed.
    void finish();

private:
    struct Requests;
    std::unique_ptr<Requests> requests;
};

// The master's receive buffer for gathering results: it starts empty, is
// reallocated when a longer message arrives and never shrinks.
class ResultReceiver {
public:
    ResultReceiver() = default;
    ResultReceiver(const ResultReceiver &) = delete;
    ResultReceiver &operator=(const ResultReceiver &) = delete;
    ~ResultReceiver();

    // Probes for the next message of any slave and receives it; returns it.
    ProbedMessage receiveNext();
    const unsigned char *data() const { return buffer; }

private:
    unsigned char *buffer = nullptr;
    int capacity = 0;
};

#endif
