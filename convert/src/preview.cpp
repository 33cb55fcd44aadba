#include "preview.h"

#include <string>

namespace im0 {

std::vector<int> evenSlices(int nz, int count) {
    std::vector<int> slices;
    if (count >= nz) {
        for (int z = 0; z < nz; ++z) slices.push_back(z);
        return slices;
    }
    for (int i = 0; i < count; ++i)
        slices.push_back(static_cast<int>(((2LL * i + 1) * nz) / (2LL * count)));
    return slices;
}

// Overlay colours by value; value v > 0 takes entry (v - 1) mod 8.
static const uint8_t kPalette[8][3] = {
    {255, 0, 0}, {0, 255, 0}, {0, 128, 255}, {255, 255, 0},
    {255, 0, 255}, {0, 255, 255}, {255, 128, 0}, {128, 0, 255}};

Picture renderPreview(const SceneVolume &scene, const SceneVolume *overlay, const std::vector<int> &slices) {
    const Geometry &g = scene.geometry;
    if (slices.empty()) throw ConvertError("no slices to draw");
    for (int z : slices)
        if (z < 0 || z >= g.nz)
            throw ConvertError("--slices: slice " + std::to_string(z) + " is not in 0 to " + std::to_string(g.nz - 1));
    if (overlay) {
        const Geometry &o = overlay->geometry;
        if (o.nx != g.nx || o.ny != g.ny || o.nz != g.nz)
            throw ConvertError("--overlay: extents " + std::to_string(o.nx) + " x " + std::to_string(o.ny) + " x " +
                               std::to_string(o.nz) + " differ from the scene's " + std::to_string(g.nx) + " x " +
                               std::to_string(g.ny) + " x " + std::to_string(g.nz));
    }
    uint16_t lo = 0, hi = 1;
    if (scene.bits != 1 && !scene.voxels.empty()) {
        lo = hi = scene.voxels[0];
        for (uint16_t v : scene.voxels) {
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
    }
    int n = static_cast<int>(slices.size());
    int cols = 1;
    while (cols * cols < n) ++cols;
    int rows = (n + cols - 1) / cols;
    Picture pic;
    pic.channels = overlay ? 3 : 1;
    pic.width = cols * g.nx;
    pic.height = rows * g.ny;
    pic.pixels.assign(static_cast<size_t>(pic.width) * pic.height * pic.channels, 0);
    const size_t slice = g.sliceVoxels();
    for (int t = 0; t < n; ++t) {
        int x0 = (t % cols) * g.nx, y0 = (t / cols) * g.ny;
        size_t base = slice * static_cast<size_t>(slices[t]);
        for (int y = 0; y < g.ny; ++y)
            for (int x = 0; x < g.nx; ++x) {
                size_t i = base + x + static_cast<size_t>(g.nx) * y;
                uint16_t v = scene.voxels[i];
                uint8_t grey = hi > lo ? static_cast<uint8_t>((static_cast<uint32_t>(v - lo) * 255u + (hi - lo) / 2) /
                                                              (hi - lo))
                                       : 0;
                size_t p = (static_cast<size_t>(y0 + y) * pic.width + x0 + x) * pic.channels;
                if (!overlay) {
                    pic.pixels[p] = grey;
                    continue;
                }
                uint16_t label = overlay->voxels[i];
                for (int c = 0; c < 3; ++c)
                    pic.pixels[p + c] = label ? static_cast<uint8_t>((grey + kPalette[(label - 1) % 8][c]) / 2) : grey;
            }
    }
    return pic;
}

}  // namespace im0
