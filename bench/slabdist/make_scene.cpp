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

static void fail(const std::string &what) {
    std::fprintf(stderr, "make_scene: %s\n", what.c_str());
    std::exit(1);
}

int main(int argc, char **argv) {
    if (argc != 7) fail("usage: make_scene sphere|blobs X Y Z scene.IM0 volume.raw");
    std::string kind = argv[1];
    int nx = std::atoi(argv[2]), ny = std::atoi(argv[3]), nz = std::atoi(argv[4]);
    if (nx <= 0 || ny <= 0 || nz <= 0 || nx > 32767 || ny > 32767 || nz > 32767) fail("bad extents");
    size_t plane = static_cast<size_t>(nx) * ny;
    std::vector<unsigned char> v(plane * nz, 0);
    auto at = [&](int x, int y, int z) -> unsigned char & { return v[x + nx * (y + static_cast<size_t>(ny) * z)]; };
    if (kind == "sphere") {
        double cx = (nx - 1) / 2.0, cy = (ny - 1) / 2.0, cz = (nz - 1) / 2.0;
        double r = 0.4 * std::min(nx, std::min(ny, nz));
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r) at(x, y, z) = 1;
    } else if (kind == "blobs") {
        std::mt19937 rng(12345);
        int blobs = 60;
        for (int b = 0; b < blobs; ++b) {
            int cx = rng() % nx, cy = rng() % ny, cz = rng() % nz;
            int r = 3 + rng() % 20;
            for (int z = std::max(0, cz - r); z <= std::min(nz - 1, cz + r); ++z)
                for (int y = std::max(0, cy - r); y <= std::min(ny - 1, cy + r); ++y)
                    for (int x = std::max(0, cx - r); x <= std::min(nx - 1, cx + r); ++x)
                        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r) at(x, y, z) = 1;
        }
    } else {
        fail("unknown kind " + kind);
    }

    VHeader vh;
    std::memset(&vh, 0, sizeof vh);
    std::strcpy(vh.gen.recognition_code, V_RECOGNITION_CODE);
    vh.gen.recognition_code_valid = 1;
    vh.gen.data_set_type = 0;
    vh.gen.data_set_type_valid = 1;
    VSceneSection &s = vh.scn;
    s.dimension = 3;
    s.dimension_valid = 1;
    float domain[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    s.domain = domain;
    s.domain_valid = 1;
    short units[3] = {3, 3, 3};
    s.measurement_unit = units;
    s.measurement_unit_valid = 1;
    s.num_of_density_values = 1;
    s.num_of_density_values_valid = 1;
    float lo = 0, hi = 1;
    s.smallest_density_value = &lo;
    s.smallest_density_value_valid = 1;
    s.largest_density_value = &hi;
    s.largest_density_value_valid = 1;
    s.num_of_integers = 1;
    s.num_of_integers_valid = 1;
    short signedBits = 0;
    s.signed_bits = &signedBits;
    s.signed_bits_valid = 1;
    s.num_of_bits = 1;
    s.num_of_bits_valid = 1;
    short bitFields[2] = {0, 0};
    s.bit_fields = bitFields;
    s.bit_fields_valid = 1;
    s.xysize[0] = static_cast<short>(nx);
    s.xysize[1] = static_cast<short>(ny);
    s.xysize_valid = 1;
    short slices = static_cast<short>(nz);
    s.num_of_subscenes = &slices;
    s.num_of_subscenes_valid = 1;
    s.xypixsz[0] = s.xypixsz[1] = 1.0f;
    s.xypixsz_valid = 1;
    std::vector<float> locations(nz);
    for (int z = 0; z < nz; ++z) locations[z] = static_cast<float>(z);
    s.loc_of_subscenes = locations.data();
    s.loc_of_subscenes_valid = 1;

    FILE *fp = std::fopen(argv[5], "wb+");
    if (!fp) fail(std::string("cannot create ") + argv[5]);
    char group[6], element[6];
    int rc = VWriteHeader(fp, &vh, group, element);
    if (rc != 0 && rc < 106) fail("header write failed");
    std::vector<unsigned char> packed((plane + 7) / 8);
    for (int z = 0; z < nz; ++z) {
        std::fill(packed.begin(), packed.end(), 0);
        const unsigned char *src = v.data() + plane * z;
        for (size_t i = 0; i < plane; ++i)
            if (src[i]) packed[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
        int written = 0;
        if (VWriteData(packed.data(), 1, static_cast<int>(packed.size()), fp, &written) != 0) fail("data write failed");
    }
    if (VCloseData(fp) != 0) fail("close failed");

    FILE *raw = std::fopen(argv[6], "wb");
    if (!raw || std::fwrite(v.data(), 1, v.size(), raw) != v.size() || std::fclose(raw) != 0)
        fail(std::string("cannot write ") + argv[6]);
    return 0;
}
