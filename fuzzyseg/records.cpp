/*
 * records.cpp - the process-wide parameter records, their MPI struct
 * datatypes, and the common way of ending a run.
 */
#include "records.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "voutput.h"

chunk_info_t chunk_info;
object_info_t object_info;
scale_info_t scale_info;

MPI_Datatype chunk_info_type = MPI_DATATYPE_NULL;
MPI_Datatype object_info_type = MPI_DATATYPE_NULL;
MPI_Datatype scale_info_type = MPI_DATATYPE_NULL;

/* Builds one struct type: block i has counts[i] elements of types[i] and
   starts at fields[i]; displacements are taken relative to fields[0]. */
static MPI_Datatype build_struct_type(int blocks, const int *counts, const MPI_Datatype *types,
                                      void *const *fields)
{
    MPI_Aint base;
    MPI_Aint displacements[4];
    MPI_Get_address(fields[0], &base);
    for (int i = 0; i < blocks; i++) {
        MPI_Aint address;
        MPI_Get_address(fields[i], &address);
        displacements[i] = address - base;
    }
    MPI_Datatype type;
    MPI_Type_create_struct(blocks, counts, displacements, types, &type);
    MPI_Type_commit(&type);
    return type;
}

void build_message_types()
{
    {
        int counts[4] = {7, 3, 2, 3};
        MPI_Datatype types[4] = {MPI_INT, MPI_FLOAT, MPI_INT, MPI_CHAR};
        void *fields[4] = {&chunk_info.pcol, &chunk_info.pixel_size_x, &chunk_info.num_of_bits,
                           &chunk_info.affinity_flag};
        chunk_info_type = build_struct_type(4, counts, types, fields);
    }
    {
        int counts[3] = {6, 5, 10};
        MPI_Datatype types[3] = {MPI_INT, MPI_DOUBLE, MPI_INT};
        void *fields[3] = {&object_info.num_of_objects, &object_info.sigma[0], &object_info.function[0]};
        object_info_type = build_struct_type(3, counts, types, fields);
    }
    {
        int counts[4] = {1, 1, 1, 2};
        MPI_Datatype types[4] = {MPI_INT, MPI_FLOAT, MPI_DOUBLE, MPI_INT};
        void *fields[4] = {&scale_info.max_scale, &scale_info.tolerance, &scale_info.sigma,
                           &scale_info.cutoff_threshold};
        scale_info_type = build_struct_type(4, counts, types, fields);
    }
}

void end_run(int status)
{
    fflush(stdout);
    fflush(stderr);
    int started = 0;
    int finished = 0;
    MPI_Initialized(&started);
    if (started)
        MPI_Finalized(&finished);
    if (started && !finished)
        abort_job(status);
    exit(status);
}

void abort_job(int code)
{
    fflush(stdout);
    fflush(stderr);
    /* The launcher forwards the processes' output on its own time: give it
       a moment to pass the last lines on before the job is torn down. */
    usleep(200000);
    VOutputAbandonAll();  /* MPI_Abort runs no exit handlers */
    MPI_Abort(MPI_COMM_WORLD, code);
    exit(code);
}

void fail_run(int status, const char *format, ...)
{
    fflush(stdout);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    end_run(status);
}

int abort_code()
{
    return errno != 0 ? errno : 1;
}
