/*
 * scale_output.h - one output scene of scalemap and scalefilter, written
 * while the results come in: the input header with num_of_bits,
 * bit_fields[1] and the density range of the data (0 to its largest value),
 * then the voxels, under a temporary name beside the file (voutput.h).
 *
 * A temporary (a regular file) takes the header at once, with 0 as the
 * largest value, and every run of slices, in any order, at its place as
 * soon as the caller says it is final; the disk starts on each run right
 * away, so that the sync at the end has little left. The header is written
 * again at the end with the largest value of all runs; its length does not
 * depend on the value. An output written in place (a device, a pipe) takes
 * everything at the end, in order. Either way the file is the same.
 *
 * No MPI. Failures are kept as one line and given at the end, so that they
 * are reported where the writing would have happened in one piece.
 */
#ifndef SCALETOOLS_SCALE_OUTPUT_H
#define SCALETOOLS_SCALE_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "joined_output.h"
#include "vheader.h"
#include "voutput.h"

typedef struct {
    const char *file;    /* destination */
    void *data;          /* the whole volume, slice after slice; item_size bytes a voxel */
    int item_size;       /* 1 or 2 */
    size_t slice_size;   /* voxels a slice */
    int nz;              /* slices */
    const char *program; /* "<program>: " begins the error line */
    VOutputFile *output; /* null before scale_output_open and after a failure */
    int in_parts;        /* 1: runs go to a temporary as they come */
    long long data_start; /* byte where the voxels begin */
    unsigned largest;    /* of the runs put so far */
    long long written;   /* voxels put so far */
    std::string error;   /* the line saying why it failed, when it did */
} scale_output;

/* A record for `file`, nothing opened yet. */
scale_output scale_output_for(const char *file, void *data, int item_size, size_t slice_size, int nz,
                              const char *program);

/* Creates the temporary and, when it takes runs, writes the header (from
   *header, whose num_of_bits, bit_fields[1] and density range are set
   for this output). Returns 0, or -1 with o->error set; nothing is left
   behind then. */
int scale_output_open(scale_output *o, VHeader *header);

/* Slices first to first + count - 1 of o->data are final: on a temporary
   they are written at their place (2-byte values are left in file order in
   o->data) and their largest value is kept. Does nothing after a failure,
   for an output written in place, or for count 0. */
void scale_output_put(scale_output *o, int first, int count);

/* Completes the file: for a temporary the header again, with the largest
   value of all runs, otherwise the header and every voxel; then flushes
   and syncs it, so that the commit only renames it. Every slice must have
   been put once (for a temporary). Returns 0, or -1 with o->error set (the
   output is left for the caller to abandon). */
int scale_output_finish(scale_output *o, VHeader *header);

/* A run of slices that another process wrote into the temporary itself
   (see scale_output_target): counted as put, with its largest value. */
void scale_output_note(scale_output *o, int first, int count, unsigned largest);

/* The slices of a run that the tools write at once: about a megabyte of
   results (scale map, and the filtered scene when filter is set). */
int scale_output_run_slices(size_t slice_size, bool filter);

/* ---- slaves that write their slices into the master's temporaries ---- */

/* What a slave needs to write into an output itself. state: 0 the output
   is not open (nothing to write), 1 a temporary others may join (join,
   joined_output.h), 2 an output only the master can write (written in
   place). */
typedef struct {
    int state;
    int item_size;
    JoinTarget join;
} scale_output_target;

/* The target of o (scale_output_open done, or failed). */
scale_output_target scale_output_target_of(const scale_output *o);

/* Opens j on the temporary of target (state 1) from this process. False
   when it cannot (another host, another file): the slave then sends its
   slices to the master. */
bool scale_output_join(JoinedOutput *j, const scale_output_target &target);

/* Writes count slices of slice_size voxels from data (item_size bytes
   each, left as they are) at slice first of the joined output, and starts
   their writeback. False after a failure, which closes j. */
bool scale_output_write_slices(JoinedOutput *j, const scale_output_target &target, size_t slice_size, int first,
                               int count, const void *data);

#endif /* SCALETOOLS_SCALE_OUTPUT_H */
