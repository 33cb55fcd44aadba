// distmap_options.h - the command line of distmap:
//   distmap input output [voronoi] [unused]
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
};

// Fills options from argv. False with fewer than two file names; a fourth
// name (the vector map) is accepted and not used, as is anything after it.
bool parseCommandLine(int argc, const char *const *argv, DistmapOptions &options);

// The usage text, one line, with the program's own name.
void printUsage(std::ostream &out, const char *programName);

}  // namespace distmap

#endif
