// whole_line.h - a line written in one piece, so that the lines of a job's
// processes, which share the launcher's pipes, never interleave within one.
#ifndef MPIFRAME_WHOLE_LINE_H
#define MPIFRAME_WHOLE_LINE_H

#include <string>

// Writes `line` and a newline to descriptor `fd` in one write (more only
// when the descriptor takes part of it); stops at an error other than EINTR.
void writeWholeLine(int fd, const std::string &line);

#endif
