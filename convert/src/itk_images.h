// itk_images.h - images of the common formats read and written through
// ITK's image IO: NIfTI, NRRD, MetaImage and DICOM series in both
// directions, and PNG for previews. ITK's exceptions end here; callers see
// ConvertError with one line naming the file.
#ifndef ITK_IMAGES_H
#define ITK_IMAGES_H

#include <functional>
#include <string>
#include <vector>

#include "convert_kernels.h"
#include "convert_options.h"
#include "preview.h"

namespace im0 {

struct ImageRead {
    Geometry geometry;            // slices already in increasing location order
    std::vector<double> values;   // x fastest, then y, then slice
    // With ReadChoices::narrow, the values of a file of 8- or 16-bit
    // unsigned integers as uint16 (wordValues), of other 8- or 16-bit
    // integers or float32 as float32 (each exactly), `values` then empty.
    std::vector<float> narrowValues;
    std::vector<uint16_t> wordValues;
    bool reversed = false;        // the slices were taken in reverse order
    bool real = false;            // stored as floating point (float32, float64)
    std::string summary;          // e.g. "NIfTI image, 181 x 217 x 181, uint8"
    // The file's voxel type (as ITK names it: "unsigned_char", "short",
    // "float", ...); empty for a DICOM series.
    std::string componentType;
    // A DICOM series' modality (0008,0060: "CT", "MR", ...), its values
    // already through RescaleSlope and RescaleIntercept; empty for a file.
    std::string modality;
    std::vector<std::string> notes;
};

// Choices in reading an image: a NIfTI file whose qform and sform disagree
// is placed by its sform unless useQform; a DICOM directory of several
// series gives the series with the UID `series` (empty: the first).
struct ReadChoices {
    bool useQform = false;
    std::string series;
    // Values uint16 or float32 where that holds them exactly
    // (ImageRead::wordValues, ImageRead::narrowValues).
    bool narrow = false;
};

// Reads one scalar image of up to three dimensions (a file, or one series
// of a DICOM directory).
ImageRead readImage(const std::string &path, PathKind kind, const ReadChoices &choices);

// Writes a scene as an image file (format by extension) or as a DICOM series
// (one file per slice, in the directory `path`, which is created when its
// parent exists; an existing directory must be empty, or with `replace` hold
// only a series written here before, which the new one replaces). 1-bit
// scenes are written as 0/1 bytes. The description goes into the series
// description of DICOM and the descrip field of NIfTI (its first 79 bytes).
// A NIfTI file gets `slope` and `inter` as its scl_slope and scl_inter (the
// value a reader gives a voxel is stored * slope + inter); a .nii.gz is
// compressed once, and
// `progress` is told the fraction of it done. Returns notes for the user
// (e.g. uneven slice spacing).
std::vector<std::string> writeImage(const std::string &path, PathKind kind, const SceneVolume &scene,
                                    const std::string &description, bool replace = false, double slope = 1.0,
                                    double inter = 0.0, const std::function<void(double)> &progress = nullptr);

// The same for a scene that is no longer needed: an 8-bit scene's voxels
// become the image's bytes in its own memory (no second copy), leaving the
// scene's voxels unspecified.
std::vector<std::string> writeImage(const std::string &path, PathKind kind, SceneVolume &&scene,
                                    const std::string &description, bool replace = false, double slope = 1.0,
                                    double inter = 0.0, const std::function<void(double)> &progress = nullptr);

// Writes float32 values (x fastest, then y, then slice) with the geometry
// as an image file (NIfTI, NRRD or MetaImage; an IM0 scene or a DICOM
// series is refused: neither holds float voxels), from their own memory.
// Returns notes as writeImage does, and tells `progress` as writeImage does.
std::vector<std::string> writeFloatImage(const std::string &path, PathKind kind, const Geometry &geometry,
                                         const std::vector<float> &values, const std::string &description,
                                         const std::function<void(double)> &progress = nullptr);

// Writes 8-bit voxels (x fastest, then y, then slice) with the geometry as
// an image file (NIfTI, NRRD or MetaImage; not a DICOM series or a scene),
// from their own memory, with slope and inter, notes and progress as
// writeImage has them.
std::vector<std::string> writeByteImage(const std::string &path, PathKind kind, const Geometry &geometry,
                                        const std::vector<uint8_t> &voxels, const std::string &description,
                                        double slope = 1.0, double inter = 0.0,
                                        const std::function<void(double)> &progress = nullptr);

// Whether the NIfTI-1 file at path says its voxels are labels (intent_code
// NIFTI_INTENT_LABEL, 1002); false for a file that cannot be read as one.
bool niftiIsLabelMap(const std::string &path);

// Writes the values of an image read by readImage to another image file
// (NIfTI, NRRD or MetaImage) with the same geometry, in the voxel type
// `componentType` (as ImageRead names it) when every value is one of that
// type, else as float64. Returns the voxel type written.
std::string writeValues(const std::string &path, PathKind kind, const Geometry &geometry,
                        const std::vector<double> &values, const std::string &componentType,
                        const std::string &description);

// True when the compressed voxel data of the NRRD or MetaImage file
// `header` (inline, or in the data file its header names) inflate to
// exactly `bytes` bytes equal to `expected`. The data are read and inflated
// a piece at a time (gzip or zlib, several gzip members too): the check
// holds no second copy of the image. False for a file whose data are not
// compressed.
bool compressedDataMatches(const std::string &header, const void *expected, size_t bytes);

// Writes a picture as PNG.
void writePng(const std::string &path, const Picture &picture);

}  // namespace im0

#endif
