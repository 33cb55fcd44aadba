#include "mpi_start.h"

#include <mpi.h>

#include <cstdlib>

const char *const mpiStartTopology = "-pci,-linuxio";

void startMpi(int *argc, char ***argv) {
    setenv("HWLOC_COMPONENTS", mpiStartTopology, 0);
    int provided = 0;
    MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
}
