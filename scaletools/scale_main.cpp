/*
 * scale_main.cpp - entry of scalemap and scalefilter.
 */
#include "scale_tool.h"

#include <cstdio>
#include <string>

#include "frame.h"
#include "job_end.h"
#include "mpi_start.h"
#include "scale_kernels.h"
#include "scale_messages.h"
#include "scale_slabs.h"
#include "shared_counters.h"
#include "vprogram.h"

scale_program program_kind = SCALE_MAP;
const char *program_name = "scalemap";

/* A failed allocation ends the whole job, with errno as its status. */
[[noreturn]] static void end_out_of_memory(const char *what)
{
    jobEnd(jobStatusFromErrno, std::string(what) + ": out of memory");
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
       MPI starts, which takes longer the more processes there are. One
       process keeps to one core. */
    input_prefetch *prefetch = nullptr;
    int hinted_rank = -1, hinted_size = 0;
    VLaunchPosition(&hinted_rank, &hinted_size);
    if (hinted_rank == 0 && hinted_size > 1)
        prefetch = start_input_prefetch(argv[1], hinted_size);
    startMpi(&argc, &argv);
    const int rank = jobRank();
    if (rank != 0) {
        drop_input_prefetch(prefetch);
        prefetch = nullptr;
    }
    jobLeaveInterruptsToMaster();
    /* One gap more than processes (scale_slabs.h). */
    SharedCounters claims;
    claims.open(jobSize() + 1, TAG_HOST);
    int status = 0;
    if (rank == 0)
        status = run_master(argv[1], argv[2], prefetch, claims);
    else
        run_slave(claims);
    drop_input_prefetch(prefetch);
    claims.close();
    std::fflush(stdout);
    finishMpi(status);
    return status;
}

gap_claims part_claims(SharedCounters &counters, slab_range lower, slab_range upper, int part, slab_range planned)
{
    if (!counters.shared())
        return claims_for_slab(lower, upper, part, planned);
    return gap_claims{[&counters](int gap) { return counters.take(gap); },
                      [&counters](int gap) { return counters.seen(gap); }};
}
