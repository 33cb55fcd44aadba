// programs.h - the run procedures of im0convert, im0info and im0phantom.
// Each takes the command line, prints its report on standard output and
// every failure as one line on standard error, and returns the exit status
// (0 success, 1 failure).
#ifndef CONVERT_PROGRAMS_H
#define CONVERT_PROGRAMS_H

namespace im0 {

int runConvert(int argc, char **argv);
int runInfo(int argc, char **argv);
int runPhantom(int argc, char **argv);

}  // namespace im0

#endif
