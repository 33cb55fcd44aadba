/*
 * scale_claims.h - the claim counters of the gaps of a split decided while
 * the processes work (see work_gaps in scale_slabs.h): one counter a gap,
 * in memory that the processes of a job on one host share, counted up with
 * the processor's atomic add, so that no process waits for another to
 * answer. A job across several hosts has no such memory: every part then
 * keeps to the slab planned for it (claims_for_slab).
 */
#ifndef SCALETOOLS_SCALE_CLAIMS_H
#define SCALETOOLS_SCALE_CLAIMS_H

/* Creates the counters, all 0, for the one split of the run. Collective:
   every process of the job calls it, with the same count, before any
   other message. */
void claims_open(int gaps);

/* 1 when the counters are shared (every process on one host). */
int claims_shared(void);

/* Counts one more claim on gap `gap` and returns the count before it.
   Shared counters only. */
long long claims_take(int gap);

/* The count of claims on gap `gap` so far. Shared counters only. */
long long claims_seen(int gap);

/* Releases the counters. Collective, after the last claim. */
void claims_close(void);

#endif /* SCALETOOLS_SCALE_CLAIMS_H */
