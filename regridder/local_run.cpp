/*
 * Runs a whole resampling job in process, without message passing between processes. The geometry
 * is checked and worked out first, then the output is planned as chunks that worker threads draw
 * from a shared counter. Each worker builds a work message, has its own interpolator compute it
 * and copies the slices straight into the output. The first problem text and the value range are
 * shared under one mutex and read after the threads have joined.
 */
#include "local_run.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "chunks.h"
#include "interpolator.h"
#include "plan.h"

namespace regrid {

namespace {

// The chunks of the run in the order the program hands them out.
std::vector<ChunkPlan> planAll(const std::vector<float> &inLocations, const std::vector<float> &outLocations,
                               int zDegree, int slicesPerChunk) {
    std::vector<ChunkPlan> plans;
    std::vector<unsigned char> flags(outLocations.size(), 0);
    // The loop ends once the flag of the last output slice is set, which has to happen within
    // planChunk; a plan without output slices also ends it, so it cannot spin forever.
    while (!flags.empty() && !flags.back()) {
        ChunkPlan plan = planChunk(inLocations, outLocations, flags, zDegree, slicesPerChunk);
        if (plan.outSlices < 1) break;
        plans.push_back(plan);
    }
    return plans;
}

}  // namespace

// Fills the extents and locations of the output without computing a voxel. On a failure out may be
// partly filled.
std::string resampleGeometry(const Options &options, const LocalScene &in, LocalResult &out) {
    if (in.X < 1 || in.Y < 1 || in.locations.empty()) return "the scene is empty";
    std::string why = spcProblem(options);
    if (!why.empty()) return why;
    if (!outputExtent(in.X, in.px, options.p1, out.Xo) || !outputExtent(in.Y, in.py, options.p2, out.Yo))
        return "pixel sizes give output slices outside 1 to 32767 voxels along x or y";
    if (!computeOutputLocations(in.locations, options.p3, out.locations, why)) return why;
    return {};
}

std::string resampleLocal(const Options &options, const LocalScene &in, int threads,
                          const std::atomic<bool> *cancel, LocalResult &out, unsigned char *target) {
    const int n = static_cast<int>(in.locations.size());
    std::string why = resampleGeometry(options, in, out);
    if (!why.empty()) return why;

    const int64_t B = sliceBytes(in.dataType, in.X, in.Y);
    const int64_t D = sliceBytes(in.dataType, out.Xo, out.Yo);
    const int64_t workBytes = workMessageBytes(options.slicesPerChunk, B);
    if (B < 0 || !fitsMessage(workBytes)) return "a chunk of the input is larger than a work message can hold";
    const std::vector<ChunkPlan> plans = planAll(in.locations, out.locations, options.degree[2], options.slicesPerChunk);
    // A target given by the caller must hold D bytes for each output location; out.slices is then
    // left as it was.
    if (!target) {
        try {
            out.slices.assign(static_cast<std::size_t>(D) * out.locations.size(), 0);
        } catch (const std::bad_alloc &) {
            return "out of memory for the output";
        }
        target = out.slices.data();
    }
    const WorkChunk shared =
        runWorkChunk(options, in.X, in.Y, in.px, in.py, in.locations, out.Xo, out.Yo, out.locations[0], in.dataType,
                     workBytes);

    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::string problem;
    // Starting at the opposite ends of the int32 range lets the first finished chunk set both
    // values.
    int32_t smallest = 2147483647, largest = -2147483647 - 1;
    auto worker = [&]() {
        // Each worker has its own interpolator because it keeps cache slots and buffers from chunk
        // to chunk.
        ChunkInterpolator interpolator;
        std::vector<unsigned char> message, result;
        try {
            message.assign(static_cast<std::size_t>(workBytes), 0);
        } catch (const std::bad_alloc &) {
            std::lock_guard<std::mutex> guard(lock);
            if (problem.empty()) problem = "out of memory for a chunk";
            return;
        }
        // The atomic increment hands each plan to one worker, whatever the order in which they
        // finish.
        for (std::size_t k; (k = next++) < plans.size();) {
            if (cancel && cancel->load()) break;
            {
                std::lock_guard<std::mutex> guard(lock);
                // A problem in one worker stops the others before their next chunk; a chunk
                // already being computed runs to its end.
                if (!problem.empty()) break;
            }
            // The message as the master fills it: locations, then slices,
            // the rest of a short last chunk zero.
            WorkChunk w = shared;
            applyChunkPlan(w, plans[k]);
            const int a = w.inFirstZSlice;
            // With 8 slices per chunk, 20 input slices and a = 16, c is 4 and the other 4 slices
            // are cleared below. The buffer is reused, so they could otherwise hold slices of an
            // earlier chunk.
            const int c = std::min(options.slicesPerChunk, n - a);
            w.inCount[2] = c;
            unsigned char *area = message.data() + workHeaderBytes;
            std::memcpy(area + w.inZLocationOffset, in.locations.data() + a, sizeof(float) * c);
            std::memcpy(area + w.inDataOffset, in.slices + B * a, static_cast<std::size_t>(B * c));
            std::memset(area + w.inDataOffset + B * c, 0, static_cast<std::size_t>(B * (options.slicesPerChunk - c)));
            packWorkChunk(w, message.data());
            // No lock guards the writes to target, so the plans must cover separate output slices.
            unsigned char *into = target + D * w.outFirstZSlice;
            SliceSink sink = [into, D](int first, int count, unsigned char *bytes) {
                std::memcpy(into + D * first, bytes, static_cast<std::size_t>(D * count));
                return true;
            };
            int distanceCode = 0;
            std::string failed = interpolator.compute(message.data(), workBytes, result, distanceCode, sink);
            // Taken only after the computation, so chunks run in parallel; it is held to the end
            // of the pass and covers the problem text and the range alike.
            std::lock_guard<std::mutex> guard(lock);
            if (!failed.empty()) {
                if (problem.empty()) problem = failed;
                break;
            }
            ResultChunk r = unpackResultChunk(result.data());
            smallest = std::min(smallest, r.minValue);
            largest = std::max(largest, r.maxValue);
        }
        interpolator.release();
    };
    // The calling thread is one of the workers: 8 threads and 3 plans give 3 workers, 2 of them in
    // the pool. A thread count of 0 or less still gives one.
    const int count = std::max(1, std::min<int>(threads, static_cast<int>(plans.size())));
    std::vector<std::thread> pool;
    for (int t = 1; t < count; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread &t : pool) t.join();
    if (!problem.empty()) return problem;
    // A cancel that arrives after the last chunk is also reported, and the range in out stays
    // unset.
    if (cancel && cancel->load()) return "interrupted";
    out.minValue = smallest;
    out.maxValue = largest;
    return {};
}

}  // namespace regrid
