#include "shape.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vscene.h"

namespace regrid {

namespace {
// Buffers kept from one call to the next while the extents stay the same,
// one set per thread, so that threads may map slices at once.
thread_local float *paddedGrid = nullptr;
thread_local unsigned char *unpackedSlice = nullptr;
thread_local int bufferX = -1;
thread_local int bufferY = -1;
thread_local int traceDepth = 0;

void trace(const char *what, int rank) {
    if (rank < 0) return;
    std::printf("%*s slave %d %s \n", 3 * traceDepth, " ", rank, what);
}

bool getBuffers(int X, int Y) {
    if (paddedGrid && unpackedSlice && X == bufferX && Y == bufferY) return true;
    releaseDistanceMapBuffers();
    std::size_t gridCount = static_cast<std::size_t>(X + 4) * static_cast<std::size_t>(Y + 4);
    std::size_t sliceCount = static_cast<std::size_t>(X) * static_cast<std::size_t>(Y);
    paddedGrid = static_cast<float *>(std::malloc(gridCount * sizeof(float)));
    unpackedSlice = static_cast<unsigned char *>(std::malloc(sliceCount ? sliceCount : 1));
    if (!paddedGrid || !unpackedSlice) {
        releaseDistanceMapBuffers();
        return false;
    }
    bufferX = X;
    bufferY = Y;
    return true;
}
}  // namespace

void releaseDistanceMapBuffers() {
    std::free(paddedGrid);
    std::free(unpackedSlice);
    paddedGrid = nullptr;
    unpackedSlice = nullptr;
    bufferX = bufferY = -1;
}

int distance_map(const unsigned char *packed, int X, int Y, float *result, int chamferFlag, float dx,
                 float dy, int traceRank) {
    trace("in distance_map", traceRank);
    ++traceDepth;
    if (!getBuffers(X, Y)) {
        std::printf("ERROR: Memory Allocation Error !\n");
        std::fflush(stdout);
        if (traceDepth > 0) --traceDepth;
        return 1;
    }
    const std::ptrdiff_t W = X + 4;  // row length of the padded grid
    float *g = paddedGrid;
    float hx = dx / 2.0f;
    float hy = dy / 2.0f;
    float diag = std::sqrt(dx * dx + dy * dy);
    float big = static_cast<float>(Y + 4) * dy + static_cast<float>(X + 4) * dx;
    std::size_t gridCount = static_cast<std::size_t>(W) * static_cast<std::size_t>(Y + 4);
    for (std::size_t k = 0; k < gridCount; ++k) g[k] = -big;

    VUnpackBitSlice(packed, static_cast<std::size_t>(X) * static_cast<std::size_t>(Y), unpackedSlice);
    for (int y = 0; y < Y; ++y)
        for (int x = 0; x < X; ++x)
            g[(y + 2) * W + (x + 2)] = static_cast<float>(unpackedSlice[static_cast<std::size_t>(y) * X + x]);

    // Boundary values, in place: every replacement keeps the sign, so the
    // inside/outside pattern that later voxels see does not change.
    const bool horizontalFirst = dy > dx;
    for (int y = 1; y <= Y + 2; ++y) {
        for (int x = 1; x <= X + 2; ++x) {
            float *p = g + y * W + x;
            bool inside = *p > 0.0f;
            bool lr, ud;
            if (inside) {
                lr = p[-1] <= 0.0f || p[1] <= 0.0f;
                ud = p[-W] <= 0.0f || p[W] <= 0.0f;
            } else {
                lr = p[-1] > 0.0f || p[1] > 0.0f;
                ud = p[-W] > 0.0f || p[W] > 0.0f;
            }
            float v;
            if (horizontalFirst)
                v = lr ? hx : (ud ? hy : big);
            else
                v = ud ? hy : (lr ? hx : big);
            *p = inside ? v : -v;
        }
    }

    // Forward pass, top to bottom, left to right.
    for (int y = 1; y <= Y + 2; ++y) {
        for (int x = 1; x <= X + 2; ++x) {
            float *p = g + y * W + x;
            float v = *p;
            if (chamferFlag) {
                if (v > 0.0f) {
                    if (v != hx && v != hy) {
                        if (p[-1] + dx < v) v = p[-1] + dx;
                        if (p[-W] + dy < v) v = p[-W] + dy;
                        if (p[-W - 1] + diag < v) v = p[-W - 1] + diag;
                        if (p[-W + 1] + diag < v) v = p[-W + 1] + diag;
                    }
                } else if (v != -hx && v != -hy) {
                    if (p[-1] - dx > v) v = p[-1] - dx;
                    if (p[-W] - dy > v) v = p[-W] - dy;
                    if (p[-W - 1] - diag > v) v = p[-W - 1] - diag;
                    if (p[-W + 1] - diag > v) v = p[-W + 1] - diag;
                }
            } else if (v > 0.0f) {
                if (p[-1] + dx < v) v = p[-1] + dx;
                if (p[-W] + dy < v) v = p[-W] + dy;
            } else {
                if (p[-1] - dx > v) v = p[-1] - dx;
                if (p[-W] - dy > v) v = p[-W] - dy;
            }
            *p = v;
        }
    }

    // Backward pass, bottom to top, right to left.
    for (int y = Y + 2; y >= 1; --y) {
        for (int x = X + 2; x >= 1; --x) {
            float *p = g + y * W + x;
            float v = *p;
            if (chamferFlag) {
                if (v > 0.0f) {
                    if (v != hx && v != hy) {
                        if (p[1] + dx < v) v = p[1] + dx;
                        if (p[W] + dy < v) v = p[W] + dy;
                        if (p[W + 1] + diag < v) v = p[W + 1] + diag;
                        if (p[W - 1] + diag < v) v = p[W - 1] + diag;
                    }
                } else if (v != -hx && v != -hy) {
                    if (p[1] - dx > v) v = p[1] - dx;
                    if (p[W] - dy > v) v = p[W] - dy;
                    if (p[W + 1] - diag > v) v = p[W + 1] - diag;
                    if (p[W - 1] - diag > v) v = p[W - 1] - diag;
                }
            } else if (v > 0.0f) {
                if (p[1] + dx < v) v = p[1] + dx;
                if (p[W] + dy < v) v = p[W] + dy;
            } else {
                if (p[1] - dx > v) v = p[1] - dx;
                if (p[W] - dy > v) v = p[W] - dy;
            }
            *p = v;
        }
    }

    for (int y = 0; y < Y; ++y)
        std::memcpy(result + static_cast<std::size_t>(y) * X, g + (y + 2) * W + 2,
                    static_cast<std::size_t>(X) * sizeof(float));

    if (traceDepth > 0) --traceDepth;
    trace("out distance_map", traceRank);
    return 0;
}

}  // namespace regrid
