/*
 * fuzzy_messages.h - the MPI struct datatypes that carry the parameter
 * records between the fuzzyseg master and its slaves.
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

#endif
