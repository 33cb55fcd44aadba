#include "shape.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "vscene.h"

namespace regrid {

bool DistanceMapBuffers::fit(int width, int height) {
    if (width == X && height == Y && !paddedGrid.empty()) return true;
    release();
    try {
        paddedGrid.resize(static_cast<std::size_t>(width + 4) * static_cast<std::size_t>(height + 4));
        unpackedSlice.resize(std::max<std::size_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 1));
    } catch (const std::bad_alloc &) {
        release();
        return false;
    }
    X = width;
    Y = height;
    return true;
}

void DistanceMapBuffers::release() {
    std::vector<float>().swap(paddedGrid);
    std::vector<unsigned char>().swap(unpackedSlice);
    X = Y = -1;
}

namespace {

void trace(const char *what, int rank) {
    if (rank < 0) return;
    std::printf("  slave %d %s \n", rank, what);
}

// The slice on a grid with a margin of two voxels on every side, row length
// W = X + 4, and the spacings its passes step by.
struct Grid {
    float *g;
    std::ptrdiff_t W;
    int X, Y;
    float dx, dy, diag, hx, hy, big;
};

// Every grid point -big, then the slice's 0s and 1s (one byte each) in its
// interior.
void fillGrid(const Grid &grid, const unsigned char *unpacked) {
    const std::size_t gridCount = static_cast<std::size_t>(grid.W) * static_cast<std::size_t>(grid.Y + 4);
    for (std::size_t k = 0; k < gridCount; ++k) grid.g[k] = -grid.big;
    for (int y = 0; y < grid.Y; ++y)
        for (int x = 0; x < grid.X; ++x)
            grid.g[(y + 2) * grid.W + (x + 2)] = static_cast<float>(unpacked[static_cast<std::size_t>(y) * grid.X + x]);
}

// Boundary values, in place: every replacement keeps the sign, so the
// inside/outside pattern that later voxels see does not change.
void setBoundaryValues(const Grid &grid) {
    const std::ptrdiff_t W = grid.W;
    const bool horizontalFirst = grid.dy > grid.dx;
    for (int y = 1; y <= grid.Y + 2; ++y) {
        for (int x = 1; x <= grid.X + 2; ++x) {
            float *p = grid.g + y * W + x;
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
                v = lr ? grid.hx : (ud ? grid.hy : grid.big);
            else
                v = ud ? grid.hy : (lr ? grid.hx : grid.big);
            *p = inside ? v : -v;
        }
    }
}

// The value at p after one step from its neighbours at p[-side] and
// p[-row] (and the diagonals p[-row - side], p[-row + side] for chamfer
// steps): side and row are 1 and W forward, -1 and -W backward.
inline float stepped(const float *p, std::ptrdiff_t side, std::ptrdiff_t row, bool chamfer, const Grid &grid) {
    float v = *p;
    const float dx = grid.dx, dy = grid.dy, diag = grid.diag;
    if (chamfer) {
        if (v > 0.0f) {
            if (v != grid.hx && v != grid.hy) {
                if (p[-side] + dx < v) v = p[-side] + dx;
                if (p[-row] + dy < v) v = p[-row] + dy;
                if (p[-row - side] + diag < v) v = p[-row - side] + diag;
                if (p[-row + side] + diag < v) v = p[-row + side] + diag;
            }
        } else if (v != -grid.hx && v != -grid.hy) {
            if (p[-side] - dx > v) v = p[-side] - dx;
            if (p[-row] - dy > v) v = p[-row] - dy;
            if (p[-row - side] - diag > v) v = p[-row - side] - diag;
            if (p[-row + side] - diag > v) v = p[-row + side] - diag;
        }
    } else if (v > 0.0f) {
        if (p[-side] + dx < v) v = p[-side] + dx;
        if (p[-row] + dy < v) v = p[-row] + dy;
    } else {
        if (p[-side] - dx > v) v = p[-side] - dx;
        if (p[-row] - dy > v) v = p[-row] - dy;
    }
    return v;
}

// Forward pass, top to bottom, left to right.
void forwardPass(const Grid &grid, bool chamfer) {
    for (int y = 1; y <= grid.Y + 2; ++y)
        for (int x = 1; x <= grid.X + 2; ++x) {
            float *p = grid.g + y * grid.W + x;
            *p = stepped(p, 1, grid.W, chamfer, grid);
        }
}

// Backward pass, bottom to top, right to left.
void backwardPass(const Grid &grid, bool chamfer) {
    for (int y = grid.Y + 2; y >= 1; --y)
        for (int x = grid.X + 2; x >= 1; --x) {
            float *p = grid.g + y * grid.W + x;
            *p = stepped(p, -1, -grid.W, chamfer, grid);
        }
}

// The passes over a slice of 0s and 1s in buffers.unpackedSlice (fit for
// X x Y), into result.
void distanceOfUnpacked(int X, int Y, float *result, int chamferFlag, float dx, float dy, float big,
                        DistanceMapBuffers &buffers) {
    Grid grid;
    grid.g = buffers.paddedGrid.data();
    grid.W = X + 4;
    grid.X = X;
    grid.Y = Y;
    grid.dx = dx;
    grid.dy = dy;
    grid.hx = dx / 2.0f;
    grid.hy = dy / 2.0f;
    grid.diag = std::sqrt(dx * dx + dy * dy);
    grid.big = big;

    fillGrid(grid, buffers.unpackedSlice.data());
    setBoundaryValues(grid);
    forwardPass(grid, chamferFlag != 0);
    backwardPass(grid, chamferFlag != 0);
    for (int y = 0; y < Y; ++y)
        std::memcpy(result + static_cast<std::size_t>(y) * X, grid.g + (y + 2) * grid.W + 2,
                    static_cast<std::size_t>(X) * sizeof(float));
}

}  // namespace

float distanceMapBig(int X, int Y, float dx, float dy) {
    return static_cast<float>(Y + 4) * dy + static_cast<float>(X + 4) * dx;
}

int distance_map(const unsigned char *packed, int X, int Y, float *result, int chamferFlag, float dx, float dy,
                 int traceRank, DistanceMapBuffers &buffers) {
    trace("in distance_map", traceRank);
    if (!buffers.fit(X, Y)) {
        std::printf("ERROR: Memory Allocation Error !\n");
        std::fflush(stdout);
        return 1;
    }
    VUnpackBitSlice(packed, static_cast<std::size_t>(X) * static_cast<std::size_t>(Y), buffers.unpackedSlice.data());
    distanceOfUnpacked(X, Y, result, chamferFlag, dx, dy, distanceMapBig(X, Y, dx, dy), buffers);
    trace("out distance_map", traceRank);
    return 0;
}

int distanceMapWindow(const unsigned char *mask, int w, int h, float *result, int chamferFlag, float dx, float dy,
                      float big, DistanceMapBuffers &buffers) {
    if (!buffers.fit(w, h)) return 1;
    std::memcpy(buffers.unpackedSlice.data(), mask, static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    distanceOfUnpacked(w, h, result, chamferFlag, dx, dy, big, buffers);
    return 0;
}

}  // namespace regrid
