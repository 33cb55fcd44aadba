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

/* chunk = ceil(nz / P), computed as (P + nz - 1) / P. */
int slab_chunk(int nz, int nprocs);

/* The slab of every rank of a job of nprocs processes over nz slices:
   element i (1 to P-1) is slave i's, from (i-1)*chunk, chunk slices long;
   element 0 is the master's, the rest of the volume after the last slave's.
   Every slab is clipped to the volume, so a slab that would begin past the
   last slice is empty, begins at nz and ends at nz-1 (the master's keeps its
   printed begin (P-1)*chunk when that equals nz). Together the slabs cover
   slices 0 to nz-1 exactly once, in rank order 1, 2, ..., P-1, 0. */
std::vector<slab_range> plan_slabs(int nz, int nprocs);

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
