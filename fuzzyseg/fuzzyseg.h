/*
 * fuzzyseg.h - the two roles of a fuzzyseg process and the program entry.
 */
#ifndef FUZZYSEG_FUZZYSEG_H
#define FUZZYSEG_FUZZYSEG_H

#include "fuzzy_messages.h"

/* The master (rank 0): distributes the chunks, runs the exchange cycles,
   writes the connectivity scene (and the scale and affinity scenes when
   asked) and stops the slaves. Takes the run's parameters as
   parse_arguments left them (releasing their input header); ends the job
   itself on any failure. */
struct run_parameters_t;
void run_master(run_parameters_t &rp);

/* A slave (every rank but 0): the message loop; returns after tag 1. */
void run_slave();

/* The whole life of a process: MPI start, role, MPI end.
   Returns the exit status. */
int fuzzyseg_main(int argc, char **argv);

#endif
