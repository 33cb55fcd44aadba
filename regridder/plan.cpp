/*
 * Cuts the next chunk out of the input by scanning the slice locations from the first unclaimed
 * output slice, and records the claim in done so that a repeated call continues after it.
 */
#include "plan.h"

namespace regrid {

ChunkPlan planChunk(const std::vector<float> &z, const std::vector<float> &l, std::vector<unsigned char> &done,
                    int zDegree, int S) {
    ChunkPlan plan;
    const int n = static_cast<int>(z.size());
    const int nOut = static_cast<int>(l.size());
    int f = 0;
    while (f < nOut && done[f]) ++f;
    if (f >= nOut) return plan;
    plan.outFirstZSlice = f;
    plan.outFirstZLoc = l[f];

    int a = 0;
    if (f > 0) {
        while (a < n - 1 && z[a] < l[f]) ++a;
        // The scan stops at the first slice not below l[f], which may lie above it; step back to
        // bracket the location.
        if (l[f] < z[a]) --a;
        if (zDegree == 3) --a;
        if (a < 0) a = 0;
    }
    plan.inFirstZSlice = a;
    plan.inSlices = S < n - a ? S : n - a;

    // For z = 0..9, S = 4, a cubic and output spacing 0.5, the limit is z[2] = 2, so the first
    // chunk claims 0 to 2, five slices; the next starts at 2.5 with a = 1.
    int last = a + S - 1;
    float limit;
    if (last >= n)
        limit = z[n - 1];
    else
        limit = zDegree == 3 ? z[last - 1] : z[last];

    int j = nOut - 1;
    for (int k = f + 1; k < nOut; ++k) {
        if (l[k] >= limit) {
            j = l[k] > limit ? k - 1 : k;
            break;
        }
    }
    plan.outLastZLoc = l[j];

    int count = 0;
    for (int k = 0; k < nOut; ++k) {
        if (l[k] >= plan.outFirstZLoc && l[k] <= plan.outLastZLoc) {
            done[k] = 1;
            ++count;
        }
    }
    plan.outSlices = count;
    return plan;
}

}  // namespace regrid
