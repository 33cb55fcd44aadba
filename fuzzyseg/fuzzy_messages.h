/*
 * fuzzy_messages.h - the MPI struct datatypes that carry the parameter
 * records between the fuzzyseg master and its slaves, and the messages of
 * an exchange cycle.
 */
#ifndef FUZZYSEG_MESSAGES_H
#define FUZZYSEG_MESSAGES_H

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "records.h"

extern MPI_Datatype chunk_info_type;
extern MPI_Datatype object_info_type;
extern MPI_Datatype scale_info_type;

/* Builds and commits the three struct datatypes from the addresses of this
   process's chunk_info, object_info and scale_info. */
void build_message_types();

/* An exchange cycle, master to slave: one message of tag TAG_SEED_COUNT
   holding the two ints of cycle_order, then, when seed_count is above 0,
   4 * seed_count MPI_SHORT with tag TAG_SEEDS (the seed records). The
   slave seeds, propagates its queued voxels of threshold or more (see
   next_cycle_threshold) and answers with tag TAG_CONNECTIVITY: its
   chunk_info, slice 0 of its connectivity, slice num_of_slices when
   overlap_slices is above 0 (one slice update each, below), and one
   MPI_INT, the highest value it still has queued (-1 for none). The cycles
   end with an empty message of tag TAG_CYCLES_OVER in place of the next
   order. */
struct cycle_order {
    int seed_count;
    int threshold;
};
const int cycle_order_ints = 2;

void send_cycle_order(int rank, const cycle_order &order, const seed_record *seeds);
/* Receives the next order from the master into *order (seed_count 0 when
   the cycles are over) and returns its tag. */
int receive_cycle_order(cycle_order *order);

/* A slice update: one message of MPI_UNSIGNED_SHORT that brings the
   master's copy of a slice of A values up to date. Either the whole slice
   (A items), or, when fewer than A / 3 values changed since the last
   update, the changed values as (index >> 16, index & 0xFFFF, value)
   triples in index order. Both sides start from a slice of zeros. */

/* Encodes `slice` against `reported`, the values the master holds, into
   *message and makes `reported` equal to `slice`. */
void encode_slice_update(const uint16_t *slice, uint16_t *reported, size_t area, std::vector<uint16_t> *message);
/* Applies an update of `length` items to `held`. Returns false, changing
   nothing, when the length or an index does not fit a slice of `area`. */
bool apply_slice_update(const uint16_t *message, size_t length, uint16_t *held, size_t area);

/* Sends the update of one slice to the master (tag TAG_CONNECTIVITY). */
void send_slice_update(const uint16_t *slice, uint16_t *reported, size_t area, std::vector<uint16_t> *message);
/* Receives the next slice update from `rank` (tag TAG_CONNECTIVITY) and
   applies it to `held`; *message is work space. Returns false when the
   message is no slice update. */
bool receive_slice_update(int rank, uint16_t *held, size_t area, std::vector<uint16_t> *message);

#endif
