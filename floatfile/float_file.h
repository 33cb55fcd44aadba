// float_file.h - the single-file NIfTI-1 images that slabdist writes for its
// float32 distances and its nearest-label maps, and their reading back.
//
// Layout: the 348-byte NIfTI-1 header, 4 zero extension bytes, then the
// voxels from byte 352, x fastest, in the machine's byte order (which the
// header's sizeof_hdr gives away). The header holds the extents, the voxel
// type (float32, uint8 or uint16), the voxel sizes in mm (the slice spacing
// the mean of the slices' spacings), an sform that scales the voxel indices
// by those sizes, and a description of up to 79 bytes.
#ifndef FLOATFILE_FLOAT_FILE_H
#define FLOATFILE_FLOAT_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "voutput.h"

namespace floatfile {

enum class VoxelType { Float32, UInt8, UInt16 };

struct ImageShape {
    int64_t nx = 0, ny = 0, nz = 0;
    double sx = 1.0, sy = 1.0, sz = 1.0;
    VoxelType type = VoxelType::Float32;
    size_t voxelBytes() const { return type == VoxelType::Float32 ? 4 : type == VoxelType::UInt16 ? 2 : 1; }
    int64_t count() const { return nx * ny * nz; }
};

// Where the voxels start in the file.
constexpr int64_t dataOffset = 352;

// The 352 bytes before the voxels of an image of that shape.
std::vector<unsigned char> headerBytes(const ImageShape &shape, const std::string &description);

// Writes the image (count() voxels of the shape's type at `voxels`) to
// path through the output layer: a temporary beside it, renamed into place
// when complete. Returns an empty string, or the one-line reason it failed
// (the path is then as before).
std::string writeImage(const std::string &path, const ImageShape &shape, const void *voxels,
                       const std::string &description);

// The same, leaving the complete temporary to the caller, who commits it
// (VOutputCommit) together with the run's other outputs or abandons it;
// *staged is null when a reason is returned.
std::string stageImage(const std::string &path, const ImageShape &shape, const void *voxels,
                       const std::string &description, VOutputFile **staged);

// The same in two steps, so that an output is opened, its disk space taken
// and its header written before its voxels exist: beginImage (*staged null
// when a reason is returned), then finishImage with the voxels (on failure
// the temporary is abandoned). The caller commits or abandons.
std::string beginImage(const std::string &path, const ImageShape &shape, const std::string &description,
                       VOutputFile **staged);
std::string finishImage(VOutputFile *staged, const ImageShape &shape, const void *voxels);

// Reads an image this module wrote. Returns an empty string and fills shape
// and bytes (count() * voxelBytes() of them), or the one-line reason.
std::string readImage(const std::string &path, ImageShape &shape, std::vector<unsigned char> &bytes);

// The same for a float32 image, its voxels straight into values.
std::string readFloatImage(const std::string &path, ImageShape &shape, std::vector<float> &values);

// The same for a 16-bit image of labels.
std::string readWordImage(const std::string &path, ImageShape &shape, std::vector<uint16_t> &values);

// The shape of an image this module wrote, or the one-line reason.
std::string readShape(const std::string &path, ImageShape &shape);

}  // namespace floatfile

#endif
