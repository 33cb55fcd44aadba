#include "regrid_master.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "chunks.h"
#include "frame.h"
#include "job_end.h"
#include "regrid_memory.h"
#include "memory_fit.h"
#include "phase_log.h"
#include "options.h"
#include "plan.h"
#include "slave.h"
#include "vheader.h"
#include "vnumber.h"
#include "voutput.h"
#include "vprogram.h"
#include "vscene.h"

namespace regrid {

namespace {

// A failure of the master: its line (standard error), its exit status, and
// whether the usage text goes with it.
struct MasterFailure {
    std::string message;
    int status;
    bool usage = false;
};

[[noreturn]] void fail(const std::string &message, int status = -1) { throw MasterFailure{message, status}; }
[[noreturn]] void failWithUsage(const std::string &message) { throw MasterFailure{message, 1, true}; }

// Positions fp offset bytes after its header; the offset may pass 2^31.
bool locateData(FILE *fp, int64_t offset) {
    if (VLocateData(fp, 0) != 0) return false;
    return fseeko(fp, static_cast<off_t>(offset), SEEK_CUR) == 0;
}

// One task at a time on a thread of its own, such as a result being written
// while the master hands out the next chunk and waits for the next result
// (the master leaves the result alone until wait() returns). The task's
// failure line, if any, is kept for wait().
class BackgroundTask {
public:
    BackgroundTask() = default;
    BackgroundTask(const BackgroundTask &) = delete;
    BackgroundTask &operator=(const BackgroundTask &) = delete;
    ~BackgroundTask() { wait(); }

    // Starts task (returning its failure line, else empty) once the one
    // before has ended.
    template <typename Task>
    void start(Task task) {
        wait();
        thread = std::thread([this, task] { failure = task(); });
    }
    // Waits for the task started last; returns its failure line, else empty.
    std::string wait() {
        if (thread.joinable()) thread.join();
        return failure;
    }

private:
    std::string failure;
    std::thread thread;
};

class Master {
public:
    ~Master();
    int run(int argc, char **argv);

private:
    // The command line, the input's header and the output's, before any
    // output is opened.
    void setUp(int argc, char **argv);
    // The output's temporary with its header.
    void openOutput();
    // The output's value range before the first result widens it.
    void resetValueRange();
    // The one-process job: every chunk computed and written here.
    void computeAlone();
    // A first chunk to every slave.
    void sendFirstChunks();
    // Every result, each slave given its next chunk until none are left;
    // offered: the slaves may write into the output themselves.
    void gatherResults(bool offered);
    // Fails the run with the reason of a slave's failed write (probe's message).
    [[noreturn]] void failUnplaced(const ProbedMessage &probe);
    // The final header, the slaves' exit and the commit.
    void finishOutput();
    void readInput();
    void checkInput();
    void buildOutputHeader();
    void printGeometry();
    void prepareWork();
    void initFiles();
    // Sends every slave the output's temporary, which those on this host
    // write into themselves; false when it cannot be shared.
    bool offerOutput();
    void checkPlannedSizes();
    // Refuses, before the output is opened, a job whose processes would not
    // fit the memory of their hosts; with -v, prints what each needs.
    void checkRoom();
    // Refuses, before the output is opened, an output larger than the free
    // space of its file system.
    void checkDisk();
    int planNext();
    // Reads the planned chunk into message (the work buffer unless given)
    // and sends it to rank; with a batch the send is only started.
    void assignWork(int rank, unsigned char *message = nullptr, SendBatch *batch = nullptr);
    void takeResult(unsigned char *result, int64_t length, int source);
    void saveWork(unsigned char *result);
    // Writes the slices of a result in one block at their place in the output
    // (converting them in place to file order) and starts them to disk;
    // returns the failure line, else empty.
    std::string writeResult(unsigned char *result);
    void rewriteHeader();
    void sendExitMessages();

    Options options;
    VInputScene input;
    VOutputFile *output = nullptr;
    FILE *out = nullptr;  // output's stream
    VHeader outh{};

    int X = 0, Y = 0, n = 0, Xo = 0, Yo = 0;
    float px = 0, py = 0;
    std::vector<float> inLocations, outputLocations;
    std::vector<unsigned char> doneFlags;
    int dataType = 0, itemSize = 1;
    int64_t B = 0, D = 0;
    int64_t workBytes = 0;
    int64_t largestResult = 0;  // bytes of the largest result the plan makes
    long headerEnd = 0;
    long long dataStart = -1;  // file position of the first output slice, -1 when unknown
    unsigned char *workBuffer = nullptr;
    WorkChunk work;
    int size = 1;
    int outstanding = 0;
    bool slavesDone = false;  // exit messages sent
    ChunkInterpolator localInterpolator{0};  // the one-process job computes its chunks itself
    std::vector<unsigned char> localResult;
    PhaseLog phases{"regridder"};
};

Master::~Master() {
    std::free(workBuffer);
    VReleaseHeader(&outh);
    VOutputAbandon(output);
}

void Master::readInput() {
    std::cout << "master: open " << options.input << std::endl;
    const VInputScene::Outcome opened = input.open(options.input.c_str());
    if (opened == VInputScene::NOT_OPENED)
        fail("Can't read the input file's header: " + options.input + ".\n" + options.input + ": " +
             std::strerror(input.openError()));
    if (opened == VInputScene::REFUSED) {
        const char *hint = input.hint();
        fail("Can't read the input file's header: " + options.input + "." + (hint ? std::string("\n") + hint : ""));
    }
}

void Master::checkInput() {
    const std::string &path = options.input;
    const VSceneSection &s = input.header().scn;
    if (s.dimension != 3)
        fail("regridder: " + path + ": a scene of dimension " + std::to_string(s.dimension) +
             "; only 3-D scenes are taken.");
    if (s.num_of_bits != 1 && s.num_of_bits != 8 && s.num_of_bits != 16)
        fail("regridder: " + path + ": invh.scn.num_of_bits=" + std::to_string(s.num_of_bits) +
             "; only 1, 8 or 16 bits per voxel are taken.");
    X = s.xysize[0];
    Y = s.xysize[1];
    if (X < 1 || Y < 1)
        fail("regridder: " + path + ": slice extents " + std::to_string(X) + " x " + std::to_string(Y) +
             " are not positive.");
    if (!s.num_of_subscenes || s.num_of_subscenes[0] < 1)
        fail("regridder: " + path + ": the scene has no slices (num_of_subscenes " +
             std::to_string(s.num_of_subscenes ? s.num_of_subscenes[0] : 0) + ").");
    n = s.num_of_subscenes[0];
    if (!s.loc_of_subscenes) fail("regridder: " + path + ": the header has no slice locations.");
    px = s.xypixsz[0];
    py = s.xypixsz[1];
    if (!(px > 0.0f) || !(py > 0.0f) || !std::isfinite(px) || !std::isfinite(py))
        fail("regridder: " + path + ": voxel size " + std::to_string(px) + " x " + std::to_string(py) +
             " is not positive.");
    inLocations.assign(s.loc_of_subscenes, s.loc_of_subscenes + n);
    for (int k = 0; k < n; ++k) {
        if (!std::isfinite(inLocations[k]))
            fail("regridder: " + path + ": slice location " + std::to_string(k) + " is not a number.");
        if (k > 0 && !(inLocations[k] > inLocations[k - 1]))
            fail("regridder: " + path + ": slice locations are not strictly increasing (slice " +
                 std::to_string(k) + " at " + std::to_string(inLocations[k]) + " follows " +
                 std::to_string(inLocations[k - 1]) + ").");
    }
    dataType = s.num_of_bits == 1 ? typeBinary : (s.num_of_bits == 8 ? typeUInt8 : typeUInt16);
    itemSize = s.num_of_bits == 16 ? 2 : 1;
    B = sliceBytes(dataType, X, Y);

    // The voxel data must hold every slice the header promises.
    int hdrlen = 0;
    if (VGetHeaderLength(input.stream(), &hdrlen) != 0) fail("Can't read the input file's header: " + path + ".");
    if (fseeko(input.stream(), 0, SEEK_END) != 0) fail("regridder: " + path + ": cannot seek in the file.");
    int64_t fileBytes = static_cast<int64_t>(ftello(input.stream()));
    int64_t needed = static_cast<int64_t>(hdrlen) + B * n;
    if (fileBytes < needed)
        fail("regridder: " + path + ": voxel data shorter than the header promises (" +
             std::to_string(fileBytes - hdrlen) + " bytes of " + std::to_string(B * n) + ").");

    // Output geometry.
    if (!outputExtent(X, px, options.p1, Xo) || !outputExtent(Y, py, options.p2, Yo))
        failWithUsage("regridder: pixel sizes " + std::to_string(options.p1) + " x " + std::to_string(options.p2) +
                      " give output slices outside 1 to 32767 voxels along x or y.");
    std::string why;
    if (!computeOutputLocations(inLocations, options.p3, outputLocations, why)) failWithUsage(why);
    doneFlags.assign(outputLocations.size(), 0);

    // The in-plane kernels read two neighbours (three for the cubic) along
    // each axis, unless the grid stays the same and the slice is copied.
    double rx = static_cast<double>(options.p1) / static_cast<double>(px);
    double ry = static_cast<double>(options.p2) / static_cast<double>(py);
    // An axis that keeps its grid is copied, whatever its extent.
    bool keepX = Xo == X && rx == 1.0, keepY = Yo == Y && ry == 1.0;
    int needX = options.degree[0] == 3 ? 3 : 2, needY = options.degree[1] == 3 ? 3 : 2;
    if ((!keepX && X < needX) || (!keepY && Y < needY))
        fail("regridder: " + path + ": slices of " + std::to_string(X) + " x " + std::to_string(Y) +
                 " voxels are too small for the chosen interpolation (it needs at least " + std::to_string(needX) +
                 " along x and " + std::to_string(needY) + " along y).",
             1);

    workBytes = workMessageBytes(options.slicesPerChunk, B);
    if (!fitsMessage(workBytes))
        fail("regridder: spc=" + std::to_string(options.slicesPerChunk) + " slices of " + std::to_string(B) +
                 " bytes make work messages of " + std::to_string(workBytes) + " bytes, more than a message holds.",
             1);
    D = sliceBytes(dataType, Xo, Yo);
    checkPlannedSizes();

}

// Plans every chunk in advance (the plan does not depend on which slave
// takes a chunk) to refuse a result that would not fit a message before any
// work is sent.
void Master::checkPlannedSizes() {
    std::vector<unsigned char> flags(outputLocations.size(), 0);
    while (!flags.empty() && !flags.back()) {
        ChunkPlan plan = planChunk(inLocations, outputLocations, flags, options.degree[2], options.slicesPerChunk);
        if (plan.outSlices < 1) break;
        int64_t bytes = resultMessageBytes(D, plan.outSlices);
        if (bytes > largestResult) largestResult = bytes;
        if (!fitsMessage(bytes))
            fail("regridder: a chunk of " + std::to_string(plan.outSlices) + " output slices of " + std::to_string(D) +
                     " bytes makes a result of " + std::to_string(bytes) +
                     " bytes, more than a message holds; use a smaller spc.",
                 1);
    }
}

void Master::checkRoom() {
    const std::string fault = memfit::memoryLimitSettingFault();
    if (!fault.empty()) fail("regridder: " + fault, 1);
    RegridMemoryRun run;
    run.X = X;
    run.Y = Y;
    run.Xo = Xo;
    run.Yo = Yo;
    run.workBytes = workBytes;
    run.largestResult = largestResult;
    run.slaves = size - 1;
    run.labels = options.labels;
    run.chunkOutSlices = D > 0 ? (largestResult - resultHeaderBytes) / D : 0;
    run.chunkInSlices = options.slicesPerChunk;
    const RegridMemoryPlan plan = planRegridMemory(run);
    if (options.verbose)
        std::cout << "regridder: memory: master " << memfit::megabytes(plan.master)
                  << (size > 1 ? ", slaves " + memfit::megabytes(plan.slave) + " each" : std::string())
                  << " (whatever the number of slices)" << std::endl;
    std::vector<memfit::ProcessShare> shares = jobMemory();
    if (shares.size() != static_cast<size_t>(size)) return;
    for (size_t r = 0; r < shares.size(); ++r) shares[r].need = r == 0 ? plan.master : plan.slave;
    const std::string why = memfit::checkJobFits(shares, plan.shape);
    if (!why.empty())
        fail("regridder: Can't run the job on " + options.input + " with spc=" + std::to_string(options.slicesPerChunk) +
                 ": " + why + "; or use a smaller spc.",
             1);
}

void Master::checkDisk() {
    // The output's header is about as long as the input's.
    int hdrlen = 0;
    if (VGetHeaderLength(input.stream(), &hdrlen) != 0) hdrlen = 0;
    char why[8192];
    if (VOutputCheckRoom(options.output.c_str(), hdrlen + D * static_cast<int64_t>(outputLocations.size()), why,
                         sizeof why) != 0)
        fail("regridder: " + std::string(why) + ".", 1);
}

void Master::buildOutputHeader() {
    if (VCopyHeader(&outh, &input.header()) != 0) fail("regridder: out of memory for the output header.");
    const int nOut = static_cast<int>(outputLocations.size());
    const VSceneSection &ins = input.header().scn;
    int values = ins.num_of_density_values;
    bool haveRange = values >= 1 && ins.smallest_density_value && ins.largest_density_value;
    if (!haveRange) values = 1;
    short *outSubscenes = VReplaceItem(outh.scn.num_of_subscenes, 1);
    float *outLocationsArray = VReplaceItem(outh.scn.loc_of_subscenes, static_cast<size_t>(nOut));
    float *outSmallest = VReplaceItem(outh.scn.smallest_density_value, static_cast<size_t>(values));
    float *outLargest = VReplaceItem(outh.scn.largest_density_value, static_cast<size_t>(values));
    if (!outSubscenes || !outLocationsArray || !outSmallest || !outLargest)
        fail("regridder: out of memory for the output header.");
    outSubscenes[0] = static_cast<short>(nOut);
    for (int k = 0; k < nOut; ++k) outLocationsArray[k] = outputLocations[k];
    if (haveRange) {
        std::memcpy(outSmallest, ins.smallest_density_value, sizeof(float) * static_cast<size_t>(values));
        std::memcpy(outLargest, ins.largest_density_value, sizeof(float) * static_cast<size_t>(values));
    } else {
        outh.scn.num_of_density_values = 1;
        outh.scn.num_of_density_values_valid = 1;
    }
    // The header is written again with the output's range, and the slices
    // lie behind it: the first write carries non-negative placeholders, whose
    // texts are as long as those of any output range.
    outSmallest[0] = 0.0f;
    outLargest[0] = 0.0f;
    outh.scn.smallest_density_value_valid = 1;
    outh.scn.largest_density_value_valid = 1;
    outh.scn.xypixsz[0] = options.p1;
    outh.scn.xypixsz[1] = options.p2;
    outh.scn.xysize[0] = static_cast<short>(Xo);
    outh.scn.xysize[1] = static_cast<short>(Yo);
}

void Master::printGeometry() {
    // One slice has no second location: its spacing is p3.
    float inDz = n > 1 ? inLocations[1] - inLocations[0] : options.p3;
    float outDz = outputLocations.size() > 1 ? outputLocations[1] - outputLocations[0] : options.p3;
    std::cout << "input  (x,y,z)=(" << static_cast<short>(X) << "," << static_cast<short>(Y) << ","
              << static_cast<short>(n) << ")"
              << " (" << px << "," << py << "," << inDz << ")" << std::endl;
    std::cout << "output (x,y,z)=(" << static_cast<short>(Xo) << "," << static_cast<short>(Yo) << ","
              << static_cast<short>(outputLocations.size()) << ")"
              << " (" << options.p1 << "," << options.p2 << "," << outDz << ")" << std::endl;
}

void Master::prepareWork() {
    workBuffer = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(workBytes), 1));
    if (!workBuffer)
        fail("regridder: out of memory for a work message of " + std::to_string(workBytes) + " bytes.");
    work = runWorkChunk(options, X, Y, px, py, inLocations, Xo, Yo, outputLocations[0], dataType, workBytes);
    packWorkChunk(work, workBuffer);
}

void Master::initFiles() {
    std::cout << "master: initFiles()" << std::endl;
    VLocateData(input.stream(), 0);
    // Results are written at positions taken from the header as read back.
    dataStart = VLocateData(out, 0) == 0 ? static_cast<long long>(ftello(out)) : -1;
    // The whole output's space is taken before any work: a disk too full
    // for it ends the run now.
    if (dataStart >= 0 &&
        VOutputReserve(output, dataStart + D * static_cast<int64_t>(outputLocations.size())) != 0)
        fail("Can't write the output file " + options.output + ".\n" + options.output + ": " + std::strerror(errno));
}

bool Master::offerOutput() {
    OutputTarget target;
    if (!joinTargetOf(output, dataStart, &target.join)) return false;
    target.totalBytes = outputTargetBytes;
    target.operation = opOutputTarget;
    std::vector<unsigned char> message(static_cast<size_t>(outputTargetBytes));
    packOutputTarget(target, message.data());
    for (int rank = 1; rank < size; ++rank) sendBytes(message.data(), outputTargetBytes, rank, tagOutputTarget);
    return true;
}

int Master::planNext() {
    ChunkPlan plan = planChunk(inLocations, outputLocations, doneFlags, options.degree[2], options.slicesPerChunk);
    applyChunkPlan(work, plan);
    return plan.outSlices;
}

void Master::assignWork(int rank, unsigned char *message, SendBatch *batch) {
    if (!message) message = workBuffer;
    const int S = options.slicesPerChunk;
    const int a = work.inFirstZSlice;
    const int64_t offset = B * a;
    std::cout << "master " << processRank << ": assignWork() to " << rank << ".  "
              << "seeking to " << offset << ".  " << std::flush;
    if (!locateData(input.stream(), offset))
        fail("Can't seek to " + std::to_string(offset) + " in the input file.\n" + options.input + ": " +
             std::strerror(errno));
    std::cout << " SlicesPerChunk=" << S << " num_of_subscenes=" << n << " inFirstZSlice=" << a << " "
              << std::flush;
    unsigned char *dataArea = message + workHeaderBytes;
    unsigned char *slices = dataArea + work.inDataOffset;
    const bool full = S < n - a;
    const int c = full ? S : n - a;
    if (full)
        std::cout << "master: reading " << S << " slice(s).  " << std::flush;
    else
        std::cout << "master: reading remaining " << c << " slices.  " << std::flush;
    const int items = static_cast<int>(B * c / itemSize);
    int got = 0;
    int r = VReadData(slices, itemSize, items, input.stream(), &got);
    if (r == 0 && got != items) r = V_ERR_READ;
    if (r != 0) {
        // The fixed lines name no file: the path and the reason follow.
        const std::string where = "\n" + options.input + ": " +
                                  (std::ferror(input.stream()) ? std::string(std::strerror(errno)) : std::string("the file ends too soon"));
        if (full)
            fail("Can't read the input file (1). err=" + std::to_string(r) + " size=" + std::to_string(itemSize) +
                 " count=" + std::to_string(items) + " offset=" + std::to_string(work.inDataOffset) +
                 " SlicesPerChunk=" + std::to_string(S) + " num_of_subscenes=" + std::to_string(n) +
                 " inFirstZSlice=" + std::to_string(a) + where);
        fail("Can't read the input file (2)." + where);
    }
    std::memcpy(dataArea + work.inZLocationOffset, inLocations.data() + a, sizeof(float) * static_cast<size_t>(c));
    if (!full) std::memset(slices + B * c, 0, static_cast<size_t>(B * (S - c)));
    work.inCount[2] = c;
    packWorkChunk(work, message);
    if (rank == 0) {
        // A job without slaves: compute the chunk here and take its result.
        int distanceCode = 0;
        std::string problem = localInterpolator.compute(workBuffer, workBytes, localResult, distanceCode);
        if (distanceCode != 0) abort_gridblend(distanceCode);
        if (!problem.empty()) fail("regridder: " + problem + ".");
        ++outstanding;
        takeResult(localResult.data(), static_cast<int64_t>(localResult.size()), 0);
        return;
    }
    std::cout << "master: sending " << work.totalBytes << std::endl;
    if (batch)
        batch->start(message, work.totalBytes, rank, opWork);
    else
        sendBytes(message, work.totalBytes, rank, opWork);
    ++outstanding;
}

void Master::takeResult(unsigned char *result, int64_t length, int source) {
    std::cout << "master " << processRank << ": received from " << source << " " << length << " bytes" << std::endl;
    if (length < resultHeaderBytes) fail("regridder: a result of " + std::to_string(length) + " bytes is too short.");
    ResultChunk r = unpackResultChunk(result);
    if (r.count[0] != Xo || r.count[1] != Yo || r.count[2] < 1 || r.firstZSlice < 0 ||
        static_cast<int64_t>(r.firstZSlice) + r.count[2] > static_cast<int64_t>(outputLocations.size()) ||
        resultMessageBytes(D, r.count[2]) > length)
        fail("regridder: a result from process " + std::to_string(source) + " does not match the output scene.");
    float &smallest = outh.scn.smallest_density_value[0];
    float &largest = outh.scn.largest_density_value[0];
    if (static_cast<float>(r.minValue) < smallest) smallest = static_cast<float>(r.minValue);
    if (static_cast<float>(r.maxValue) > largest) largest = static_cast<float>(r.maxValue);
    saveWork(result);
    --outstanding;
}

void Master::saveWork(unsigned char *result) {
    ResultChunk r = unpackResultChunk(result);
    std::cout << "master " << processRank << ": saveWork(): ";
    printResultChunk(std::cout, result);
    const int64_t offset = D * r.firstZSlice;
    std::cout << "master " << processRank << ": saveWork(): "
              << "seeking to " << offset << " firstZSlice=" << r.firstZSlice << std::endl;
    const int64_t bytes = D * r.count[2];
    std::cout << "master " << processRank << ": saveWork(): "
              << "writing " << bytes << std::endl;
    // With slaves, the result is written once its slave has the next chunk
    // (or was written by the slave).
    if (size == 1) {
        std::string problem = writeResult(result);
        if (!problem.empty()) fail(problem);
    }
    std::cout << "master " << processRank << ": saveWork(): done." << std::endl;
}

std::string Master::writeResult(unsigned char *result) {
    ResultChunk r = unpackResultChunk(result);
    if (dataStart < 0) return "Can't seek the output file " + options.output + ".";
    const long long position = dataStart + D * r.firstZSlice;
    const int64_t bytes = D * r.count[2];
    const int bytesPerItem = itemBytes(dataType);
    const int items = static_cast<int>(bytes / bytesPerItem);
    int written = 0;
    int code = VWriteDataAt(result + resultHeaderBytes, bytesPerItem, items, out, position, &written);
    if (code == V_ERR_SEEK) return "Can't seek the output file " + options.output + ".";
    if (code != 0 || written != items) return "Can't write the output file " + options.output + ".";
    VOutputStartWriteback(output, position, bytes);
    return std::string();
}

void Master::rewriteHeader() {
    std::cout << "overall min = " << outh.scn.smallest_density_value[0] << std::endl;
    std::cout << "overall max = " << outh.scn.largest_density_value[0] << std::endl;
    if (std::fseek(out, 0, SEEK_SET) != 0) fail("Can't write the output file, " + options.output + ".");
    char group[6] = "", element[6] = "";
    int r = VWriteRunHeader(out, &outh, group, element);
    if (!VHeaderResultUsable(r)) fail("Can't write the output file, " + options.output + ".");
    long end = std::ftell(out);
    if (end != headerEnd)
        fail("regridder: the header of " + options.output + " changed length on its second write (" +
             std::to_string(end) + " bytes, the slices begin at " + std::to_string(headerEnd) + ").");
}

void Master::sendExitMessages() {
    if (slavesDone) return;
    slavesDone = true;
    work.operation = opExit;
    unsigned char exitMessage[exitMessageBytes];
    if (workBuffer)
        std::memcpy(exitMessage, workBuffer, exitMessageBytes);
    else
        std::memset(exitMessage, 0, exitMessageBytes);
    WorkChunk header = unpackWorkChunk(exitMessage);
    if (!workBuffer) header.totalBytes = exitMessageBytes;
    header.operation = opExit;
    packWorkChunk(header, exitMessage);
    for (int i = 1; i < size; ++i) {
        std::cout << "master " << processRank << ": sending time-to-quit message to " << i << std::endl;
        sendBytes(exitMessage, exitMessageBytes, i, opExit);
    }
}

void Master::setUp(int argc, char **argv) {
    std::string why;
    if (!parseCommandLine(argc, argv, options, &why)) throw MasterFailure{why, 1, true};
    // An output that would replace the input is refused before anything
    // is opened for writing.
    const char *inputs[] = {options.input.c_str()};
    const char *outputs[] = {options.output.c_str()};
    char refusal[8192];
    if (VCheckOutputs(inputs, 1, outputs, 1, refusal, sizeof refusal) != 0)
        fail("regridder: the output " + options.output + " is the input file " + options.input +
                 "; refusing to overwrite it.\n" + refusal + ".",
             1);
    std::string spc = spcProblem(options);
    if (!spc.empty()) fail(spc, 1);
    printSettings(std::cout, options);
    readInput();
    checkInput();
    std::cout << "master " << processRank << ": number of input slices = " << n << std::endl;
    checkRoom();
    checkDisk();
    buildOutputHeader();
}

void Master::openOutput() {
    std::cout << "master: open " << options.output << std::endl;
    // Written under a temporary name beside the output (the header is
    // rewritten there at the end) and renamed into place when complete.
    output = VOutputOpen(options.output.c_str(), "wb+");
    if (!output)
        fail("Can't write the output file, " + options.output + ".\n" + options.output + ": " + std::strerror(errno));
    out = VOutputStream(output);
    printGeometry();
    char group[6] = "", element[6] = "";
    int r = VWriteRunHeader(out, &outh, group, element);
    if (!VHeaderResultUsable(r)) fail("Can't write the output file, " + options.output + ".");
    headerEnd = std::ftell(out);
}

void Master::resetValueRange() {
    outh.scn.smallest_density_value[0] = 2147483648.0f;
    outh.scn.largest_density_value[0] = -2147483648.0f;
}

void Master::computeAlone() {
    const size_t lastOut = outputLocations.size() - 1;
    resetValueRange();
    while (!doneFlags[lastOut]) {
        planNext();
        assignWork(0);
    }
    phases.mark("compute+write");
}

void Master::sendFirstChunks() {
    // Each from a copy of the work buffer, so that the slaves take them
    // together.
    const size_t lastOut = outputLocations.size() - 1;
    std::vector<std::vector<unsigned char>> firstMessages;
    SendBatch firstSends;
    for (int rank = 1; rank < size && !doneFlags[lastOut]; ++rank) {
        planNext();
        try {
            firstMessages.emplace_back(workBuffer, workBuffer + workBytes);
        } catch (const std::bad_alloc &) {
            fail("regridder: out of memory for a work message of " + std::to_string(workBytes) + " bytes.");
        }
        assignWork(rank, firstMessages.back().data(), &firstSends);
    }
    firstSends.finish();
    std::cout << "master " << processRank << ": initial assignment complete." << std::endl;
}

// Makes buffer hold at least bytes, or fails the run.
void growReceiveBuffer(std::vector<unsigned char> &buffer, int64_t bytes) {
    if (bytes <= static_cast<int64_t>(buffer.size())) return;
    try {
        buffer.assign(static_cast<size_t>(bytes), 0);
    } catch (const std::bad_alloc &) {
        fail("regridder: out of memory for a result of " + std::to_string(bytes) + " bytes.");
    }
}

void Master::gatherResults(bool offered) {
    const size_t lastOut = outputLocations.size() - 1;
    resetValueRange();
    // One buffer for whole results, made at once unless the slaves may
    // write their own: a result is received, its slave gets the next chunk,
    // and it is written while the master waits for the next one, which is
    // received into the buffer once the write is done.
    std::vector<unsigned char> receiveBuffer;
    if (!offered) growReceiveBuffer(receiveBuffer, largestResult);
    unsigned char placedHeader[resultHeaderBytes];
    BackgroundTask writer;
    // While the slaves compute their first chunks, the file the output
    // replaces leaves the page cache, which the rename would do at the end.
    writer.start([this] {
        VOutputForgetDestination(output);
        return std::string();
    });
    while (outstanding > 0) {
        phases.mark("distribute");
        // Asleep while it waits: the slaves want the cores.
        ProbedMessage probe = awaitAnyMessage();
        phases.mark("wait");
        // A result whose slices are in the file already: its header.
        const bool placed = probe.tag == tagPlacedResult;
        if (probe.tag == tagUnplacedResult) failUnplaced(probe);
        if (!placed) {
            std::string problem = writer.wait();
            if (!problem.empty()) fail(problem);
            growReceiveBuffer(receiveBuffer, probe.count);
        }
        phases.mark("write");
        std::cout << "master " << processRank << ": attempting to receive from " << probe.source << std::endl;
        if (placed && probe.count != resultHeaderBytes)
            fail("regridder: a result from process " + std::to_string(probe.source) +
                 " does not match the output scene.");
        unsigned char *result = placed ? placedHeader : receiveBuffer.data();
        receiveProbed(probe, result);
        // The line of a placed result gives the size of the whole result, as if sent.
        takeResult(result, placed ? unpackResultChunk(result).totalBytes : probe.count, probe.source);
        phases.mark("receive");
        if (!placed) writer.start([this, result] { return writeResult(result); });
        // The slave gets its next chunk while the result is written.
        if (!doneFlags[lastOut]) {
            planNext();
            assignWork(probe.source);
        }
    }
    phases.mark("distribute");
    std::string problem = writer.wait();
    if (!problem.empty()) fail(problem);
    phases.mark("write");
}

void Master::failUnplaced(const ProbedMessage &probe) {
    // A slave's own write into the output failed: its reason.
    std::vector<unsigned char> unplaced(static_cast<size_t>(std::max(probe.count, 0)));
    receiveProbed(probe, unplaced.data());
    const int error = unpackWriteError(unplaced.data(), probe.count);
    fail("Can't write the output file " + options.output + ".\n" + options.output + ": " +
         std::strerror(error ? error : EIO));
}

void Master::finishOutput() {
    rewriteHeader();
    sendExitMessages();
    out = nullptr;
    VOutputFile *done = output;
    output = nullptr;
    if (VOutputCommit(done) != 0)
        fail("Can't write the output file, " + options.output + ".\n" + options.output + ": " + std::strerror(errno));
    input.closeStream();
    phases.mark("finish");
    phases.write(size);
}

int Master::run(int argc, char **argv) {
    size = jobSize();
    try {
        printMasterHello();
        setUp(argc, argv);
        openOutput();
        phases.mark("read");
        prepareWork();
        initFiles();
        std::cout << "master " << processRank << ": mpi comm size = " << size << std::endl;
        if (size == 1) {
            computeAlone();
        } else {
            // Slaves that can write into the output themselves send only the
            // header of each result.
            const bool offered = offerOutput();
            sendFirstChunks();
            gatherResults(offered);
        }
        finishOutput();
        std::cout << "master " << processRank << " bye." << std::endl;
        return 0;
    } catch (const MasterFailure &failure) {
        // A failed run leaves the earlier output as it was.
        VOutputAbandon(output);
        output = nullptr;
        out = nullptr;
        if (failure.usage) printUsage(std::cout);
        std::cout.flush();
        if (outstanding > 0) jobAbort(failure.status, failure.message);
        jobErrorLine(failure.message);
        sendExitMessages();
        return failure.status;
    }
}

}  // namespace

int runMaster(int argc, char **argv) {
    Master master;
    return master.run(argc, argv);
}

}  // namespace regrid
