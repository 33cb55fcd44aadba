// A chunk built in memory for the kernel tests: voxels and every result
// array backed by vectors, parameters with the command line's defaults.
#ifndef FUZZYSEG_TEST_CHUNK_FIXTURE_H
#define FUZZYSEG_TEST_CHUNK_FIXTURE_H

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "fuzzy_kernels.h"

// Owns the storage that a fuzzy_chunk only points into, so that a kernel can be run on `c`
// directly. The constructor sizes the vectors and has bind() aim the pointers at them. A test then
// sets voxels, objects and parameters and calls prepare() last, because the tables, the shells and
// the scratch space are derived from what `c` holds at that moment.
struct test_chunk {
    fuzzy_chunk c{};
    std::vector<uint8_t> v8;
    std::vector<uint16_t> v16;
    std::vector<float> scale_table, homogeneity_table, material;
    std::vector<double> scratch;
    std::vector<uint8_t> scale;
    std::vector<uint16_t> ax, ay, az, connectivity;
    // Room for five objects. add_object() takes num_of_objects as the next free place and does not
    // check it, so a test may add at most five.
    int means[5] = {0, 0, 0, 0, 0};
    double sigmas[5] = {0, 0, 0, 0, 0};

    // pcol x prow x (own + overlap) voxels, all `fill`.
    test_chunk(int pcol, int prow, int own, int overlap, int bits, int fill = 0)
    {
        c.pcol = pcol;
        c.prow = prow;
        c.num_of_slices = own;
        c.overlap_slices = overlap;
        c.depth = own + overlap;
        c.pixel_size_x = c.pixel_size_y = 1;
        c.slice_spacing = c.depth > 1 ? 1 : 0;
        c.num_of_bits = bits;
        size_t n = static_cast<size_t>(pcol) * prow * c.depth;
        if (bits == 8)
            v8.assign(n, static_cast<uint8_t>(fill));
        else
            v16.assign(n, static_cast<uint16_t>(fill));
        scale.assign(n, 0);
        material.assign(n, 0);
        ax.assign(n, 0);
        ay.assign(n, 0);
        az.assign(n, 0);
        connectivity.assign(n, 0);
        c.max_scale = 8;
        c.tolerance = 13;
        c.cutoff_threshold = 1;
        c.weight_function = 0;
        c.object_mean = means;
        c.object_sigma = sigmas;
        bind();
    }
    // A copied `c` would still point into the source's vectors, and both destructors would free
    // the same shells.
    test_chunk(const test_chunk &) = delete;
    ~test_chunk() { free_scale_shells(&c.shells); }

    // Has to be called again after an assignment to the vectors, since that may move their
    // storage. The tables and the scratch space are not covered here; prepare() sets those
    // pointers.
    void bind()
    {
        c.data8 = v8.data();
        c.data16 = v16.data();
        c.scale_image = scale.data();
        c.material_map = material.data();
        c.x_affinity = ax.data();
        c.y_affinity = ay.data();
        c.z_affinity = az.data();
        c.connectivity_map = connectivity.data();
    }
    size_t index(int x, int y, int z) const
    {
        // x runs fastest, then y, then z: with pcol 5 and prow 4, voxel (2, 1, 3) is at (3 * 4 +
        // 1) * 5 + 2 = 67.
        return (static_cast<size_t>(z) * c.prow + y) * c.pcol + x;
    }
    void set(int x, int y, int z, int value)
    {
        if (c.num_of_bits == 8)
            v8[index(x, y, z)] = static_cast<uint8_t>(value);
        else
            v16[index(x, y, z)] = static_cast<uint16_t>(value);
    }
    void add_object(int mean, double sigma)
    {
        means[c.num_of_objects] = mean;
        sigmas[c.num_of_objects] = sigma;
        c.num_of_objects++;
    }
    // Tables for the given sigma, shells for the chunk's voxel sizes.
    void prepare(double sigma)
    {
        // The tables of each sigma are filled once per test program.
        static std::map<double, std::pair<std::vector<float>, std::vector<float>>> filled;
        int entries = table_entries(0, 65535);
        auto known = filled.find(sigma);
        if (known == filled.end()) {
            std::vector<float> s(entries), h(entries);
            fill_gaussian_tables(s.data(), h.data(), entries, sigma);
            known = filled.emplace(sigma, std::make_pair(std::move(s), std::move(h))).first;
        }
        // Copied out of the shared map, so that each chunk has tables of its own behind its
        // pointers.
        scale_table = known->second.first;
        homogeneity_table = known->second.second;
        c.table_size = entries;
        c.scale_map = scale_table.data();
        c.homogeneity_map = homogeneity_table.data();
        double fx, fy, fz;
        compute_voxel_factors(c.pixel_size_x, c.pixel_size_y, c.slice_spacing, &fx, &fy, &fz);
        // prepare() may be called more than once, so the shells of an earlier call are released
        // before new ones are built from the current max_scale and voxel sizes.
        free_scale_shells(&c.shells);
        build_scale_shells(&c.shells, c.max_scale, fx, fy, fz);
        scratch.assign(chunk_scratch_entries(c), 0);
        c.scratch = scratch.data();
    }
};

#endif
