// A master of its own for the slave loop: sends a message with a tag that
// is no part of the protocol, then the exit message, and reports whether the
// slave left its loop (it answers nothing, so the master only waits for
// MPI_Finalize). Run under mpiexec -n 2.
#include <cstdio>

#include <mpi.h>

#include "fuzzyseg.h"

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    build_message_types();
    if (rank == 0) {
        int junk[3] = {1, 2, 3};
        MPI_Send(junk, 3, MPI_INT, 1, 99, MPI_COMM_WORLD);
        MPI_Send(NULL, 0, MPI_INT, 1, TAG_EXIT, MPI_COMM_WORLD);
    } else {
        run_slave();
        printf("slave left its loop\n");
        fflush(stdout);
    }
    MPI_Type_free(&chunk_info_type);
    MPI_Type_free(&object_info_type);
    MPI_Type_free(&scale_info_type);
    MPI_Finalize();
    return 0;
}
