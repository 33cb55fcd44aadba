/*
 * scale_slabs.h - how scalemap and scalefilter cut a volume into slabs, and
 * the slab_info message that describes one. Pure functions, no MPI.
 */
#ifndef SCALETOOLS_SCALE_SLABS_H
#define SCALETOOLS_SCALE_SLABS_H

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

/* The slab description sent to a slave with its voxels and returned with its
   results: six 32-bit integers in this order. */
typedef struct {
    int slice_begin;
    int slice_end;
    int ysize;
    int xsize;
    int num_of_bits;
    int largest_density;
} slab_info;

#define SLAB_INFO_LENGTH 6

void pack_slab_info(const slab_info *info, int message[SLAB_INFO_LENGTH]);
slab_info unpack_slab_info(const int message[SLAB_INFO_LENGTH]);

/* Message tags on MPI_COMM_WORLD. */
enum {
    TAG_RESULTS = 0, /* slave to master: slab_info, (filtered_map), scale_image */
    TAG_STOP = 1,    /* master to slave: empty message, leave the loop */
    TAG_WORK = 2     /* master to slave: homogeneity value, slab_info, voxels */
};

#endif /* SCALETOOLS_SCALE_SLABS_H */
