/*
 * fuzzy_messages.h - the MPI struct datatypes that carry the parameter
 * records between the fuzzyseg master and its slaves, and the messages of
 * an exchange cycle.
 */
#ifndef FUZZYSEG_MESSAGES_H
#define FUZZYSEG_MESSAGES_H

#include <mpi.h>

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
   overlap_slices is above 0 (A MPI_UNSIGNED_SHORT each), and one MPI_INT,
   the highest value it still has queued (-1 for none). The cycles end with
   an empty message of tag TAG_CYCLES_OVER in place of the next order. */
struct cycle_order {
    int seed_count;
    int threshold;
};
const int cycle_order_ints = 2;

void send_cycle_order(int rank, const cycle_order &order, const seed_record *seeds);
/* Receives the next order from the master into *order (seed_count 0 when
   the cycles are over) and returns its tag. */
int receive_cycle_order(cycle_order *order);

#endif
