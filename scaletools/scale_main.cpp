/*
 * scale_main.cpp - entry of scalemap and scalefilter.
 */
#include "scale_tool.h"

#include <mpi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "job_end.h"
#include "scale_claims.h"
#include "scale_kernels.h"
#include "vprogram.h"

scale_program program_kind = SCALE_MAP;
const char *program_name = "scalemap";

/* A failed allocation ends the whole job, with errno as its status. */
[[noreturn]] static void end_out_of_memory(const char *what)
{
    jobEnd(jobStatusFromErrno, std::string(what) + ": out of memory");
}

/* The rank and the size of the job the launcher gives this process in its
   environment before MPI starts: PMI_RANK and PMI_SIZE of the process
   manager interface, or Open MPI's OMPI_COMM_WORLD_RANK and
   OMPI_COMM_WORLD_SIZE. false when neither pair is there in full. Only a
   hint for starting work early: MPI's own rank decides. */
static bool launch_position(int *rank, int *size)
{
    static const char *const names[][2] = {{"PMI_RANK", "PMI_SIZE"},
                                           {"OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE"}};
    for (const auto &pair : names) {
        long value[2];
        bool whole = true;
        for (int k = 0; k < 2 && whole; k++) {
            const char *text = std::getenv(pair[k]);
            char *end = nullptr;
            errno = 0;
            value[k] = text ? std::strtol(text, &end, 10) : -1;
            whole = text && *text && *end == '\0' && errno == 0 && value[k] >= 0 && value[k] < 1L << 30;
        }
        if (whole) {
            *rank = (int)value[0];
            *size = (int)value[1];
            return true;
        }
    }
    return false;
}

static void print_usage(const char *argv0)
{
    std::printf("Usage: %s <in file> <out file> \n", argv0);
}

int scale_tool_main(int argc, char **argv, scale_program kind, const char *name)
{
    program_kind = kind;
    program_name = name;
    if (VStartProgram(argc, argv, name, print_usage))
        return 0;
    if (argc != 3) {
        print_usage(argv[0]);
        return -1;
    }
    scale_on_out_of_memory(end_out_of_memory);
    /* The master of a job of several processes reads and estimates while
       MPI starts, which takes a while longer for more processes. One
       process keeps to one core. */
    input_prefetch *prefetch = nullptr;
    int hinted_rank = -1, hinted_size = 0;
    if (launch_position(&hinted_rank, &hinted_size) && hinted_rank == 0 && hinted_size > 1)
        prefetch = start_input_prefetch(argv[1], hinted_size);
    MPI_Init(&argc, &argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank != 0) {
        drop_input_prefetch(prefetch);
        prefetch = nullptr;
    }
    jobLeaveInterruptsToMaster();
    int nprocs = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    /* One gap more than processes (scale_slabs.h). */
    claims_open(nprocs + 1);
    int status = 0;
    if (rank == 0)
        status = run_master(argv[1], argv[2], prefetch);
    else
        run_slave();
    drop_input_prefetch(prefetch);
    claims_close();
    std::fflush(stdout);
    MPI_Finalize();
    return status;
}
