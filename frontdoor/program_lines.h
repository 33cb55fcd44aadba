// program_lines.h - the lines of the programs' standard output that orvelan
// reads while a program runs: which program prints each, the text that
// marks it, and what it moves on the progress line. A program's printed
// wording is part of its contract with orvelan through this table alone;
// the tests run each program and read its real output through it.
#ifndef FRONTDOOR_PROGRAM_LINES_H
#define FRONTDOOR_PROGRAM_LINES_H

#include <cstddef>
#include <optional>
#include <string>

#include "job.h"

namespace orvelan {

struct ProgramLine {
    const char *program;  // the program that prints the line
    const char *marker;   // the text that marks it
    bool atStart;         // the marker opens the line (else it is found anywhere in it)
    // What the line moves on the progress line; null for a line read for
    // what it says (see slabdistLargestDistance).
    void (*advance)(ProgressState &state);
};

// Every line orvelan reads, grouped by program; within a program the first
// row whose marker a line holds is the one that applies.
extern const ProgramLine programLines[];
extern const size_t programLineCount;

// Whether `line` is the row's line.
bool holdsMarker(const ProgramLine &row, const std::string &line);

// The progress parser of `program`: each line moves the state by the first
// of the program's rows that it matches. Null when orvelan reads nothing of
// the program's output for its progress.
ProgressParser progressParserFor(const std::string &program);

// The largest distance M that slabdist's line on a scaled 8-bit output
// gives ("slabdist: the largest distance M = <M> exceeds 255: ..."), or
// nothing when `line` is not that line.
std::optional<double> slabdistLargestDistance(const std::string &line);

}  // namespace orvelan

#endif
