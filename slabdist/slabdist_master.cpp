// The master of slabdist: reads the binary input scene (or, for the float
// run, a scene of labels). In a job of one process it builds the feature
// mask, runs the transform and writes the output itself. With slaves every
// run goes across them: the master streams the input's slices to the
// slaves, which run the whole transform among themselves, and the output's
// rows come back to its file from the slaves (written by those on its host
// themselves), so that no process holds the volume.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "distkernel.h"
#include "float_file.h"
#include "frame.h"
#include "job_end.h"
#include "joined_output.h"
#include "message_layout.h"
#include "master_threads.h"
#include "memory_fit.h"
#include "phase_log.h"
#include "slabdist.h"
#include "slabdist_kernels.h"
#include "slabdist_memory.h"
#include "slabdist_messages.h"
#include "slabdist_options.h"
#include "vheader.h"
#include "vnumber.h"
#include "voutput.h"
#include "vprogram.h"
#include "vscene.h"

int maxSlicesPerChunk = 300;
int dimensionCount = 3;

namespace slabdist {

void beforeStart() {
    maxSlicesPerChunk = 300;
    dimensionCount = 3;
}

namespace {

// Writes one line to standard error in a single write, so that the lines of
// the job's processes do not interleave within it.
template <typename... Parts>
void errorLine(const Parts &...parts) {
    std::ostringstream text;
    (text << ... << parts);
    jobErrorLine(text.str());
}

// The same on standard output.
template <typename... Parts>
void outputLine(const Parts &...parts) {
    std::ostringstream text;
    (text << ... << parts);
    text << '\n';
    std::string line = text.str();
    std::cout.flush();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Whether the slaves have been sent their exit message.
bool slavesReleased = false;

// Sends every slave its exit message (the first 40 bytes of a work message
// with operation 2).
void releaseSlaves(const unsigned char *exitMessage) {
    if (slavesReleased) return;
    int size = jobSize();
    for (int i = 1; i < size; ++i) sendBytes(exitMessage, static_cast<int>(exitMessageBytes), i, opExit);
    slavesReleased = true;
}

// How the job ends when the master ends it (see job_end.h): the slaves still
// waiting are sent a fresh exit message.
void releaseWaitingSlaves() {
    if (slavesReleased) return;
    WorkChunk head;
    head.totalBytes = static_cast<int32_t>(exitMessageBytes);
    head.operation = opExit;
    unsigned char message[exitMessageBytes];
    packWorkHead(head, message);
    releaseSlaves(message);
}

// Ends the master's process at once with the given status, the job in order.
[[noreturn]] void endMaster(int status) { jobEnd(status); }

// An allocation of the master failed. No slave holds work when the master
// allocates, so the job is ended in order, with the line and status 1.
[[noreturn]] void masterOutOfMemory(const std::string &what, int64_t bytes) {
    errorLine("master ", processRank, ": Can't allocate ", what, " (", bytes, " bytes).");
    endMaster(1);
}

template <typename T>
T *allocateOrEnd(int64_t count, const char *what) {
    int64_t bytes = count * static_cast<int64_t>(sizeof(T));
    return static_cast<T *>(jobAllocate(static_cast<size_t>(bytes), 1, "master %d: Can't allocate %s (%lld bytes).",
                                        processRank, what, static_cast<long long>(bytes)));
}

// Fills the feature mask of grid slices [z0, z1) into out, on `threads` threads.
using MaskFill = std::function<void(int64_t z0, int64_t z1, unsigned char *out, int threads)>;

// What the float run's input holds, looked over as it is streamed: any
// labelled voxel, any voxel whose label differs from the first voxel's.
struct LabelScan {
    bool labelled = false, twoLabels = false, started = false;
    uint64_t first = 0;
};

template <typename Label>
void scanLabels(const Label *labels, int64_t count, LabelScan &scan) {
    if (count <= 0) return;
    if (!scan.started) {
        scan.first = labels[0];
        scan.started = true;
    }
    const Label first = static_cast<Label>(scan.first);
    bool labelled = scan.labelled, two = scan.twoLabels;
    for (int64_t i = 0; i < count && !(labelled && two); ++i) {
        labelled = labelled || labels[i] != 0;
        two = two || labels[i] != first;
    }
    scan.labelled = labelled;
    scan.twoLabels = two;
}

// The same for slices of packed bits: whole bytes at once, the bits of a
// slice's last byte unpacked.
void scanPackedSlices(const unsigned char *bits, int64_t plane, int64_t slices, LabelScan &scan) {
    const int64_t packed = static_cast<int64_t>(VPackedBytes(static_cast<size_t>(plane)));
    const int64_t whole = plane / 8, rest = plane % 8;
    for (int64_t z = 0; z < slices && !(scan.labelled && scan.twoLabels); ++z) {
        const unsigned char *slice = bits + packed * z;
        if (!scan.started) {
            unsigned char v[8];
            VUnpackBitSlice(slice, 1, v);
            scan.first = v[0];
            scan.started = true;
        }
        const unsigned char same = scan.first ? 0xFF : 0x00;
        for (int64_t i = 0; i < whole && !(scan.labelled && scan.twoLabels); ++i) {
            scan.labelled = scan.labelled || slice[i] != 0;
            scan.twoLabels = scan.twoLabels || slice[i] != same;
        }
        if (rest > 0) {
            unsigned char v[8];
            VUnpackBitSlice(slice + whole, static_cast<size_t>(rest), v);
            scanLabels(v, rest, scan);
        }
    }
}

class SlabdistMaster {
public:
    SlabdistMaster() = default;
    ~SlabdistMaster();
    int run(int argc, char **argv);

private:
    void readInput();
    // Refuses, before anything is allocated for the work, a run whose
    // processes would not fit the memory of their hosts or whose outputs
    // would not fit their disks (labelBytes: the float run's bytes a label);
    // with -v, prints the memory each process needs.
    void checkRoom(int labelBytes);
    // The float run's geometry: voxel sizes and slice locations of the input.
    void readSceneLocations();
    // An 8- or 16-bit input of the float run, into volume or labels16.
    void readGreyInput();
    // The float run: the site transform of the labels, its outputs written.
    int runFloat();
    template <typename Label>
    int runFloatAs(const Label *labels);
    // The slice stage of the site transform, into inPlane (a job of one
    // process).
    template <typename Label>
    void sitesInSlices(const Label *labels, const distkernel::Grid &on, distkernel::Sites sites, int32_t *inPlane);
    // The float run's digital-boundary transform (distType 3): signed
    // distances from each voxel's centre to the nearest midpoint of a face
    // between the object and the background.
    int runFloatBoundary();
    // The float run's images: the input's extents, its voxel sizes (the
    // slice spacing the mean of uneven slices').
    floatfile::ImageShape imageShape() const;
    // Commits the float run's staged images together; a reason (`why`) or a
    // failed commit ends the master with one line, nothing put in place.
    void commitImages(VOutputFile *const staged[2], std::string why);
    void runVoxelTransform(float *distances);
    void runBoundaryTransform(float *distances);
    // Refuses, before any work is sent, a run across slaves whose messages
    // between two slaves would not fit their 32-bit size field.
    void checkExchange();
    // The in-slice passes of the grid (gx, gy, gz) into squared, in a job of
    // one process; fillMask(z0, z1, out) writes the feature mask of the
    // grid's slices [z0, z1) to out, and masksBuilt runs once it has.
    void transformAlone(const MaskFill &fillMask, int64_t gx, int64_t gy, int64_t gz, float *squared,
                        const std::function<void()> &masksBuilt);
    // Frees the array on another thread (unmapping a large array takes a
    // while); the destructor waits for it.
    void releaseLater(void *array);
    // Writes the 8-bit output of largest distance m: its header, then
    // body(stream, file, dataStart) writes the voxels and returns 0 or the
    // errno of the write that failed.
    int writeOutput(const std::function<int(FILE *, VOutputFile *, int64_t)> &body, float m);
    // The outputs of a run across slaves: each slave's rows written by the
    // slave itself where it can join the staged files, else received here a
    // bounded window at a time and written. Returns 0 or the errno of the
    // first write that failed, with *failed the index of its output.
    struct OutputFile {
        VOutputFile *file;
        int64_t dataStart;
        int64_t itemBytes;
    };
    int deliverOutputs(const std::vector<OutputFile> &outputs, int *failed);
    // The rows of the slaves `from` of every output, a window at a time;
    // the first failed write sets *error and *failed (later pieces are
    // received and dropped).
    void receiveRows(const std::vector<OutputFile> &outputs, const std::vector<int> &from, int *error, int *failed);
    // The float run across slaves (no process holds the volume).
    int runFloatAcross();
    // Ends the run with one line when distType 3 is asked of what it does
    // not take (labels, a nearest-label output, a scene that is not binary).
    void refuseBoundaryOptions();
    // Whether the run goes across slaves (any run with slaves), in which no
    // process holds the volume.
    bool acrossSlaves() const;
    // The 8-bit run across slaves: the input streamed to the slaves, the
    // output from them.
    int runAcrossSlaves();
    // Sends every slave its slices of the input (and their neighbours).
    // A float run's slaves get its float head after their slab head; scan,
    // when given, looks over every slice sent.
    void streamInput(const std::vector<SlabChunk> &slabs, const std::vector<unsigned char> *floatHead = nullptr,
                     LabelScan *scan = nullptr);

    SlabdistOptions options;
    VInputScene input;
    int headerLength = 0;
    int64_t nx = 0, ny = 0, nz = 0;
    unsigned char *volume = nullptr;
    std::vector<uint16_t> labels16;          // a 16-bit input of the float run
    distkernel::Grid grid;                   // the float run's geometry
    unsigned char *outputBytes = nullptr;    // the output's bytes
    int threads = 1;                         // threads of the master's own passes
    float largest = 0.0f;                    // largest distance magnitude of the output
    PhaseLog phases{"slabdist"};
    std::vector<std::thread> releases;
};

SlabdistMaster::~SlabdistMaster() {
    for (std::thread &t : releases) t.join();
    std::free(volume);
    std::free(outputBytes);
}

void SlabdistMaster::releaseLater(void *array) {
    if (array) releases.emplace_back([array] { std::free(array); });
}

void SlabdistMaster::readInput() {
    const char *path = options.input.c_str();
    const VInputScene::Outcome opened = input.open(path);
    if (opened == VInputScene::NOT_OPENED) {
        errorLine("Can't open the input file ", options.input, ": ", std::strerror(input.openError()), ".");
        endMaster(-1);
    }
    if (opened == VInputScene::REFUSED) {
        errorLine("Can't read the input file's header: ", options.input, ".");
        if (const char *hint = input.hint()) errorLine(hint);
        endMaster(-1);
    }
    const VHeader &inputHeader = input.header();
    int rc = VGetHeaderLength(input.stream(), &headerLength);
    if (rc >= 1) {
        std::fprintf(stderr, "ERROR #%d: Can't get header length on file [%s] !\n", rc, path);
        std::fflush(stderr);
        VRemoveBgStatusEntry();
        endMaster(1);
    }
    const VSceneSection &scn = inputHeader.scn;
    const bool labelRun = options.floatRun && (options.labels || !options.nearest.empty());
    if (scn.num_of_bits != 1 && !(labelRun && (scn.num_of_bits == 8 || scn.num_of_bits == 16))) {
        std::cout << "ERROR: The input image need to be a binary image.\n";
        endMaster(1);
    }
    if (scn.dimension != 3) {
        errorLine("ERROR: The input image ", options.input, " has dimension ", scn.dimension,
                  "; only 3-D scenes are taken.");
        endMaster(1);
    }
    char reason[300];
    if (VCheckFiniteGeometry(&inputHeader, reason, sizeof reason) != 0) {
        errorLine("ERROR: The input image ", options.input, ": ", reason, ".");
        endMaster(1);
    }
    dimensionCount = scn.dimension;
    int64_t slices = scn.num_of_subscenes ? scn.num_of_subscenes[0] : 0;
    if (scn.xysize[0] <= 0 || scn.xysize[1] <= 0 || slices <= 0) {
        errorLine("ERROR: The input image ", options.input, " has no voxels (", scn.xysize[0], " x ",
                  scn.xysize[1], " x ", slices, ").");
        endMaster(1);
    }
    nx = scn.xysize[0];
    ny = scn.xysize[1];
    nz = slices;

    int64_t plane = nx * ny;
    if (options.floatRun) readSceneLocations();
    checkRoom(scn.num_of_bits == 16 ? 2 : 1);
    if (acrossSlaves()) {
        // Slices are read as they are sent: a file too short for them is
        // refused before any is, with the line of the first one missing.
        const int64_t packedBytes = scn.num_of_bits == 1 ? static_cast<int64_t>(VPackedBytes(static_cast<size_t>(plane)))
                                                         : plane * (scn.num_of_bits / 8);
        struct stat st;
        const int64_t data = fstat(fileno(input.stream()), &st) == 0 ? static_cast<int64_t>(st.st_size) - headerLength : 0;
        if (data < packedBytes * nz) {
            std::printf("ERROR: Couldn't read slice #%d of volume #%d.\n",
                        static_cast<int>(std::max<int64_t>(data, 0) / packedBytes + 1), 1);
            endMaster(2);
        }
        return;
    }
    if (options.floatRun && scn.num_of_bits != 1) {
        readGreyInput();
        return;
    }
    int64_t packedBytes = static_cast<int64_t>(VPackedBytes(static_cast<size_t>(plane)));
    auto *packed = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(packedBytes), 1));
    if (!packed) {
        std::cout << "ERROR: Can't allocate input image buffer.\n";
        endMaster(1);
    }
    volume = allocateOrEnd<unsigned char>(plane * nz, "the volume");
    if (!options.floatRun) outputBytes = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(plane * nz), 1));
    if (!outputBytes && !options.floatRun) {
        std::cout << "ERROR: Can't allocate output image buffer.\n";
        endMaster(1);
    }

    bool positioned = std::fseek(input.stream(), headerLength, SEEK_SET) == 0;
    for (int64_t z = 0; z < nz; ++z) {
        int itemsRead = 0;
        int rcData = positioned ? VReadData(packed, 1, static_cast<int>(packedBytes), input.stream(), &itemsRead) : 2;
        if (rcData != 0 || itemsRead != packedBytes) {
            std::printf("ERROR: Couldn't read slice #%d of volume #%d.\n", static_cast<int>(z + 1), 1);
            endMaster(2);
        }
        VUnpackBitSlice(packed, static_cast<size_t>(plane), volume + plane * z, backgroundByte, foregroundByte);
    }
    std::free(packed);
}

void SlabdistMaster::checkRoom(int labelBytes) {
    const std::string fault = memfit::memoryLimitSettingFault();
    if (!fault.empty()) {
        errorLine("ERROR: ", fault);
        endMaster(1);
    }
    MemoryRun run;
    run.nx = nx;
    run.ny = ny;
    run.nz = nz;
    run.slaves = jobSize() - 1;
    run.boundary = options.distType == boundaryDistType;
    run.floatRun = options.floatRun;
    run.labelBytes = labelBytes;
    run.nearest = !options.nearest.empty();
    run.secondPass = run.nearest && options.distType != 0;
    run.maxSlicesPerChunk = maxSlicesPerChunk;
    run.acrossSlaves = acrossSlaves();
    const MemoryPlan plan = planMemory(run);
    if (options.verbose) outputLine("slabdist: ", describePlan(plan, nx * ny * nz));
    std::vector<memfit::ProcessShare> shares = jobMemory();
    // The master's own arrays first (as their allocation would fail), then
    // the messages' fields, then the whole job on its hosts.
    if (!shares.empty() && shares[0].usable >= 0 && plan.master > shares[0].usable) {
        errorLine("master ", processRank, ": Can't allocate the volume and the arrays of ", options.input, " (", nx,
                  " x ", ny, " x ", nz, " voxels): they need ", memfit::megabytes(plan.master), " and host ",
                  shares[0].host, " has ", memfit::megabytes(shares[0].usable),
                  " for this job; more processes do not make the master's share smaller.");
        endMaster(1);
    }
    if (acrossSlaves()) checkExchange();
    if (shares.size() == plan.slave.size() + 1) {
        shares[0].need = plan.master;
        for (size_t i = 0; i < plan.slave.size(); ++i) shares[i + 1].need = plan.slave[i];
        const std::string why = memfit::checkJobFits(shares, plan.shape);
        if (!why.empty() && acrossSlaves()) {
            errorLine("master ", processRank, ": Can't allocate the volume of ", options.input, " (", nx, " x ", ny,
                      " x ", nz, " voxels) across this job: ", why, ".");
            endMaster(1);
        }
        if (!why.empty()) {
            errorLine("ERROR: Can't run the transform of ", options.input, " (", nx, " x ", ny, " x ", nz,
                      " voxels) in this job: ", why, ".");
            endMaster(1);
        }
    }
    // The outputs' bytes (a compressed image's are not known before it is written).
    const int64_t voxels = nx * ny * nz;
    const auto fits = [&](const std::string &path, int64_t bytes) {
        const bool compressed = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
        char why[PATH_MAX + 128];
        if (compressed || VOutputCheckRoom(path.c_str(), bytes, why, sizeof why) == 0) return;
        why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
        errorLine("ERROR: ", why, ".");
        endMaster(1);
    };
    if (!options.floatRun) {
        fits(options.output, voxels);
    } else {
        fits(options.output, floatfile::dataOffset + 4 * voxels);
        if (!options.nearest.empty()) fits(options.nearest, floatfile::dataOffset + labelBytes * voxels);
    }
}

bool SlabdistMaster::acrossSlaves() const {
    return jobSize() > 1;
}

void SlabdistMaster::refuseBoundaryOptions() {
    if (options.labels || !options.nearest.empty() || input.header().scn.num_of_bits != 1) {
        errorLine("ERROR: distType 3 (the digital boundary) takes a binary scene, without --labels or --nearest.");
        endMaster(1);
    }
}

void SlabdistMaster::streamInput(const std::vector<SlabChunk> &slabs, const std::vector<unsigned char> *floatHead,
                                 LabelScan *scan) {
    const int64_t plane = nx * ny;
    const int bits = input.header().scn.num_of_bits;
    // A float run's grey labels go as they are (in the machine's order),
    // a binary scene as its packed bits.
    const int itemBytes = bits == 1 ? 1 : bits / 8;
    const int64_t sliceBytes = bits == 1 ? static_cast<int64_t>(VPackedBytes(static_cast<size_t>(plane))) : plane * itemBytes;
    // The slices on either side go with a slab where its feature mask needs
    // them (not in the float run's site transform of the labels).
    const bool neighbours = !options.floatRun || options.distType == boundaryDistType;
    // Pieces of whole slices, about 8 MB.
    const int64_t pieceSlices = std::max<int64_t>(1, (int64_t{8} << 20) / sliceBytes);
    std::vector<unsigned char> piece(static_cast<size_t>(sliceBytes * std::min(pieceSlices, nz)));
    for (size_t k = 0; k < slabs.size(); ++k) {
        const int rank = static_cast<int>(k) + 1;
        SlabRun run;
        run.nx = static_cast<int32_t>(nx);
        run.ny = static_cast<int32_t>(ny);
        run.nz = static_cast<int32_t>(nz);
        run.firstZSlice = static_cast<int32_t>(slabs[k].firstZSlice);
        run.slices = static_cast<int32_t>(slabs[k].slices);
        run.below = neighbours && run.slices > 0 && run.firstZSlice > 0 ? 1 : 0;
        run.above = neighbours && run.slices > 0 && run.firstZSlice + run.slices < nz ? 1 : 0;
        run.boundary = options.distType == boundaryDistType ? 1 : 0;
        run.floatRun = options.floatRun ? 1 : 0;
        unsigned char head[slabHeadBytes];
        packSlabHead(run, head);
        outputLine("master ", processRank, ": attempting to send");
        sendBytes(head, static_cast<int>(slabHeadBytes), rank, opSlab);
        if (floatHead) sendBytes(floatHead->data(), static_cast<int>(floatHead->size()), rank, tagFloatRun);
        const int64_t end = run.firstZSlice + run.slices + run.above;
        for (int64_t z = run.firstZSlice - run.below; z < end; z += pieceSlices) {
            const int64_t count = std::min(pieceSlices, end - z);
            const int items = static_cast<int>(sliceBytes * count / itemBytes);
            int itemsRead = 0;
            const bool placed = fseeko(input.stream(), static_cast<off_t>(headerLength + sliceBytes * z), SEEK_SET) == 0;
            const int rc = placed ? VReadData(piece.data(), itemBytes, items, input.stream(), &itemsRead) : 2;
            if (rc != 0 || itemsRead != items) {
                // The file was long enough when the run began.
                errorLine("ERROR: Couldn't read slice #", z + 1, " of volume #1 of ", options.input, ": ",
                          std::ferror(input.stream()) ? std::strerror(errno) : "the file has become shorter", ".");
                jobAbort(2, "master: the job cannot go on.");
            }
            if (scan && bits == 1)
                scanPackedSlices(piece.data(), plane, count, *scan);
            else if (scan && itemBytes == 2)
                scanLabels(reinterpret_cast<const uint16_t *>(piece.data()), plane * count, *scan);
            else if (scan)
                scanLabels(piece.data(), plane * count, *scan);
            sendBytes(piece.data(), static_cast<int>(sliceBytes * count), rank, tagSlabData);
        }
    }
}

int SlabdistMaster::runAcrossSlaves() {
    const int slaves = jobSize() - 1;
    const std::vector<SlabChunk> slabs = slabChunks(nz, slaves);
    streamInput(slabs);
    phases.mark("distribute");
    // The largest distance of the output, M, is the largest of the slaves'.
    float m = -65535.0f;
    for (int k = 1; k <= slaves; ++k) {
        outputLine("master ", processRank, ": attempting to receive");
        float part = 0.0f;
        receiveItems(&part, 1, 4, k, tagLargest);
        m = std::max(m, part);
    }
    phases.mark("wait");
    for (int k = 1; k <= slaves; ++k) sendItems(&m, 1, 4, k, tagScale);

    int status = writeOutput([this](FILE *fp, VOutputFile *output, int64_t dataStart) {
        if (std::fflush(fp) != 0) return errno ? errno : EIO;
        int failed = 0;
        const int error = deliverOutputs({OutputFile{output, dataStart, 1}}, &failed);
        if (error != 0) outputLine("Could not write data");
        return error;
    }, m);
    releaseWaitingSlaves();
    phases.mark("write");
    phases.write(jobSize());
    return status;
}

int SlabdistMaster::deliverOutputs(const std::vector<OutputFile> &outputs, int *failed) {
    const int slaves = jobSize() - 1;
    // Every output's target: a slave on this host opens the staged files.
    std::vector<unsigned char> message(static_cast<size_t>(targetHeadBytes) + outputs.size() * joinTargetBytes);
    MessageWriter m(message.data(), message.size());
    m.put<int32_t>(0, static_cast<int32_t>(outputs.size()));
    m.put<int32_t>(4, 0);
    for (size_t k = 0; k < outputs.size(); ++k) {
        JoinTarget target;
        joinTargetOf(outputs[k].file, outputs[k].dataStart, &target);
        packJoinTarget(target, m, static_cast<size_t>(targetHeadBytes) + k * joinTargetBytes);
    }
    for (int k = 1; k <= slaves; ++k) sendBytes(message.data(), static_cast<int>(message.size()), k, tagTarget);
    std::vector<int32_t> joined(static_cast<size_t>(slaves) + 1, 0);
    for (int k = 1; k <= slaves; ++k) receiveItems(&joined[static_cast<size_t>(k)], 1, 4, k, tagJoined);

    // The others' rows, a window of slices at a time, each piece written
    // at its place as it comes; then the word of the slaves that wrote
    // their rows themselves, and the rows of any whose writes failed (its
    // own file system may have no room where the master's has).
    int error = 0;
    *failed = 0;
    std::vector<int> sending;
    for (int k = 1; k <= slaves; ++k)
        if (!joined[static_cast<size_t>(k)]) sending.push_back(k);
    receiveRows(outputs, sending, &error, failed);
    sending.clear();
    for (int k = 1; k <= slaves; ++k) {
        if (!joined[static_cast<size_t>(k)]) continue;
        int32_t placed[2] = {0, 0};
        receiveItems(placed, 2, 4, k, tagPlaced);
        if (placed[0] != 0) sending.push_back(k);
    }
    receiveRows(outputs, sending, &error, failed);
    return error;
}

void SlabdistMaster::receiveRows(const std::vector<OutputFile> &outputs, const std::vector<int> &from, int *error,
                                 int *failed) {
    const std::vector<SlabChunk> rows = slabChunks(ny, jobSize() - 1);
    const int64_t plane = nx * ny;
    int64_t perVoxel = 0, widest = 0, mostRows = 0;
    for (const OutputFile &o : outputs) {
        perVoxel += o.itemBytes;
        widest = std::max(widest, o.itemBytes);
    }
    for (int k : from) mostRows = std::max(mostRows, rows[static_cast<size_t>(k - 1)].slices);
    if (mostRows == 0) return;
    const int64_t window = outputWindowSlices(nx * mostRows, nz, perVoxel);
    std::vector<unsigned char> part(static_cast<size_t>(nx * mostRows * window * widest));
    for (int64_t first = 0; first < nz; first += window) {
        const int64_t end = std::min(nz, first + window);
        const int32_t wanted[2] = {static_cast<int32_t>(first), static_cast<int32_t>(end)};
        for (int k : from) {
            const SlabChunk r = rows[static_cast<size_t>(k - 1)];
            sendItems(wanted, 2, 4, k, tagRowsWanted);
            for (size_t o = 0; o < outputs.size(); ++o) {
                const int64_t width = outputs[o].itemBytes * nx * r.slices;
                receiveItems(part.data(), static_cast<int>(width * (end - first)), 1, k, tagRows);
                FILE *fp = VOutputStream(outputs[o].file);
                for (int64_t z = first; *error == 0 && width > 0 && z < end; ++z) {
                    const long long at = outputs[o].dataStart + outputs[o].itemBytes * (plane * z + nx * r.firstZSlice);
                    int written = 0;
                    errno = 0;
                    if (VWriteDataAt(part.data() + width * (z - first), 1, static_cast<int>(width), fp, at, &written) != 0 ||
                        written != width) {
                        *error = errno ? errno : EIO;
                        *failed = static_cast<int>(o);
                    } else {
                        VOutputStartWriteback(outputs[o].file, at, width);
                    }
                }
            }
        }
    }
}

int SlabdistMaster::runFloatAcross() {
    using distkernel::Sign;
    using distkernel::Sites;
    const int slaves = jobSize() - 1;
    const VSceneSection &scn = input.header().scn;
    const bool boundary = options.distType == boundaryDistType;
    if (boundary) refuseBoundaryOptions();
    const Sign sign = options.distType == 0 ? Sign::Outside : options.distType == 1 ? Sign::Inside : Sign::Signed;
    // Outside the object the nearest voxel of another label is the nearest
    // labelled one: one transform gives the distances and the nearest labels.
    // (The boundary's sites are the faces between object and background.)
    const Sites sites = sign == Sign::Outside ? Sites::Labelled : Sites::OtherLabel;
    FloatRun f;
    f.packed = scn.num_of_bits == 1;
    f.labelBytes = scn.num_of_bits == 16 ? 2 : 1;
    f.otherLabel = sites == Sites::OtherLabel;
    f.sign = static_cast<int32_t>(sign);
    f.squared = options.squared;
    f.nearest = !options.nearest.empty();
    f.secondPass = f.nearest && sites != Sites::Labelled;
    f.sx = grid.sx;
    f.sy = grid.sy;
    f.sz = grid.sz;
    f.locations = grid.z;
    const std::vector<unsigned char> floatHead = packFloatHead(f);

    // The slices streamed to their slaves, looked over on the way for the
    // cases with nothing to measure to.
    LabelScan scan;
    streamInput(slabChunks(nz, slaves), &floatHead, &scan);
    phases.mark("distribute");
    if (boundary && !(scan.labelled && scan.twoLabels)) {
        errorLine("ERROR: The input image ", options.input, scan.labelled ? " has no background voxel" : " has no object voxel",
                  ": there is no boundary to measure to.");
        endMaster(1);
    }
    if (!scan.labelled) {
        errorLine("ERROR: The input image ", options.input, " has no object voxel: there is no distance to measure.");
        endMaster(1);
    }
    if (sites == Sites::OtherLabel && !scan.twoLabels) {
        errorLine("ERROR: The input image ", options.input,
                  options.labels ? " holds one label and no background: there is no distance to measure."
                                 : " has no background voxel: there is no distance to measure.");
        endMaster(1);
    }

    // The outputs are opened, their disk space taken, before the slaves go
    // on; the files they replace leave the page cache while they compute.
    floatfile::ImageShape shape = imageShape(), labelShape = shape;
    labelShape.type = f.labelBytes == 2 ? floatfile::VoxelType::UInt16 : floatfile::VoxelType::UInt8;
    const std::string text = truncateAtCharacter(options.description, 79);
    VOutputFile *staged[2] = {nullptr, nullptr};
    std::string why = floatfile::beginImage(options.output, shape, text, &staged[0]);
    if (why.empty() && f.nearest) why = floatfile::beginImage(options.nearest, labelShape, text, &staged[1]);
    for (int k = 0; why.empty() && k < 2; ++k)
        if (staged[k] && std::fflush(VOutputStream(staged[k])) != 0)
            why = std::string(VOutputPath(staged[k])) + ": cannot be written: " + std::strerror(errno);
    if (!why.empty()) commitImages(staged, why);
    std::vector<OutputFile> outputs = {OutputFile{staged[0], floatfile::dataOffset, 4}};
    if (f.nearest) outputs.push_back(OutputFile{staged[1], floatfile::dataOffset, f.labelBytes});
    std::thread forget([&staged] {
        for (VOutputFile *file : staged)
            if (file) VOutputForgetDestination(file);
    });
    int failed = 0;
    const int error = deliverOutputs(outputs, &failed);
    forget.join();
    phases.mark("receive");
    if (error != 0)
        why = std::string(failed == 1 ? options.nearest : options.output) + ": not written: " + std::strerror(error);
    commitImages(staged, why);
    releaseWaitingSlaves();
    phases.mark("write");
    phases.write(jobSize());
    return 0;
}

void SlabdistMaster::checkExchange() {
    const int slaves = jobSize() - 1;
    int64_t slices = 0, rows = 0;
    for (const SlabChunk &c : slabChunks(nz, slaves)) slices = std::max(slices, c.slices);
    for (const SlabChunk &c : slabChunks(ny, slaves)) rows = std::max(rows, c.slices);
    const int64_t items = nx * rows * slices * (options.distType == boundaryDistType ? 2 : 1);
    if (items > INT_MAX) {
        errorLine("master ", processRank, ": Can't allocate the volume of ", options.input, " (", nx, " x ", ny, " x ",
                  nz, " voxels) across ", slaves, " slaves: a message of ", items,
                  " distances between two slaves does not fit its 32-bit size field.");
        endMaster(1);
    }
}

void SlabdistMaster::transformAlone(const MaskFill &fillMask, int64_t gx, int64_t gy, int64_t gz, float *squared,
                                    const std::function<void()> &masksBuilt) {
    unsigned char *mask = allocateOrEnd<unsigned char>(gx * gy * gz, "the feature mask");
    fillMask(0, gz, mask, threads);
    masksBuilt();
    phases.mark("mask");
    slabTransform(mask, gx, gy, gz, squared, nullptr, threads);
    std::free(mask);
    phases.mark("slabs");
}

void SlabdistMaster::runVoxelTransform(float *distances) {
    const unsigned char *v = volume;
    const int64_t gx = nx, gy = ny, gz = nz;
    transformAlone([=](int64_t z0, int64_t z1, unsigned char *out, int t) {
        voxelFeatureMaskSlices(v, gx, gy, gz, z0, z1, out, t);
    }, nx, ny, nz, distances, [this] {
        // The output keeps magnitudes only: the volume is not needed any more.
        releaseLater(volume);
        volume = nullptr;
    });
    largest = finishVoxelOutput(distances, nx, ny, nz, outputBytes, threads);
    phases.mark("finish");
}

void SlabdistMaster::runBoundaryTransform(float *distances) {
    int64_t count = 8 * nx * ny * nz;
    float *squared = allocateOrEnd<float>(count, "the boundary distances");
    const unsigned char *v = volume;
    const int64_t sx = nx, sy = ny, sz = nz;
    transformAlone([=](int64_t z0, int64_t z1, unsigned char *out, int t) {
        boundaryFeatureMaskSlices(v, sx, sy, sz, z0, z1, out, t);
    }, 2 * nx, 2 * ny, 2 * nz, squared, [] {});
    largest = finishBoundaryTransform(squared, volume, nx, ny, nz, distances, threads);
    releaseLater(squared);
    scaleMagnitudes(distances, nx * ny * nz, largest, outputBytes, threads);
    phases.mark("finish");
}

int SlabdistMaster::writeOutput(const std::function<int(FILE *, VOutputFile *, int64_t)> &body, float m) {
    // The output header: the input's, with one 8-bit value of range 0..M
    // (255 when M is larger), the file names and the command line.
    VHeader out;
    if (VCopyHeader(&out, &input.header()) != 0) masterOutOfMemory("the output header", 0);
    VSceneSection &scn = out.scn;
    const VSceneSection &in = input.header().scn;
    auto *smallest = VReplaceItem(scn.smallest_density_value, 1);
    auto *outLargest = VReplaceItem(scn.largest_density_value, 1);
    auto *bitFields = VReplaceItem(scn.bit_fields, 2);
    auto *unit = VReplaceItem(scn.density_measurement_unit, 1);
    // Distances beyond 255 do not fit a byte: all are scaled by 255/M, which
    // the run says on one line and the output's description keeps.
    std::string describedRun = options.description;
    if (m > 255.0f) {
        char factor[160];
        std::snprintf(factor, sizeof factor, "distances scaled by 255/M = %g, M = %g ", 255.0 / m, m);
        describedRun += factor;
        outputLine("slabdist: the largest distance M = ", m, " exceeds 255: every distance is scaled by 255/M = ",
                   255.0 / m, " before truncation.");
    }
    char *description = VReplaceItem(scn.description, describedRun.size() + 1);
    if (!smallest || !outLargest || !bitFields || !unit || !description) {
        VReleaseHeader(&out);
        masterOutOfMemory("the output header", 0);
    }
    scn.num_of_density_values = 1;
    scn.num_of_density_values_valid = 1;
    smallest[0] = 0.0f;
    outLargest[0] = m <= 255.0f ? m : 255.0f;
    scn.smallest_density_value_valid = 1;
    scn.largest_density_value_valid = 1;
    unit[0] = (in.density_measurement_unit && in.num_of_density_values >= 1) ? in.density_measurement_unit[0] : 0;
    scn.num_of_bits = 8;
    scn.num_of_bits_valid = 1;
    bitFields[0] = (in.bit_fields && in.num_of_density_values >= 1) ? in.bit_fields[0] : 0;
    bitFields[1] = 7;
    scn.bit_fields_valid = 1;
    copyIntoField(out.gen.file_name_1, fileNameBytes, options.output);
    out.gen.file_name_1_valid = 1;
    copyIntoField(out.gen.file_name_2, fileNameBytes, options.input);
    out.gen.file_name_2_valid = 1;
    std::memcpy(description, describedRun.c_str(), describedRun.size() + 1);
    scn.description_valid = 1;

    // Written under a temporary name, renamed into place once complete.
    VOutputFile *output = VOutputOpen(options.output.c_str(), "wb+");
    if (!output) {
        int error = errno;
        errorLine("Can't write the output file, ", options.output, ".");
        errorLine(options.output, ": ", std::strerror(error));
        VReleaseHeader(&out);
        endMaster(-1);
    }
    FILE *fp = VOutputStream(output);
    char group[6] = {0}, element[6] = {0};
    int rc = VWriteHeader(fp, &out, group, element);
    VReleaseHeader(&out);
    if (!VHeaderResultUsable(rc)) {
        errorLine("Can't write the output file, ", options.output, ".");
        endMaster(-1);
    }

    const int64_t dataStart = static_cast<int64_t>(ftello(fp));
    const int writeError = body(fp, output, dataStart);
    const int status = writeError != 0 ? 1 : 0;
    if (status != 0) {
        VOutputAbandon(output);
        errorLine("ERROR: The output file ", options.output, " is incomplete.");
        errorLine(options.output, ": not written: ", std::strerror(writeError));
        return status;
    }
    if (VOutputCommitScene(output) != 0) {
        errorLine("ERROR: Can't complete the output file ", options.output, ".");
        errorLine(options.output, ": ", std::strerror(errno));
        return 1;
    }
    return status;
}

void SlabdistMaster::readSceneLocations() {
    const VSceneSection &scn = input.header().scn;
    if (options.voxels) {
        grid = distkernel::uniformGrid(nx, ny, nz);
    } else if (options.spacing[0] > 0.0) {
        grid = distkernel::uniformGrid(nx, ny, nz, options.spacing[0], options.spacing[1], options.spacing[2]);
    } else {
        grid = distkernel::uniformGrid(nx, ny, nz, scn.xypixsz[0], scn.xypixsz[1]);
        if (scn.loc_of_subscenes) grid.z.assign(scn.loc_of_subscenes, scn.loc_of_subscenes + nz);
        else grid.sz = scn.xypixsz[0];
        // Locations are stored as floats: slices evenly spaced to within
        // their rounding take that spacing as the float nearest their mean,
        // as an image with one slice spacing has it.
        if (nz > 1 && !grid.z.empty()) {
            const double mean = (grid.z.back() - grid.z.front()) / static_cast<double>(nz - 1);
            bool even = true;
            for (int64_t k = 1; k < nz; ++k)
                even = even && std::fabs(grid.z[k] - grid.z[k - 1] - mean) <= 1e-5 * std::fabs(mean);
            if (even) {
                grid.sz = std::fabs(static_cast<double>(static_cast<float>(mean)));
                grid.z.clear();
            }
        }
    }
    try {
        distkernel::checkGrid(grid);
    } catch (const std::invalid_argument &e) {
        errorLine("ERROR: The input image ", options.input, ": ", e.what(), ".");
        endMaster(1);
    }
}

void SlabdistMaster::readGreyInput() {
    const int64_t plane = nx * ny;
    const bool wide = input.header().scn.num_of_bits == 16;
    if (wide) labels16.resize(static_cast<size_t>(plane * nz));
    else volume = allocateOrEnd<unsigned char>(plane * nz, "the volume");
    bool positioned = std::fseek(input.stream(), headerLength, SEEK_SET) == 0;
    for (int64_t z = 0; z < nz; ++z) {
        int itemsRead = 0;
        void *slice = wide ? static_cast<void *>(labels16.data() + plane * z) : static_cast<void *>(volume + plane * z);
        int rcData = positioned ? VReadData(slice, wide ? 2 : 1, static_cast<int>(plane), input.stream(), &itemsRead) : 2;
        if (rcData != 0 || itemsRead != plane) {
            std::printf("ERROR: Couldn't read slice #%d of volume #%d.\n", static_cast<int>(z + 1), 1);
            endMaster(2);
        }
    }
}

template <typename Label>
void SlabdistMaster::sitesInSlices(const Label *labels, const distkernel::Grid &on, distkernel::Sites sites,
                                   int32_t *inPlane) {
    distkernel::nearestInSlices(labels, on, on.nz, sites, inPlane, threads);
    phases.mark("slabs");
}

floatfile::ImageShape SlabdistMaster::imageShape() const {
    floatfile::ImageShape shape;
    shape.nx = nx;
    shape.ny = ny;
    shape.nz = nz;
    shape.sx = grid.sx;
    shape.sy = grid.sy;
    shape.sz = grid.z.size() > 1 ? std::fabs(grid.z.back() - grid.z.front()) / static_cast<double>(nz - 1) : grid.sz;
    return shape;
}

void SlabdistMaster::commitImages(VOutputFile *const staged[2], std::string why) {
    int failed = -1;
    if (why.empty() && VOutputCommitAll(staged, 2, &failed) != 0)
        why = std::string(failed == 1 ? options.nearest : options.output) + ": cannot complete: " + std::strerror(errno);
    else if (!why.empty())
        for (int k = 0; k < 2; ++k)
            if (staged[k]) VOutputAbandon(staged[k]);
    if (!why.empty()) {
        errorLine("ERROR: Can't write the output file: ", why, ".");
        endMaster(1);
    }
}

int SlabdistMaster::runFloat() {
    if (options.distType == boundaryDistType) {
        refuseBoundaryOptions();
        return runFloatBoundary();
    }
    if (!labels16.empty()) return runFloatAs(labels16.data());
    return runFloatAs(volume);
}

int SlabdistMaster::runFloatBoundary() {
    const int64_t count = nx * ny * nz;
    bool object = false, background = false;
    for (int64_t i = 0; i < count; ++i) (volume[i] != 0 ? object : background) = true;
    if (!object || !background) {
        errorLine("ERROR: The input image ", options.input, object ? " has no background voxel" : " has no object voxel",
                  ": there is no boundary to measure to.");
        endMaster(1);
    }
    // The doubled grid: point 2c is voxel c's centre, 2c + e_a the midpoint
    // of its face along axis a; the face midpoints between voxels that
    // differ are the sites, and the distances are those of the centres.
    const distkernel::Grid doubled = doubledGrid(grid);
    const int64_t points = doubled.count();
    unsigned char *sites = allocateOrEnd<unsigned char>(points, "the boundary sites");
    boundaryFeatureMask(volume, nx, ny, nz, sites, threads);
    parallelRanges(threads, points, 1 << 16, [&](int, int64_t a, int64_t b) {
        for (int64_t i = a; i < b; ++i) sites[i] = sites[i] == 0;
    });
    phases.mark("mask");
    int32_t *inPlane = allocateOrEnd<int32_t>(points, "the boundary distances");
    sitesInSlices(sites, doubled, distkernel::Sites::Labelled, inPlane);
    distkernel::Outputs<unsigned char> out;
    float *all = reinterpret_cast<float *>(inPlane);
    out.distance = all;
    out.value = options.squared ? distkernel::Value::Squared : distkernel::Value::Distance;
    distkernel::acrossSlices(sites, doubled, distkernel::Sites::Labelled, inPlane, out, threads);
    std::free(sites);
    std::vector<float> distances(static_cast<size_t>(count));
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x) {
                const int64_t c = x + nx * (y + ny * z);
                const float d = all[2 * x + doubled.nx * (2 * y + doubled.ny * 2 * z)];
                distances[static_cast<size_t>(c)] = volume[c] != 0 ? -d : d;
            }
    std::free(inPlane);
    phases.mark("finish");
    floatfile::ImageShape shape = imageShape();
    VOutputFile *staged[2] = {nullptr, nullptr};
    std::string why = floatfile::stageImage(options.output, shape, distances.data(),
                                            truncateAtCharacter(options.description, 79), &staged[0]);
    commitImages(staged, why);
    phases.mark("write");
    phases.write(jobSize());
    return 0;
}

template <typename Label>
int SlabdistMaster::runFloatAs(const Label *labels) {
    using distkernel::Sign;
    using distkernel::Sites;
    const int64_t count = nx * ny * nz;
    const Sign sign = options.distType == 0 ? Sign::Outside : options.distType == 1 ? Sign::Inside : Sign::Signed;
    // Outside the object the nearest voxel of another label is the nearest
    // labelled one: one transform gives the distances and the nearest labels.
    const Sites sites = sign == Sign::Outside ? Sites::Labelled : Sites::OtherLabel;

    // A map with nothing to measure to is refused.
    int64_t labelled = 0;
    bool twoLabels = false;
    for (int64_t i = 0; i < count; ++i) {
        if (labels[i] != 0) ++labelled;
        if (labels[i] != labels[0]) twoLabels = true;
    }
    if (labelled == 0) {
        errorLine("ERROR: The input image ", options.input, " has no object voxel: there is no distance to measure.");
        endMaster(1);
    }
    if (sites == Sites::OtherLabel && !twoLabels) {
        errorLine("ERROR: The input image ", options.input,
                  options.labels ? " holds one label and no background: there is no distance to measure."
                                 : " has no background voxel: there is no distance to measure.");
        endMaster(1);
    }

    // The outputs are opened, their disk space taken, before any work; the
    // files they replace leave the page cache while the slaves compute.
    floatfile::ImageShape shape = imageShape(), labelShape = shape;
    labelShape.type = sizeof(Label) == 2 ? floatfile::VoxelType::UInt16 : floatfile::VoxelType::UInt8;
    const std::string text = truncateAtCharacter(options.description, 79);
    VOutputFile *staged[2] = {nullptr, nullptr};
    std::string why = floatfile::beginImage(options.output, shape, text, &staged[0]);
    if (why.empty() && !options.nearest.empty())
        why = floatfile::beginImage(options.nearest, labelShape, text, &staged[1]);
    if (!why.empty()) commitImages(staged, why);
    struct Joined {  // joined however the function is left
        std::thread thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } forget{std::thread([&staged] {
        for (VOutputFile *f : staged)
            if (f) VOutputForgetDestination(f);
    })};

    float *distances = allocateOrEnd<float>(count, "the distances");
    int32_t *inPlane = reinterpret_cast<int32_t *>(distances);
    distkernel::Outputs<Label> out;
    out.distance = distances;
    out.sign = sign;
    out.value = options.squared ? distkernel::Value::Squared : distkernel::Value::Distance;
    std::vector<Label> nearest;
    if (!options.nearest.empty()) {
        nearest.resize(static_cast<size_t>(count));
        if (sites == Sites::Labelled) out.nearestLabel = nearest.data();
    }
    sitesInSlices(labels, grid, sites, inPlane);
    forget.thread.join();
    distkernel::acrossSlices(labels, grid, sites, inPlane, out, threads);
    phases.mark("finish");
    if (!options.nearest.empty() && sites != Sites::Labelled) {
        std::vector<int32_t> second(static_cast<size_t>(count));
        sitesInSlices(labels, grid, Sites::Labelled, second.data());
        distkernel::Outputs<Label> labelsOut;
        labelsOut.nearestLabel = nearest.data();
        distkernel::acrossSlices(labels, grid, Sites::Labelled, second.data(), labelsOut, threads);
        phases.mark("nearest");
    }

    // Both outputs complete before either takes its place.
    why = floatfile::finishImage(staged[0], shape, distances);
    if (!why.empty()) staged[0] = nullptr;
    if (why.empty() && staged[1]) {
        // A binary input's object is 1 in the map.
        if (sizeof(Label) == 1 && labels16.empty() && input.header().scn.num_of_bits == 1)
            for (Label &l : nearest) l = l != 0 ? 1 : 0;
        why = floatfile::finishImage(staged[1], labelShape, nearest.data());
        if (!why.empty()) staged[1] = nullptr;
    }
    releaseLater(distances);
    commitImages(staged, why);
    phases.mark("write");
    phases.write(jobSize());
    return 0;
}

int SlabdistMaster::run(int argc, char **argv) {
    printMasterHello();
    std::string error;
    if (!parseCommandLine(argc, argv, options, &error)) {
        printUsage(std::cout);
        if (!error.empty()) errorLine(error);
        endMaster(1);
    }
    // An output that would replace the input is refused before anything is
    // opened for writing.
    const char *inputs[] = {options.input.c_str()};
    const char *outputs[] = {options.output.c_str(), options.nearest.c_str()};
    char refusal[2 * PATH_MAX + 100];
    if (VCheckOutputs(inputs, 1, outputs, options.nearest.empty() ? 1 : 2, refusal, sizeof refusal) != 0) {
        errorLine("ERROR: ", refusal, ".");
        endMaster(1);
    }
    std::string problem;
    threads = masterThreadCount(jobSize() - 1, &problem);
    if (threads < 1) {
        errorLine("ERROR: ", problem, ".");
        endMaster(1);
    }
    readInput();
    phases.mark("read");
    if (options.floatRun) return acrossSlaves() ? runFloatAcross() : runFloat();
    if (acrossSlaves()) return runAcrossSlaves();
    int64_t count = nx * ny * nz;
    float *distances = allocateOrEnd<float>(count, "the distances");
    if (options.distType == boundaryDistType)
        runBoundaryTransform(distances);
    else
        runVoxelTransform(distances);
    releaseLater(volume);
    volume = nullptr;
    releaseLater(distances);
    const unsigned char *bytes = outputBytes;
    const int64_t plane = nx * ny, slices = nz;
    int status = writeOutput([bytes, plane, slices](FILE *fp, VOutputFile *, int64_t) {
        int writeError = 0;
        for (int64_t z = 0; z < slices; ++z) {
            int written = 0;
            const int rc = VWriteData(const_cast<unsigned char *>(bytes + plane * z), 1, static_cast<int>(plane), fp, &written);
            if (rc != 0 || written != plane) {
                std::cout << "Could not write data\n";
                if (writeError == 0) writeError = errno ? errno : EIO;
            }
        }
        std::cout.flush();
        return writeError;
    }, largest);
    phases.mark("write");
    phases.write(jobSize());
    return status;
}

}  // namespace

int runMaster(int argc, char **argv) {
    jobSetRelease(releaseWaitingSlaves);
    try {
        SlabdistMaster master;
        return master.run(argc, argv);
    } catch (const std::bad_alloc &) {
        jobAbort(1, "master: out of memory for the transform.");
    }
}

int slabdistMain(int argc, char **argv) {
    return frameMain(argc, argv, FrameRoles{runMaster, runSlave, beforeStart});
}

}  // namespace slabdist
