#include "slabdist_memory.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "slabdist_messages.h"

namespace slabdist {

MemoryPlan planMemory(const MemoryRun &run) {
    MemoryPlan plan;
    const int64_t n = run.nx * run.ny * run.nz;
    // The grid the slaves work on: the doubled one of distType 3.
    const int64_t scale = run.boundary ? 2 : 1;
    const int64_t gx = scale * run.nx, gy = scale * run.ny, gz = scale * run.nz;
    const int64_t points = gx * gy * gz, plane = gx * gy;
    const int64_t label = run.floatRun && !run.boundary ? run.labelBytes : 1;

    int64_t master = 0;
    if (!run.floatRun && !run.boundary)
        master = 7 * n;  // volume, feature mask, distances (4), output
    else if (!run.floatRun)
        master = 14 * n + 4 * points;  // volume, output, distances (4), mask (8), squared (32)
    else if (run.boundary)
        master = 5 * n + 6 * points;  // volume, distances (4), sites (8), labels sent (8), distances (32)
    else
        master = (4 + 2 * label) * n + (run.nearest ? label * n : 0) + (run.secondPass ? 4 * n : 0);

    if (run.acrossSlaves && run.slaves >= 1) {
        // The master's input piece and one slave's rows of a window of
        // output slices; each slave's arrays at their peak.
        const int64_t slice = run.nx * run.ny, packed = (slice + 7) / 8;
        const bool floatRun = run.floatRun && !run.boundary;
        const int64_t sliceBytes = floatRun && run.labelBytes == 2 ? 2 * slice : floatRun ? slice : packed;
        const int64_t piece = sliceBytes * std::max<int64_t>(1, std::min<int64_t>(run.nz, (int64_t{8} << 20) / sliceBytes));
        const std::vector<SlabChunk> slabs = slabChunks(run.nz, run.slaves), rows = slabChunks(run.ny, run.slaves);
        int64_t mostRows = 0;
        for (const SlabChunk &r : rows) mostRows = std::max(mostRows, r.slices);
        const int64_t perVoxel = run.floatRun ? 4 + (run.nearest ? label : 0) : 1, widest = run.floatRun ? 4 : 1;
        const int64_t part = run.nx * mostRows * widest * outputWindowSlices(run.nx * mostRows, run.nz, perVoxel);
        plan.master = piece + part;
        // The float run's arrays a voxel: labels, in-plane sites, those of
        // the labelled voxels for a second pass, the nearest sites' labels.
        const int64_t arrays = label + 4 + (run.secondPass ? 4 : 0) + (run.nearest ? label : 0);
        for (size_t k = 0; k < slabs.size(); ++k) {
            // The scene's voxels of its slices and of its rows.
            const int64_t own = slabs[k].slices * slice, across = rows[k].slices * run.nx * run.nz;
            int64_t peak;
            if (floatRun)
                peak = (arrays + 4) * std::max(own, across) + packed * slabs[k].slices;
            else if (run.floatRun)
                peak = 41 * own + 15 * across + packed * (slabs[k].slices + 2);
            else
                peak = (run.boundary ? 40 * own + 13 * across : 8 * std::max(own, across)) + packed * (slabs[k].slices + 2);
            plan.slave.push_back(peak + 3 * slice);
        }
        plan.shape.master = plan.master;
        plan.shape.divided = (floatRun ? arrays + 4 : run.boundary ? 53 : 8) * n;
        plan.shape.perSlave = 3 * slice + packed * 2;
        return plan;
    }
    const std::vector<SlabChunk> chunks = slabChunks(gz, run.slaves);
    int64_t largest = 0;
    for (const SlabChunk &c : chunks) largest = std::max(largest, c.slices * plane);
    if (run.slaves >= 1) {
        const int64_t capacity = workCapacitySlices(chunks, plane, run.maxSlicesPerChunk);
        const int64_t fixed = resultHeadBytes + workHeadBytes + resultMessageBytes(0);
        for (const SlabChunk &c : chunks) {
            const int64_t share = c.slices * plane;
            const int64_t wide = run.floatRun && label == 2 ? 2 * share : 0;  // its labels copied out
            plan.slave.push_back(label * capacity * plane + 8 * share + wide + fixed);
        }
        master += 4 * largest + 4;  // the feature indices of a result, received and dropped
        plan.shape.divided = (8 + (label == 2 ? 2 : 0)) * points;
        plan.shape.perSlave = label * capacity * plane + fixed;
    }
    plan.master = master;
    plan.shape.master = master;
    return plan;
}

std::string describePlan(const MemoryPlan &plan, int64_t voxels) {
    std::ostringstream line;
    line << "memory: master " << memfit::megabytes(plan.master);
    if (!plan.slave.empty()) {
        const int64_t most = *std::max_element(plan.slave.begin(), plan.slave.end());
        line << ", slaves at most " << memfit::megabytes(most) << " each";
    }
    char perVoxel[32];
    std::snprintf(perVoxel, sizeof perVoxel, "%.1f", voxels > 0 ? static_cast<double>(plan.master) / voxels : 0.0);
    line << " (" << perVoxel << " bytes a voxel on the master)";
    return line.str();
}

}  // namespace slabdist
