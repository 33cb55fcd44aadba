/*
 * scale_messages.h - the messages between the master and the slaves of
 * scalemap and scalefilter: their tags and their fields at fixed byte
 * offsets (message_layout.h), in the machine's byte order (every process
 * runs the same program). No MPI.
 *
 * A run: the host names of the claim counters (TAG_HOST, shared_counters.h);
 * to every slave its slab_work and the voxels of its slices (TAG_WORK);
 * from every slave its slab_result, followed by its slices when it did not
 * write them into the outputs itself (TAG_RESULTS); to every slave the stop
 * (TAG_STOP, empty). A master that fails before any work is sent stops the
 * slaves at once.
 */
#ifndef SCALETOOLS_SCALE_MESSAGES_H
#define SCALETOOLS_SCALE_MESSAGES_H

#include <cstddef>

#include "scale_output.h"
#include "scale_slabs.h"

/* Message tags. */
enum {
    TAG_RESULTS = 0, /* slave to master: slab_result, then (filtered slices), scale slices */
    TAG_STOP = 1,    /* master to slave: empty message, leave the loop */
    TAG_WORK = 2,    /* master to slave: slab_work, then the voxels */
    TAG_HOST = 3     /* at the start: the claim counters' host names */
};

/* A run of slices and what a slave needs of the scene: six 32-bit
   integers in this order. */
typedef struct {
    int slice_begin;
    int slice_end;
    int ysize;
    int xsize;
    int num_of_bits;
    int largest_density;
} slab_info;

/* The master's work for a slave. Bytes 0-3 the homogeneity value (float),
   4-27 info (the slices of both gaps, which the voxels that follow span),
   28-51 the gaps' and the planned slab's first and last slices (lower,
   upper, planned), then the two outputs the slave may write into itself
   (the filtered scene, then the scale map), each as its state and item
   size (32-bit integers) and its join target (joined_output.h). */
typedef struct {
    float homogeneity_value;
    slab_info info;
    slab_range lower, upper, planned;
    scale_output_target targets[2];
} slab_work;

constexpr size_t SLAB_WORK_BYTES = 52 + 2 * (8 + joinTargetBytes);

void pack_slab_work(const slab_work &work, unsigned char message[SLAB_WORK_BYTES]);
slab_work unpack_slab_work(const unsigned char message[SLAB_WORK_BYTES]);

/* A slave's answer. Bytes 0-23 info of the slices it did; 24-27 1 when it
   wrote them into the outputs itself, else 0, and its slices follow: the
   filtered ones (scalefilter, 2 bytes a voxel) and the scale map's (1
   byte), a message each; 28-31 and 32-35 the largest value of its
   filtered and of its scale slices. */
typedef struct {
    slab_info info;
    int written;
    int largest_filtered;
    int largest_scale;
} slab_result;

constexpr size_t SLAB_RESULT_BYTES = 36;

void pack_slab_result(const slab_result &result, unsigned char message[SLAB_RESULT_BYTES]);
slab_result unpack_slab_result(const unsigned char message[SLAB_RESULT_BYTES]);

#endif /* SCALETOOLS_SCALE_MESSAGES_H */
