// distmap_options.h - the command line of distmap:
//   distmap input output [voronoi] [unused]
// and the float run, its options before the file names:
//   distmap --float [--signed] input output [voronoi]
#ifndef DISTMAP_OPTIONS_H
#define DISTMAP_OPTIONS_H

#include <ostream>
#include <string>

namespace distmap {

struct DistmapOptions {
    std::string inputFile;          // binary scene to measure
    std::string distanceMapFile;    // output 0 of the filter
    bool writeVoronoiMap = false;   // a third name was given
    std::string voronoiMapFile;     // output 1
    // The float run: the distance map as a float32 NIfTI-1 image in mm, the
    // Voronoi map as a NIfTI-1 image of the input's labels.
    bool floatRun = false;          // --float
    bool signedDistances = false;   // --signed: ITK's signed Danielsson map (negative inside)
};

// Fills options from argv. False with fewer than two file names; a fourth
// name (the vector map) is accepted and not used, as is anything after it.
// Leading words --float and --signed (--signed only with --float) select
// the float run; the file names follow them.
bool parseCommandLine(int argc, const char *const *argv, DistmapOptions &options);

// The usage text, one line, with the program's own name.
void printUsage(std::ostream &out, const char *programName);

// The float run's usage, which --help adds.
void printFloatUsage(std::ostream &out, const char *programName);

}  // namespace distmap

#endif
