// Writes a binary benchmark scene for slabdist, and the same volume as raw
// bytes (0 or 1, x fastest) for the in-memory comparisons.
//
//   make_scene sphere|blobs X Y Z scene.IM0 volume.raw
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vheader.h"
#include "vscene.h"

// Ends the program, so callers carry on after a check without an else branch.
static void fail(const std::string &what) {
    std::fprintf(stderr, "make_scene: %s\n", what.c_str());
    std::exit(1);
}

int main(int argc, char **argv) {
    if (argc != 7) fail("usage: make_scene sphere|blobs X Y Z scene.IM0 volume.raw");
    std::string kind = argv[1];
    int nx = std::atoi(argv[2]), ny = std::atoi(argv[3]), nz = std::atoi(argv[4]);
    // atoi gives 0 for text that is not a number, so the lower bound catches that as well.
    if (nx <= 0 || ny <= 0 || nz <= 0 || nx > 32767 || ny > 32767 || nz > 32767) fail("bad extents");
    size_t plane = static_cast<size_t>(nx) * ny;
    std::vector<unsigned char> v(plane * nz, 0);
    // The cast makes the index arithmetic size_t wide. At 2000 voxels a side the last index is
    // near 8 * 10^9, far beyond an int.
    auto at = [&](int x, int y, int z) -> unsigned char & { return v[x + nx * (y + static_cast<size_t>(ny) * z)]; };
    if (kind == "sphere") {
        // The centre lies midway between the first and last voxel. With 100 voxels a side it is
        // 49.5 and r is 40, so the sphere covers 10 to 89 along each axis and stays clear of the
        // border.
        double cx = (nx - 1) / 2.0, cy = (ny - 1) / 2.0, cz = (nz - 1) / 2.0;
        double r = 0.4 * std::min(nx, std::min(ny, nz));
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r) at(x, y, z) = 1;
    } else if (kind == "blobs") {
        // The C++ standard fixes the output of mt19937 for a given seed, but not that of the
        // distributions. Taking remainders of the raw numbers keeps the blobs the same with every
        // standard library.
        std::mt19937 rng(12345);
        int blobs = 60;
        for (int b = 0; b < blobs; ++b) {
            int cx = rng() % nx, cy = rng() % ny, cz = rng() % nz;
            // Radii run from 3 to 22.
            int r = 3 + rng() % 20;
            // The box around each ball is clipped to the volume, so a ball near the border is cut
            // off there. Where balls overlap, voxels are merely set to 1 again.
            for (int z = std::max(0, cz - r); z <= std::min(nz - 1, cz + r); ++z)
                for (int y = std::max(0, cy - r); y <= std::min(ny - 1, cy + r); ++y)
                    for (int x = std::max(0, cx - r); x <= std::min(nx - 1, cx + r); ++x)
                        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r) at(x, y, z) = 1;
        }
    } else {
        fail("unknown kind " + kind);
    }

    VHeader vh;
    if (VInitSceneHeader(&vh, nx, ny, nz, 1, 1.0f, 1.0f, nullptr, 0.0f, 1.0f, V_SCENE_FRAME) != 0) fail("out of memory");
    VHeaderGuard guard{vh};

    FILE *fp = std::fopen(argv[5], "wb+");
    if (!fp) fail(std::string("cannot create ") + argv[5]);
    char group[6], element[6];
    int rc = VWriteHeader(fp, &vh, group, element);
    if (!VHeaderResultUsable(rc)) fail("header write failed");
    std::vector<unsigned char> packed(VPackedBytes(plane));
    for (int z = 0; z < nz; ++z) {
        // Each slice is packed on its own, so it starts on a byte boundary: 10 x 3 voxels take 4
        // bytes, with 2 bits left over.
        VPackBitSlice(v.data() + plane * z, plane, packed.data());
        int written = 0;
        if (VWriteData(packed.data(), 1, static_cast<int>(packed.size()), fp, &written) != 0) fail("data write failed");
    }
    if (VCloseData(fp) != 0) fail("close failed");

    FILE *raw = std::fopen(argv[6], "wb");
    // The result of fclose counts too, since fwrite may leave data in the buffer and a full disk
    // then shows only at closing.
    if (!raw || std::fwrite(v.data(), 1, v.size(), raw) != v.size() || std::fclose(raw) != 0)
        fail(std::string("cannot write ") + argv[6]);
    return 0;
}
