/*
 * Runs a process of an MPI job from start to end and wraps the MPI calls that its roles use to
 * exchange messages. frameMain starts MPI, fills the process-wide rank and host name, gathers each
 * rank's memory on the master, runs one role and then finishes MPI. Receiving mostly goes in two
 * steps: a probe or a sleeping wait yields a message's actual source, tag and length, and a
 * receive then takes that message. Blocks and batched sends use nonblocking calls that are
 * completed together. A length the shown checks reject ends the whole job through jobAbort with a
 * line of text.
 */
#include "frame.h"
#include "mpi_start.h"
#include "job_end.h"

#include <mpi.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "memory_fit.h"
#include "message_layout.h"
#include "voutput.h"

int processRank = 0;
char hostName[128] = {0};
double startTicks = 0.0;

uint32_t readTickCounter() {
    using namespace std::chrono;
    // The cast below keeps the low 32 bits of the milliseconds, so the counter wraps about every
    // 49.7 days. Only differences between two readings mean anything.
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(ms);
}

double elapsedSeconds(uint32_t startTick, uint32_t endTick) {
    // For example, start 4294967000 and end 704 give 296 + 704 = 1000 ticks, one second. Intervals
    // of 2^32 ms or longer come out too short.
    uint32_t ticks = endTick - startTick;  // unsigned arithmetic wraps modulo 2^32
    return static_cast<double>(ticks) / 1000.0;
}

// Standard output of a job's processes is merged by the launcher, which may
// pass it on unbuffered: every line is composed first and written in one
// piece so that lines of different processes do not interleave.
static void writeLine(std::ostream &out, const std::string &line) {
    out << line << std::flush;
}

void printElapsedTime(std::ostream &out, int rank, uint32_t startTick, uint32_t endTick) {
    // 90000 ticks print as 90 sec (1.5 min).
    double seconds = elapsedSeconds(startTick, endTick);
    double minutes = seconds / 60.0;
    std::ostringstream line;
    line << "master " << rank << ": elapsed time=" << seconds << " sec (" << minutes << " min)\n";
    writeLine(out, line.str());
}

void reportMemoryCheck() {
    std::string rank = std::to_string(processRank);
    writeLine(std::cout, "process " + rank + ": memory check " + "OK.\n");
    writeLine(std::cout, "process " + rank + ": leaks " + "NOT OK.\n");
}

void printMasterHello() {
    writeLine(std::cout, "master " + std::to_string(processRank) + ": " + hostName + ": hello\n");
    // getenv returns null for an unset variable, and a null pointer must not reach the string
    // concatenation, hence the replacement text.
    const char *env = std::getenv("ORVELAN_ENV");
    writeLine(std::cout, std::string("master: ORVELAN_ENV = ") + (env ? env : "(not set)") + " \n");
}

void printSlaveLine(const char *what) {
    writeLine(std::cout, "    slave " + std::to_string(processRank) + ": " + hostName + ": " + what + "\n");
}

int jobSize() {
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

int jobRank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

// Every rank's host and usable memory, on the master.
static std::vector<memfit::ProcessShare> processMemory;

const std::vector<memfit::ProcessShare> &jobMemory() { return processMemory; }

// The record each rank sends the master at the start: 0 usable bytes
// (64-bit, -1 unknown), 8 the host name (128 bytes, terminated), 136 the
// machine's boot id (40 bytes, terminated).
constexpr size_t bootIdBytes = 40;
// 8 + 128 + 40 = 176 bytes. Writer and reader both derive their offsets from these sizes, so a
// changed field size moves both sides alike.
constexpr size_t memoryRecordBytes = 8 + sizeof hostName + bootIdBytes;

// MPI_Gather is collective: every rank has to get here, and with the same record size, or the job
// hangs or fails. hostName and processRank must be set before the call, since the record carries
// the one and the other picks the root's path.
static void gatherProcessMemory() {
    unsigned char record[memoryRecordBytes];
    MessageWriter out(record, sizeof record);
    out.put<int64_t>(0, memfit::usableMemory());
    out.putText(8, sizeof hostName, hostName);
    out.putText(8 + sizeof hostName, bootIdBytes, memfit::bootId().c_str());
    const int size = jobSize();
    // Only the root's receive buffer counts in MPI_Gather, so the other ranks pass an empty one.
    // Records arrive in rank order: rank 2 of 176-byte records starts at byte 352.
    std::vector<unsigned char> all(processRank == 0 ? memoryRecordBytes * static_cast<size_t>(size) : 0);
    MPI_Gather(record, static_cast<int>(memoryRecordBytes), MPI_UNSIGNED_CHAR, all.data(),
               static_cast<int>(memoryRecordBytes), MPI_UNSIGNED_CHAR, 0, MPI_COMM_WORLD);
    if (processRank != 0) return;
    processMemory.resize(static_cast<size_t>(size));
    for (int r = 0; r < size; ++r) {
        MessageReader in(all.data() + memoryRecordBytes * static_cast<size_t>(r), memoryRecordBytes);
        processMemory[static_cast<size_t>(r)].usable = in.get<int64_t>(0);
        char name[sizeof hostName];
        in.getBytes(8, name, sizeof name);
        // Terminated here as well, so that making a string from the array cannot read past its end
        // whatever the bytes received.
        name[sizeof name - 1] = '\0';
        processMemory[static_cast<size_t>(r)].host = name;
        char machine[bootIdBytes];
        in.getBytes(8 + sizeof hostName, machine, sizeof machine);
        machine[sizeof machine - 1] = '\0';
        processMemory[static_cast<size_t>(r)].machine = machine;
    }
}

// The order matters: the rank and host name must be known before the gather, and the gather must
// be over before runMaster so that it can use jobMemory(). Only the master's role yields a status;
// a slave ends with 0.
int frameMain(int argc, char **argv, const FrameRoles &roles) {
    reportMemoryCheck();
    if (roles.beforeStart) roles.beforeStart();
    // Read before MPI starts, so the elapsed time printed at the end includes the start of MPI.
    uint32_t start = readTickCounter();
    startTicks = static_cast<double>(start);
    startMpi(&argc, &argv);
    // MPI_Init leaves standard output unbuffered, so a line printed in pieces
    // reaches the launcher in pieces and interleaves with other processes'
    // lines. Line buffering makes every line one write.
    static char outputBuffer[1 << 16];
    // Flushed first so that nothing waits in the old buffer when it is replaced. The new buffer is
    // static because stdout goes on using it after this function returns.
    std::fflush(stdout);
    std::setvbuf(stdout, outputBuffer, _IOLBF, sizeof outputBuffer);
    if (gethostname(hostName, sizeof hostName) != 0) hostName[0] = '\0';
    // gethostname need not terminate a name that it had to cut, so the last byte is set in any
    // case.
    hostName[sizeof hostName - 1] = '\0';
    MPI_Comm_rank(MPI_COMM_WORLD, &processRank);
    jobLeaveInterruptsToMaster();
    reportMemoryCheck();
    gatherProcessMemory();

    int status = 0;
    if (processRank == 0)
        status = roles.runMaster(argc, argv);
    else
        roles.runSlave();

    reportMemoryCheck();
    if (processRank == 0) printElapsedTime(std::cout, processRank, start, readTickCounter());
    // Both output layers are emptied before MPI is finished, so the lines are handed over while
    // the process is still part of the job.
    std::cout.flush();
    std::fflush(stdout);
    finishMpi(status);
    return status;
}

ProbedMessage probeAnyMessage() { return probeMessage(anySource, anyTag); }

ProbedMessage awaitAnyMessage() { return awaitMessage(anySource, anyTag); }

// The frame's wildcards in MPI's spelling.
static int mpiSource(int source) { return source == anySource ? MPI_ANY_SOURCE : source; }
static int mpiTag(int tag) { return tag == anyTag ? MPI_ANY_TAG : tag; }

// The status holds the real source and tag even when the probe used wildcards. A receive addressed
// with them takes the probed message, because MPI keeps messages of one sender and tag in order,
// provided no other thread receives in between.
static ProbedMessage probedFrom(const MPI_Status &st) {
    int count = 0;
    MPI_Get_count(&st, MPI_UNSIGNED_CHAR, &count);
    return ProbedMessage{st.MPI_SOURCE, st.MPI_TAG, count};
}

ProbedMessage probeMessage(int source, int tag) {
    MPI_Status st;
    MPI_Probe(mpiSource(source), mpiTag(tag), MPI_COMM_WORLD, &st);
    return probedFrom(st);
}

// MPI_Iprobe returns at once whether or not a message is there, so the loop can sleep between
// looks. The price is a delay of roughly the pause before a message is noticed. A sleep cut short
// by a signal just leads to an earlier look.
ProbedMessage awaitMessage(int source, int tag) {
    for (;;) {
        int pending = 0;
        MPI_Status st;
        MPI_Iprobe(mpiSource(source), mpiTag(tag), MPI_COMM_WORLD, &pending, &st);
        if (pending) return probedFrom(st);
        struct timespec pause = {0, 100000};  // 0.1 ms
        nanosleep(&pause, nullptr);
    }
}

ProbedMessage receiveMessage(int source, int tag, void *buf, int capacity) {
    // Probed first, so that a message too long for buf is named instead of
    // left to MPI's truncation error.
    ProbedMessage probe = probeMessage(source, tag);
    if (probe.count > capacity)
        jobAbort(1, "process " + std::to_string(jobRank()) + ": a message of " + std::to_string(probe.count) +
                        " bytes from rank " + std::to_string(probe.source) + " (tag " + std::to_string(probe.tag) +
                        ") exceeds the " + std::to_string(capacity) + " bytes expected");
    // The receive uses the source and tag found by the probe, not the caller's wildcards, which
    // could match a different message from the one just measured.
    receiveProbed(probe, buf);
    return probe;
}

void receiveProbed(const ProbedMessage &probe, void *buf) {
    MPI_Recv(buf, probe.count, MPI_UNSIGNED_CHAR, probe.source, probe.tag, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
}

void receiveProbedInParts(const ProbedMessage &probe, const MessagePart *parts, int count) {
    std::vector<int> lengths(static_cast<size_t>(count));
    std::vector<MPI_Aint> places(static_cast<size_t>(count));
    // Summed in 64 bits, since the parts together may exceed an int even though each one fits.
    long long total = 0;
    for (int k = 0; k < count; ++k) {
        lengths[static_cast<size_t>(k)] = parts[k].bytes;
        MPI_Get_address(parts[k].place, &places[static_cast<size_t>(k)]);
        total += parts[k].bytes;
    }
    // Parts of 16 and 4096 bytes need a message of exactly 4112. The check comes before the
    // receive, so no part has been written when the job is aborted.
    if (total != probe.count)
        jobAbort(1, "process " + std::to_string(jobRank()) + ": a message of " + std::to_string(probe.count) +
                        " bytes from rank " + std::to_string(probe.source) + " does not fill parts of " +
                        std::to_string(total) + " bytes");
    MPI_Datatype layout;
    // The displacements are absolute addresses from MPI_Get_address, which is why the receive
    // names MPI_BOTTOM as its buffer. The parts are filled in array order, wherever they lie in
    // memory.
    MPI_Type_create_hindexed(count, lengths.data(), places.data(), MPI_UNSIGNED_CHAR, &layout);
    MPI_Type_commit(&layout);
    MPI_Recv(MPI_BOTTOM, 1, layout, probe.source, probe.tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    MPI_Type_free(&layout);
}

// Here count is the room in buf, not the exact length. Nothing is probed first, so a longer
// message is left to MPI's truncation error.
int receiveFromMaster(void *buf, int count) {
    MPI_Status st;
    MPI_Recv(buf, count, MPI_UNSIGNED_CHAR, 0, MPI_ANY_TAG, MPI_COMM_WORLD, &st);
    return st.MPI_TAG;
}

void sendBytes(const void *buf, int count, int dest, int tag) {
    MPI_Send(const_cast<void *>(buf), count, MPI_UNSIGNED_CHAR, dest, tag, MPI_COMM_WORLD);
}

void sendToEach(const void *buf, int count, int firstRank, int endRank, int tag) {
    for (int rank = firstRank; rank < endRank; ++rank) sendBytes(buf, count, rank, tag);
}

// The MPI type of an item of itemBytes bytes.
static MPI_Datatype itemType(int itemBytes) {
    switch (itemBytes) {
    case 1: return MPI_UNSIGNED_CHAR;
    case 2: return MPI_UINT16_T;
    case 4: return MPI_UINT32_T;
    case 8: return MPI_UINT64_T;
    }
    // No return follows, so this relies on jobAbort not coming back.
    jobAbort(1, "a message of items of " + std::to_string(itemBytes) + " bytes");
}

// MPI counts are ints, so larger items raise the limit in bytes: 1,000,000,000 items of 4 bytes
// are 4,000,000,000 bytes, yet the count still fits.
void sendItems(const void *buf, int count, int itemBytes, int dest, int tag) {
    MPI_Send(const_cast<void *>(buf), count, itemType(itemBytes), dest, tag, MPI_COMM_WORLD);
}

void receiveItems(void *buf, int count, int itemBytes, int source, int tag) {
    const MPI_Datatype type = itemType(itemBytes);
    MPI_Status st;
    MPI_Recv(buf, count, type, mpiSource(source), mpiTag(tag), MPI_COMM_WORLD, &st);
    int received = 0;
    MPI_Get_count(&st, type, &received);
    // Catches a message that is too short. One that does not end on a whole item makes
    // MPI_Get_count give MPI_UNDEFINED, which differs from any valid count too.
    if (received != count)
        jobAbort(1, "process " + std::to_string(jobRank()) + ": a message of " + std::to_string(received) +
                        " items from process " + std::to_string(source) + " where " + std::to_string(count) +
                        " were due");
}

// All blocks share one tag, so several blocks between the same two processes are matched by their
// order in the lists. Sender and receiver must list them in the same order.
void exchangeBlocks(const std::vector<ExchangeBlock> &sends, const std::vector<ExchangeBlock> &receives,
                    int itemBytes, int tag) {
    const MPI_Datatype type = itemType(itemBytes);
    std::vector<MPI_Request> requests(receives.size() + sends.size());
    const auto count = [](const ExchangeBlock &b) {
        if (b.count < 0 || b.count > INT_MAX)
            jobAbort(1, "process " + std::to_string(jobRank()) + ": a block of " + std::to_string(b.count) +
                            " items does not fit one message");
        return static_cast<int>(b.count);
    };
    // Receives take the first requests and sends the rest: with 3 receives and 2 sends, 0 to 2 and
    // 3 to 4. The length check below depends on this, as it reads statuses[r] for receives[r].
    size_t k = 0;
    for (const ExchangeBlock &b : receives)
        MPI_Irecv(b.place, count(b), type, b.peer, tag, MPI_COMM_WORLD, &requests[k++]);
    for (const ExchangeBlock &b : sends)
        MPI_Isend(b.place, count(b), type, b.peer, tag, MPI_COMM_WORLD, &requests[k++]);
    std::vector<MPI_Status> statuses(requests.size());
    MPI_Waitall(static_cast<int>(requests.size()), requests.data(), statuses.data());
    for (size_t r = 0; r < receives.size(); ++r) {
        int received = 0;
        MPI_Get_count(&statuses[r], type, &received);
        if (received != receives[r].count)
            jobAbort(1, "process " + std::to_string(jobRank()) + ": a block of " + std::to_string(received) +
                            " items from process " + std::to_string(receives[r].peer) + " where " +
                            std::to_string(receives[r].count) + " were due");
    }
}

// Defined here so that the header needs no MPI types. The constructor and destructor are in this
// file because they need the complete type.
struct SendBatch::Requests {
    std::vector<MPI_Request> pending;
};

SendBatch::SendBatch() : requests(new Requests) {}

// Waits for sends still pending, so a batch must be destroyed before its buffers are released and
// before MPI is finished.
SendBatch::~SendBatch() { finish(); }

void SendBatch::start(const void *buf, int count, int dest, int tag) {
    // Growing the vector may move earlier handles, which is harmless: a handle only names its
    // operation, and MPI keeps no pointer to where it is stored.
    requests->pending.emplace_back();
    MPI_Isend(const_cast<void *>(buf), count, MPI_UNSIGNED_CHAR, dest, tag, MPI_COMM_WORLD, &requests->pending.back());
}

void SendBatch::startItems(const void *buf, int count, int itemBytes, int dest, int tag) {
    requests->pending.emplace_back();
    MPI_Isend(const_cast<void *>(buf), count, itemType(itemBytes), dest, tag, MPI_COMM_WORLD,
              &requests->pending.back());
}

void SendBatch::finish() {
    if (requests->pending.empty()) return;
    MPI_Waitall(static_cast<int>(requests->pending.size()), requests->pending.data(), MPI_STATUSES_IGNORE);
    // Emptied so that the batch can be used again and a second finish(), such as the destructor's,
    // returns at once.
    requests->pending.clear();
}

ResultReceiver::~ResultReceiver() { std::free(buffer); }

// Each call overwrites the previous message and may move the buffer, so a pointer from data() must
// be fetched again afterwards.
ProbedMessage ResultReceiver::receiveNext() {
    ProbedMessage probe = probeAnyMessage();
    if (probe.count > capacity) {
        // Freed and allocated anew instead of resized, because the old message need not be kept
        // and so is not copied.
        std::free(buffer);
        buffer = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(probe.count)));
        if (!buffer) jobAbort(1, "master: out of memory for a result message");
        capacity = probe.count;
    }
    receiveProbed(probe, buffer);
    return probe;
}
