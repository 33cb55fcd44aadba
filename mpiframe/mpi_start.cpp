#include "mpi_start.h"

#include <mpi.h>

#include <cstdlib>

#include "host_watch.h"
#include "job_end.h"

void startMpi(int *argc, char ***argv) {
    // hwloc's components without its PCI and Linux I/O discovery.
    setenv("HWLOC_COMPONENTS", "-pci,-linuxio", 0);
    int provided = 0;
    MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
    jobWatchHosts();
}

void finishMpi(int status) { jobFinalize(status); }
