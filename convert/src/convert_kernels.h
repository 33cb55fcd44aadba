// convert_kernels.h - the arithmetic of bringing images into scenes and out
// again, as plain functions on arrays: value ranges, the choice of depth,
// the out-of-range rules, binary scenes, slice order and 1-bit packing.
// Nothing here touches files or ITK.
#ifndef CONVERT_KERNELS_H
#define CONVERT_KERNELS_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace im0 {

// Every failure of the conversion programs: one line of text, without the
// program name (the catch boundary in each main adds it).
struct ConvertError : std::runtime_error {
    explicit ConvertError(const std::string &what) : std::runtime_error(what) {}
};

// A stop asked for by a signal: requestStop is safe to call from a signal
// handler; checkStop, called in the read and write loops of the
// conversions, then throws ConvertError("interrupted").
void requestStop();
bool stopRequested();
void checkStop();

// Where a scene lies in space. Voxel (x, y, z) sits at
// origin + x*spacingX*axis[0] + y*spacingY*axis[1] + (locations[z]-locations[0])*axis[2];
// locations are measured along axis[2] and strictly increase.
struct Geometry {
    int nx = 0, ny = 0, nz = 0;
    double spacingX = 1.0, spacingY = 1.0;
    std::vector<double> locations;               // nz entries
    double origin[3] = {0.0, 0.0, 0.0};          // position of voxel (0, 0, 0)
    double axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // unit axis vectors
    size_t voxelCount() const { return static_cast<size_t>(nx) * ny * nz; }
    size_t sliceVoxels() const { return static_cast<size_t>(nx) * ny; }
};

// A scene in memory: 1-bit voxels hold 0 or 1, the others their value.
// Voxel (x, y, z) is voxels[x + nx*(y + ny*z)].
struct SceneVolume {
    Geometry geometry;
    int bits = 8;
    std::vector<uint16_t> voxels;
};

// Smallest and largest value of an image, with what the conversion has to
// know about the rest: values that are not whole numbers, and NaNs.
struct ValueRange {
    double smallest = 0.0;
    double largest = 0.0;
    bool fractional = false;
    size_t notANumber = 0;
};
ValueRange scanRange(const double *values, size_t count);
ValueRange scanRange(const float *values, size_t count);
ValueRange scanRange(const uint16_t *values, size_t count);

// The largest value of a depth: 1, 255 or 65535.
uint16_t depthTop(int bits);

// Depth chosen from the value range: 8 when every value lies in 0..255,
// otherwise 16.
int chooseBits(const ValueRange &range);

enum class RangeRule { Fail, Clamp, Rescale };

// What a conversion to a depth did, for the notes the program prints.
struct DepthReport {
    size_t clampedLow = 0;     // values below 0 set to 0
    size_t clampedHigh = 0;    // values above the top set to the top
    bool rescaled = false;
    bool rounded = false;      // some values were not whole numbers
    size_t notANumber = 0;     // NaNs stored as 0
};

// Converts values to voxels of the given depth (8 or 16). Values inside
// 0..top are rounded to the nearest whole number (halves up). Values
// outside: Fail throws ConvertError naming the range, Clamp sets them to the
// nearer end. Rescale maps [smallest, largest] linearly onto [0, top], inside
// or outside (so a map of fractions spreads over the depth too); it refuses
// an infinite value, which would leave nothing but zeros.
// The float32 and uint16 forms give the same results for the same values
// (every float32 and every uint16 is a double), in less memory.
DepthReport toDepth(const double *values, size_t count, int bits, RangeRule rule,
                    std::vector<uint16_t> &voxels);
DepthReport toDepth(const float *values, size_t count, int bits, RangeRule rule, std::vector<uint16_t> &voxels);
DepthReport toDepth(const uint16_t *values, size_t count, int bits, RangeRule rule, std::vector<uint16_t> &voxels);

// Binary voxels: 1 where value >= threshold / value == label / value != 0.
void thresholdToBinary(const double *values, size_t count, double threshold, std::vector<uint16_t> &voxels);
void labelToBinary(const double *values, size_t count, double label, std::vector<uint16_t> &voxels);
void nonZeroToBinary(const double *values, size_t count, std::vector<uint16_t> &voxels);
void labelToBinary(const float *values, size_t count, double label, std::vector<uint16_t> &voxels);
void nonZeroToBinary(const float *values, size_t count, std::vector<uint16_t> &voxels);
void labelToBinary(const uint16_t *values, size_t count, double label, std::vector<uint16_t> &voxels);
void nonZeroToBinary(const uint16_t *values, size_t count, std::vector<uint16_t> &voxels);

// Bytes of one slice of a scene as stored: (X*Y + 7)/8 for 1 bit, X*Y for
// 8 bits, 2*X*Y for 16 bits.
size_t sliceBytes(int nx, int ny, int bits);

// 1-bit slices as stored: each slice begins on a byte boundary, voxels
// packed most significant bit first, the fill bits of a slice's last byte
// zero. pack reads 0/non-0 voxels; unpack writes 0/1.
std::vector<uint8_t> packBits(const uint16_t *voxels, int nx, int ny, int nz);
void unpackBits(const uint8_t *packed, int nx, int ny, int nz, uint16_t *voxels);

// Slice axis of an image read from outside: the image's third axis runs
// "downward" when its largest component is negative. Then the slices are
// taken in reverse so the axis points the other way; this returns whether
// that was done and fills `geometry` (origin at the new slice 0, third axis
// flipped, locations = position of each slice along the third axis).
// directions[r][c] is component r of image axis c (ITK's matrix).
bool sliceGeometry(const double origin[3], const double directions[3][3], double spacingZ, int nz,
                   Geometry &geometry);

// Reverses the order of the slices of a volume of nz slices of sliceSize values.
template <typename T>
void reverseSlices(std::vector<T> &values, size_t sliceSize, int nz) {
    for (int lo = 0, hi = nz - 1; lo < hi; ++lo, --hi)
        for (size_t i = 0; i < sliceSize; ++i)
            std::swap(values[lo * sliceSize + i], values[hi * sliceSize + i]);
}

// Puts a scene whose slices were taken in reverse order back into the
// file's order: slices reversed, third axis flipped, origin at the new
// first slice. The voxels keep their places in space.
void restoreSliceOrder(SceneVolume &scene);

// The same for values of the geometry's grid.
void restoreSliceOrder(Geometry &geometry, std::vector<float> &values);
void restoreSliceOrder(Geometry &geometry, std::vector<double> &values);
void restoreSliceOrder(Geometry &geometry, std::vector<uint8_t> &values);

// Origin and slice spacing of a scene written out as an image: the origin is
// moved along the third axis to the first location; the spacing is the mean
// of the location steps (1 for one slice). uniform is false when the steps
// differ by more than a thousandth of the spacing.
struct ExportGeometry {
    double origin[3];
    double spacingZ;
    bool uniform;
};
ExportGeometry exportGeometry(const Geometry &geometry);

// Where an image's voxels lie, as a reader of the file sees them: the 4 x 4
// matrix from voxel indices (i, j, k, 1) to RAS millimetres (x to the
// body's right, y to its front, z to its head; the mean slice spacing for
// uneven slices), the letter of the side each axis points toward (R or L,
// A or P, S or I, by its largest component: "RAS", "LPI", ...), and whether
// an axis is tilted off the body's axes (by more than 1e-6 of a unit).
// With `reversed` the geometry's slices are in the reverse of the file's
// order, which the matrix undoes.
struct Orientation {
    double affine[4][4];
    std::string letters;
    bool oblique = false;
};
Orientation orientationOf(const Geometry &geometry, bool reversed);

// The factor by which the values of an 8-bit distance scene that slabdist
// had to scale give the distances back, M/255, read from the end of its
// description ("distances scaled by 255/M = <f>, M = <M>"); 1 for any other
// description.
double distanceScaleOf(const std::string &description);

// Gives a scene the placement of another (what --like does): origin and
// axes always, voxel sizes and slice locations too when the extents agree.
// Returns whether they agreed.
bool takePlacement(Geometry &scene, const Geometry &like);

// Size checks shared by every reader: extents positive and within what a
// scene header can hold, the voxel count within memory's reach.
void checkExtents(int nx, int ny, int nz, const std::string &what);

}  // namespace im0

#endif
