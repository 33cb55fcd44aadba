// job_end.h - how a process of the suite's MPI programs ends the job when it
// cannot go on. Every program's failure paths come here, with or without
// the process frame.
//
// The contract:
// - The error line, when one is given, goes to standard error whole: standard
//   output is flushed first, then the line and its newline are one write, so
//   that the lines of the job's processes do not interleave within it.
// - jobEnd ends the job in order when it can: in the master (rank 0) of a
//   program that has said how to release its slaves (jobSetRelease), the
//   slaves are released, MPI is finalized and the process exits with the
//   status, which becomes the job's. A master that just exited would have the
//   launcher kill the slaves, and their signal could become the job's status.
// - Otherwise (a slave, a master whose slaves hold work, a program that
//   registered no release) the job is aborted: jobAbort.
// - jobAbort waits until the launcher has read the process's output pipes,
//   then a moment more (the launcher forwards output on its own time and
//   drops what is still in flight when it tears the job down), abandons the
//   outputs not yet committed (voutput.h; exit does that by itself), then
//   calls MPI_Abort with the status.
// - Before MPI_Init and after MPI_Finalize both simply exit with the status.
// - MPI's teardown, in jobEnd as at the end of every program (jobFinalize),
//   is bounded: a process that is still in it after teardownBound ends with
//   the status it would have returned.
// - jobAllocate returns zeroed memory or ends the job with jobEnd and its line.
#ifndef MPIFRAME_JOB_END_H
#define MPIFRAME_JOB_END_H

#include <cstddef>
#include <string>

// A status argument that means: errno as it is at the call, or 1 when errno
// is 0 (after a failed allocation, ENOMEM).
constexpr int jobStatusFromErrno = -32768;

// Whether MPI runs in this process: initialized and not yet finalized.
bool jobMpiRunning();

// Writes `line` and a newline to standard error in one write, after flushing
// standard output. An empty line writes nothing.
void jobErrorLine(const std::string &line);

// Ends MPI in this process once its work has ended (a barrier of all ranks,
// then MPI_Finalize), within teardownBound: a process whose teardown takes
// longer writes one line (teardownCutLine: program, rank, host) and ends at
// once with `status`, the status it would have returned
// (teardown_watchdog.h). The lost-host watch (host_watch.h) ends with the
// work, before the barrier. Every rank of the job must call it (or end
// through jobEnd). Without MPI running it does nothing.
void jobFinalize(int status);

// Says how the master releases its waiting slaves (e.g. sends every slave its
// exit message); nullptr withdraws it, while slaves hold work. The function
// runs at most once.
void jobSetRelease(void (*release)());

// Ends the job with `status` after the error line (see the contract above).
[[noreturn]] void jobEnd(int status, const std::string &line = std::string());

// jobEnd with a printf-style line.
[[noreturn]] void jobFail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Aborts the whole job with `status` after the error line and a pause.
[[noreturn]] void jobAbort(int status, const std::string &line = std::string());

// In a slave (rank > 0), leaves SIGINT to the master. The launcher hands a
// Ctrl-C to every rank; a slave that died of it first would have the
// launcher kill the master before the master had removed its unfinished
// outputs and locks. A slave interrupted stops where it is, outside MPI,
// waits 0.3 s for the master to end and the launcher to end the job, and
// else ends by itself with status 130 and the line
// "<program>: slave <rank>: interrupted". Call it right after MPI_Init.
void jobLeaveInterruptsToMaster();

// Zeroed memory of `bytes` bytes (at least one); when it cannot be had, the
// printf-style line and jobEnd(status).
void *jobAllocate(size_t bytes, int status, const char *format, ...) __attribute__((format(printf, 3, 4)));

#endif
