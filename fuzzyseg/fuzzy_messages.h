/*
 * fuzzy_messages.h - the messages between the fuzzyseg master and its
 * slaves: the byte layouts of the three parameter records (packed and
 * unpacked here only), the messages of an exchange cycle and the slice
 * updates. Every message is plain bytes in the machine's byte order.
 *
 * chunk_info, 51 bytes: 0 pcol, 4 prow, 8 num_of_slices, 12 first_slice,
 *   16 last_slice, 20 begin_slice, 24 overlap_slices (int32); 28
 *   pixel_size_x, 32 pixel_size_y, 36 slice_spacing (float); 40
 *   num_of_bits, 44 largest_intensity (int32); 48 affinity_flag, 49
 *   scale_flag, 50 object_affn_flag (one byte each).
 * object_info, 104 bytes: 0 num_of_objects; 4 mean[5] (int32); 24
 *   sigma[5] (double); 64 function[5], 84 mode[5] (int32).
 * scale_info, 24 bytes: 0 max_scale (int32), 4 tolerance (float), 8 sigma
 *   (double), 16 cutoff_threshold, 20 weight_function (int32).
 * A seed record travels as its four int16 (8 bytes); a chunk's voxels,
 *   scale, affinity and connectivity as the arrays' bytes.
 */
#ifndef FUZZYSEG_MESSAGES_H
#define FUZZYSEG_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "records.h"

const int chunk_info_bytes = 51;
const int object_info_bytes = 104;
const int scale_info_bytes = 24;

void pack_chunk_info(const chunk_info_t &info, unsigned char *message);
chunk_info_t unpack_chunk_info(const unsigned char *message);
void pack_object_info(const object_info_t &info, unsigned char *message);
object_info_t unpack_object_info(const unsigned char *message);
void pack_scale_info(const scale_info_t &info, unsigned char *message);
scale_info_t unpack_scale_info(const unsigned char *message);

/* Sends a record to `rank` with `tag`. */
void send_chunk_info(const chunk_info_t &info, int rank, int tag);
/* Sends the objects' models and the scale parameters to every rank of
   [first_rank, end_rank), tags TAG_OBJECT_INFO and TAG_SCALE_INFO. */
void send_parameter_records(const object_info_t &objects, const scale_info_t &scale, int first_rank, int end_rank);

/* Receive a record of `tag` from `rank` (either may be a wildcard of
   frame.h) and return the bytes received; a message of another length
   ends the job. */
int receive_chunk_info(int rank, int tag, chunk_info_t *info);
int receive_object_info(int rank, int tag, object_info_t *info);
int receive_scale_info(int rank, int tag, scale_info_t *info);

/* Sends `bytes` bytes of an array to `rank` with `tag`. */
void send_array(const void *data, size_t bytes, int rank, int tag);
/* Receives an array of `bytes` bytes from `rank` with `tag` into data and
   returns the bytes received; a longer message ends the job. */
int receive_array(int rank, int tag, void *data, size_t bytes);
/* Sends every rank of [first_rank, end_rank) an empty message of `tag`. */
void send_empty(int tag, int first_rank, int end_rank);

/* An exchange cycle, master to slave: one message of tag TAG_SEED_COUNT
   holding the two int32 of cycle_order, then, when seed_count is above 0,
   the seed_count seed records with tag TAG_SEEDS. The slave seeds,
   propagates its queued voxels of threshold or more (see
   next_cycle_threshold) and answers with tag TAG_CONNECTIVITY: its
   chunk_info, slice 0 of its connectivity, slice num_of_slices when
   overlap_slices is above 0 (one slice update each, below), and one int32,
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
/* Receives the `count` seed records of the order into seeds. */
void receive_seeds(seed_record *seeds, int count);
/* The int32 that ends a slave's answer, and its receipt from `rank`. */
void send_queued(int queued);
int receive_queued(int rank);

/* A slice update: one message of uint16 items that brings the master's
   copy of a slice of A values up to date. Either the whole slice (A
   items), or, when fewer than A / 3 values changed since the last update,
   the changed values as (index >> 16, index & 0xFFFF, value) triples in
   index order. Both sides start from a slice of zeros. */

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
