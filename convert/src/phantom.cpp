/*
 * Builds a volume voxel by voxel from nested ellipsoids, in coordinates scaled so that the brain's
 * surface lies at q = 1. Tissue starts as grey, white and then fluid may override it, and noise,
 * scaling and clamping come last. One generator runs through the whole volume, so the order of the
 * loops and the number of draws per voxel are part of what a seed means.
 */
#include "phantom.h"

#include <cmath>

namespace im0 {

namespace {

// splitmix64: a small generator whose output depends only on the seed.
struct Generator {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits divided by 2 to the power 53 give a value from 0 up to, but not including,
    // 1.
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    // Sum of twelve uniforms less six: mean 0, deviation 1, close to normal.
    double normal() {
        double s = 0.0;
        for (int i = 0; i < 12; ++i) s += uniform();
        return s - 6.0;
    }
};

// Triangle wave of period 1 between -1 and 1.
double triangle(double t) {
    double f = t - std::floor(t);
    return 4.0 * std::fabs(f - 0.5) - 1.0;
}

}  // namespace

SceneVolume makePhantom(const PhantomOptions &o) {
    checkExtents(o.nx, o.ny, o.nz, "--size");
    SceneVolume s;
    Geometry &g = s.geometry;
    g.nx = o.nx;
    g.ny = o.ny;
    g.nz = o.nz;
    g.spacingX = o.pixelSize;
    g.spacingY = o.pixelSize;
    g.locations.resize(o.nz);
    for (int k = 0; k < o.nz; ++k) g.locations[k] = k * o.sliceSpacing;
    s.bits = o.bits;
    s.voxels.assign(g.voxelCount(), 0);

    const double scale = o.bits == 16 ? 8.0 : 1.0;
    const double top = depthTop(o.bits);
    // Semi-axes of the brain in millimetres, and its centre.
    const double ax = 0.42 * o.nx * o.pixelSize, ay = 0.45 * o.ny * o.pixelSize;
    const double az = 0.42 * (o.nz > 1 ? o.nz : 2) * o.sliceSpacing;
    const double cx = 0.5 * (o.nx - 1), cy = 0.5 * (o.ny - 1), cz = 0.5 * (o.nz - 1);
    const double fold = 0.12 * ax;   // wavelength of the white matter's folds
    Generator gen{o.seed};
    size_t i = 0;
    for (int z = 0; z < o.nz; ++z)
        for (int y = 0; y < o.ny; ++y)
            for (int x = 0; x < o.nx; ++x, ++i) {
                double X = (x - cx) * o.pixelSize / ax;
                double Y = (y - cy) * o.pixelSize / ay;
                double Z = (z - cz) * o.sliceSpacing / az;
                // Drawn before the background test, so that every voxel uses twelve draws and its
                // noise depends only on the seed and its index.
                double noise = gen.normal();
                double q = X * X + Y * Y + Z * Z;
                if (q > 1.0) continue;
                double tissue = kPhantomGrey;
                double wave = triangle((x - cx) * o.pixelSize / fold) * triangle((y - cy) * o.pixelSize / fold);
                // As wave runs from -1 to 1, the limit on q moves from 0.30 to 0.60.
                if (q < 0.45 + 0.15 * wave) tissue = kPhantomWhite;
                if (o.classes == 3) {
                    // Two ventricles beside the middle, long along y.
                    for (double side : {-1.0, 1.0}) {
                        double vx = (X - side * 0.14) / 0.08, vy = (Y + 0.05) / 0.32, vz = (Z - 0.05) / 0.16;
                        if (vx * vx + vy * vy + vz * vz < 1.0) tissue = kPhantomFluid;
                    }
                }
                double v = std::floor((tissue + o.noise * noise) * scale + 0.5);
                // Strong negative noise must not push brain down to 0, the value kept for
                // background.
                if (v < 1.0) v = 1.0;
                if (v > top) v = top;
                s.voxels[i] = static_cast<uint16_t>(v);
            }
    return s;
}

}  // namespace im0
