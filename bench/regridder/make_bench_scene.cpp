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

int main(int argc, char **argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: make_bench_scene grey|binary out.IM0 W H Z px py dz\n");
        return 2;
    }
    const bool binary = std::strcmp(argv[1], "binary") == 0;
    const int W = std::atoi(argv[3]), H = std::atoi(argv[4]), Z = std::atoi(argv[5]);
    const float px = std::strtof(argv[6], nullptr), py = std::strtof(argv[7], nullptr),
                dz = std::strtof(argv[8], nullptr);
    VHeader vh;
    std::memset(&vh, 0, sizeof vh);
    std::strcpy(vh.gen.recognition_code, V_RECOGNITION_CODE);
    vh.gen.recognition_code_valid = 1;
    vh.gen.data_set_type_valid = 1;
    VSceneSection &s = vh.scn;
    s.dimension = 3;
    s.dimension_valid = 1;
    s.num_of_density_values = 1;
    s.num_of_density_values_valid = 1;
    float lo = 0, hi = binary ? 1.0f : 4095.0f;
    s.smallest_density_value = &lo;
    s.largest_density_value = &hi;
    s.smallest_density_value_valid = s.largest_density_value_valid = 1;
    short signedBits = 0, bitFields[2] = {0, static_cast<short>(binary ? 0 : 15)};
    s.num_of_integers = 1;
    s.num_of_integers_valid = 1;
    s.signed_bits = &signedBits;
    s.signed_bits_valid = 1;
    s.num_of_bits = binary ? 1 : 16;
    s.num_of_bits_valid = 1;
    s.bit_fields = bitFields;
    s.bit_fields_valid = 1;
    s.xysize[0] = static_cast<short>(W);
    s.xysize[1] = static_cast<short>(H);
    s.xysize_valid = 1;
    short slices = static_cast<short>(Z);
    s.num_of_subscenes = &slices;
    s.num_of_subscenes_valid = 1;
    s.xypixsz[0] = px;
    s.xypixsz[1] = py;
    s.xypixsz_valid = 1;
    std::vector<float> locations(Z);
    for (int z = 0; z < Z; ++z) locations[z] = dz * z;
    s.loc_of_subscenes = locations.data();
    s.loc_of_subscenes_valid = 1;
    float domain[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    short units[3] = {3, 3, 3};
    s.domain = domain;
    s.domain_valid = 1;
    s.measurement_unit = units;
    s.measurement_unit_valid = 1;

    FILE *fp = std::fopen(argv[2], "wb+");
    if (!fp) {
        std::perror(argv[2]);
        return 1;
    }
    char group[6] = "", element[6] = "";
    int r = VWriteHeader(fp, &vh, group, element);
    if (r != 0 && r < 106) {
        std::fprintf(stderr, "make_bench_scene: header write failed (%d)\n", r);
        return 1;
    }
    // An ellipsoidal head with a few inner structures and a little texture.
    const size_t plane = static_cast<size_t>(W) * H;
    std::vector<uint16_t> grey(plane);
    std::vector<unsigned char> packed((plane + 7) / 8);
    for (int z = 0; z < Z; ++z) {
        std::fill(packed.begin(), packed.end(), 0);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                double u = (x - W / 2.0) * px / (W * px * 0.42), v = (y - H / 2.0) * py / (H * py * 0.47),
                       w = (z - Z / 2.0) * dz / (Z * dz * 0.45);
                double r2 = u * u + v * v + w * w;
                double value = 0;
                if (r2 < 1.0) {
                    value = 900 + 1500 * (1.0 - r2) + 300 * std::sin(0.11 * x * px) * std::cos(0.07 * y * py + 0.05 * z * dz);
                    double a = (u - 0.3) * (u - 0.3) + v * v * 4 + w * w;
                    if (a < 0.05) value += 1200;
                }
                size_t k = static_cast<size_t>(y) * W + x;
                grey[k] = static_cast<uint16_t>(value < 0 ? 0 : (value > 4095 ? 4095 : value));
                if (binary && r2 < 1.0 - 0.2 * std::sin(4 * u) * std::cos(3 * v))
                    packed[k >> 3] = static_cast<unsigned char>(packed[k >> 3] | (0x80 >> (k & 7)));
            }
        int written = 0;
        r = binary ? VWriteData(packed.data(), 1, static_cast<int>(packed.size()), fp, &written)
                   : VWriteData(grey.data(), 2, static_cast<int>(plane), fp, &written);
        if (r != 0) {
            std::fprintf(stderr, "make_bench_scene: data write failed\n");
            return 1;
        }
    }
    if (VCloseData(fp) != 0) {
        std::fprintf(stderr, "make_bench_scene: close failed\n");
        return 1;
    }
    return 0;
}
