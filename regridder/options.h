// options.h - regridder's command line and output geometry: arguments to an
// options record, the usage text, the output extents and slice locations.
// No I/O besides the usage printer.
#ifndef REGRIDDER_OPTIONS_H
#define REGRIDDER_OPTIONS_H

#include <iosfwd>
#include <string>
#include <vector>

namespace regrid {

struct Options {
    std::string input;
    std::string output;
    float p1 = 0, p2 = 0, p3 = 0;  // output voxel width, height and slice spacing
    int mb = 0;                    // distance map of binary scenes: 0 city block, 1 chamfer
    int degree[3] = {0, 0, 0};     // 0 nearest, 1 linear, 3 cubic, along x, y, z
    int slicesPerChunk = 0;        // input slices per work message ("spc")
    bool labels = false;           // --labels after spc: an 8- or 16-bit input holds labels
    bool verbose = false;          // -v after spc: the memory each process needs
};

// Reads the 13 arguments after the program name, each number whole, and
// of the words after them --labels and -v (the others are ignored). Returns
// true on success; false when an argument is missing, not a number or out
// of range (usage), with *why (when given) the line naming the argument.
// An spc too small for the z degree is refused separately (spcProblem).
bool parseCommandLine(int argc, char **argv, Options &options, std::string *why = nullptr);

// Empty when spc suits the z degree (at least 2 slices for nearest or linear,
// 4 for cubic), else the line that explains the refusal.
std::string spcProblem(const Options &options);

// The usage text, every line with its line end.
void printUsage(std::ostream &out);

// "spc=<spc>" and the "desired spacing=(...)" line.
void printSettings(std::ostream &out, const Options &options);

// Output extent along one axis: the integer part of count * (inSize / outSize)
// in single precision. Returns false when it is below 1 or above 32767 (the
// header's 16-bit extents).
bool outputExtent(int count, float inSize, float outSize, int &extent);

// Output slice locations from the input locations: l_0 = z_0 and
// l_(k+1) = l_k + p3 rounded to a float, while l_k <= z_(n-1). Fails (false,
// with why set) when p3 cannot advance a location in single precision or the
// count would pass 32767.
bool computeOutputLocations(const std::vector<float> &inLocations, float p3, std::vector<float> &outLocations,
                            std::string &why);

}  // namespace regrid

#endif
