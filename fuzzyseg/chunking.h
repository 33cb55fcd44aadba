/*
 * chunking.h - the division of a scene's slices into the slaves' chunks and
 * the master's exchange of the shared slices between consecutive chunks.
 * Pure functions: no MPI, no files.
 */
#ifndef FUZZYSEG_CHUNKING_H
#define FUZZYSEG_CHUNKING_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "records.h"

struct chunk_span {
    int first_slice;     /* scene index of the chunk's first own slice */
    int num_of_slices;   /* own slices, at least 1 */
    int overlap_slices;  /* 2, or 0 for the chunk that reaches the scene's end */
};

/* Slices per chunk: ceil(slices / slaves), all slices for one slave. */
int slices_per_chunk(int slices, int slaves);

/* Cuts `slices` slices into at most `slaves` chunks of consecutive slices.
   Chunk s starts at s*spc and owns spc slices, carrying the two following
   slices as overlap, unless fewer than spc + 2 slices remain: then it takes
   all remaining slices, no overlap, and is the last chunk. Every chunk owns
   at least one slice, no slice is owned twice, and slaves beyond the last
   chunk get none. */
std::vector<chunk_span> divide_chunks(int slices, int slaves);

/* The chunk that owns scene slice z (chunks as from divide_chunks). */
int chunk_of_slice(const std::vector<chunk_span> &chunks, int z);

/* A growing list of seed records for one chunk. */
struct seed_list {
    std::vector<seed_record> seeds;
};

/* One exchange between consecutive chunks. first[s] and overlap[s] are the
   A = pcol*prow connectivity values of chunk s's first slice and first
   overlap slice as the chunk reported them. Clears every list, then: where
   chunk s-1's overlap slice holds more than chunk s's first slice, chunk s
   gets the seed (x, y, 0, value); where chunk s+1's first slice holds more
   than chunk s's overlap slice, chunk s gets (x, y, num_of_slices of s,
   value). Returns true when any seed was made. */
bool exchange_shared_slices(const std::vector<chunk_span> &chunks, int pcol, int prow,
                            const std::vector<const uint16_t *> &first, const std::vector<const uint16_t *> &overlap,
                            std::vector<seed_list> &lists);

/* The threshold of the next exchange cycle: in a cycle every chunk
   propagates its queued voxels of that value or more and keeps the others
   queued. `highest` is the highest value queued in any chunk or given to
   any chunk as a seed for the next cycle (-1: none), `previous` the
   threshold of the last cycle (FUZZY_FULL_CONNECTION + 1 before the first).
   One chunk propagates everything at once (0). Several walk down the values
   in bands of an eighth, never rising: a chunk whose connectivity comes
   through its neighbours starts on the high values as soon as they reach
   its shared slice instead of waiting until the neighbour has propagated
   every value down to the lowest. */
int next_cycle_threshold(size_t chunks, int previous, int highest);

/* The highest seed value of the lists, -1 when they are empty. */
int highest_seed(const std::vector<seed_list> &lists);

#endif
