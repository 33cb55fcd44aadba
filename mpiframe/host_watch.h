// host_watch.h - the lost-host watch of the suite's MPI programs: the
// heartbeats of heartbeat.h between the master and each slave on another
// host, set up through MPI and ended with the job.
//
// When the master has heard nothing from a slave on another host for
// lostHostBound, it writes one line naming the rank and host
// ("slabdist: rank 2 on node2 lost: nothing heard from its host for 8 s;
// the job ends"), removes its outputs not yet committed and ends with
// lostHostStatus; the launcher then ends the rest of the job. A slave on
// another host that has heard nothing from the master for as long ends by
// itself the same way, without waiting on MPI, so that nothing of the job
// stays on a host cut off from it. The watch ends where the work does
// (jobFinalize); MPI's teardown has its own bound. Processes on the
// master's host are not watched: they cannot lose a link to it.
#ifndef MPIFRAME_HOST_WATCH_H
#define MPIFRAME_HOST_WATCH_H

// The status of a process that ended for a lost host.
constexpr int lostHostStatus = 1;

// Every rank calls it right after MPI starts (collective; a job on one host
// only exchanges the host names). Starts the watch where the job spans
// hosts.
void jobWatchHosts();

// Ends the watching, once this process's work has ended; the beats go on
// for the peers until jobEndHostWatch.
void jobStopWatchingHosts();

// Ends the beats, after MPI_Finalize.
void jobEndHostWatch();

#endif
