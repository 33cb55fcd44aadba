/*
 * Converts image values to scene voxels and works out where the slices lie in space, on arrays in
 * memory alone. Values are scanned for their range, which decides the depth and whether the
 * out-of-range rule applies, and are then rounded into 16-bit voxels or reduced to 0 and 1. The
 * geometry code turns a downward slice axis around on the way in, and can undo this or express it
 * as a matrix on the way out. Overloads for several value types forward to shared templates. The
 * one shared state is a stop flag, set by a request and polled by long loops.
 */
#include "convert_kernels.h"

#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <sstream>

#include "vscene.h"

namespace im0 {

namespace {
// volatile sig_atomic_t is the kind of object a signal handler may write. Nothing clears it, so
// after one request each later checkStop throws as well.
volatile sig_atomic_t stopAsked = 0;
}

void requestStop() { stopAsked = 1; }

bool stopRequested() { return stopAsked != 0; }

void checkStop() {
    if (stopAsked) throw ConvertError("interrupted");
}

// Ten significant digits without trailing zeros, so messages show 65535 or 0.25 where
// std::to_string would give 65535.000000.
static std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

namespace {

// One pass that leaves NaNs out of the range and counts them. Empty or all-NaN input keeps the
// default range of 0 to 0.
template <typename T>
ValueRange scanRangeOf(const T *values, size_t count) {
    ValueRange range;
    // The first real value must replace both defaults: without this flag, values from 5 to 9 would
    // report a smallest of 0.
    bool first = true;
    for (size_t i = 0; i < count; ++i) {
        double v = values[i];
        if (std::isnan(v)) {
            ++range.notANumber;
            continue;
        }
        if (first || v < range.smallest) range.smallest = v;
        if (first || v > range.largest) range.largest = v;
        first = false;
        // Infinity equals its own floor, so it doesn't count as fractional.
        if (!range.fractional && std::floor(v) != v) range.fractional = true;
    }
    return range;
}

}  // namespace

ValueRange scanRange(const double *values, size_t count) { return scanRangeOf(values, count); }
ValueRange scanRange(const float *values, size_t count) { return scanRangeOf(values, count); }
ValueRange scanRange(const uint16_t *values, size_t count) { return scanRangeOf(values, count); }

uint16_t depthTop(int bits) {
    switch (bits) {
    case 1: return 1;
    case 8: return 255;
    case 16: return 65535;
    default: throw ConvertError("a scene has 1, 8 or 16 bits per voxel, not " + std::to_string(bits));
    }
}

// Looks at the range alone. Fractions from 0 to 1 still get 8 bits, and -3 to 100 gets 16 although
// no depth holds -3; the range rule in toDepth deals with that.
int chooseBits(const ValueRange &range) {
    return (range.smallest >= 0.0 && range.largest <= 255.0) ? 8 : 16;
}

namespace {

// Scans first and converts second, so a refusal throws before voxels is touched.
template <typename T>
DepthReport toDepthOf(const T *values, size_t count, int bits, RangeRule rule, std::vector<uint16_t> &voxels) {
    const double top = depthTop(bits);
    ValueRange range = scanRange(values, count);
    DepthReport report;
    report.notANumber = range.notANumber;
    // Tested before rounding: 255.4 lies outside 8 bits and fails under Fail, though it would
    // round to 255.
    bool outside = range.smallest < 0.0 || range.largest > top;
    if (outside && rule == RangeRule::Fail)
        throw ConvertError("values " + number(range.smallest) + " to " + number(range.largest) +
                           " lie outside 0 to " + number(top) + " of a " + std::to_string(bits) +
                           "-bit scene; choose --clamp or --rescale (or another --bits)");
    bool rescale = rule == RangeRule::Rescale;
    // An infinite end makes the span infinite, and dividing by it turns finite values into 0 and
    // infinite ones into NaN. Clamp can take infinities, as they just go to the nearer end.
    if (rescale && (!std::isfinite(range.smallest) || !std::isfinite(range.largest)))
        throw ConvertError("values " + number(range.smallest) + " to " + number(range.largest) +
                           " include an infinite one, which --rescale cannot map; choose --clamp or mask it out");
    report.rescaled = rescale;
    double span = range.largest - range.smallest;
    voxels.assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
        double v = values[i];
        // The voxel keeps the 0 from assign; a NaN must not reach the cast to uint16_t.
        if (std::isnan(v)) continue;
        if (rescale) {
            // For values from -100 to 300 at 8 bits, 100 becomes 200 * 255 / 400 = 127.5, which is
            // stored as 128. A constant image has no span to divide by and becomes all 0.
            v = span > 0.0 ? (v - range.smallest) * top / span : 0.0;
        } else if (v < 0.0) {
            ++report.clampedLow;
            v = 0.0;
        } else if (v > top) {
            ++report.clampedHigh;
            v = top;
        }
        double r = std::floor(v + 0.5);
        // Compares the value after clamping or rescaling, so a clamped value doesn't count as
        // rounded, while whole numbers that rescale to fractions do.
        if (r != v) report.rounded = true;
        if (r > top) r = top;
        voxels[i] = static_cast<uint16_t>(r);
    }
    return report;
}

// The comparison is exact and made in double. A float voxel of 0.1 doesn't match the label 0.1, as
// the two types round it differently; whole-number labels within float's exact range do match.
template <typename T>
void labelToBinaryOf(const T *values, size_t count, double label, std::vector<uint16_t> &voxels) {
    voxels.assign(count, 0);
    for (size_t i = 0; i < count; ++i) voxels[i] = values[i] == label ? 1 : 0;
}

template <typename T>
void nonZeroToBinaryOf(const T *values, size_t count, std::vector<uint16_t> &voxels) {
    voxels.assign(count, 0);
    // NaN != 0 is true, so without the second test NaNs would become foreground.
    for (size_t i = 0; i < count; ++i) voxels[i] = (values[i] != 0.0 && !std::isnan(values[i])) ? 1 : 0;
}

}  // namespace

DepthReport toDepth(const double *values, size_t count, int bits, RangeRule rule, std::vector<uint16_t> &voxels) {
    return toDepthOf(values, count, bits, rule, voxels);
}
DepthReport toDepth(const float *values, size_t count, int bits, RangeRule rule, std::vector<uint16_t> &voxels) {
    return toDepthOf(values, count, bits, rule, voxels);
}
DepthReport toDepth(const uint16_t *values, size_t count, int bits, RangeRule rule, std::vector<uint16_t> &voxels) {
    return toDepthOf(values, count, bits, rule, voxels);
}

void thresholdToBinary(const double *values, size_t count, double threshold, std::vector<uint16_t> &voxels) {
    voxels.assign(count, 0);
    // A comparison with NaN is false, so NaN voxels become 0.
    for (size_t i = 0; i < count; ++i) voxels[i] = values[i] >= threshold ? 1 : 0;
}

void labelToBinary(const double *values, size_t count, double label, std::vector<uint16_t> &voxels) {
    labelToBinaryOf(values, count, label, voxels);
}
void labelToBinary(const float *values, size_t count, double label, std::vector<uint16_t> &voxels) {
    labelToBinaryOf(values, count, label, voxels);
}
void nonZeroToBinary(const double *values, size_t count, std::vector<uint16_t> &voxels) {
    nonZeroToBinaryOf(values, count, voxels);
}
void nonZeroToBinary(const float *values, size_t count, std::vector<uint16_t> &voxels) {
    nonZeroToBinaryOf(values, count, voxels);
}
void labelToBinary(const uint16_t *values, size_t count, double label, std::vector<uint16_t> &voxels) {
    labelToBinaryOf(values, count, label, voxels);
}
void nonZeroToBinary(const uint16_t *values, size_t count, std::vector<uint16_t> &voxels) {
    nonZeroToBinaryOf(values, count, voxels);
}

// A slice of 3 x 3 voxels takes 2 bytes at 1 bit, 9 at 8 bits and 18 at 16 bits. The product is
// formed in size_t so that large slices don't overflow int.
size_t sliceBytes(int nx, int ny, int bits) {
    size_t n = static_cast<size_t>(nx) * ny;
    if (bits == 1) return VPackedBytes(n);
    return n * static_cast<size_t>(bits / 8);
}

// Slices are packed one by one because each starts on a new byte: two slices of 3 x 3 take 4
// bytes, where 18 bits in a row would fit in 3.
std::vector<uint8_t> packBits(const uint16_t *voxels, int nx, int ny, int nz) {
    size_t perSlice = sliceBytes(nx, ny, 1);
    size_t n = static_cast<size_t>(nx) * ny;
    std::vector<uint8_t> packed(perSlice * nz, 0);
    for (int z = 0; z < nz; ++z) VPackBitSlice(voxels + n * z, n, packed.data() + perSlice * z);
    return packed;
}

// The caller provides room for nx * ny * nz values. The slice offsets differ on the two sides:
// whole bytes in packed, voxels in the output.
void unpackBits(const uint8_t *packed, int nx, int ny, int nz, uint16_t *voxels) {
    size_t perSlice = sliceBytes(nx, ny, 1);
    size_t n = static_cast<size_t>(nx) * ny;
    for (int z = 0; z < nz; ++z) VUnpackBitSlice(packed + perSlice * z, n, voxels + n * z);
}

// Changes only the geometry. When it returns true the caller has to reverse the voxel slices too,
// or they no longer match the locations. It doesn't set the extents or the in-plane spacings.
bool sliceGeometry(const double origin[3], const double directions[3][3], double spacingZ, int nz,
                   Geometry &geometry) {
    double axis[3] = {directions[0][2], directions[1][2], directions[2][2]};
    int major = 0;
    for (int r = 1; r < 3; ++r)
        if (std::fabs(axis[r]) > std::fabs(axis[major])) major = r;
    bool down = axis[major] < 0.0;
    double start[3];
    for (int r = 0; r < 3; ++r) {
        // With the axis (0, 0, -1), origin z = 100, spacing 2 and 5 slices, the start moves to 100
        // - 4 * 2 = 92, the axis becomes (0, 0, 1) and the locations run 92, 94, ... 100. The
        // start must be computed before the axis is negated.
        start[r] = down ? origin[r] + (nz - 1) * spacingZ * axis[r] : origin[r];
        if (down) axis[r] = -axis[r];
    }
    for (int r = 0; r < 3; ++r) {
        geometry.origin[r] = start[r];
        // The input holds an image axis per column, the geometry one per row, hence the swapped
        // indices.
        geometry.axes[0][r] = directions[r][0];
        geometry.axes[1][r] = directions[r][1];
        geometry.axes[2][r] = axis[r];
    }
    double base = start[0] * axis[0] + start[1] * axis[1] + start[2] * axis[2];
    geometry.locations.resize(nz);
    for (int k = 0; k < nz; ++k) geometry.locations[k] = base + k * spacingZ;
    // A single downward slice gets its axis flipped, but there is no order to reverse.
    return down && nz > 1;
}

// Origin and axes are copied before the extents are compared, so a false return still leaves them
// changed; the scene then keeps its own voxel sizes and locations.
bool takePlacement(Geometry &g, const Geometry &l) {
    std::memcpy(g.origin, l.origin, sizeof g.origin);
    std::memcpy(g.axes, l.axes, sizeof g.axes);
    if (l.nx != g.nx || l.ny != g.ny || l.nz != g.nz) return false;
    g.spacingX = l.spacingX;
    g.spacingY = l.spacingY;
    g.locations = l.locations;
    return true;
}

ExportGeometry exportGeometry(const Geometry &g) {
    ExportGeometry e;
    const double *n = g.axes[2];
    double along = g.origin[0] * n[0] + g.origin[1] * n[1] + g.origin[2] * n[2];
    double first = g.locations.empty() ? along : g.locations[0];
    // Moves the origin along the slice axis alone. If it projects to 92 and the first location is
    // 95, it shifts by 3; if they agree, it stays.
    for (int r = 0; r < 3; ++r) e.origin[r] = g.origin[r] + (first - along) * n[r];
    e.spacingZ = 1.0;
    e.uniform = true;
    if (g.locations.size() > 1) {
        size_t steps = g.locations.size() - 1;
        e.spacingZ = (g.locations.back() - g.locations.front()) / static_cast<double>(steps);
        for (size_t k = 0; k < steps; ++k) {
            double step = g.locations[k + 1] - g.locations[k];
            // For locations 0, 2 and 4.1 the mean is 2.05 and the steps are off by 0.05, far above
            // the tolerance of 0.00205, so uniform becomes false.
            if (std::fabs(step - e.spacingZ) > 1e-3 * std::fabs(e.spacingZ)) e.uniform = false;
        }
    }
    return e;
}

void checkExtents(int nx, int ny, int nz, const std::string &what) {
    if (nx <= 0 || ny <= 0 || nz <= 0)
        throw ConvertError(what + ": extents " + std::to_string(nx) + " x " + std::to_string(ny) + " x " +
                           std::to_string(nz) + " are not all positive");
    if (nx > 32767 || ny > 32767 || nz > 32767)
        throw ConvertError(what + ": extents " + std::to_string(nx) + " x " + std::to_string(ny) + " x " +
                           std::to_string(nz) + " exceed the 32767 a scene header holds");
}

}  // namespace im0

namespace im0 {

double distanceScaleOf(const std::string &description) {
    const std::string mark = "distances scaled by 255/M = ";
    // Searches from the end, so that the last mention counts if the text holds several.
    const size_t at = description.rfind(mark);
    if (at == std::string::npos) return 1.0;
    double factor = 0.0, m = 0.0;
    // Both numbers must parse. The negated comparison also rejects a NaN, which m <= 255.0 would
    // let through. M = 510 gives 2, so a stored 100 stands for 200.
    if (std::sscanf(description.c_str() + at + mark.size(), "%lf, M = %lf", &factor, &m) != 2 || !(m > 255.0))
        return 1.0;
    return m / 255.0;
}

}  // namespace im0

namespace im0 {

// Builds the matrix from the exported origin and spacing, then reads the letters and the tilt off
// its columns, so all three describe the same file order.
Orientation orientationOf(const Geometry &g, bool reversed) {
    const ExportGeometry e = exportGeometry(g);
    Orientation o;
    double column[3][3], first[3];
    const double spacing[3] = {g.spacingX, g.spacingY, e.spacingZ};
    const double span = g.locations.empty() ? 0.0 : g.locations.back() - g.locations.front();
    for (int r = 0; r < 3; ++r) {
        // For reversed slices the file's first slice is the geometry's last. With locations 92 to
        // 100 the matrix starts at z = 100 and its third column steps by -2, ending at 92.
        first[r] = e.origin[r] + (reversed ? span * g.axes[2][r] : 0.0);
        for (int a = 0; a < 3; ++a) column[a][r] = g.axes[a][r] * spacing[a] * (reversed && a == 2 ? -1.0 : 1.0);
    }
    // The scene's frame is LPS: RAS has x and y the other way.
    for (int r = 0; r < 3; ++r) {
        const double sign = r < 2 ? -1.0 : 1.0;
        // Adding 0.0 turns a negative zero, which the sign change can produce, into a plain zero.
        for (int a = 0; a < 3; ++a) o.affine[r][a] = sign * column[a][r] + 0.0;
        o.affine[r][3] = sign * first[r] + 0.0;
    }
    for (int a = 0; a < 4; ++a) o.affine[3][a] = a == 3 ? 1.0 : 0.0;
    static const char toward[3][2] = {{'R', 'L'}, {'A', 'P'}, {'S', 'I'}};
    for (int a = 0; a < 3; ++a) {
        int largest = 0;
        double norm = 0.0;
        for (int r = 0; r < 3; ++r) {
            norm += o.affine[r][a] * o.affine[r][a];
            if (std::fabs(o.affine[r][a]) > std::fabs(o.affine[largest][a])) largest = r;
        }
        norm = std::sqrt(norm);
        // Row r picks the body axis and the sign picks the side. Scene axes along +x, +y and +z
        // give "LPS", since x and y were negated above.
        o.letters += toward[largest][o.affine[largest][a] >= 0.0 ? 0 : 1];
        // The quotient is the cosine of the angle to the nearest body axis. A tilt of 0.1 degrees
        // falls short of 1 by about 1.5e-6 and counts as oblique; 0.05 degrees does not. A zero
        // column is skipped, as it has no direction.
        if (norm > 0.0 && std::fabs(o.affine[largest][a]) / norm < 1.0 - 1e-6) o.oblique = true;
    }
    return o;
}

namespace {

// The geometry of the slices taken in reverse order.
void reverseSliceGeometry(Geometry &g) {
    // Needs at least one location, and as many as nz; restoreOrder calls it for two or more
    // slices.
    double span = g.locations.back() - g.locations.front();
    std::vector<double> loc(g.nz);
    // Positions along the flipped axis change sign, so reading them backwards keeps them
    // increasing: 92 to 100 becomes -100 to -92.
    for (int k = 0; k < g.nz; ++k) loc[k] = -g.locations[g.nz - 1 - k];
    for (int r = 0; r < 3; ++r) {
        // The origin moves to the old last slice along the old axis, so this has to come before
        // the sign change.
        g.origin[r] += span * g.axes[2][r];
        g.axes[2][r] = -g.axes[2][r];
    }
    g.locations = loc;
}

// Doesn't check whether the slices were reversed: a second call turns them back again. Each call
// also flips the geometry, so two value arrays on one grid each need their own copy of it.
template <typename T>
void restoreOrder(Geometry &g, std::vector<T> &values) {
    if (g.nz < 2) return;
    reverseSlices(values, g.sliceVoxels(), g.nz);
    reverseSliceGeometry(g);
}

}  // namespace

void restoreSliceOrder(SceneVolume &scene) { restoreOrder(scene.geometry, scene.voxels); }
void restoreSliceOrder(Geometry &g, std::vector<float> &values) { restoreOrder(g, values); }
void restoreSliceOrder(Geometry &g, std::vector<double> &values) { restoreOrder(g, values); }
void restoreSliceOrder(Geometry &g, std::vector<uint8_t> &values) { restoreOrder(g, values); }

}  // namespace im0
