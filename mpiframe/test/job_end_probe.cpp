// Ends a job of any size the way its first argument says, so that the test
// can see the status, the lines and that no process is left behind:
//   master-end <status>      the master ends in order, slaves waiting
//   master-abort <status>    the master ends, no release registered
//   slave-abort <status>     slave 1 ends the job, the master waits for it
//   master-alloc <status>    the master fails an allocation
#include <mpi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "job_end.h"

namespace {

void releaseSlaves() {
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    int word = 0;
    for (int i = 1; i < size; ++i) MPI_Send(&word, 1, MPI_INT, i, 2, MPI_COMM_WORLD);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 64;
    const std::string mode = argv[1];
    const int status = std::atoi(argv[2]);
    MPI_Init(&argc, &argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank != 0) {
        if (mode == "slave-abort" && rank == 1) jobAbort(status, "    slave 1: cannot go on");
        int word = 0;
        MPI_Recv(&word, 1, MPI_INT, 0, MPI_ANY_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        std::printf("    slave %d: released\n", rank);
        std::fflush(stdout);
        jobFinalize(0);
        return 0;
    }
    if (mode == "master-end") {
        jobSetRelease(releaseSlaves);
        jobEnd(status, "master 0: the job ends here");
    }
    if (mode == "master-abort") jobEnd(status, "master 0: the job ends here");
    if (mode == "master-alloc") {
        jobSetRelease(releaseSlaves);
        jobAllocate(SIZE_MAX / 2, status, "master 0: Can't allocate %s (%zu bytes).", "the volume", SIZE_MAX / 2);
    }
    if (mode == "slave-abort") {
        int word = 0;
        MPI_Recv(&word, 1, MPI_INT, 1, MPI_ANY_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
    jobFinalize(0);
    return 0;
}
