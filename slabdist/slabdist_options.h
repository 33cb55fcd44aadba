// slabdist_options.h - slabdist's command line and the texts it puts into
// the output header.
#ifndef SLABDIST_OPTIONS_H
#define SLABDIST_OPTIONS_H

#include <cstddef>
#include <iosfwd>
#include <string>

namespace slabdist {

// distType that selects the digital-boundary transform; every other value
// selects the voxel transform.
constexpr int boundaryDistType = 3;

// Capacity of the description buffer (the command line) and of the header's
// file-name fields, terminator included.
constexpr size_t descriptionBytes = 300;
constexpr size_t fileNameBytes = 80;

struct SlabdistOptions {
    std::string input;
    std::string output;
    std::string mode;     // required, not interpreted
    int distType = 0;
    std::string description;  // every word of the command line, each followed by a space
    // The float run (words after distType): output is then a float32 image.
    bool floatRun = false;    // --float
    bool labels = false;      // --labels: distances to the nearest voxel of another label
    bool squared = false;     // --squared
    bool voxels = false;      // --voxels: voxel units
    std::string nearest;      // --nearest FILE: the label of each voxel's nearest labelled voxel
    // --spacing SX,SY,SZ: the voxel sizes in mm in place of the scene's
    // (whose slice locations are floats); 0 when not given.
    double spacing[3] = {0.0, 0.0, 0.0};
    bool verbose = false;     // -v: the memory each process needs, on one line
};

// Reads "input output mode distType [ignored ...]"; of the words after
// distType, -v (the memory line), --float, --labels, --squared, --voxels, --nearest FILE and
// --spacing SX,SY,SZ (three positive numbers) set the
// float run's options (the last three and --labels only with --float), the
// others are ignored. False (and the options
// untouched) with fewer than four arguments or when distType is not a whole
// number; *error (when given) then receives the line naming distType.
bool parseCommandLine(int argc, char **argv, SlabdistOptions &options, std::string *error = nullptr);

// The usage text, one line each.
void printUsage(std::ostream &out);

// The float run's options, which --help shows after the usage text.
void printFloatUsage(std::ostream &out);

// Every word from the program name on, each followed by one space, cut to at
// most descriptionBytes - 1 bytes.
std::string commandDescription(int argc, char **argv);

// The longest prefix of text of at most maxBytes bytes that does not end
// inside a multi-byte (UTF-8) character.
std::string truncateAtCharacter(const std::string &text, size_t maxBytes);

// Copies text into a fixed field of fieldBytes bytes, cut at a character
// boundary and terminated.
void copyIntoField(char *field, size_t fieldBytes, const std::string &text);

}  // namespace slabdist

#endif
