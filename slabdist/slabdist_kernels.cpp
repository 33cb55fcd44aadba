#include "slabdist_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "master_threads.h"

namespace slabdist {

SiteStack::SiteStack(int64_t longestLine) {
    size_t n = static_cast<size_t>(std::max<int64_t>(longestLine, 1));
    g.resize(n);
    h.resize(n);
    pos.resize(n);
    feature.resize(n);
}

// The pass on one line; Stride is 1 for contiguous lines, 0 for a run-time
// stride. All arithmetic is in double precision on whole numbers that are
// exact there (positions, h and the products of the pop test stay far below
// 2^53 for any line that fits in memory), so the result does not depend on
// the specialisation or on the form of the test.
template <int Stride, bool WithFeatures>
static void linePassCore(float *dist, int32_t *feat, int64_t n, int64_t runtimeStride, SiteStack &stack) {
    const int64_t stride = Stride == 1 ? 1 : runtimeStride;
    double *sg = stack.g.data();
    double *sp = stack.pos.data();
    int32_t *sf = stack.feature.data();

    // Build the lower envelope of the sites. The two top sites are kept in
    // locals (v on top of u) so that the pop test reads no memory. The test
    // compares the sites' parabolas by h = g + p^2: with w the new site,
    // a = pv - pu and b = pw - pv, v is under neither neighbour anywhere
    // when b (hv - hu) > a (hw - hv), which is
    // (a + b) gv - b gu - a gw - a b (a + b) > 0 with the squares expanded.
    double *sh = stack.h.data();
    int64_t top = -1;
    double uh = 0.0, up = 0.0, vh = 0.0, vp = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        float wgf = dist[i * stride];
        if (wgf == noFeatureValue) continue;
        double wg = wgf;
        double pi = static_cast<double>(i);
        double wh = wg + pi * pi;
        while (top >= 1) {
            double a = vp - up;
            double b = pi - vp;
            if (b * (vh - uh) > a * (wh - vh)) {
                --top;
                vh = uh;
                vp = up;
                if (top >= 1) {
                    uh = sh[top - 1];
                    up = sp[top - 1];
                }
            } else {
                break;
            }
        }
        ++top;
        uh = vh;
        up = vp;
        vh = wh;
        vp = pi;
        sg[top] = wg;
        sh[top] = wh;
        sp[top] = pi;
        if (WithFeatures) sf[top] = feat[i * stride];
    }
    if (top < 0) return;

    // Query: walk the envelope; advance only to a strictly nearer site, so
    // that of two equally near sites the lower position is kept.
    int64_t l = 0;
    for (int64_t i = 0; i < n; ++i) {
        double pi = static_cast<double>(i);
        double d = sp[l] - pi;
        double here = d * d + sg[l];
        while (l < top) {
            double e = sp[l + 1] - pi;
            double next = e * e + sg[l + 1];
            if (next < here) {
                ++l;
                here = next;
            } else {
                break;
            }
        }
        dist[i * stride] = static_cast<float>(here);
        if (WithFeatures) feat[i * stride] = sf[l];
    }
}

void linePass(float *dist, int32_t *feat, int64_t n, int64_t stride, SiteStack &stack) {
    if (stride == 1) {
        if (feat)
            linePassCore<1, true>(dist, feat, n, 1, stack);
        else
            linePassCore<1, false>(dist, nullptr, n, 1, stack);
    } else {
        if (feat)
            linePassCore<0, true>(dist, feat, n, stride, stack);
        else
            linePassCore<0, false>(dist, nullptr, n, stride, stack);
    }
}

// Columns per block for lines of n positions: about 256 KiB of distances.
static int64_t blockColumns(int64_t n, int64_t columns) {
    int64_t b = 65536 / std::max<int64_t>(n, 1);
    b = std::max<int64_t>(b, 8);
    return std::min(b, columns);
}

// Distance between two lines in a gather buffer: odd, so that the lines of
// a block do not all fall into the same cache sets when n is a power of two.
static inline int64_t lineSpacing(int64_t n) { return n | 1; }

// Copies `width` neighbouring columns starting at column c0 of n lines of
// stride `stride` into buf, one column after the other (buf[b * ld + i],
// ld = lineSpacing(n)), so that each line is contiguous there; and back.
template <typename T>
static void gatherColumns(const T *src, int64_t stride, int64_t n, int64_t c0, int64_t width, T *buf) {
    const int64_t ld = lineSpacing(n);
    for (int64_t i = 0; i < n; ++i) {
        const T *row = src + i * stride + c0;
        for (int64_t b = 0; b < width; ++b) buf[b * ld + i] = row[b];
    }
}
template <typename T>
static void scatterColumns(const T *buf, int64_t stride, int64_t n, int64_t c0, int64_t width, T *dst) {
    const int64_t ld = lineSpacing(n);
    for (int64_t i = 0; i < n; ++i) {
        T *row = dst + i * stride + c0;
        for (int64_t b = 0; b < width; ++b) row[b] = buf[b * ld + i];
    }
}

void stridedPasses(float *dist, int32_t *feat, int64_t stride, int64_t n, SiteStack &stack) {
    if (stride <= 0 || n <= 0) return;
    int64_t block = blockColumns(n, stride);
    const int64_t ld = lineSpacing(n);
    std::vector<float> gbuf(static_cast<size_t>(block * ld));
    std::vector<int32_t> fbuf(feat ? static_cast<size_t>(block * ld) : 0);
    for (int64_t c0 = 0; c0 < stride; c0 += block) {
        int64_t width = std::min(block, stride - c0);
        gatherColumns(dist, stride, n, c0, width, gbuf.data());
        if (feat) gatherColumns(feat, stride, n, c0, width, fbuf.data());
        for (int64_t b = 0; b < width; ++b)
            linePass(gbuf.data() + b * ld, feat ? fbuf.data() + b * ld : nullptr, n, 1, stack);
        scatterColumns(gbuf.data(), stride, n, c0, width, dist);
        if (feat) scatterColumns(fbuf.data(), stride, n, c0, width, feat);
    }
}

// The in-slice transform of nz slices on the calling thread.
static void slabTransformSlices(const unsigned char *mask, int64_t nx, int64_t ny, int64_t nz, float *dist,
                                int32_t *feat) {
    int64_t plane = nx * ny;
    int64_t count = plane * nz;
    // Backwards, so that dist and feat may lie over the mask (see slabTransform).
    for (int64_t i = count - 1; i >= 0; --i) {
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

void slabTransform(const unsigned char *mask, int64_t nx, int64_t ny, int64_t nz, float *dist,
                   int32_t *feat, int threads) {
    int64_t plane = nx * ny;
    if (plane <= 0 || nz <= 0) return;
    // Slices are independent: threads take runs of them.
    parallelRanges(threads, nz, 1, [&](int, int64_t z0, int64_t z1) {
        int64_t offset = plane * z0;
        slabTransformSlices(mask + offset, nx, ny, z1 - z0, dist + offset, feat ? feat + offset : nullptr);
        if (feat && offset > 0)
            for (int64_t i = offset; i < plane * z1; ++i)
                if (feat[i] >= 0) feat[i] += static_cast<int32_t>(offset);
    });
}

// In-plane dilations of slice v (nx by ny, non-zero = foreground):
// square = any foreground in the 3x3 square around (x, y); cross = any in the
// centre and its 4 face neighbours. `row` is scratch of nx * ny bytes and
// `zeros` a row of nx zero bytes that stands for the rows outside the slice.
static void planeDilations(const unsigned char *v, int64_t nx, int64_t ny, unsigned char *row,
                           const unsigned char *zeros, unsigned char *square, unsigned char *cross) {
    for (int64_t y = 0; y < ny; ++y) {
        const unsigned char *r = v + nx * y;
        unsigned char *h = row + nx * y;
        if (nx == 1) {
            h[0] = r[0];
            continue;
        }
        h[0] = r[0] | r[1];
        for (int64_t x = 1; x + 1 < nx; ++x) h[x] = r[x - 1] | r[x] | r[x + 1];
        h[nx - 1] = r[nx - 2] | r[nx - 1];
    }
    for (int64_t y = 0; y < ny; ++y) {
        const unsigned char *h = row + nx * y;
        const unsigned char *hUp = y > 0 ? h - nx : zeros;
        const unsigned char *hDown = y + 1 < ny ? h + nx : zeros;
        const unsigned char *vUp = y > 0 ? v + nx * (y - 1) : zeros;
        const unsigned char *vDown = y + 1 < ny ? v + nx * (y + 1) : zeros;
        unsigned char *sq = square + nx * y;
        unsigned char *cr = cross + nx * y;
        for (int64_t x = 0; x < nx; ++x) {
            sq[x] = h[x] | hUp[x] | hDown[x];
            cr[x] = h[x] | vUp[x] | vDown[x];
        }
    }
}

// The voxel feature mask of slices [z0, z1), slice z written at
// out + plane * (z - z0) (the dilations read the slices next to the range as
// well).
static void voxelMaskRange(const unsigned char *volume, int64_t nx, int64_t ny, int64_t nz, int64_t z0,
                           int64_t z1, unsigned char *out) {
    // The 18 face and edge neighbours of (x, y, z) are the 3x3 square of its
    // own slice and the centre-and-face-neighbour cross of the slices above
    // and below; both are separable dilations of each slice.
    int64_t plane = nx * ny;
    std::vector<unsigned char> row(static_cast<size_t>(plane));
    std::vector<unsigned char> zeros(static_cast<size_t>(std::max(nx, plane)), 0);
    // Rings of the dilations of slices z-1, z and z+1.
    std::vector<unsigned char> square(static_cast<size_t>(plane) * 3);
    std::vector<unsigned char> cross(static_cast<size_t>(plane) * 3);
    auto squareOf = [&](int64_t z) { return square.data() + plane * (z % 3); };
    auto crossOf = [&](int64_t z) { return cross.data() + plane * (z % 3); };
    if (z0 > 0)
        planeDilations(volume + plane * (z0 - 1), nx, ny, row.data(), zeros.data(), squareOf(z0 - 1),
                       crossOf(z0 - 1));
    planeDilations(volume + plane * z0, nx, ny, row.data(), zeros.data(), squareOf(z0), crossOf(z0));
    for (int64_t z = z0; z < z1; ++z) {
        const unsigned char *v = volume + plane * z;
        if (z + 1 < nz)
            planeDilations(v + plane, nx, ny, row.data(), zeros.data(), squareOf(z + 1), crossOf(z + 1));
        const unsigned char *here = squareOf(z);
        const unsigned char *below = z > 0 ? crossOf(z - 1) : zeros.data();
        const unsigned char *above = z + 1 < nz ? crossOf(z + 1) : zeros.data();
        unsigned char *m = out + plane * (z - z0);
        for (int64_t i = 0; i < plane; ++i) {
            unsigned char near = here[i] | below[i] | above[i];
            m[i] = (v[i] == 0 && near != 0) ? 0 : 1;
        }
    }
}

void voxelFeatureMaskSlices(const unsigned char *volume, int64_t nx, int64_t ny, int64_t nz, int64_t z0,
                            int64_t z1, unsigned char *out, int threads) {
    if (nx * ny <= 0 || z1 <= z0) return;
    const int64_t plane = nx * ny;
    parallelRanges(threads, z1 - z0, 1, [&](int, int64_t a, int64_t b) {
        voxelMaskRange(volume, nx, ny, nz, z0 + a, z0 + b, out + plane * a);
    });
}

void voxelFeatureMask(const unsigned char *volume, int64_t nx, int64_t ny, int64_t nz,
                      unsigned char *mask, int threads) {
    voxelFeatureMaskSlices(volume, nx, ny, nz, 0, nz, mask, threads);
}

distkernel::Grid doubledGrid(const distkernel::Grid &grid) {
    const int64_t nz = grid.nz;
    distkernel::Grid doubled = distkernel::uniformGrid(2 * grid.nx, 2 * grid.ny, 2 * nz, grid.sx / 2, grid.sy / 2, grid.sz / 2);
    if (!grid.z.empty()) {
        doubled.z.resize(static_cast<size_t>(2 * nz));
        for (int64_t k = 0; k < nz; ++k) {
            const double here = grid.z[static_cast<size_t>(k)];
            const double step = k + 1 < nz ? grid.z[static_cast<size_t>(k + 1)] - here
                                : nz > 1  ? here - grid.z[static_cast<size_t>(k - 1)]
                                          : 1.0;  // no face beyond a single slice: any step
            doubled.z[static_cast<size_t>(2 * k)] = here;
            doubled.z[static_cast<size_t>(2 * k + 1)] = here + step / 2;
        }
    }
    return doubled;
}

void boundaryFeatureMaskSlices(const unsigned char *volume, int64_t nx, int64_t ny, int64_t nz, int64_t g0,
                               int64_t g1, unsigned char *out, int threads) {
    const int64_t gx = 2 * nx, gplane = 4 * nx * ny;
    if (gplane <= 0 || g1 <= g0) return;
    auto at = [&](int64_t x, int64_t y, int64_t z) { return volume[x + nx * (y + ny * z)]; };
    // Grid slice 2z holds the midpoints of the faces between neighbours in
    // x and in y of scene slice z; grid slice 2z + 1 those between slices z
    // and z + 1.
    parallelRanges(threads, g1 - g0, 1, [&](int, int64_t a, int64_t b) {
        std::memset(out + gplane * a, 1, static_cast<size_t>(gplane * (b - a)));
        for (int64_t g = g0 + a; g < g0 + b; ++g) {
            unsigned char *slice = out + gplane * (g - g0);
            const int64_t z = g / 2;
            if (g % 2 == 0) {
                for (int64_t y = 0; y < ny; ++y)
                    for (int64_t x = 0; x < nx; ++x) {
                        unsigned char c = at(x, y, z);
                        if (x + 1 < nx && at(x + 1, y, z) != c) slice[2 * x + 1 + gx * (2 * y)] = 0;
                        if (y + 1 < ny && at(x, y + 1, z) != c) slice[2 * x + gx * (2 * y + 1)] = 0;
                    }
            } else if (z + 1 < nz) {
                for (int64_t y = 0; y < ny; ++y)
                    for (int64_t x = 0; x < nx; ++x)
                        if (at(x, y, z + 1) != at(x, y, z)) slice[2 * x + gx * (2 * y)] = 0;
            }
        }
    });
}

void boundaryFeatureMask(const unsigned char *volume, int64_t nx, int64_t ny, int64_t nz,
                         unsigned char *mask, int threads) {
    boundaryFeatureMaskSlices(volume, nx, ny, nz, 0, 2 * nz, mask, threads);
}

namespace {

// The running extremes of largestMagnitude over part of the output; the
// parts combine in any order to the same result.
struct Extremes {
    int smallest = 65535;
    int largest = -65535;
    void add(float value) {
        int d = static_cast<int>(value);
        if (d < smallest) smallest = d;
        if (d > largest) largest = d;
    }
    void add(const Extremes &other) {
        smallest = std::min(smallest, other.smallest);
        largest = std::max(largest, other.largest);
    }
    float magnitude() const { return static_cast<float>(std::max(largest, -smallest)); }
};

// Each thread's extremes, combined once every thread is done.
float combinedMagnitude(const std::vector<Extremes> &parts) {
    Extremes all;
    for (const Extremes &e : parts) all.add(e);
    return all.magnitude();
}

}  // namespace

float finishVoxelTransform(float *dist, const unsigned char *volume, int64_t nx, int64_t ny, int64_t nz,
                           int threads) {
    int64_t plane = nx * ny;
    if (plane <= 0 || nz <= 0) return Extremes().magnitude();
    int64_t block = blockColumns(nz, plane);
    const int64_t ld = lineSpacing(nz);
    threads = std::max(threads, 1);
    std::vector<Extremes> extremes(static_cast<size_t>(threads));
    // Threads take contiguous runs of whole blocks of columns.
    int64_t blocks = (plane + block - 1) / block;
    parallelRanges(threads, blocks, 1, [&](int piece, int64_t firstBlock, int64_t endBlock) {
        SiteStack stack(nz);
        std::vector<float> buf(static_cast<size_t>(block * ld));
        Extremes found;
        for (int64_t c0 = firstBlock * block; c0 < std::min(plane, endBlock * block); c0 += block) {
            int64_t width = std::min(block, plane - c0);
            gatherColumns(dist, plane, nz, c0, width, buf.data());
            for (int64_t b = 0; b < width; ++b) linePass(buf.data() + b * ld, nullptr, nz, 1, stack);
            for (int64_t z = 0; z < nz; ++z) {
                const unsigned char *v = volume + z * plane + c0;
                float *dst = dist + z * plane + c0;
                for (int64_t b = 0; b < width; ++b) {
                    float d = std::sqrt(buf[b * ld + z]);
                    dst[b] = v[b] != 0 ? -d : d;
                    found.add(dst[b]);
                }
            }
        }
        extremes[static_cast<size_t>(piece)] = found;
    });
    return combinedMagnitude(extremes);
}

namespace {

// The pass along z of the voxel transform into the 8-bit output for a
// given M (at most 255: the bytes of any such M); returns the largest
// squared distance met.
float voxelOutputPass(const float *dist, int64_t nx, int64_t ny, int64_t nz, unsigned char *out, float m,
                      int threads) {
    int64_t plane = nx * ny;
    int64_t block = blockColumns(nz, plane);
    const int64_t ld = lineSpacing(nz);
    threads = std::max(threads, 1);
    int64_t blocks = (plane + block - 1) / block;
    // The largest truncated magnitude is that of the largest squared
    // distance (the root and the truncation keep the order), so each thread
    // keeps its largest square.
    std::vector<float> largestSquare(static_cast<size_t>(threads), 0.0f);
    // The blocks differ in work: each thread takes the next block not yet
    // taken, and every block's bytes are the same whichever thread runs it.
    std::atomic<int64_t> nextBlock{0};
    parallelRanges(threads, threads, 1, [&](int piece, int64_t, int64_t) {
        SiteStack stack(nz);
        std::vector<float> buf(static_cast<size_t>(block * ld));
        float top = 0.0f;
        for (int64_t k = nextBlock++; k < blocks; k = nextBlock++) {
            int64_t c0 = k * block;
            int64_t width = std::min(block, plane - c0);
            gatherColumns(dist, plane, nz, c0, width, buf.data());
            for (int64_t b = 0; b < width; ++b) linePass(buf.data() + b * ld, nullptr, nz, 1, stack);
            for (int64_t z = 0; z < nz; ++z) {
                unsigned char *o = out + z * plane + c0;
                const float *column = buf.data() + z;
                if (m <= 255.0f) {
                    for (int64_t b = 0; b < width; ++b) {
                        float sq = column[b * ld];
                        top = std::max(top, sq);
                        o[b] = static_cast<unsigned char>(static_cast<int>(std::sqrt(sq)));
                    }
                } else {
                    for (int64_t b = 0; b < width; ++b)
                        o[b] = static_cast<unsigned char>(static_cast<int>(std::sqrt(column[b * ld]) * 255.0f / m));
                }
            }
        }
        largestSquare[static_cast<size_t>(piece)] = std::max(largestSquare[static_cast<size_t>(piece)], top);
    });
    float top = 0.0f;
    for (float t : largestSquare) top = std::max(top, t);
    return top;
}

}  // namespace

float finishVoxelOutput(const float *dist, int64_t nx, int64_t ny, int64_t nz, unsigned char *out, int threads) {
    if (nx * ny <= 0 || nz <= 0) return Extremes().magnitude();
    // The first pass writes the bytes of an M of at most 255, which do not
    // depend on M.
    const float top = voxelOutputPass(dist, nx, ny, nz, out, 0.0f, threads);
    float m = static_cast<float>(static_cast<int>(std::sqrt(top)));
    if (m > 255.0f) voxelOutputPass(dist, nx, ny, nz, out, m, threads);
    return m;
}

void scaleVoxelOutput(const float *dist, int64_t nx, int64_t ny, int64_t nz, unsigned char *out, float m,
                      int threads) {
    if (nx * ny <= 0 || nz <= 0 || m <= 255.0f) return;
    voxelOutputPass(dist, nx, ny, nz, out, m, threads);
}

float finishBoundaryTransform(float *sq, const unsigned char *volume, int64_t nx, int64_t ny, int64_t nz,
                              float *out, int threads) {
    int64_t gx = 2 * nx, gy = 2 * ny, gz = 2 * nz;
    int64_t gplane = gx * gy;
    int64_t plane = nx * ny;
    if (plane <= 0 || nz <= 0) return Extremes().magnitude();
    (void)gy;
    // Only the points 2c are read, so only the columns of even x and even y
    // are passed: per even row, blocks of neighbouring columns. Threads take
    // contiguous runs of rows.
    int64_t block = blockColumns(gz, gx);
    const int64_t ld = lineSpacing(gz);
    threads = std::max(threads, 1);
    std::vector<Extremes> extremes(static_cast<size_t>(threads));
    parallelRanges(threads, ny, 1, [&](int piece, int64_t y0, int64_t y1) {
        SiteStack stack(gz);
        std::vector<float> buf(static_cast<size_t>(block * ld));
        Extremes found;
        for (int64_t y = y0; y < y1; ++y) {
            int64_t rowStart = gx * (2 * y);
            for (int64_t c0 = 0; c0 < gx; c0 += block) {
                int64_t width = std::min(block, gx - c0);
                gatherColumns(sq, gplane, gz, rowStart + c0, width, buf.data());
                int64_t first = c0 % 2;  // the first even column of the block
                for (int64_t b = first; b < width; b += 2) linePass(buf.data() + b * ld, nullptr, gz, 1, stack);
                for (int64_t z = 0; z < nz; ++z) {
                    for (int64_t b = first; b < width; b += 2) {
                        int64_t x = (c0 + b) / 2;
                        int64_t idx = x + nx * y + plane * z;
                        float d = std::sqrt(buf[b * ld + 2 * z]) * 0.5f;
                        out[idx] = volume[idx] != 0 ? -d : d;
                        found.add(out[idx]);
                    }
                }
            }
        }
        extremes[static_cast<size_t>(piece)] = found;
    });
    return combinedMagnitude(extremes);
}

void boundaryColumnsFinish(float *columns, int64_t nx, int64_t rows, int64_t nz, float *magnitudes) {
    const int64_t plane = nx * rows;
    if (plane <= 0 || nz <= 0) return;
    SiteStack stack(2 * nz);
    stridedPasses(columns, nullptr, plane, 2 * nz, stack);
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t c = 0; c < plane; ++c) magnitudes[plane * z + c] = std::sqrt(columns[plane * 2 * z + c]) * 0.5f;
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

void scaleMagnitudes(const float *dist, int64_t count, float m, unsigned char *out, int threads) {
    parallelRanges(threads, count, 1 << 16,
                   [&](int, int64_t begin, int64_t end) { scaleMagnitudes(dist + begin, end - begin, m, out + begin); });
}

}  // namespace slabdist
