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
// the last line on standard error. (Kept apart for the tests.)
class ErrorLineTracker {
public:
    explicit ErrorLineTracker(std::string program) : program_(std::move(program)) {}
    void feed(const std::string &line, bool fromStderr);
    std::string line() const;

private:
    std::string program_;
    std::string lastOwn_, lastError_, lastStderr_, last_;
};

}  // namespace orvelan

#endif
