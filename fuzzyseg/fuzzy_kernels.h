/*
 * fuzzy_kernels.h - the computations of a fuzzyseg slave on one chunk: scale,
 * homogeneity, object feature (material), affinities, the bucket queue and
 * the connectivity tracking. Plain functions on the chunk's arrays: no MPI,
 * no files.
 *
 * A chunk holds D = num_of_slices + overlap_slices slices of pcol x prow
 * voxels (chunk-local slice z, row y, column x; voxel index
 * z*pcol*prow + y*pcol + x). The scale and the material are computed for
 * slices 0 to end_slice - 1, end_slice being num_of_slices plus 1 when the
 * chunk has overlap slices: the chunk's own slices and its first overlap
 * slice, which is the next chunk's first slice.
 */
#ifndef FUZZYSEG_KERNELS_H
#define FUZZYSEG_KERNELS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "records.h"

/* Spherical shells of integer offsets: shell k holds the offsets at a
   distance in (k - 0.5, k + 0.5] in units of the smallest voxel dimension.
   offsets[k] holds count[k] triples (dz, dy, dx). */
struct scale_shell_set {
    int max_scale;
    int16_t **offsets;  /* max_scale + 1 lists */
    int *count;         /* max_scale + 1 counts */
};

/* One chunk and everything computed on it. The arrays are owned by whoever
   fills the record (the slave loop, or a test). */
struct fuzzy_chunk {
    /* geometry */
    int pcol, prow;
    int num_of_slices;     /* the chunk's own slices */
    int overlap_slices;    /* 2, or 0 at the scene's end */
    int depth;             /* D = num_of_slices + overlap_slices */
    /* voxel sizes (slice_spacing 0 for one-slice scenes) */
    float pixel_size_x, pixel_size_y, slice_spacing;
    /* voxels: data8 for 8 bits, data16 for 16 bits */
    int num_of_bits;
    const uint8_t *data8;
    const uint16_t *data16;
    /* parameters */
    int max_scale;
    float tolerance;
    int cutoff_threshold;
    int weight_function;
    int num_of_objects;
    const int *object_mean;
    const double *object_sigma;
    /* tables, table_size entries each */
    int table_size;
    float *scale_map;
    float *homogeneity_map;
    scale_shell_set shells;
    /* results, D*pcol*prow entries each */
    uint8_t *scale_image;
    uint16_t *x_affinity, *y_affinity, *z_affinity;
    float *material_map;
    double *scratch;       /* chunk_scratch_entries(c) entries of work space */
    uint16_t *connectivity_map;
    /* When not null and set, the computations and the propagation stop at
       their next slice (the propagation within some ten thousand voxels),
       leaving their results incomplete: a caller that gives up. */
    const std::atomic<bool> *stop;
    /* Threads of compute_scale and compute_homogeneity_affinity (0 or 1:
       the calling thread alone); the results do not depend on it. */
    int threads;
};

inline bool chunk_stopped(const fuzzy_chunk &c)
{
    return c.stop != nullptr && c.stop->load(std::memory_order_relaxed);
}

/* 1 (the default): the kernels print their progress lines, as the
   program's slaves show them; 0: they print none (callers in process). */
extern int fuzzy_progress_lines;

/* Slices for which the scale and the material are computed. */
int chunk_end_slice(const fuzzy_chunk &c);

/* Voxels in the chunk buffer, D*pcol*prow. */
size_t chunk_voxels(const fuzzy_chunk &c);

/* The largest voxel value of the chunk buffer. */
int chunk_max_value(const fuzzy_chunk &c);

/* Entries of scale_map and homogeneity_map: the largest of the header's
   value, the data's maximum and 2700 (the diagnostic line reads entry 2700),
   plus 1, so that no voxel difference reads past a table. */
int table_entries(int largest_intensity, int data_max);

/* Fills scale_map[d] = exp(-d^2 / (8 sigma^2)) and homogeneity_map[d] =
   exp(-d^2 / (2 sigma^2)) for d = 0 to entries - 1, evaluated in double
   (correctly rounded, VExp) and stored as float. */
void fill_gaussian_tables(float *scale_map, float *homogeneity_map, int entries, double sigma);

/* Divides each voxel size by the smallest one (slice_spacing taking part
   only when it is not 0). */
void compute_voxel_factors(float sx, float sy, float sz, double *fx, double *fy, double *fz);

/* Builds shells 0 to max_scale - 1 for the given factors into *shells
   (allocated here; release with free_scale_shells). Returns 0, or 1 when an
   allocation fails. */
int build_scale_shells(scale_shell_set *shells, int max_scale, double fx, double fy, double fz);
void free_scale_shells(scale_shell_set *shells);

/* Fills scale_image for slices 0 to end_slice - 1 (other slices are left as
   they are). */
void compute_scale(fuzzy_chunk &c);

/* Entries of the work space of compute_homogeneity_affinity (a slab of
   slices of voxel differences); the shells must be built. */
size_t chunk_scratch_entries(const fuzzy_chunk &c);

/* Fills x_affinity, y_affinity, z_affinity with the scale-based homogeneity
   (0 to 4096) of each voxel pair of their ranges. */
void compute_homogeneity_affinity(fuzzy_chunk &c);

/* Fills material_map for slices 0 to end_slice - 1 with the best object fit,
   normalised to 0..4096 by the chunk's own maximum. */
void compute_material(fuzzy_chunk &c);

/* Regular mode: affinity = sqrt(min material of the pair * homogeneity + 0.5). */
void combine_affinity(fuzzy_chunk &c);

/* Feature-only mode: affinity = min material of the pair + 0.5, truncated. */
void feature_affinity_only(fuzzy_chunk &c);

/* The bucket priority queue keyed 0 to bucket count - 1: pops a record of
   the highest key, the oldest first. */
struct track_heap {
    unsigned char *record_pool;   /* capacity records of record_size bytes */
    int32_t *bucket_heads;        /* newest record of each bucket, 0 when empty */
    int32_t capacity;
    int32_t count;
    int32_t top_bucket;
    int32_t item_size;
    int32_t record_size;          /* item size + 8, a multiple of 4 */
    uint16_t (*key)(const void *item);
    int (*equal)(const void *a, const void *b);  /* 0 when the same voxel; may be null */
    int32_t bucket_count;
    /* Optional locator: slot_records[slot_of(item, slot_context)] is the
       record last filled with the item's voxel, so that heap_update finds
       it at once instead of walking its bucket. */
    uint32_t (*slot_of)(const void *item, const void *context);
    const void *slot_context;
    int32_t *slot_records;
};

/* Returns a new heap, or null when an allocation fails. */
track_heap *heap_create(int buckets, int item_size, uint16_t (*key)(const void *),
                        int (*equal)(const void *, const void *));
void heap_destroy(track_heap *h);
/* Gives the heap a locator (see track_heap); records has one entry per slot
   and need not be initialised. */
void heap_attach_locator(track_heap *h, uint32_t (*slot_of)(const void *, const void *), const void *context,
                         int32_t *records);
/* Returns 0, or 1 when the pool had to grow and could not. */
int heap_push(track_heap *h, const void *item);
/* Moves the queued item of the same voxel from the bucket of old_key to the
   bucket of the item's key and gives it the item's contents. Returns 0, or
   1 when no such item is queued (in the old bucket, or with a locator, at
   all). */
int heap_update(track_heap *h, const void *item, uint16_t old_key);
/* Removes an item of the top bucket into *item; the heap must not be empty. */
void heap_pop(track_heap *h, void *item);
bool heap_is_empty(const track_heap *h);

/* A propagation that goes on over several calls, as the exchange cycles
   of a slave do: seeds are added, then the queued voxels of a value at or
   above a threshold are propagated, the others stay queued for a later
   call. Popping follows the bucket queue's order; as long as every seed
   raises its voxel's value, the values reached when nothing is queued any
   more do not depend on the thresholds or on how the seeds were spread over
   the calls. */
struct track_session {
    track_heap *heap;
    int32_t *records;   /* the heap's locator, one entry per chunk voxel */
};

/* Opens a session on the chunk. Returns 0, or -1 after printing "Heap
   creation error...". Close it with track_close (also after a failure). */
int track_open(const fuzzy_chunk &c, track_session &s);
void track_close(track_session &s);
/* Gives each seed's voxel (chunk coordinates) the seed's value in
   connectivity_map, the stored value being replaced, and queues it, in the
   order given. Returns 0, or -1 after printing "Heap operation error...". */
int track_seed(fuzzy_chunk &c, track_session &s, const seed_record *seeds, int num_seeds);
/* Pops and propagates, raising connectivity_map, until no queued voxel
   holds threshold or more (0: until nothing is queued). Returns 0, or -1
   after printing "Heap operation error...". */
int track_down_to(fuzzy_chunk &c, track_session &s, int threshold);
/* The highest value still queued, or -1 when nothing is. */
int track_pending(const track_session &s);

/* One whole propagation from the given seeds (chunk coordinates) over the
   chunk's affinities, raising connectivity_map: a session of one call.
   Returns 0, or the status with which the process must end after a heap
   failure (-1); the message has been printed. */
int track_connectivity(fuzzy_chunk &c, const seed_record *seeds, int num_seeds);

#endif
