/*
 * Takes the file names by position without checking them; argv[0] is the program, so two names
 * need an argc of at least 3.
 */
#include "distmap_options.h"

namespace distmap {

bool parseCommandLine(int argc, const char *const *argv, DistmapOptions &options) {
    if (argc < 3) return false;
    // Resets a reused object, so no Voronoi name survives from an earlier call.
    options = DistmapOptions();
    options.inputFile = argv[1];
    options.distanceMapFile = argv[2];
    if (argc > 3) {
        options.writeVoronoiMap = true;
        options.voronoiMapFile = argv[3];
    }
    return true;
}

void printUsage(std::ostream &out, const char *programName) {
    out << "Usage: " << (programName ? programName : "distmap")
        << " inputImageFile outputDistanceMapImageFile "
        << " [outputVoronoiMapImageFilter] "
        << " [outputVectorMapImageFilter] " << std::endl;
}

}  // namespace distmap
