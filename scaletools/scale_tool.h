/*
 * scale_tool.h - the frame of scalemap and scalefilter: entry, master and
 * slave loop. Both programs are one MPI job of P processes; rank 0 reads the
 * input scene, estimates the homogeneity value, and every rank, rank 0
 * too, computes one run of consecutive slices, rank 1 the first, rank 0 the
 * last; where the runs meet is settled while they work (work_gaps in
 * scale_slabs.h). Rank 0 then collects the results and writes the outputs.
 */
#ifndef SCALETOOLS_SCALE_TOOL_H
#define SCALETOOLS_SCALE_TOOL_H

#include "scale_slabs.h"

class SharedCounters;

/* Which of the two programs the process runs. */
typedef enum {
    SCALE_MAP,    /* scale map to the output file */
    SCALE_FILTER  /* filtered 16-bit scene to the output file, scale map to "scaleImage.IM0" */
} scale_program;

/* Process-wide: the program being run and its name for messages. */
extern scale_program program_kind;
extern const char *program_name;

/* The fixed name of scalefilter's scale map, in the working directory. */
#define SCALE_IMAGE_FILE "scaleImage.IM0"

/* The whole life of a process: usage check (every process, before MPI
   starts: "Usage: <argv[0]> <in file> <out file> " and status -1), MPI
   start, the claim counters of the gaps, run_master on rank 0 or
   run_slave elsewhere, MPI's end. Returns the exit status of main. */
int scale_tool_main(int argc, char **argv, scale_program kind, const char *name);

/* The master's first steps taken while MPI starts, for a process that the
   launcher names rank 0 of a job of `processes` (more than one): the read
   of in_file (a regular file) and the estimates of the homogeneity value and of the work of
   every slice, on threads of its own (as many as the master's estimate
   would use), printing nothing. Null when it cannot start. */
struct input_prefetch;
input_prefetch *start_input_prefetch(const char *in_file, int processes);

/* Waits for the prefetch and releases what run_master did not take. A null
   prefetch is ignored. */
void drop_input_prefetch(input_prefetch *prefetch);

/* The master procedure. Takes the input from prefetch (may be null) when
   its steps succeeded, and reads it otherwise, so that the lines and
   failures are the same either way. Returns 0 on success, -1 when the
   input cannot be opened, read or used (the slaves are stopped before any
   work is sent) or an output cannot be written. Allocation failures abort
   the job. claims are the job's counters of the gaps (part_claims). */
int run_master(const char *in_file, const char *out_file, input_prefetch *prefetch, SharedCounters &claims);

/* The slave loop: one slab per homogeneity value received, until the stop
   message. */
void run_slave(SharedCounters &claims);

/* How part `part` claims the slices of its gaps lower and upper
   (work_gaps): through the job's shared counters (one a gap) when it has
   them, else by keeping to its planned slab. */
gap_claims part_claims(SharedCounters &counters, slab_range lower, slab_range upper, int part, slab_range planned);

#endif /* SCALETOOLS_SCALE_TOOL_H */
