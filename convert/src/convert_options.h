// convert_options.h - the command lines of im0convert, im0info and
// im0phantom, read into option records. No files are opened here; a bad
// argument throws ConvertError with a line that names it.
#ifndef CONVERT_OPTIONS_H
#define CONVERT_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "convert_kernels.h"

namespace im0 {

// What a path on the command line is, judged by its name: an IM0 scene
// (.IM0 in any case), a PNG preview (.png), a DICOM series directory (an
// existing directory, or a name ending in '/'), or an image file that ITK
// reads or writes (.nii, .nii.gz, .nrrd, .nhdr, .mha, .mhd, and for input
// whatever else ITK recognises).
enum class PathKind { Scene, Png, DicomSeries, Image };
PathKind kindOfInput(const std::string &path);
PathKind kindOfOutput(const std::string &path);   // throws for an unknown extension

struct ConvertOptions {
    bool help = false;
    std::string input;
    std::string output;
    int bits = 0;                       // 0: chosen from the value range
    RangeRule rule = RangeRule::Fail;
    bool useThreshold = false;
    double threshold = 0.0;
    bool useLabel = false;
    double label = 0.0;
    std::vector<int> slices;            // preview: chosen slices
    int montage = 0;                    // preview: evenly spaced slices (0: default)
    std::string overlay;                // preview: binary or label scene drawn over the input
    bool labels = false;                // preview: the input is a label map, drawn in colours
    bool heat = false;                  // preview: the heat scale instead of grey
    bool windowGiven = false;           // preview: the scale spans windowLow..windowHigh (the image's values)
    double windowLow = 0.0, windowHigh = 0.0;
    std::string units;                  // preview: written under the bar
    std::string like;                   // image output: take the placement in space from this scene
    bool useQform = false;              // NIfTI input: placed by the qform where it and the sform disagree
    std::string series;                 // DICOM input: the series UID to take
    bool replace = false;               // DICOM output: replace a series the suite wrote there before
};
ConvertOptions parseConvertOptions(const std::vector<std::string> &args);
const char *convertUsage();

struct InfoOptions {
    bool help = false;
    bool rangeOnly = false;             // print only the smallest and largest voxel value
    std::vector<std::string> files;
};
InfoOptions parseInfoOptions(const std::vector<std::string> &args);
const char *infoUsage();

struct PhantomOptions {
    bool help = false;
    std::string output;
    int bits = 8;
    uint64_t seed = 1;
    int nx = 128, ny = 160, nz = 128;
    double pixelSize = 1.0;
    double sliceSpacing = 1.0;
    double noise = 4.0;                 // standard deviation in 8-bit grey steps
    int classes = 3;                    // 2: grey and white matter; 3: and fluid
};
PhantomOptions parsePhantomOptions(const std::vector<std::string> &args);
const char *phantomUsage();

}  // namespace im0

#endif
