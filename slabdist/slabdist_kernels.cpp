#include "slabdist_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace slabdist {

SiteStack::SiteStack(int64_t longestLine) {
    size_t n = static_cast<size_t>(std::max<int64_t>(longestLine, 1));
    g.resize(n);
    pos.resize(n);
    feature.resize(n);
}

static inline double squared(int64_t d) {
    return static_cast<double>(d * d);
}

void linePass(float *dist, int32_t *feat, int64_t n, int64_t stride, SiteStack &stack) {
    float *sg = stack.g.data();
    int64_t *sp = stack.pos.data();
    int32_t *sf = stack.feature.data();

    // Build the lower envelope. The pop test is evaluated in double precision;
    // a*b*c is formed in 64 bits so that it cannot overflow on long lines.
    int64_t top = -1;
    for (int64_t i = 0; i < n; ++i) {
        float wg = dist[i * stride];
        if (wg == noFeatureValue) continue;
        while (top >= 1) {
            int64_t a = sp[top] - sp[top - 1];
            int64_t b = i - sp[top];
            int64_t c = a + b;
            double test = static_cast<double>(c) * sg[top] - static_cast<double>(b) * sg[top - 1] -
                          static_cast<double>(a) * wg - static_cast<double>(a * b * c);
            if (test > 0.0)
                --top;
            else
                break;
        }
        ++top;
        sg[top] = wg;
        sp[top] = i;
        sf[top] = feat ? feat[i * stride] : 0;
    }
    if (top < 0) return;

    // Query: walk the envelope; advance only to a strictly nearer site, so
    // that of two equally near sites the lower position is kept.
    int64_t l = 0;
    for (int64_t i = 0; i < n; ++i) {
        double here = squared(sp[l] - i) + sg[l];
        while (l < top) {
            double next = squared(sp[l + 1] - i) + sg[l + 1];
            if (next < here) {
                ++l;
                here = next;
            } else {
                break;
            }
        }
        dist[i * stride] = static_cast<float>(here);
        if (feat) feat[i * stride] = sf[l];
    }
}

// Columns per block for lines of n positions: about 256 KiB of distances.
static int64_t blockColumns(int64_t n, int64_t columns) {
    int64_t b = 65536 / std::max<int64_t>(n, 1);
    b = std::max<int64_t>(b, 8);
    return std::min(b, columns);
}

// Copies `width` neighbouring columns starting at column c0 of n lines of
// stride `stride` into buf (layout [position][column]) or back.
template <typename T>
static void gatherColumns(const T *src, int64_t stride, int64_t n, int64_t c0, int64_t width, T *buf) {
    for (int64_t i = 0; i < n; ++i)
        std::memcpy(buf + i * width, src + i * stride + c0, static_cast<size_t>(width) * sizeof(T));
}
template <typename T>
static void scatterColumns(const T *buf, int64_t stride, int64_t n, int64_t c0, int64_t width, T *dst) {
    for (int64_t i = 0; i < n; ++i)
        std::memcpy(dst + i * stride + c0, buf + i * width, static_cast<size_t>(width) * sizeof(T));
}

void stridedPasses(float *dist, int32_t *feat, int64_t stride, int64_t n, SiteStack &stack) {
    if (stride <= 0 || n <= 0) return;
    int64_t block = blockColumns(n, stride);
    std::vector<float> gbuf(static_cast<size_t>(block * n));
    std::vector<int32_t> fbuf(feat ? static_cast<size_t>(block * n) : 0);
    for (int64_t c0 = 0; c0 < stride; c0 += block) {
        int64_t width = std::min(block, stride - c0);
        gatherColumns(dist, stride, n, c0, width, gbuf.data());
        if (feat) gatherColumns(feat, stride, n, c0, width, fbuf.data());
        for (int64_t b = 0; b < width; ++b)
            linePass(gbuf.data() + b, feat ? fbuf.data() + b : nullptr, n, width, stack);
        scatterColumns(gbuf.data(), stride, n, c0, width, dist);
        if (feat) scatterColumns(fbuf.data(), stride, n, c0, width, feat);
    }
}

void slabTransform(const unsigned char *mask, int64_t nx, int64_t ny, int64_t nz, float *dist,
                   int32_t *feat) {
    int64_t plane = nx * ny;
    int64_t count = plane * nz;
    for (int64_t i = 0; i < count; ++i) {
        bool site = mask[i] == 0;
        dist[i] = site ? 0.0f : noFeatureValue;
        if (feat) feat[i] = site ? static_cast<int32_t>(i) : -1;
    }
    SiteStack stack(std::max(nx, ny));
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y) {
            int64_t start = plane * z + nx * y;
            linePass(dist + start, feat ? feat + start : nullptr, nx, 1, stack);
        }
    for (int64_t z = 0; z < nz; ++z)
        stridedPasses(dist + plane * z, feat ? feat + plane * z : nullptr, nx, ny, stack);
}

// In-plane dilations of slice v (nx by ny, non-zero = foreground):
// square = any foreground in the 3x3 square around (x, y); cross = any in the
// centre and its 4 face neighbours. `row` is scratch of nx * ny bytes.
static void planeDilations(const unsigned char *v, int64_t nx, int64_t ny, unsigned char *row,
                           unsigned char *square, unsigned char *cross) {
    for (int64_t y = 0; y < ny; ++y) {
        const unsigned char *r = v + nx * y;
        unsigned char *h = row + nx * y;
        for (int64_t x = 0; x < nx; ++x) {
            unsigned char m = r[x];
            if (x > 0) m |= r[x - 1];
            if (x + 1 < nx) m |= r[x + 1];
            h[x] = m;
        }
    }
    for (int64_t y = 0; y < ny; ++y) {
        const unsigned char *h = row + nx * y;
        const unsigned char *hUp = y > 0 ? h - nx : nullptr;
        const unsigned char *hDown = y + 1 < ny ? h + nx : nullptr;
        const unsigned char *vUp = y > 0 ? v + nx * (y - 1) : nullptr;
        const unsigned char *vDown = y + 1 < ny ? v + nx * (y + 1) : nullptr;
        unsigned char *sq = square + nx * y;
        unsigned char *cr = cross + nx * y;
        for (int64_t x = 0; x < nx; ++x) {
            unsigned char s = h[x];
            unsigned char c = h[x];
            if (hUp) s |= hUp[x];
            if (hDown) s |= hDown[x];
            if (vUp) c |= vUp[x];
            if (vDown) c |= vDown[x];
            sq[x] = s;
            cr[x] = c;
        }
    }
}

void voxelFeatureMask(const unsigned char *volume, int64_t nx, int64_t ny, int64_t nz,
                      unsigned char *mask) {
    // The 18 face and edge neighbours of (x, y, z) are the 3x3 square of its
    // own slice and the centre-and-face-neighbour cross of the slices above
    // and below; both are separable dilations of each slice.
    int64_t plane = nx * ny;
    if (plane <= 0 || nz <= 0) return;
    std::vector<unsigned char> row(static_cast<size_t>(plane));
    // Rings of the dilations of slices z-1, z and z+1.
    std::vector<unsigned char> square(static_cast<size_t>(plane) * 3);
    std::vector<unsigned char> cross(static_cast<size_t>(plane) * 3);
    auto squareOf = [&](int64_t z) { return square.data() + plane * (z % 3); };
    auto crossOf = [&](int64_t z) { return cross.data() + plane * (z % 3); };
    planeDilations(volume, nx, ny, row.data(), squareOf(0), crossOf(0));
    for (int64_t z = 0; z < nz; ++z) {
        const unsigned char *v = volume + plane * z;
        if (z + 1 < nz) planeDilations(v + plane, nx, ny, row.data(), squareOf(z + 1), crossOf(z + 1));
        const unsigned char *here = squareOf(z);
        const unsigned char *below = z > 0 ? crossOf(z - 1) : nullptr;
        const unsigned char *above = z + 1 < nz ? crossOf(z + 1) : nullptr;
        unsigned char *m = mask + plane * z;
        for (int64_t i = 0; i < plane; ++i) {
            unsigned char near = here[i];
            if (below) near |= below[i];
            if (above) near |= above[i];
            m[i] = (v[i] == 0 && near != 0) ? 0 : 1;
        }
    }
}

void boundaryFeatureMask(const unsigned char *volume, int64_t nx, int64_t ny, int64_t nz,
                         unsigned char *mask) {
    int64_t gx = 2 * nx, gy = 2 * ny, gz = 2 * nz;
    std::memset(mask, 1, static_cast<size_t>(gx * gy * gz));
    auto at = [&](int64_t x, int64_t y, int64_t z) { return volume[x + nx * (y + ny * z)]; };
    auto point = [&](int64_t x, int64_t y, int64_t z) -> unsigned char & {
        return mask[x + gx * (y + gy * z)];
    };
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x) {
                unsigned char c = at(x, y, z);
                if (x + 1 < nx && at(x + 1, y, z) != c) point(2 * x + 1, 2 * y, 2 * z) = 0;
                if (y + 1 < ny && at(x, y + 1, z) != c) point(2 * x, 2 * y + 1, 2 * z) = 0;
                if (z + 1 < nz && at(x, y, z + 1) != c) point(2 * x, 2 * y, 2 * z + 1) = 0;
            }
}

void finishVoxelTransform(float *dist, const unsigned char *volume, int64_t nx, int64_t ny,
                          int64_t nz) {
    int64_t plane = nx * ny;
    if (plane <= 0 || nz <= 0) return;
    SiteStack stack(nz);
    int64_t block = blockColumns(nz, plane);
    std::vector<float> buf(static_cast<size_t>(block * nz));
    for (int64_t c0 = 0; c0 < plane; c0 += block) {
        int64_t width = std::min(block, plane - c0);
        gatherColumns(dist, plane, nz, c0, width, buf.data());
        for (int64_t b = 0; b < width; ++b) linePass(buf.data() + b, nullptr, nz, width, stack);
        for (int64_t z = 0; z < nz; ++z) {
            const float *src = buf.data() + z * width;
            const unsigned char *v = volume + z * plane + c0;
            float *dst = dist + z * plane + c0;
            for (int64_t b = 0; b < width; ++b) {
                float d = std::sqrt(src[b]);
                dst[b] = v[b] != 0 ? -d : d;
            }
        }
    }
}

void finishBoundaryTransform(float *sq, const unsigned char *volume, int64_t nx, int64_t ny,
                             int64_t nz, float *out) {
    int64_t gx = 2 * nx, gy = 2 * ny, gz = 2 * nz;
    int64_t gplane = gx * gy;
    int64_t plane = nx * ny;
    if (plane <= 0 || nz <= 0) return;
    SiteStack stack(gz);
    // Only the points 2c are read, so only the columns of even x and even y
    // are passed: per even row, blocks of neighbouring columns.
    int64_t block = blockColumns(gz, gx);
    std::vector<float> buf(static_cast<size_t>(block * gz));
    for (int64_t y = 0; y < ny; ++y) {
        int64_t rowStart = gx * (2 * y);
        for (int64_t c0 = 0; c0 < gx; c0 += block) {
            int64_t width = std::min(block, gx - c0);
            gatherColumns(sq, gplane, gz, rowStart + c0, width, buf.data());
            int64_t first = c0 % 2;  // the first even column of the block
            for (int64_t b = first; b < width; b += 2)
                linePass(buf.data() + b, nullptr, gz, width, stack);
            for (int64_t z = 0; z < nz; ++z) {
                const float *src = buf.data() + (2 * z) * width;
                for (int64_t b = first; b < width; b += 2) {
                    int64_t x = (c0 + b) / 2;
                    int64_t idx = x + nx * y + plane * z;
                    float d = std::sqrt(src[b]) * 0.5f;
                    out[idx] = volume[idx] != 0 ? -d : d;
                }
            }
        }
    }
}

float largestMagnitude(const float *dist, int64_t count) {
    int smallest = 65535;
    int largest = -65535;
    for (int64_t i = 0; i < count; ++i) {
        int d = static_cast<int>(dist[i]);
        if (d < smallest) smallest = d;
        if (d > largest) largest = d;
    }
    return static_cast<float>(std::max(largest, -smallest));
}

void scaleMagnitudes(const float *dist, int64_t count, float m, unsigned char *out) {
    if (m <= 255.0f) {
        for (int64_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(static_cast<int>(std::fabs(dist[i])));
    } else {
        for (int64_t i = 0; i < count; ++i)
            out[i] = static_cast<unsigned char>(static_cast<int>(std::fabs(dist[i]) * 255.0f / m));
    }
}

}  // namespace slabdist
