// subcommands.h - the table of orvelan's subcommands: each entry names the
// subcommand, defines its options on its CLI11 app and runs it.
#ifndef FRONTDOOR_SUBCOMMANDS_H
#define FRONTDOOR_SUBCOMMANDS_H

#include <string>
#include <vector>

#include "job.h"

namespace CLI {
class App;
}

namespace orvelan {

// Every option of every subcommand; each subcommand reads its own.
struct Settings {
    CommonOptions common;
    std::string input, output;
    bool useLabel = false;
    bool clamp = false, rescale = false;   // grey values outside 0..65535
    double label = 0.0;
    // edt
    bool boundary = false;
    bool inside = false, outside = false, squared = false, voxels = false, labels = false;
    std::string nearest;
    std::string labelList;     // --label L or L1,L2,...
    // resample
    std::string spacing;
    std::string interp = "linear";
    bool interpGiven = false;
    bool chamfer = false;
    int slicesPerChunk = 8;
    // fuzzy
    std::vector<std::string> seeds, seedsMm;
    std::string seedsFile;
    double mean = 0.0, sigma = 0.0;
    double homogeneitySigma = 0.0;     // 0: the object's sigma
    int maxScale = 8;
    int threshold = 1;
    double tolerance = 13.0;
    // smooth
    std::string scaleOut;
    // danielsson
    std::string voronoi;
    bool signedDanielsson = false;
    // convert, info: the words after the subcommand
    std::vector<std::string> rest;
};

struct Subcommand {
    const char *name;
    const char *summary;
    // Options beyond IN/OUT and the common ones.
    void (*define)(CLI::App &app, Settings &settings);
    // Runs with the parsed settings; `command` is orvelan's whole command line.
    int (*run)(const Settings &settings, const std::vector<std::string> &command);
    bool takesCommonOptions;   // convert and info hand their words on as they are
    // What OUT's values mean and their units, for the help; null for none.
    const char *values = nullptr;
    bool oneProcess = false;   // runs without MPI: takes no -n or --hosts
};

const std::vector<Subcommand> &subcommands();

}  // namespace orvelan

#endif
