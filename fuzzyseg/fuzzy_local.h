/*
 * fuzzy_local.h - a whole fuzzyseg run on a scene held in memory: the
 * chunks of a run with a given number of slaves, each computed with the
 * slave's kernels, and the master's exchange of the shared slices until no
 * value changes; the chunks are computed on threads. No MPI, no files.
 */
#ifndef FUZZYSEG_FUZZY_LOCAL_H
#define FUZZYSEG_FUZZY_LOCAL_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "records.h"

/* The scene: slices of pcol x prow voxels, 8-bit (data8) or 16-bit
   (data16), with the header's voxel sizes, the slice spacing the master
   takes (|loc1 - loc0|, 0 for one slice) and the header's largest density
   value. */
struct fuzzy_local_scene {
    int pcol = 0, prow = 0, slices = 0, bits = 8;
    float pixel_size_x = 1, pixel_size_y = 1, slice_spacing = 0;
    int largest_intensity = 0;
    const uint8_t *data8 = nullptr;
    const uint16_t *data16 = nullptr;
};

/* The command line's model: objects (at most FUZZY_MAX_OBJECTS), the
   homogeneity sigma, the scale and affinity parameters. */
struct fuzzy_local_model {
    std::vector<int> object_mean;
    std::vector<double> object_sigma;
    double homogeneity_sigma = 1;
    int max_scale = 8;
    float tolerance = 13;
    int cutoff_threshold = 1;
    int weight_function = 0;
    int feature_only = 0;
};

/* Result codes of fuzzy_connectivity_local. */
enum { FUZZY_LOCAL_DONE = 0, FUZZY_LOCAL_NO_MEMORY = 1, FUZZY_LOCAL_HEAP_FAILED = 2, FUZZY_LOCAL_CANCELLED = 3 };

/* The connectivity (0 to FUZZY_FULL_CONNECTION) of every voxel to the
   seeds (scene coordinates; their values are not read) into connectivity
   (slices*prow*pcol entries), as fuzzyseg computes it with `slaves`
   slaves: the chunks of divide_chunks, each chunk's scale, affinities and
   propagation, and the exchanges until no value changes. `threads` chunks
   are computed at a time; the result does not depend on it. cancel, when
   set, is read between chunks and between exchanges. */
int fuzzy_connectivity_local(const fuzzy_local_scene &scene, const fuzzy_local_model &model,
                             const std::vector<seed_record> &seeds, int slaves, int threads,
                             const std::atomic<bool> *cancel, uint16_t *connectivity);

#endif
