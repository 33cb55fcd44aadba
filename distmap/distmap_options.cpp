/*
 * Turns the argument vector into a DistmapOptions and prints the two usage texts; parsing opens no
 * file and prints nothing, so acting on a false return is left to the caller.
 */
#include "distmap_options.h"

#include <string>

namespace distmap {

bool parseCommandLine(int argc, const char *const *argv, DistmapOptions &options) {
    DistmapOptions parsed;
    int first = 1;
    if (argc > 1 && std::string(argv[1]) == "--float") {
        parsed.floatRun = true;
        first = 2;
        // Looked for only directly after --float; in any other place the word is taken as a file
        // name.
        if (argc > 2 && std::string(argv[2]) == "--signed") {
            parsed.signedDistances = true;
            first = 3;
        }
    }
    // With "distmap --float a", argc is 3 and first is 2, so 3 < 4 fails for want of an output
    // name.
    if (argc < first + 2) return false;
    parsed.inputFile = argv[first];
    parsed.distanceMapFile = argv[first + 1];
    if (argc > first + 2) {
        parsed.writeVoronoiMap = true;
        parsed.voronoiMapFile = argv[first + 2];
    }
    // Assigned only here, so a false return leaves the caller's options unchanged.
    options = parsed;
    return true;
}

void printUsage(std::ostream &out, const char *programName) {
    out << "Usage: " << (programName ? programName : "distmap")
        << " inputImageFile outputDistanceMapImageFile "
        << " [outputVoronoiMapImageFilter] "
        << " [outputVectorMapImageFilter] " << std::endl;
}

void printFloatUsage(std::ostream &out, const char *programName) {
    const char *name = programName ? programName : "distmap";
    out << "       " << name << " --float [--signed] input distance.nii [voronoi.nii]\n"
        << "  --float : the distance map as a float32 NIfTI-1 image in mm (not truncated), the Voronoi map as a\n"
        << "            NIfTI-1 image of the label of each voxel's nearest non-zero voxel (the input's values)\n"
        << "  --signed: ITK's signed Danielsson map: negative inside the object (every non-zero voxel)" << std::endl;
}

}  // namespace distmap
