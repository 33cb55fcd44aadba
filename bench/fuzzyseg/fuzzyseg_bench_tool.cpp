// Helper of the fuzzyseg benchmark (bench/fuzzyseg/run.sh).
//
//   fuzzyseg_bench_tool phantom <out.IM0> <bits>
//       writes the 256 x 256 x 128 two-object phantom with noise.
//   fuzzyseg_bench_tool phases <in.IM0> <max_scale> <slaves>
//       on one process: the time of scale, homogeneity, material, combination
//       and tracking over the whole scene, the first three also by the
//       straightforward reference kernels (results compared); the same tracking by a plain
//       binary-heap max-min propagation (results compared); the exchange
//       cycles of a run with <slaves> chunks (each cycle timed); and ITK's
//       ConfidenceConnectedImageFilter from the same seed, when built with ITK.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <string>
#include <vector>

#include "chunking.h"
#include "fuzzy_kernels.h"
#include "reference_kernels.h"
#include "vexp.h"
#include "scene_fixture.h"

#ifdef FUZZYSEG_BENCH_ITK
#include "itkConfidenceConnectedImageFilter.h"
#include "itkImage.h"
#endif

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The phantom's size; run_phases takes its dimensions from the scene it reads instead.
const int bench_width = 256, bench_height = 256, bench_slices = 128;
// The seed is the centre of the ball of 100 and is shared by the phantom and by every tracking
// run, so a scene given to phases must contain this voxel.
const int seed_x = 80, seed_y = 128, seed_z = 64;

// Background 20, a ball of 100 (radius 40) around the seed and a ball of
// 160 (radius 36) beside it, uniform noise of +-8; 16-bit values times 16.
int write_phantom(const char *path, int bits)
{
    scenetest::Scene s(bench_width, bench_height, bench_slices, bits);
    uint32_t state = 2024;
    // Before scaling the values lie between 12 and 168, which fits 8 bits; times 16 they span 192
    // to 2688.
    const int k = bits == 16 ? 16 : 1;
    for (int z = 0; z < bench_slices; z++)
        for (int y = 0; y < bench_height; y++)
            for (int x = 0; x < bench_width; x++) {
                int v = 20;
                int ax = x - seed_x, ay = y - seed_y, az = z - seed_z;
                int bx = x - 180, by = y - 128, bz = z - 64;
                // The ball centres are 100 voxels apart and the radii add up to 76, so the balls
                // do not touch: along x the first ends at 120 and the second starts at 144. The
                // order of the two tests therefore has no effect.
                if (ax * ax + ay * ay + az * az <= 40 * 40)
                    v = 100;
                if (bx * bx + by * by + bz * bz <= 36 * 36)
                    v = 160;
                // A linear congruential generator that relies on unsigned wrap-around at 32 bits.
                // It advances once per voxel, so the noise depends on the loop order as well as on
                // the start state. The next line takes the upper half because the low bits of such
                // a generator repeat after short periods.
                state = state * 1664525u + 1013904223u;
                v += static_cast<int>((state >> 16) % 17) - 8;
                s.at(x, y, z) = static_cast<uint16_t>(v * k);
            }
    scenetest::writeScene(path, s);
    return 0;
}

// Max-min propagation with a binary heap (lazy deletion): the propagation
// anyone would write, over the same affinities. With (value, voxel) pairs
// the ties go to the highest voxel index, which sweeps memory in address
// order; with fifo_ties they go to the oldest entry, the order of the
// bucket queue.
template <bool fifo_ties>
void binary_heap_tracking(const fuzzy_chunk &c, int sx, int sy, int sz, std::vector<uint16_t> &value)
{
    const size_t area = static_cast<size_t>(c.pcol) * c.prow;
    // Holds the best strength found so far for each voxel; 0 means not reached.
    value.assign(area * c.depth, 0);
    struct entry {
        uint16_t value;
        int64_t order;
        uint32_t voxel;
        // std::priority_queue pops the largest entry, so the strongest value comes first and,
        // among equals, the larger order or voxel index.
        bool operator<(const entry &o) const
        {
            if (value != o.value)
                return value < o.value;
            return fifo_ties ? order < o.order : voxel < o.voxel;
        }
    };
    std::priority_queue<entry> heap;
    int64_t pushed = 0;
    uint32_t seed = static_cast<uint32_t>(sz * area + sy * c.pcol + sx);
    // The seed starts at full strength. Every other value is a minimum along a path from it, so
    // none can exceed 4096.
    value[seed] = 4096;
    heap.push({4096, 0, seed});
    while (!heap.empty()) {
        entry top = heap.top();
        heap.pop();
        const uint16_t f = top.value;
        const uint32_t p = top.voxel;
        // A voxel is pushed again each time its value rises, and the older entries stay in the
        // heap. If it was pushed at 1000 and later at 3000, the 3000 entry is popped first and the
        // 1000 entry is dropped here.
        if (f < value[p])
            continue;
        // Undoes the index z * area + y * pcol + x. In a 256 x 256 plane the seed (80, 128, 64) is
        // voxel 4227152.
        int x = static_cast<int>(p % c.pcol), y = static_cast<int>(p / c.pcol % c.prow),
            z = static_cast<int>(p / area);
        // A path is as strong as its weakest link, so the neighbour is offered min(f, a). With f =
        // 3000 and a = 2500 a neighbour at 1800 rises to 2500 and is pushed, while one at 2600 is
        // left alone. Requiring a strict rise is what makes the loop end.
        auto relax = [&](bool inside, uint32_t n, int a) {
            if (!inside)
                return;
            uint16_t v = static_cast<uint16_t>(f < a ? f : a);
            if (v > value[n]) {
                value[n] = v;
                // The counter runs downwards (seed 0, then -1, -2 and so on), so an older entry
                // has the larger order and wins a tie when fifo_ties is set.
                heap.push({v, --pushed, n});
            }
        };
        // The link between two neighbours is stored at the one with the lower index: x_affinity[p]
        // joins p and p + 1. Forward steps therefore read at p, and backward steps read at the
        // neighbour.
        relax(x + 1 < c.pcol, p + 1, c.x_affinity[p]);
        relax(y + 1 < c.prow, p + c.pcol, c.y_affinity[p]);
        relax(z + 1 < c.depth, p + area, c.z_affinity[p]);
        // The argument is evaluated before relax can test `inside`, so the conditional keeps the
        // read from going before the array at voxel 0 or picking up a link of the previous row.
        relax(x > 0, p - 1, x > 0 ? c.x_affinity[p - 1] : 0);
        relax(y > 0, p - c.pcol, y > 0 ? c.y_affinity[p - c.pcol] : 0);
        relax(z > 0, p - area, z > 0 ? c.z_affinity[p - area] : 0);
    }
}

// Owns the memory behind the pointers in c. Once run_phases has set those pointers, the vectors
// may be refilled in place but not resized, and a copy of this struct would have a c that still
// points into the old one.
struct whole_chunk {
    fuzzy_chunk c{};
    std::vector<uint8_t> v8, scale;
    std::vector<uint16_t> v16, ax, ay, az, connectivity;
    std::vector<float> material, scale_table, homogeneity_table;
    std::vector<double> scratch;
    // Object means and sigmas in 8-bit grey levels, matching the phantom's two balls. Only the
    // first two entries are used, as num_of_objects is 2.
    int means[5] = {100, 160, 0, 0, 0};
    double sigmas[5] = {15, 15, 0, 0, 0};
};

// Runs each phase over the whole scene as a single chunk, reference kernels first, then repeats
// the tracking as a simulated run of several chunks. The order matters: the kernel results are
// compared before combine_affinity gets the same arrays, and the trackings come after it. Returns
// 0 only if scale, homogeneity, the three propagations and the two cycle schemes agree; timings
// and material differences are only reported.
int run_phases(const char *path, int max_scale, int slaves)
{
    scenetest::useShippedEnvironment();
    scenetest::Scene s = scenetest::readScene(path);
    const int k = s.bits == 16 ? 16 : 1;
    const size_t n = s.voxels.size();
    const size_t area = static_cast<size_t>(s.width) * s.height;
    whole_chunk w;
    fuzzy_chunk &c = w.c;
    c.pcol = s.width;
    c.prow = s.height;
    c.num_of_slices = s.slices;
    // One chunk holds everything, so its depth equals its slice count and overlap_slices keeps the
    // zero from the initialiser.
    c.depth = s.slices;
    // Voxels are taken as unit cubes whatever the scene's header says, in step with the 1, 1, 1
    // passed to build_scale_shells.
    c.pixel_size_x = c.pixel_size_y = 1;
    c.slice_spacing = 1;
    c.num_of_bits = s.bits;
    // Only the vector for the scene's bit depth is filled. The other stays empty, so its pointer
    // in c must not be read through.
    if (s.bits == 8)
        w.v8.assign(s.voxels.begin(), s.voxels.end());
    else
        w.v16 = s.voxels;
    w.scale.assign(n, 0);
    w.ax.assign(n, 0);
    w.ay.assign(n, 0);
    w.az.assign(n, 0);
    w.connectivity.assign(n, 0);
    w.material.assign(n, 0);
    // Brings the object model to the grey scale of the data: for 16 bits the mean 100 becomes 1600
    // and the sigma 15 becomes 240.
    for (int i = 0; i < 2; i++) {
        w.means[i] *= k;
        w.sigmas[i] *= k;
    }
    c.data8 = w.v8.data();
    c.data16 = w.v16.data();
    c.scale_image = w.scale.data();
    c.x_affinity = w.ax.data();
    c.y_affinity = w.ay.data();
    c.z_affinity = w.az.data();
    c.connectivity_map = w.connectivity.data();
    c.material_map = w.material.data();
    c.max_scale = max_scale;
    c.tolerance = 13;
    c.cutoff_threshold = 1;
    c.weight_function = 0;
    c.num_of_objects = 2;
    c.object_mean = w.means;
    c.object_sigma = w.sigmas;
    // Asked for only now because chunk_max_value reads c, which must already describe the data;
    // the tables are then allocated to this size.
    c.table_size = table_entries(0, chunk_max_value(c));
    w.scale_table.assign(c.table_size, 0);
    w.homogeneity_table.assign(c.table_size, 0);
    c.scale_map = w.scale_table.data();
    c.homogeneity_map = w.homogeneity_table.data();

    // The kernels print their progress lines; keep them out of the report.
    fflush(stdout);
    // Descriptor 1 itself is redirected, which catches output from any code in the process. The
    // flush above sends text already buffered to its real destination, and the duplicate keeps
    // that destination open for the restore.
    int saved_stdout = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    auto t0 = clock_type::now();
    fill_gaussian_tables(c.scale_map, c.homogeneity_map, c.table_size, 20.0 * k);
    build_scale_shells(&c.shells, max_scale, 1, 1, 1);
    double t_tables = seconds_since(t0);
    w.scratch.assign(chunk_scratch_entries(c), 0);
    c.scratch = w.scratch.data();
    // The reference kernels first; their results are kept for the comparison.
    t0 = clock_type::now();
    // The reference kernels write into the same arrays as the program's kernels, so their results
    // have to be copied out before the second round.
    reference_compute_scale(c);
    double r_scale = seconds_since(t0);
    t0 = clock_type::now();
    reference_homogeneity_affinity(c);
    double r_homogeneity = seconds_since(t0);
    t0 = clock_type::now();
    reference_material(c, exp);  // the C library's, as the first kernel did
    double r_material = seconds_since(t0);
    const std::vector<uint8_t> ref_scale = w.scale;
    const std::vector<uint16_t> ref_ax = w.ax, ref_ay = w.ay, ref_az = w.az;
    const std::vector<float> ref_material = w.material;
    // Without this clearing, a voxel that a kernel failed to write would still hold the reference
    // result and pass as equal.
    std::fill(w.scale.begin(), w.scale.end(), 0);
    std::fill(w.ax.begin(), w.ax.end(), 0);
    std::fill(w.ay.begin(), w.ay.end(), 0);
    std::fill(w.az.begin(), w.az.end(), 0);
    std::fill(w.material.begin(), w.material.end(), 0.0f);

    t0 = clock_type::now();
    compute_scale(c);
    double t_scale = seconds_since(t0);
    t0 = clock_type::now();
    compute_homogeneity_affinity(c);
    double t_homogeneity = seconds_since(t0);
    t0 = clock_type::now();
    compute_material(c);
    double t_material = seconds_since(t0);
    const bool kernels_equal = ref_scale == w.scale && ref_ax == w.ax && ref_ay == w.ay && ref_az == w.az;
    // The material may differ where the C library's exp is not correctly rounded.
    size_t material_differs = 0;
    for (size_t i = 0; i < n; i++)
        material_differs += memcmp(&ref_material[i], &w.material[i], sizeof(float)) != 0;
    // The cost of one correctly rounded exp, over arguments of the tables' form.
    const int exp_calls = 200000;
    // The sum is printed at the end, which keeps the timed calls from being optimised away.
    double exp_sink = 0;
    t0 = clock_type::now();
    // The arguments are -i * i / 800 for i from 0 to 4095, over and over; i = 20 gives -0.5.
    for (int i = 0; i < exp_calls; i++)
        exp_sink += VExp((static_cast<double>(i % 4096) * (i % 4096) * (-0.5)) / (20.0 * 20.0));
    const double t_exp = seconds_since(t0) / exp_calls;
    t0 = clock_type::now();
    combine_affinity(c);
    double t_combine = seconds_since(t0);
    // The same voxel and strength that binary_heap_tracking starts from, as the results are
    // compared voxel by voxel.
    seed_record seed = {seed_x, seed_y, seed_z, 4096};
    t0 = clock_type::now();
    track_connectivity(c, &seed, 1);
    double t_bucket = seconds_since(t0);
    std::vector<uint16_t> reference, reference_fifo;
    t0 = clock_type::now();
    // The best max-min strength of a voxel does not depend on the order in which equal entries are
    // handled, so both tie rules must give the same map; only their memory access and time differ.
    binary_heap_tracking<false>(c, seed_x, seed_y, seed_z, reference);
    double t_binary = seconds_since(t0);
    t0 = clock_type::now();
    binary_heap_tracking<true>(c, seed_x, seed_y, seed_z, reference_fifo);
    double t_binary_fifo = seconds_since(t0);

    // The exchange cycles of `slaves` chunks, over the whole scene's
    // affinities cut to the chunks (with their overlap slices): as the
    // program runs them (one propagation per chunk through all cycles, each
    // cycle down to its threshold), and as they ran before (every cycle
    // propagating its seeds to the end). In the real run the chunks track
    // at the same time: a cycle lasts as long as its slowest chunk plus the
    // exchange.
    std::vector<chunk_span> spans = divide_chunks(s.slices, slaves);
    // Plays all chunks one after another in this process. `banded` selects the scheme by
    // thresholds; otherwise each cycle runs track_connectivity to its end. Each cycle's estimated
    // parallel time is appended to cycle_times, and the chunks' own slices are put together in
    // `joined`.
    auto run_cycles = [&](bool banded, std::vector<double> &cycle_times, std::vector<uint16_t> &joined) {
        std::vector<fuzzy_chunk> chunks(spans.size());
        std::vector<std::vector<uint16_t>> conn(spans.size());
        std::vector<track_session> sessions(spans.size(), track_session{nullptr, nullptr});
        std::vector<seed_list> lists(spans.size());
        for (size_t i = 0; i < spans.size(); i++) {
            fuzzy_chunk &h = chunks[i];
            // A shallow copy: tables, shells and image pointers stay shared with the whole scene,
            // and only the geometry, affinity and connectivity members are replaced below.
            h = c;
            h.num_of_slices = spans[i].num_of_slices;
            h.overlap_slices = spans[i].overlap_slices;
            h.depth = h.num_of_slices + h.overlap_slices;
            // Moves the start to the chunk's first slice. The affinities are not copied, so
            // neighbouring chunks see identical links in the slices they share.
            h.x_affinity = w.ax.data() + spans[i].first_slice * area;
            h.y_affinity = w.ay.data() + spans[i].first_slice * area;
            h.z_affinity = w.az.data() + spans[i].first_slice * area;
            // Each chunk gets its own map, overlap included, so strength crosses a chunk border
            // only through the exchange, as between separate processes.
            conn[i].assign(area * h.depth, 0);
            h.connectivity_map = conn[i].data();
            if (banded)
                track_open(h, sessions[i]);
        }
        // The seed goes only to the chunk that owns its slice, with z counted from that chunk's
        // start: in a chunk beginning at slice 60, slice 64 becomes 4.
        int k_seed = chunk_of_slice(spans, seed_z);
        lists[k_seed].seeds.push_back(
            {seed_x, seed_y, static_cast<int16_t>(seed_z - spans[k_seed].first_slice), 4096});
        // An all-zero slice for the chunks without an overlap, so each entry of `overlap` points
        // to a full slice.
        std::vector<uint16_t> none(area, 0);
        std::vector<const uint16_t *> first(spans.size()), overlap(spans.size());
        // 4097 is one above the strongest possible value, so at the first threshold no strength
        // counts as done yet.
        int threshold = next_cycle_threshold(spans.size(), 4097, highest_seed(lists));
        bool more;
        do {
            double slowest = 0;
            // Stays at -1 when no session has work left, and in the unbanded scheme, where nothing
            // is carried from one cycle to the next.
            int queued = -1;
            for (size_t i = 0; i < spans.size(); i++) {
                auto ti = clock_type::now();
                const int count = static_cast<int>(lists[i].seeds.size());
                if (banded) {
                    // Called even with an empty list, because a session may still hold entries
                    // from earlier cycles that lay below the previous threshold.
                    track_seed(chunks[i], sessions[i], lists[i].seeds.data(), count);
                    track_down_to(chunks[i], sessions[i], threshold);
                    queued = std::max(queued, track_pending(sessions[i]));
                } else if (count != 0) {
                    track_connectivity(chunks[i], lists[i].seeds.data(), count);
                }
                // The chunks would run side by side, so the cycle is charged with the slowest one
                // and not with the sum; the exchange is added after it.
                slowest = std::max(slowest, seconds_since(ti));
                first[i] = conn[i].data();
                overlap[i] =
                    spans[i].overlap_slices > 0 ? conn[i].data() + spans[i].num_of_slices * area : none.data();
            }
            auto te = clock_type::now();
            bool changed = exchange_shared_slices(spans, s.width, s.height, first, overlap, lists);
            // Has to follow the exchange, since highest_seed looks at the lists as the exchange
            // leaves them. Both sources count: the next band starts from the stronger of the
            // waiting entries and the new seeds.
            threshold = next_cycle_threshold(spans.size(), threshold, std::max(queued, highest_seed(lists)));
            // A cycle without changes in the shared slices does not end the banded scheme while
            // weaker entries are still queued in a session.
            more = changed || queued >= 0;
            cycle_times.push_back(slowest + seconds_since(te));
        } while (more);
        joined.assign(n, 0);
        for (size_t i = 0; i < spans.size(); i++) {
            track_close(sessions[i]);
            // Copies only the slices the chunk owns. Its overlap slices belong to the next chunk,
            // which writes them itself.
            std::copy(conn[i].begin(), conn[i].begin() + spans[i].num_of_slices * area,
                      joined.begin() + spans[i].first_slice * area);
        }
    };
    std::vector<double> cycle_times, whole_cycle_times;
    std::vector<uint16_t> joined, whole_joined;
    run_cycles(true, cycle_times, joined);
    run_cycles(false, whole_cycle_times, whole_joined);
    // Must come before the restore, or progress text still in the buffer would end up in the
    // report.
    fflush(stdout);
    dup2(saved_stdout, 1);
    close(devnull);
    close(saved_stdout);
    FILE *out = stdout;

    size_t differ = 0, reached = 0;
    for (size_t i = 0; i < n; i++) {
        // A voxel counts once, even if both heap versions disagree with the bucket queue.
        if (reference[i] != w.connectivity[i] || reference_fifo[i] != w.connectivity[i])
            differ++;
        // 2048 is half of the full strength of 4096.
        if (w.connectivity[i] >= 2048)
            reached++;
    }
    const double r_kernels = r_scale + r_homogeneity + r_material, t_kernels = t_scale + t_homogeneity + t_material;
    fprintf(out, "phases on one process (%d-bit, max_scale %d), reference kernels -> program's:\n", s.bits,
            max_scale);
    fprintf(out, "  tables and shells %7.3f s\n", t_tables);
    fprintf(out, "  scale            %8.3f s -> %7.3f s  (%.1f times faster)\n", r_scale, t_scale, r_scale / t_scale);
    fprintf(out, "  homogeneity      %8.3f s -> %7.3f s  (%.1f times faster)\n", r_homogeneity, t_homogeneity,
            r_homogeneity / t_homogeneity);
    fprintf(out, "  material         %8.3f s -> %7.3f s  (%.1f times faster)\n", r_material, t_material,
            r_material / t_material);
    fprintf(out, "  the three        %8.3f s -> %7.3f s  (%.1f times faster), scale and homogeneity %s\n", r_kernels,
            t_kernels, r_kernels / t_kernels, kernels_equal ? "identical" : "DIFFERENT");
    fprintf(out, "  material voxels differing from the first kernel's with the C library's exp: %zu\n",
            material_differs);
    fprintf(out, "  correctly rounded exp (VExp): %.2f us a call (%d calls, sum %.3g)\n", t_exp * 1e6, exp_calls,
            exp_sink);
    fprintf(out, "  combination      %8.3f s\n", t_combine);
    fprintf(out, "  tracking, bucket queue      %8.3f s\n", t_bucket);
    fprintf(out, "  tracking, binary heap       %8.3f s  (bucket queue %.2f times faster)\n", t_binary,
            t_binary / t_bucket);
    fprintf(out, "  tracking, binary heap, oldest first among equals %8.3f s  (bucket queue %.2f times faster)\n",
            t_binary_fifo, t_binary_fifo / t_bucket);
    fprintf(out, "  voxels where the three propagations differ: %zu\n", differ);
    fprintf(out, "  voxels connected at >= 2048: %zu\n", reached);
    auto print_cycles = [&](const char *how, const std::vector<double> &times) {
        double sum = 0;
        for (double t : times)
            sum += t;
        fprintf(out, "exchange cycles of %zu chunks, %s: %zu cycles, %.3f s:", spans.size(), how, times.size(), sum);
        for (double t : times)
            fprintf(out, " %.3f", t);
        fprintf(out, " s\n");
    };
    print_cycles("by thresholds", cycle_times);
    print_cycles("each to the end (before)", whole_cycle_times);
    // The two cycle schemes are compared with each other; the whole-scene map in w.connectivity is
    // not involved.
    const bool cycles_equal = joined == whole_joined;
    fprintf(out, "  the two give %s connectivity\n", cycles_equal ? "the same" : "DIFFERENT");

#ifdef FUZZYSEG_BENCH_ITK
    using image_type = itk::Image<unsigned short, 3>;
    image_type::Pointer image = image_type::New();
    image_type::RegionType region;
    image_type::SizeType size = {{static_cast<itk::SizeValueType>(s.width), static_cast<itk::SizeValueType>(s.height),
                                  static_cast<itk::SizeValueType>(s.slices)}};
    region.SetSize(size);
    image->SetRegions(region);
    image->Allocate();
    // Works as a plain copy because both buffers run with x fastest, then y, then z.
    std::copy(s.voxels.begin(), s.voxels.end(), image->GetBufferPointer());
    using filter_type = itk::ConfidenceConnectedImageFilter<image_type, itk::Image<unsigned char, 3>>;
    filter_type::Pointer filter = filter_type::New();
    filter->SetInput(image);
    // Each iteration accepts grey values within 2.5 standard deviations of the mean of the region
    // grown so far, then measures the region again.
    filter->SetMultiplier(2.5);
    filter->SetNumberOfIterations(5);
    // The first mean and deviation come from the 3 x 3 x 3 voxels around the seed.
    filter->SetInitialNeighborhoodRadius(1);
    filter->SetReplaceValue(1);
    image_type::IndexType index = {{seed_x, seed_y, seed_z}};
    filter->SetSeed(index);
    t0 = clock_type::now();
    filter->Update();
    double t_itk = seconds_since(t0);
    size_t grown = 0;
    const unsigned char *mask = filter->GetOutput()->GetBufferPointer();
    for (size_t i = 0; i < n; i++)
        grown += mask[i] != 0;
    fprintf(out, "ITK ConfidenceConnectedImageFilter (multiplier 2.5, 5 iterations): %.3f s, %zu voxels grown\n",
            t_itk, grown);
#else
    fprintf(out, "ITK ConfidenceConnectedImageFilter: not built (SUITE_WITH_ITK off)\n");
#endif
    // Released only here because the chunk copies made in run_cycles share these shells with c.
    free_scale_shells(&c.shells);
    // For the job's ratio in run.sh: the time the three kernels took before.
    fprintf(out, "kernel seconds saved: %.3f\n", r_kernels - t_kernels);
    // Material differences are left out on purpose, as they may come from the C library's exp
    // alone.
    return differ == 0 && kernels_equal && cycles_equal ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    // Both commands check the exact argument count before touching their arguments; anything else
    // gets the usage text and exit code 2.
    if (argc == 4 && strcmp(argv[1], "phantom") == 0)
        return write_phantom(argv[2], atoi(argv[3]));
    if (argc == 5 && strcmp(argv[1], "phases") == 0)
        return run_phases(argv[2], atoi(argv[3]), atoi(argv[4]));
    fprintf(stderr, "usage: %s phantom <out.IM0> <bits> | phases <in.IM0> <max_scale> <slaves>\n", argv[0]);
    return 2;
}
