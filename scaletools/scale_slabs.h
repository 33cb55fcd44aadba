/*
 * scale_slabs.h - how scalemap and scalefilter cut a volume into slabs and
 * share the slices between the processes. Pure functions, no MPI.
 */
#ifndef SCALETOOLS_SCALE_SLABS_H
#define SCALETOOLS_SCALE_SLABS_H

#include <functional>
#include <vector>

/* Slices slice_begin to slice_end inclusive; empty when slice_end is below
   slice_begin. */
typedef struct {
    int slice_begin;
    int slice_end;
} slab_range;

/* The number of slices of a slab (0 when it is empty). */
int slab_slice_count(slab_range slab);

/* A rough, deterministic estimate of the work of every slice, for
   plan_balanced_slabs. The work at a voxel grows with the square of its
   scale (the rings grow until one is too inhomogeneous, and the filter sums
   the same rings), so every 8th voxel along x and y is given a rough scale,
   from 8 points of each ring and the voxel's own value in place of the
   local mean, and a slice's estimate is the sum of 20 + scale^2 over its
   sampled voxels (20 standing for the work every voxel takes, measured on
   head MRI). bits is 8 or 16; data holds nz slices of xsize x ysize
   voxels; threads (1 or more) share the slices. */
std::vector<long long> estimate_slice_work(const void *data, int bits, int xsize, int ysize, int nz,
                                           float homogeneity_value, int threads = 1);

/* The slab of every rank of a job of nprocs processes over the slices of
   `work` (one estimate a slice): element i (1 to P-1) is slave i's, element
   0 the master's; together they cover the slices once, in rank order 1, 2,
   ..., P-1, 0. The cuts lie where the running sum of work passes each P-th
   of the total (a slice goes to the part that holds its middle), so that
   every process gets about the same work rather than the same number of
   slices. A slab may be empty: it then begins where the next one does and
   ends one slice before. With work all equal the slabs differ in size by at
   most one slice. */
std::vector<slab_range> plan_balanced_slabs(const std::vector<long long> &work, int nprocs);

/* The split of the slices among the processes, decided while they work:
   the slabs of plan_balanced_slabs give every part p (0 to P-1 in volume
   order; rank p + 1, the last the master) a cut, the slice where its
   slab's work is half done (its first slice for an empty slab). The slices
   between two neighbouring cuts form a gap that the two parts share: the
   one below takes them upwards from the lower cut, the one above
   downwards from the upper cut, one slice at a time, until they meet. The
   slices below the first cut are the first part's, those from the last
   cut on the last part's. Every part so ends with one run of consecutive
   slices, the parts in volume order, and a part that works faster takes
   more. */
std::vector<int> plan_cuts(const std::vector<long long> &work, const std::vector<slab_range> &slabs);

/* The P + 1 gaps of cuts over nz slices: gap 0 below the first cut, gap g
   from cut g-1 to before cut g, gap P from the last cut to the end. Part p
   shares gap p (taking from the top) and gap p + 1 (from the bottom). */
std::vector<slab_range> cut_gaps(const std::vector<int> &cuts, int nz);

/* How a part claims the slices of its gaps: take(g) counts one more claim
   on gap g and returns the number of claims before it (among all parts);
   the gap's k-th claim (from 0) gets a slice when k is below the gap's
   size. seen(g) is the number of claims on gap g so far, taking none. */
struct gap_claims {
    std::function<long long(int gap)> take;
    std::function<long long(int gap)> seen;
};

/* Part p's (of parts) work on its two gaps, gap p (lower) and gap p + 1
   (upper) of cut_gaps: a gap at an end of the volume, which no other part
   shares, first; then one slice at a time from the gap with the larger
   share of its slices left (in turn when the shares are equal, the upper
   gap first), from the bottom of the upper gap upwards and from the top
   of the lower gap downwards, until both are used up, calling
   work(slice) for each slice it gets. Going where more is left lets the
   work flow along the parts: a part whose lower neighbour lags leaves its
   upper gap to the part above. Returns the
   part's run of slices (empty at the cut when it got none). */
slab_range work_gaps(slab_range lower, slab_range upper, int part, int parts, const gap_claims &claims,
                     const std::function<void(int slice)> &work);

/* Claims for work_gaps that keep part p to its planned slab (which lies
   within its two gaps), for a job whose processes share no counters: each
   side of a gap gets the slices up to the planned boundary. */
gap_claims claims_for_slab(slab_range lower, slab_range upper, int part, slab_range slab);

/* Gathers the slices a process works, one at a time, into runs of
   consecutive slices (growing upwards or downwards, as work_gaps hands
   them out) and passes each run to flush(first, count): when it holds
   `most` slices, before a slice that does not continue it, and at
   finish. */
struct slice_runs {
    int most;
    std::function<void(int first, int count)> flush;
    int first = 0, count = 0;

    void add(int slice);
    void finish();
};

#endif /* SCALETOOLS_SCALE_SLABS_H */
