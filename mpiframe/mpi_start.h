// mpi_start.h - how every MPI program of the suite starts MPI.
#ifndef MPIFRAME_MPI_START_H
#define MPIFRAME_MPI_START_H

// Starts MPI with MPI_THREAD_FUNNELED (masters run threads of their own
// beside MPI; only the main thread calls it). MPI's start-up reads the
// machine's topology through hwloc, I/O devices included: their PCI
// configuration is read under a lock of the whole kernel, so that every
// process waits for the others, about 0.07 s of a job of 9 processes on
// one host. MPI finds its network devices by itself and the programs need
// no I/O topology, so the I/O part is left out, unless the environment
// already says which hwloc components to use (HWLOC_COMPONENTS). Every
// rank must call it: it then starts the lost-host watch (host_watch.h).
void startMpi(int *argc, char ***argv);

// Ends MPI in this process (MPI_Finalize), the last MPI call of a program,
// whose main then returns `status`. The teardown is bounded: a process
// still in it after teardownBound ends with `status` (job_end.h,
// jobFinalize).
void finishMpi(int status = 0);

#endif
