// launch.h - running one of the suite's programs: an argument vector handed
// to posix_spawn (no shell), in a given working directory and its own
// process group, its standard output and error read line by line into the
// log (and onto standard error with -v), a progress callback per line, a
// time limit, and an end on SIGINT/SIGTERM that takes the job down with it
// (within a second).
#ifndef FRONTDOOR_LAUNCH_H
#define FRONTDOOR_LAUNCH_H

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvelan {

struct Launch {
    std::vector<std::string> argv;        // argv[0] is the program's path (or mpiexec's)
    std::string program;                  // the suite program's name, for its error line
    std::string workingDirectory;
    std::vector<std::string> environment; // NAME=value entries added or replaced
    double timeLimit = 0.0;               // seconds; 0 for none
    bool echo = false;                    // also copy every line to standard error
    FILE *log = nullptr;
    std::function<void(const std::string &line, bool fromStderr)> onLine;
    std::function<void()> onTick;         // about every second without output
};

struct Finished {
    int status = -1;                      // exit status, or 128 + signal
    bool timedOut = false;
    bool interrupted = false;             // SIGINT or SIGTERM reached orvelan
    std::string errorLine;                // the program's own error line, if any
    bool workEnded = false;               // the master printed its last line and no error line
    int teardownCuts = 0;                 // processes whose MPI teardown was cut short
};

// Runs the program and waits for it. Throws ConvertError when it cannot be
// started at all.
Finished runProgram(const Launch &launch);

// Installs the SIGINT/SIGTERM/SIGHUP handlers that runProgram and the
// conversions answer, and ignores SIGPIPE (once). Work still going one
// second after the signal, or at a second one, is ended at once with the
// line "<name>: interrupted" and status 1.
void catchInterrupts(const std::string &name);
bool interrupted();

// The error line of a program's output, skipping the launcher's own banner
// lines: the last line that starts with the program's name and a colon (the
// suite's one-line errors), else the last line that reads as an error, else
// what the launcher's banner says of the process that ended the job (its
// rank when the hello lines tell it, its host, its exit code or signal),
// else the last line on standard error. The launcher's own trace lines
// ("[mpiexec@host] ...") and the lines of a teardown cut short are no
// error lines. (Kept apart for the tests.)
class ErrorLineTracker {
public:
    explicit ErrorLineTracker(std::string program) : program_(std::move(program)) {}
    void feed(const std::string &line, bool fromStderr);
    std::string line() const;
    // "rank 2 (PID 9) on hh2 was killed by signal 9 (Killed)", or "" without a banner.
    std::string bannerSummary() const;
    // The master's last line was seen: "master 0: elapsed time=..." (the
    // frame's programs) or "Total computation last:..." (fuzzyseg, the
    // scale tools), and no line of the program read as an error: the work
    // ended well and its outputs are committed.
    bool workEnded() const { return workEnded_ && lastOwn_.empty() && lastError_.empty(); }
    int teardownCuts() const { return teardownCuts_; }

private:
    std::string program_;
    std::string lastOwn_, lastError_, lastStderr_, last_;
    std::string bannerHost_, bannerPid_, bannerExitCode_, bannerExitString_;
    std::map<std::string, std::vector<int>> ranksOnHost_;  // from the hello lines
    bool workEnded_ = false;
    int teardownCuts_ = 0;
};

}  // namespace orvelan

#endif
