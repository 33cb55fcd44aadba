/*
 * Runs a whole segmentation in one process: the scene is cut into chunks, compute_chunk builds
 * each chunk's affinities, then propagation alternates with the exchange of shared slices until no
 * chunk gets a new seed. Both phases go through for_each_chunk, which joins its threads before
 * returning, so the exchange runs while no worker touches the connectivity arrays. The chunks read
 * the caller's voxels in place and own their result arrays. A failure or a cancel ends the run
 * before the output array is written.
 */
#include "fuzzy_local.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "chunking.h"
#include "fuzzy_kernels.h"

namespace {

/* One chunk and the arrays behind its record. */
struct local_chunk {
    // c points into the vectors below, and the destructor hands its shells to free_scale_shells
    // even if build_scale_shells never ran, as after an early cancel; the braces zero the record
    // so that no stray pointer gets there.
    fuzzy_chunk c{};
    std::vector<uint8_t> scale;
    std::vector<uint16_t> ax, ay, az, connectivity;
    ~local_chunk() { free_scale_shells(&c.shells); }
};

/* The slave's work on its voxels: scale, then the affinities. */
void compute_chunk(local_chunk &k, const fuzzy_local_model &model, int largest_intensity)
{
    fuzzy_chunk &c = k.c;
    const size_t voxels = chunk_voxels(c);
    k.scale.assign(voxels, 0);
    k.ax.assign(voxels, 0);
    k.ay.assign(voxels, 0);
    k.az.assign(voxels, 0);
    k.connectivity.assign(voxels, 0);
    std::vector<float> material(voxels, 0.0f);
    c.scale_image = k.scale.data();
    c.x_affinity = k.ax.data();
    c.y_affinity = k.ay.data();
    c.z_affinity = k.az.data();
    c.material_map = material.data();
    c.connectivity_map = k.connectivity.data();

    c.table_size = table_entries(largest_intensity, chunk_max_value(c));
    std::vector<float> scale_table(c.table_size), homogeneity_table(c.table_size);
    c.scale_map = scale_table.data();
    c.homogeneity_map = homogeneity_table.data();
    fill_gaussian_tables(c.scale_map, c.homogeneity_map, c.table_size, model.homogeneity_sigma);
    double fx, fy, fz;
    compute_voxel_factors(c.pixel_size_x, c.pixel_size_y, c.slice_spacing, &fx, &fy, &fz);
    if (build_scale_shells(&c.shells, c.max_scale, fx, fy, fz) != 0)
        throw std::bad_alloc();
    compute_scale(c);
    if (model.feature_only) {
        std::fill(k.ax.begin(), k.ax.end(), 1);
        std::fill(k.ay.begin(), k.ay.end(), 1);
        std::fill(k.az.begin(), k.az.end(), 1);
        compute_material(c);
        feature_affinity_only(c);
    } else {
        std::vector<double> scratch(chunk_scratch_entries(c));
        c.scratch = scratch.data();
        compute_homogeneity_affinity(c);
        c.scratch = nullptr;
        compute_material(c);
        combine_affinity(c);
    }
    // The material and the tables are locals of this function, so the record must not keep their
    // addresses; propagation works on the affinities and the connectivity.
    c.material_map = nullptr;
    c.scale_map = c.homogeneity_map = nullptr;
    // Swapping with an empty vector gives the memory back before propagation, which clear() would
    // not do.
    std::vector<uint8_t>().swap(k.scale);
    c.scale_image = nullptr;
}

/* Calls body(i) for every i below count on up to `threads` threads; false
   when cancel was seen or a body threw (then *failure holds its code). */
template <typename Body>
bool for_each_chunk(size_t count, int threads, const std::atomic<bool> *cancel, int *failure, Body body)
{
    std::atomic<size_t> next{0};
    std::mutex lock;
    auto run = [&]() {
        for (size_t i; (i = next++) < count;) {
            if ((cancel && cancel->load()) || *failure != FUZZY_LOCAL_DONE)
                return;
            int code = FUZZY_LOCAL_DONE;
            try {
                code = body(i);
            } catch (const std::bad_alloc &) {
                // An exception that left a pool thread would end the process, so lack of memory
                // becomes a code here.
                code = FUZZY_LOCAL_NO_MEMORY;
            }
            if (code != FUZZY_LOCAL_DONE) {
                std::lock_guard<std::mutex> guard(lock);
                if (*failure == FUZZY_LOCAL_DONE)
                    *failure = code;
            }
        }
    };
    // The caller works too: 3 chunks and 8 threads give n = 3, two pool threads and this one.
    const size_t n = std::min(count, static_cast<size_t>(threads > 0 ? threads : 1));
    std::vector<std::thread> pool;
    for (size_t t = 1; t < n; t++)
        pool.emplace_back(run);
    run();
    for (std::thread &t : pool)
        t.join();
    // The kernels stop early on cancel, and a body may still return FUZZY_LOCAL_DONE with
    // half-filled arrays; this check after the joins keeps those from being taken as results.
    if (cancel && cancel->load() && *failure == FUZZY_LOCAL_DONE)
        *failure = FUZZY_LOCAL_CANCELLED;
    return *failure == FUZZY_LOCAL_DONE;
}

}  // namespace

int fuzzy_connectivity_local(const fuzzy_local_scene &scene, const fuzzy_local_model &model,
                             const std::vector<seed_record> &seeds, int slaves, int threads,
                             const std::atomic<bool> *cancel, uint16_t *connectivity)
{
    const std::vector<chunk_span> spans = divide_chunks(scene.slices, slaves);
    const size_t area = static_cast<size_t>(scene.pcol) * scene.prow;
    const int objects = static_cast<int>(std::min<size_t>(model.object_mean.size(), FUZZY_MAX_OBJECTS));
    std::vector<std::unique_ptr<local_chunk>> chunks;
    int failure = FUZZY_LOCAL_DONE;
    /* The chunks at once, and each with the threads left over. */
    const int chunk_threads = std::max(1, threads / std::max<int>(1, static_cast<int>(spans.size())));
    try {
        for (const chunk_span &span : spans) {
            // Held by pointer so that growth of the list never copies a chunk, whose copy would
            // free the same shells again.
            chunks.emplace_back(new local_chunk);
            fuzzy_chunk &c = chunks.back()->c;
            c.pcol = scene.pcol;
            c.prow = scene.prow;
            c.num_of_slices = span.num_of_slices;
            c.overlap_slices = span.overlap_slices;
            c.depth = span.num_of_slices + span.overlap_slices;
            c.pixel_size_x = scene.pixel_size_x;
            c.pixel_size_y = scene.pixel_size_y;
            c.slice_spacing = scene.slice_spacing;
            c.num_of_bits = scene.bits;
            const size_t at = static_cast<size_t>(span.first_slice) * area;
            c.data8 = scene.bits == 8 ? scene.data8 + at : nullptr;
            c.data16 = scene.bits == 16 ? scene.data16 + at : nullptr;
            c.max_scale = model.max_scale;
            c.tolerance = model.tolerance;
            c.cutoff_threshold = model.cutoff_threshold;
            c.weight_function = model.weight_function;
            c.num_of_objects = objects;
            c.object_mean = model.object_mean.data();
            c.object_sigma = model.object_sigma.data();
            c.stop = cancel;
            // 8 threads over 3 chunks give 2 each; with more chunks than threads it is 1.
            c.threads = chunk_threads;
        }
    } catch (const std::bad_alloc &) {
        return FUZZY_LOCAL_NO_MEMORY;
    }
    if (!for_each_chunk(chunks.size(), threads, cancel, &failure, [&](size_t i) {
            compute_chunk(*chunks[i], model, scene.largest_intensity);
            return FUZZY_LOCAL_DONE;
        }))
        return failure;

    std::vector<seed_list> lists(spans.size());
    for (const seed_record &s : seeds) {
        // With 10 slices and 3 slaves the chunks start at 0, 4 and 8, so a seed at z = 5 goes to
        // chunk 1 as z = 1. A seed on a shared slice goes to its owner alone, and the exchange
        // brings it to the other chunk.
        const int k = chunk_of_slice(spans, s.z);
        lists[k].seeds.push_back({s.x, s.y, static_cast<int16_t>(s.z - spans[k].first_slice),
                                  static_cast<int16_t>(FUZZY_FULL_CONNECTION)});
    }
    std::vector<uint16_t> none(area, 0);
    std::vector<const uint16_t *> first(spans.size()), overlap(spans.size());
    for (size_t k = 0; k < spans.size(); k++) {
        // These pointers see live values, since the connectivity vectors are not resized after
        // compute_chunk. A chunk without overlap slices shows zeros instead.
        first[k] = chunks[k]->connectivity.data();
        overlap[k] = spans[k].overlap_slices > 0 ? chunks[k]->connectivity.data() + spans[k].num_of_slices * area
                                                 : none.data();
    }
    bool changed;
    // The first pass takes the caller's seeds, later ones those of the exchange, which refills the
    // lists. If chunk 1's first slice holds 900 where chunk 0's overlap slice holds 700, chunk 0
    // gets a seed of 900. Each such seed is above the stored value, so the values climb and the
    // loop ends.
    do {
        if (!for_each_chunk(chunks.size(), threads, cancel, &failure, [&](size_t k) {
                if (lists[k].seeds.empty())
                    return FUZZY_LOCAL_DONE;
                return track_connectivity(chunks[k]->c, lists[k].seeds.data(),
                                          static_cast<int>(lists[k].seeds.size())) == 0
                           ? FUZZY_LOCAL_DONE
                           : FUZZY_LOCAL_HEAP_FAILED;
            }))
            return failure;
        changed = exchange_shared_slices(spans, scene.pcol, scene.prow, first, overlap, lists);
    } while (changed);
    // Overlap slices are left out, so each scene slice comes from its owner.
    for (size_t k = 0; k < spans.size(); k++)
        std::memcpy(connectivity + spans[k].first_slice * area, chunks[k]->connectivity.data(),
                    sizeof(uint16_t) * spans[k].num_of_slices * area);
    return FUZZY_LOCAL_DONE;
}
