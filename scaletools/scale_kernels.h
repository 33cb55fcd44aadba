/*
 * scale_kernels.h - the computations shared by scalemap and scalefilter,
 * as plain functions on voxel arrays (no MPI, no files):
 *
 *   estimate_homogeneity   the homogeneity value from the gradient histogram
 *   build_homogeneity_table, build_scale_rings, compute_scale
 *                          the in-slice scale (1 to 10) of every voxel
 *   scale_filter           the scale-adaptive Gaussian smoothing
 *   process_chunk          the per-process driver over a chunk of slices
 *
 * Voxel arrays hold unsigned 8-bit (bits 8) or unsigned 16-bit (bits 16)
 * values, slice after slice, row after row; voxel (x, y, z) of a chunk is
 * element z*xsize*ysize + y*xsize + x. Every computation reads only voxels of
 * the voxel's own slice, except the gradient histogram, which also pairs
 * voxels of neighbouring slices.
 *
 * Buffers are allocated with malloc; a failed allocation ends the job
 * through scale_out_of_memory.
 */
#ifndef SCALETOOLS_SCALE_KERNELS_H
#define SCALETOOLS_SCALE_KERNELS_H

#include <cstddef>

/* The number of rings around a voxel, and so the largest scale. */
#define SCALE_RING_COUNT 10

/* The share, in percent, of a ring that may be inhomogeneous before the
   scale stops growing. */
#define SCALE_TOLERANCE_PERCENT 13

/* The homogeneity value used when the gradient histogram gives none: no pair
   of voxels differs by less than the feature threshold, or every selected
   difference is 0 (a flat scene). It is the smallest step between two voxel
   values, so that equal values are homogeneous and a step of one grey level
   keeps a weight of exp(-1/8). */
#define SCALE_FALLBACK_HOMOGENEITY 1.0

/* Everything the estimate computes, for callers that want more than the
   homogeneity value. */
typedef struct {
    int threshold;            /* feature threshold t */
    double homogeneity_mean;  /* mean of the selected differences (or the fallback) */
    double homogeneity_sigma; /* their standard deviation (0 with the fallback) */
    int count;                /* number of selected pairs */
    double sigma_sum;         /* sum of squared deviations from the mean */
    int used_fallback;        /* 1 when SCALE_FALLBACK_HOMOGENEITY replaced the estimate */
    double zero_share;        /* share of the counted differences (bins 0 to L-1) that are 0; 0 when none */
} homogeneity_estimate;

/* When the estimate fell back to SCALE_FALLBACK_HOMOGENEITY, writes why into
   text (size bytes, one line without a line end, e.g. "81.3 % of the
   neighbour differences are 0, so the feature threshold is 0 and no
   difference lies below it") and returns 1; returns 0 otherwise. */
int homogeneity_fallback_reason(const homogeneity_estimate *estimate, char *text, size_t size);

/* One ring of in-slice offsets: count entries of (dx, dy), offsets[2*i] and
   offsets[2*i + 1]. */
typedef struct {
    int count;
    int *offsets;
} scale_ring;

/* The rings around a voxel: ring[k] holds the offsets whose length lies in
   (k - 0.5, k + 0.5], ring[0] (0, 0) alone. Built by build_scale_rings for
   a computation and passed to what reads them. */
typedef struct {
    scale_ring ring[SCALE_RING_COUNT];
} scale_ring_set;

/* The farthest any ring offset reaches along one axis (ring 9: 9.5). Voxels
   at least this far from every border need no border handling. */
constexpr int ring_reach = SCALE_RING_COUNT - 1;

/* The in-slice element offsets dy*xsize + dx of every ring, in ring order,
   in one malloc'ed array (the caller frees it); first[k] points at ring k's. */
int *linear_ring_offsets(const scale_ring_set &rings, int xsize, int *first[SCALE_RING_COUNT]);

/* Ends the process after a failed allocation of `what`, through the ending
   the tool installed with scale_on_out_of_memory (the tools end the whole
   job); without one, "<what>: out of memory" on standard error and exit
   status 1. The kernels themselves know no MPI. */
[[noreturn]] void scale_out_of_memory(const char *what);
void scale_on_out_of_memory(void (*end)(const char *what));

/* The homogeneity value of a whole scene of xsize x ysize x nz voxels whose
   header gives the largest density value largest (L). Counts the absolute
   differences of all neighbour pairs along x, y and z into a histogram,
   takes as feature threshold t the first difference at which the cumulative
   share of bins 0 to L-1 reaches the float constant 0.8 (0.800000011920929,
   so an exact 4/5 does not yet stop the search), and
   returns the mean plus the standard deviation of the differences below t.
   When no difference lies below t, or they are all 0, the value is
   SCALE_FALLBACK_HOMOGENEITY (mean = the fallback, sigma = 0), so that the
   result is always a positive, finite number.

   Prints four lines on standard output: "Histogram threshold computation is
   done", "Features Threshold <nz-1> : <t>", the mean and the sigma lines.
   L above 65535 is taken as 65535 and L below 0 as 0. details, when not
   null, receives the intermediate results. threads (1 or more) threads
   count the pairs; the result and the lines do not depend on their number:
   the squared deviations are summed, rounded, in the order of the pairs
   (x, then y, then z). */
double estimate_homogeneity(const void *data, int bits, int xsize, int ysize, int nz, int largest,
                            homogeneity_estimate *details, int threads = 1);

/* estimate_homogeneity without the lines: details (not null) receives what
   print_homogeneity_estimate prints, so that a caller can estimate early
   and print where the lines belong. */
double estimate_homogeneity_quietly(const void *data, int bits, int xsize, int ysize, int nz, int largest,
                                    homogeneity_estimate *details, int threads = 1);

/* The four lines of estimate_homogeneity for an estimate of nz slices. */
void print_homogeneity_estimate(const homogeneity_estimate *estimate, int nz);

/* The Gaussian of a difference d for the homogeneity value h: a malloc'ed
   table of size floats, entry d = exp((d*d*(-0.5)) / ((4*h)*h)) evaluated in
   double from the float h, correctly rounded (VExp). The caller frees it. */
float *build_homogeneity_table(float homogeneity_value, int size);

/* Fills rings (malloc'ed offsets; free_scale_rings releases them). */
void build_scale_rings(scale_ring_set *rings);

/* Releases the offsets of rings and empties them. */
void free_scale_rings(scale_ring_set *rings);

/* The scale of every voxel of a chunk of nslices slices into scale_image
   (one byte a voxel, values 1 to 10). homogeneity_table must have an entry
   for every value that occurs in the chunk (0 to its largest value). */
void compute_scale(const void *data, int bits, int xsize, int ysize, int nslices,
                   const float *homogeneity_table, const scale_ring_set &rings, unsigned char *scale_image);

/* The scale-adaptive smoothing of a chunk: every voxel of scale s becomes
   trunc(trunc(S) / W), where S and W are the weighted sum and the weight sum
   over the rings 0 to s-1 inside the slice, ring k weighing
   exp(k*k * (-0.5 / (s*0.5)^2)) (correctly rounded, VExp). Writes one 16-bit value a voxel into
   filtered_map, then prints "filtering computation of process <rank> is
   done!". */
void scale_filter(const void *data, int bits, int xsize, int ysize, int nslices, const scale_ring_set &rings,
                  const unsigned char *scale_image, unsigned short *filtered_map, int rank);

/* Prints "filtering computation of process <rank> is done!". */
void print_filter_done(int rank);

/* The largest of `voxels` values at data (bits 8 or 16); 0 for none. */
int largest_voxel(const void *data, int bits, size_t voxels);

/* What the computation of a process's slices reads: the homogeneity table
   and the rings. */
typedef struct {
    float *homogeneity;
    scale_ring_set rings;
} scale_tables;

/* The tables of a process's voxels (voxels of them at data): the
   homogeneity table sized by the larger of L and their largest value, so
   that no voxel indexes past it, and the rings. free_chunk_tables releases
   them. */
scale_tables build_chunk_tables(const void *data, int bits, size_t voxels, int largest, float homogeneity_value);
void free_chunk_tables(scale_tables *tables);

/* The scale and, when filtered_map is not null, the filtered values of
   nslices slices (none when nslices <= 0) with tables from
   build_chunk_tables, printing nothing. Slices are independent, so any
   split of a chunk into runs of slices gives the same values. */
void process_slices(const void *data, int bits, int xsize, int ysize, int nslices, const scale_tables &tables,
                    unsigned char *scale_image, unsigned short *filtered_map);

/* The per-process work on one chunk: builds the homogeneity table (sized by
   the larger of L and the chunk's largest value, so that no voxel indexes
   past it), builds the rings, computes the scale and, when filtered_map is
   not null, runs scale_filter; frees the table. A chunk of 0 slices computes
   nothing (scale_filter still prints its line). */
void process_chunk(const void *data, int bits, int xsize, int ysize, int nslices, int largest,
                   float homogeneity_value, unsigned char *scale_image,
                   unsigned short *filtered_map, int rank);

#endif /* SCALETOOLS_SCALE_KERNELS_H */
