/*
 * Turns slabdist's command line into a SlabdistOptions, prints the two usage texts, and cuts text
 * to fit fixed-size header fields. Parsing collects the optional words in a local copy and writes
 * to the caller's options only after the last check has passed. The description is built from the
 * raw argument words, and both it and copyIntoField shorten text through truncateAtCharacter, so
 * neither splits a UTF-8 character.
 */
#include "slabdist_options.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "vnumber.h"

namespace slabdist {

bool parseCommandLine(int argc, char **argv, SlabdistOptions &options, std::string *error) {
    // Too few words returns false with *error left as it was, so a caller can tell this case from
    // a bad value.
    if (argc < 5) return false;
    long distType = 0;
    char message[300];
    // The int limits given here are what keep the later cast of distType to int from losing
    // digits.
    if (VParseInteger(argv[4], "distType", INT_MIN, INT_MAX, &distType, message, sizeof message) != 0) {
        if (error) *error = message;
        return false;
    }
    SlabdistOptions extra;
    // A word that matches nothing is skipped, and so is --nearest or --spacing as the very last
    // word. Otherwise these two take the next word whatever it looks like: "--nearest --squared"
    // names a file "--squared". When an option is repeated, the last one counts.
    for (int i = 5; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--float") extra.floatRun = true;
        else if (word == "-v") extra.verbose = true;
        else if (word == "--labels") extra.labels = true;
        else if (word == "--squared") extra.squared = true;
        else if (word == "--voxels") extra.voxels = true;
        else if (word == "--nearest" && i + 1 < argc) extra.nearest = argv[++i];
        else if (word == "--spacing" && i + 1 < argc) {
            const char *text = argv[++i];
            char *end = nullptr;
            bool ok = true;
            for (int a = 0; a < 3 && ok; ++a) {
                extra.spacing[a] = std::strtod(text, &end);
                // Each number must end exactly at its separator: "1,1,2.5" passes, while "1,1"
                // fails at the second number, which ends the text where a comma is due.
                ok = end != text && std::isfinite(extra.spacing[a]) && extra.spacing[a] > 0.0 &&
                     *end == (a < 2 ? ',' : '\0');
                text = end + 1;
            }
            if (!ok) {
                if (error) *error = std::string("--spacing ") + argv[i] + ": give three positive voxel sizes SX,SY,SZ";
                return false;
            }
        }
    }
    // An accepted --spacing has three positive sizes, so testing the first is enough. -v is left
    // out because it applies to any run.
    if (!extra.floatRun && (extra.labels || extra.squared || extra.voxels || !extra.nearest.empty() ||
                            extra.spacing[0] > 0.0)) {
        if (error) *error = "--labels, --squared, --voxels, --nearest and --spacing go with --float";
        return false;
    }
    // Nothing can fail from here on, so options is either filled completely or not touched.
    for (int a = 0; a < 3; ++a) options.spacing[a] = extra.spacing[a];
    options.floatRun = extra.floatRun;
    options.labels = extra.labels;
    options.squared = extra.squared;
    options.voxels = extra.voxels;
    options.nearest = extra.nearest;
    options.verbose = extra.verbose;
    options.input = argv[1];
    options.output = argv[2];
    options.mode = argv[3];
    options.distType = static_cast<int>(distType);
    options.description = commandDescription(argc, argv);
    return true;
}

void printUsage(std::ostream &out) {
    static const char *const lines[] = {
        "",
        "usage (master): ",
        "  mpirun C -v -s n0 ./slabdist.exe input output mode distType ",
        "where: ",
        "  ",
        "  input : name of the input file ",
        "  output: name of the ouput file ",
        "  mode  : 0=foreground execution, 1=background execution ",
        "  distType: distance type: 0: background --> foreground; 1: foreground --> background; 2: both  3: Digital Boundary",
        "  ",
        "example: mpirun C -v -s n0 ./slabdist.exe child0.IM0 junk.IM0 0 0",
    };
    for (const char *line : lines) out << line << "\n";
    out.flush();
}

void printFloatUsage(std::ostream &out) {
    static const char *const lines[] = {
        "",
        "float run (words after distType): --float [--labels] [--squared] [--voxels] [--spacing SX,SY,SZ]",
        "  [--nearest FILE]",
        "  --float : output is a float32 NIfTI-1 image of distances in mm between voxel centres, exact for",
        "            anisotropic voxels and the true slice locations; distType 0: outside the object (0 inside),",
        "            1: inside (0 outside), 2: signed (negative inside), 3: signed, to the nearest midpoint",
        "            of a face between object and background (a binary scene)",
        "  --labels: the input may be an 8- or 16-bit scene of labels; distances to the nearest voxel of another",
        "            label (negative on labelled voxels for distType 2)",
        "  --squared: squared distances; --voxels: in voxel units",
        "  --spacing SX,SY,SZ: voxel sizes in mm in place of the scene's pixel sizes and slice locations",
        "  --nearest FILE: also a NIfTI-1 image of the label of each voxel's nearest labelled voxel (of equally",
        "            near ones, the first in the scene's order: lowest slice, then row, then column)",
        "-v (after distType, any run): one line with the memory the master and each slave need",
    };
    for (const char *line : lines) out << line << "\n";
    out.flush();
}

std::string truncateAtCharacter(const std::string &text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // text[cut] is the first byte dropped. For "a" plus a two-byte character and maxBytes 2, it is
    // a continuation byte, so cut falls to 1 and only "a" remains.
    size_t cut = maxBytes;
    // Back off over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string commandDescription(int argc, char **argv) {
    std::string text;
    for (int i = 0; i < argc; ++i) {
        text += argv[i];
        text += ' ';
        // Later words could not survive the cut to descriptionBytes - 1 bytes.
        if (text.size() >= descriptionBytes) break;
    }
    return truncateAtCharacter(text, descriptionBytes - 1);
}

void copyIntoField(char *field, size_t fieldBytes, const std::string &text) {
    // fieldBytes must be at least 1; one byte is kept back for the terminator.
    std::string cut = truncateAtCharacter(text, fieldBytes - 1);
    // Zeroing the whole field supplies the terminator and leaves no old bytes behind a shorter
    // text.
    std::memset(field, 0, fieldBytes);
    std::memcpy(field, cut.data(), cut.size());
}

}  // namespace slabdist
