// scaletools_bench - helper of the scale tools' benchmark (not installed):
//
//   scaletools_bench phantom <out.IM0> <out.raw> <W> <H> <Z>
//       a 16-bit noisy phantom (nested blocks and balls of different grey
//       levels with noise), as a scene and as raw host-order 16-bit values
//   scaletools_bench raw2im0 <in.raw> <W> <H> <Z> <bits> <out.IM0>
//       raw host-order voxels (8 or 16 bits, x fastest) to a scene
//   scaletools_bench kernels <in.IM0>
//       times the estimate, the scale and the filter on the whole scene in
//       one process, without MPI
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "scale_kernels.h"
#include "scene_fixture.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Fills the scene voxel by voxel from geometric shapes plus noise, then writes the same values
// twice, as a scene and as raw 16-bit words, so that programs reading either format get equal
// input.
int make_phantom(const char *im0, const char *raw, int w, int h, int z) {
    scenetest::Scene s(w, h, z, 16);
    // The fixed start value makes each run with the same extents produce the same noise. It must
    // not be zero, since the shifts and XORs below would then return zero forever.
    uint64_t seed = 88172645463325252ull;
    auto uniform = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        // Keeps the upper 53 bits, as many as a double's significand holds, and divides by 2^53,
        // which gives a value from 0 up to but excluding 1.
        return (seed >> 11) * (1.0 / 9007199254740992.0);
    };
    for (int k = 0; k < z; ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Coordinates are taken from the centre of the volume. A slice step counts as two
                // in-plane voxels, so at w = 100 the ball of radius 30 spans 30 voxels to each
                // side but just 15 slices.
                const double cx = x - w / 2.0, cy = y - h / 2.0, cz = (k - z / 2.0) * 2.0;
                const double r = std::sqrt(cx * cx + cy * cy + cz * cz);
                // The tests below run from the outermost shape inward and a later match overwrites
                // an earlier one, so their order decides which shape shows where they overlap.
                double v = 200.0;                                   // background
                if (std::fabs(cx) < w * 0.4 && std::fabs(cy) < h * 0.4) v = 1200.0;  // body
                if (r < w * 0.3) v = 2000.0;                        // organ
                // Without cz in the distance this is a rod through all slices, set off the centre
                // by a tenth of the width.
                if (std::sqrt((cx - w * 0.1) * (cx - w * 0.1) + cy * cy) < w * 0.06) v = 3200.0;
                if (r < w * 0.08) v = 900.0;                        // lesion
                // Roughly Gaussian noise: the sum of four uniforms.
                const double noise = (uniform() + uniform() + uniform() + uniform() - 2.0) * 120.0;
                double value = v + noise;
                // The noise lies between -240 and 240, so the background of 200 can fall to -40.
                // It has to be raised to 0 first, because converting a negative double to uint16_t
                // is undefined.
                if (value < 0) value = 0;
                if (value > 4095) value = 4095;
                s.at(x, y, k) = static_cast<uint16_t>(value);
            }
    scenetest::writeScene(im0, s);
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char *>(s.voxels.data()),
              static_cast<std::streamsize>(s.voxels.size() * sizeof(uint16_t)));
    return out ? 0 : 1;
}

int raw_to_im0(const char *raw, int w, int h, int z, int bits, const char *im0) {
    scenetest::Scene s(w, h, z, bits);
    const std::string bytes = scenetest::readFileBytes(raw);
    const size_t n = s.voxels.size();
    // The length is compared before the loop, which indexes the bytes without further checks.
    if (bytes.size() != n * (bits / 8)) {
        std::fprintf(stderr, "raw2im0: %s holds %zu bytes, expected %zu\n", raw, bytes.size(), n * (bits / 8));
        return 1;
    }
    for (size_t i = 0; i < n; ++i) {
        if (bits == 8) {
            // A plain char may be signed: without the cast, byte 200 could become -56 and be
            // stored as 65480.
            s.voxels[i] = static_cast<unsigned char>(bytes[i]);
        } else {
            uint16_t v;
            // memcpy reads the two bytes in host order without assuming that the string's data is
            // aligned for uint16_t.
            std::memcpy(&v, bytes.data() + 2 * i, 2);
            s.voxels[i] = v;
        }
    }
    scenetest::writeScene(im0, s);
    return 0;
}

// Runs the kernels in the order their results feed one another: the estimate gives h, h gives the
// table, the table gives the scale, and the scale steers the filter. Reading the scene and
// allocating the outputs stay outside the timed spans.
int time_kernels(const char *im0) {
    const scenetest::Scene s = scenetest::readScene(im0);
    std::vector<uint8_t> v8(s.voxels.begin(), s.voxels.end());
    // The scene holds its voxels as 16-bit values whatever its depth, so an 8-bit scene is passed
    // as the narrowed copy. Both vectors must outlive the kernel calls, which get a bare pointer.
    const void *data = s.bits == 16 ? static_cast<const void *>(s.voxels.data()) : v8.data();
    int largest = 0;
    for (uint16_t v : s.voxels) largest = v > largest ? v : largest;

    auto t0 = std::chrono::steady_clock::now();
    const float h = static_cast<float>(estimate_homogeneity(data, s.bits, s.width, s.height, s.slices, largest, nullptr));
    const double t_estimate = seconds_since(t0);

    std::vector<uint8_t> scale(s.voxels.size());
    std::vector<uint16_t> filtered(s.voxels.size());
    t0 = std::chrono::steady_clock::now();
    // One entry for each value from 0 to the largest: a maximum of 4095 needs 4096 entries.
    float *table = build_homogeneity_table(h, largest + 1);
    const double t_table = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    // Building the rings is counted in the scale's time. The filter uses the same rings, so they
    // are freed only after it.
    scale_ring_set rings;
    build_scale_rings(&rings);
    compute_scale(data, s.bits, s.width, s.height, s.slices, table, rings, scale.data());
    const double t_scale = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    scale_filter(data, s.bits, s.width, s.height, s.slices, rings, scale.data(), filtered.data(), 0);
    const double t_filter = seconds_since(t0);
    std::free(table);
    free_scale_rings(&rings);
    std::printf("kernels %dx%dx%d %d-bit: estimate %.3f s, table of %d correctly rounded exp %.4f s, scale %.3f s, "
                "filter %.3f s\n", s.width, s.height, s.slices, s.bits, t_estimate, largest + 1, t_table, t_scale,
                t_filter);
    return 0;
}

}  // namespace

// A mode with the wrong number of arguments matches no branch and ends at the usage text with
// status 2; an exception from the work gives 1.
int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "phantom" && argc == 7)
            return make_phantom(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
        if (mode == "raw2im0" && argc == 8)
            return raw_to_im0(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                              std::atoi(argv[6]), argv[7]);
        if (mode == "kernels" && argc == 3) return time_kernels(argv[2]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "scaletools_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: %s phantom <out.IM0> <out.raw> <W> <H> <Z>\n"
                 "       %s raw2im0 <in.raw> <W> <H> <Z> <bits> <out.IM0>\n"
                 "       %s kernels <in.IM0>\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
