// Writes the benchmark scenes: a 16-bit phantom and a binary mask of
// W x H x Z voxels of px x py in the plane, slices dz apart.
//   make_bench_scene grey|binary out.IM0 W H Z px py dz
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vheader.h"
#include "vscene.h"

// Writes the header first and then one slice after another, so memory use depends on W x H and not
// on the number of slices. Both kinds of scene share the same geometry; binary scenes are stored
// as packed bits and grey ones as 16-bit values.
int main(int argc, char **argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: make_bench_scene grey|binary out.IM0 W H Z px py dz\n");
        return 2;
    }
    const bool binary = std::strcmp(argv[1], "binary") == 0;
    const int W = std::atoi(argv[3]), H = std::atoi(argv[4]), Z = std::atoi(argv[5]);
    const float px = std::strtof(argv[6], nullptr), py = std::strtof(argv[7], nullptr),
                dz = std::strtof(argv[8], nullptr);
    std::vector<float> locations(Z);
    for (int z = 0; z < Z; ++z) locations[z] = dz * z;
    VHeader vh;
    // The declared value range is 0 to 1 for a mask and 0 to 4095 for a grey scene, the same limit
    // that the voxels are clamped to below.
    if (VInitSceneHeader(&vh, W, H, Z, binary ? 1 : 16, px, py, locations.data(), 0.0f, binary ? 1.0f : 4095.0f,
                         V_SCENE_FRAME) != 0) {
        std::fprintf(stderr, "make_bench_scene: out of memory\n");
        return 1;
    }
    VHeaderGuard guard{vh};

    FILE *fp = std::fopen(argv[2], "wb+");
    if (!fp) {
        std::perror(argv[2]);
        return 1;
    }
    char group[6] = "", element[6] = "";
    int r = VWriteHeader(fp, &vh, group, element);
    if (!VHeaderResultUsable(r)) {
        std::fprintf(stderr, "make_bench_scene: header write failed (%d)\n", r);
        return 1;
    }
    // An ellipsoidal head with a few inner structures and a little texture.
    const size_t plane = static_cast<size_t>(W) * H;
    std::vector<uint16_t> grey(plane);
    // A slice is packed as one run of W * H bits, so rows are not padded to whole bytes.
    std::vector<unsigned char> mask(plane), packed(VPackedBytes(plane));
    for (int z = 0; z < Z; ++z) {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Coordinates relative to the centre in units of the semi-axes, 0.42 W, 0.47 H and
                // 0.45 Z. The voxel sizes cancel out, so the head fills the same share of the grid
                // at any resolution; for W = 256 it reaches 107.5 voxels to either side.
                double u = (x - W / 2.0) * px / (W * px * 0.42), v = (y - H / 2.0) * py / (H * py * 0.47),
                       w = (z - Z / 2.0) * dz / (Z * dz * 0.45);
                double r2 = u * u + v * v + w * w;
                double value = 0;
                if (r2 < 1.0) {
                    // Rises from 900 at the surface to 2400 in the centre, with a texture of up to
                    // 300 either way. The texture uses physical positions, so its wavelength does
                    // not depend on the voxel size.
                    value = 900 + 1500 * (1.0 - r2) + 300 * std::sin(0.11 * x * px) * std::cos(0.07 * y * py + 0.05 * z * dz);
                    // A brighter inner ellipsoid centred at u = 0.3. The factor 4 halves its
                    // extent along v: about 0.22 in u and w, but 0.11 in v.
                    double a = (u - 0.3) * (u - 0.3) + v * v * 4 + w * w;
                    if (a < 0.05) value += 1200;
                }
                size_t k = static_cast<size_t>(y) * W + x;
                // With the present constants the head stays between 600 and 3900, so the clamp
                // matters only if they are changed.
                grey[k] = static_cast<uint16_t>(value < 0 ? 0 : (value > 4095 ? 4095 : value));
                // The mask's surface is wavy: its limit for r2 varies between 0.8 and 1.2, so it
                // partly lies outside the grey head. For a grey scene the mask is all zero and is
                // not written.
                mask[k] = binary && r2 < 1.0 - 0.2 * std::sin(4 * u) * std::cos(3 * v);
            }
        if (binary) VPackBitSlice(mask.data(), plane, packed.data());
        int written = 0;
        // The count is in items of the given size: packed bytes for a mask, 2-byte voxels for a
        // grey slice.
        r = binary ? VWriteData(packed.data(), 1, static_cast<int>(packed.size()), fp, &written)
                   : VWriteData(grey.data(), 2, static_cast<int>(plane), fp, &written);
        if (r != 0) {
            std::fprintf(stderr, "make_bench_scene: data write failed\n");
            return 1;
        }
    }
    // The close is checked because buffered voxels may fail to reach the disk only at this point.
    if (VCloseData(fp) != 0) {
        std::fprintf(stderr, "make_bench_scene: close failed\n");
        return 1;
    }
    return 0;
}
