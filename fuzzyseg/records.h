/*
 * records.h - the parameter records that the fuzzyseg master and slaves
 * share, the seed record and the message tags.
 *
 * The master fills the three parameter records and sends them; each slave
 * keeps what it received in its own state. Their byte layouts are in
 * fuzzy_messages.h; nothing here needs MPI, so that the kernels build and
 * are tested without it.
 */
#ifndef FUZZYSEG_RECORDS_H
#define FUZZYSEG_RECORDS_H

#include <cstdint>


#define FUZZY_MAX_OBJECTS 5
#define FUZZY_MAX_SEEDS 1000
#define FUZZY_FULL_CONNECTION 4096

/* Message tags (see the message table in the master and slave sources). */
enum fuzzy_tag {
    TAG_EXIT = 1,
    TAG_CYCLES_OVER = 2,
    TAG_OBJECT_INFO = 3,
    TAG_SCALE_INFO = 4,
    TAG_CHUNK_INFO = 5,
    TAG_CHUNK_DATA = 6,
    TAG_SEED_COUNT = 7,
    TAG_SEEDS = 8,
    TAG_SCALE_IMAGE = 11,
    TAG_AFFINITY_IMAGE = 12,
    TAG_CONNECTIVITY = 13
};

/* One chunk of consecutive slices: geometry, voxel sizes, depth and the
   output flags. */
struct chunk_info_t {
    int pcol;             /* voxels per row */
    int prow;             /* rows per slice */
    int num_of_slices;    /* slices of the chunk proper */
    int first_slice;      /* scene index of the chunk's first slice */
    int last_slice;       /* scene index of its last slice */
    int begin_slice;      /* chunk-local first slice of the computations: 0 */
    int overlap_slices;   /* slices after the chunk: 2, or 0 at the scene's end */
    float pixel_size_x;
    float pixel_size_y;
    float slice_spacing;  /* 0 for a one-slice scene */
    int num_of_bits;      /* 8 or 16 */
    int largest_intensity;
    char affinity_flag;
    char scale_flag;
    char object_affn_flag;
};

/* The objects' intensity models. Entries beyond num_of_objects are 0. */
struct object_info_t {
    int num_of_objects;
    int mean[FUZZY_MAX_OBJECTS];
    double sigma[FUZZY_MAX_OBJECTS];
    int function[FUZZY_MAX_OBJECTS];
    int mode[FUZZY_MAX_OBJECTS];
};

/* Scale and affinity parameters. The cutoff threshold and the weighting
   function ride here so that every slave uses the master's command-line
   values. */
struct scale_info_t {
    int max_scale;
    float tolerance;          /* a percentage */
    double sigma;             /* homogeneity sigma */
    int cutoff_threshold;     /* voxels below it are background */
    int weight_function;      /* 0 Gaussian, 1 linear, 2 box */
};

/* A seed: voxel (x, y, z) with z chunk-local, and its connectivity value.
   Travels as its eight bytes. */
struct seed_record {
    int16_t x;
    int16_t y;
    int16_t z;
    int16_t value;
};

#endif
