#include "regrid_memory.h"

namespace regrid {

RegridMemoryPlan planRegridMemory(const RegridMemoryRun &run) {
    const int64_t s = run.X * run.Y, o = run.Xo * run.Yo;
    // The slice cache (4 x (4s + 4o)), the scratch, the z strip (at most o
    // floats) and the mask's padded grid and unpacked slice (about 5s).
    const int64_t buffers = 16 * s + 16 * o + 4 * run.Xo * run.Y + 4 * o + 4 * (run.X + 4) * (run.Y + 4) + s;
    RegridMemoryPlan plan;
    plan.slave = run.workBytes + run.largestResult + buffers;
    plan.master = run.slaves >= 1 ? (1 + static_cast<int64_t>(run.slaves)) * run.workBytes + run.largestResult
                                  : run.workBytes + run.largestResult + buffers;
    plan.shape.master = plan.master;
    plan.shape.perSlave = run.slaves >= 1 ? plan.slave : 0;
    return plan;
}

}  // namespace regrid
