/*
 * scale.cpp - the Gaussian tables, the scale shells and the per-voxel scale.
 *
 * The scale of a voxel is the first shell radius k at which at least
 * `tolerance` per cent of shell k, weighted by 1 - G, differs from the
 * voxel's local mean (G = scale_map[|u - mean|], a Gaussian of width
 * 2 sigma); voxels below the cutoff have scale 1, and a voxel whose every
 * shell stays homogeneous has max_scale.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzzy_kernels.h"
#include "kernel_parts.h"
#include "vexp.h"

// One past the last slice to compute: the chunk's own slices plus one overlap slice when there is
// any overlap. Ten slices with an overlap of 2 give 11; at the end of the scene, with overlap 0,
// they give 10.
int chunk_end_slice(const fuzzy_chunk &c)
{
    return c.num_of_slices + (c.overlap_slices > 0 ? 1 : 0);
}

// The cast on the first factor keeps the whole product in size_t, where int could overflow on a
// large chunk.
size_t chunk_voxels(const fuzzy_chunk &c)
{
    return static_cast<size_t>(c.depth) * c.pcol * c.prow;
}

// The search starts from 0, so an empty chunk gives 0.
int chunk_max_value(const fuzzy_chunk &c)
{
    size_t n = chunk_voxels(c);
    int best = 0;
    if (c.num_of_bits == 8) {
        for (size_t i = 0; i < n; i++)
            if (c.data8[i] > best)
                best = c.data8[i];
    } else {
        for (size_t i = 0; i < n; i++)
            if (c.data16[i] > best)
                best = c.data16[i];
    }
    return best;
}

// The tables are indexed by the difference of two intensities, which for values from 0 to
// `largest` is at most `largest`, hence the + 1. Taking the data's own maximum as well covers
// voxels above the stated largest intensity: 4095 stated and 5000 found give 5001 entries, while
// small values still give 2701.
int table_entries(int largest_intensity, int data_max)
{
    int largest = 2700;
    if (largest_intensity > largest)
        largest = largest_intensity;
    if (data_max > largest)
        largest = data_max;
    return largest + 1;
}

// Both arrays need room for `entries` floats, and sigma must not be 0, or entry 0 would divide 0
// by 0. The scale table is twice as wide: for sigma 10 and d = 20 its exponent is -200 / 400 =
// -0.5, against -200 / 100 = -2 for homogeneity.
void fill_gaussian_tables(float *scale_map, float *homogeneity_map, int entries, double sigma)
{
    for (int d = 0; d < entries; d++) {
        // Squared in double because an int product overflows from d = 46341 on.
        double d2 = static_cast<double>(d) * d;
        scale_map[d] = static_cast<float>(VExp((d2 * (-0.5)) / ((4 * sigma) * sigma)));
        homogeneity_map[d] = static_cast<float>(VExp((d2 * (-0.5)) / (sigma * sigma)));
    }
}

// Expresses the voxel sizes in units of the smallest: 0.5, 0.5 and 1.5 give 1, 1 and 3. A slice
// spacing of 0, as in a one-slice scene, is kept out of the minimum, where it would become the
// divisor, and gives *fz = 0.
void compute_voxel_factors(float sx, float sy, float sz, double *fx, double *fy, double *fz)
{
    float s = sx;
    if (s > sy)
        s = sy;
    if (sz != 0 && s > sz)
        s = sz;
    *fx = static_cast<double>(sx) / s;
    *fy = static_cast<double>(sy) / s;
    *fz = static_cast<double>(sz) / s;
}

// Shell k holds the offsets with length up to k + 0.5 that no earlier shell took. With all factors
// 1, shell 0 is the voxel itself and shell 1 has 18 offsets: 6 at length 1 and 12 at 1.41, while
// the corners at 1.73 wait for shell 2. Returns 0, or 1 when memory runs out, with everything
// already freed.
int build_scale_shells(scale_shell_set *shells, int max_scale, double fx, double fy, double fz)
{
    shells->max_scale = max_scale;
    // Zeroed so that free_scale_shells can run after a failure halfway: shells not yet built are
    // null. The loop fills entries 0 to max_scale - 1; the last one stays empty.
    shells->offsets = static_cast<int16_t **>(calloc(max_scale + 1, sizeof(int16_t *)));
    shells->count = static_cast<int *>(calloc(max_scale + 1, sizeof(int)));
    // The widest reach is max_scale + 1, so every index stays inside the cube. For max_scale 8, t
    // is 26 and centre 13, and the indices run from 4 to 22.
    const int t = 2 * max_scale + 10;
    const int centre = max_scale + 5;
    /* One mark per offset: 0 not yet in a shell, 2 taken by the shell being
       built, 1 in an earlier shell. */
    unsigned char *marks = static_cast<unsigned char *>(calloc(static_cast<size_t>(t) * t * t, 1));
    if (shells->offsets == NULL || shells->count == NULL || marks == NULL) {
        free(marks);
        free_scale_shells(shells);
        return 1;
    }
    if (fuzzy_progress_lines)
        printf("tti1 = %d, scale_info.max_scale = %d \n", t, max_scale);
    auto mark = [&](int dz, int dy, int dx) -> unsigned char & {
        return marks[(static_cast<size_t>(dz + centre) * t + (dy + centre)) * t + (dx + centre)];
    };
    for (int k = 0; k < max_scale; k++) {
        const int reach = k + 2;
        int count = 0;
        for (int dz = -reach; dz <= reach; dz++)
            for (int dy = -reach; dy <= reach; dy++)
                for (int dx = -reach; dx <= reach; dx++) {
                    unsigned char &m = mark(dz, dy, dx);
                    // The length test below has only an upper limit; skipping offsets already
                    // marked is what makes the shell a ring and not a full ball.
                    if (m != 0)
                        continue;
                    double ly = dy * fy, lz = dz * fz, lx = dx * fx;
                    double length = sqrt(ly * ly + lz * lz + lx * lx);
                    if (length <= k + 0.5) {
                        count++;
                        m = 2;
                    }
                }
        shells->count[k] = count;
        // An empty shell still asks for one triple, because malloc(0) may return null and would
        // look like a failure.
        shells->offsets[k] = static_cast<int16_t *>(malloc(sizeof(int16_t) * 3 * (count > 0 ? count : 1)));
        if (shells->offsets[k] == NULL) {
            free(marks);
            free_scale_shells(shells);
            return 1;
        }
        int16_t *out = shells->offsets[k];
        // The second scan meets exactly the offsets just marked 2, so it writes `count` triples,
        // in the order dz, dy, dx. Turning each mark to 1 keeps them out of later shells.
        for (int dz = -reach; dz <= reach; dz++)
            for (int dy = -reach; dy <= reach; dy++)
                for (int dx = -reach; dx <= reach; dx++) {
                    unsigned char &m = mark(dz, dy, dx);
                    if (m == 2) {
                        m = 1;
                        *out++ = static_cast<int16_t>(dz);
                        *out++ = static_cast<int16_t>(dy);
                        *out++ = static_cast<int16_t>(dx);
                    }
                }
    }
    free(marks);
    return 0;
}

// Also clears up a partly built set. The loop runs to max_scale inclusive, matching the max_scale
// + 1 pointers allocated, and the pointers are nulled so that a second call finds nothing to free.
void free_scale_shells(scale_shell_set *shells)
{
    if (shells->offsets != NULL)
        for (int k = 0; k <= shells->max_scale; k++)
            free(shells->offsets[k]);
    free(shells->offsets);
    free(shells->count);
    shells->offsets = NULL;
    shells->count = NULL;
}

/* The scale of voxels of one row from their local means: shell after shell
   until the weighted share of differing offsets reaches the tolerance.
   Four voxels at a time where no offset needs its x clamped; each lane
   keeps the sums of the straightforward loop. */
template <typename Voxel>
void scale_row(fuzzy_chunk &c, const Voxel *data, const shell_row &row, size_t row_p, const int *mean,
               const bool *grows)
{
    const int pcol = c.pcol;
    const double tolerance = c.tolerance;
    const lanes2 zero = {0, 0}, one = {1, 1};
    const float *table = c.scale_map;
    // The percentage test without a division. With 18 offsets, outside 2 and inside 16, a
    // tolerance of 10 is reached: 200 >= 180. For an empty shell both sides are 0 and the test
    // holds.
    auto reaches = [&](double outside, double inside) { return 100 * outside >= tolerance * (inside + outside); };
    for (int x = 0; x < pcol;) {
        // All four voxels must lie in the range that needs no clamping; the row's edges, and a
        // remainder of fewer than four, go one at a time through the code below.
        if (x >= row.x_begin && x + 4 <= row.x_end) {
            bool open[4];
            int open_count = 0;
            for (int l = 0; l < 4; l++) {
                open[l] = grows[x + l];
                open_count += open[l];
                // Written as the final answer in advance: max_scale stands if no shell stops the
                // voxel, and 1 stands if it may not grow.
                c.scale_image[row_p + x + l] = static_cast<uint8_t>(open[l] ? c.max_scale : 1);
            }
            const Voxel *base = data + row_p + x;
            const int m0 = mean[x], m1 = mean[x + 1], m2 = mean[x + 2], m3 = mean[x + 3];
            // Shell max_scale itself is never tested, since it is the result when all before it
            // pass. The loop ends early once all four lanes are decided.
            for (int k = 1; k < c.max_scale && open_count > 0; k++) {
                lanes2 outside0 = zero, inside0 = zero, outside1 = zero, inside1 = zero;
                for (int j = row.start[k]; j < row.start[k + 1]; j++) {
                    // One offset serves four neighbouring voxels: v[0] to v[3] are the same
                    // neighbour as seen from x to x + 3.
                    const Voxel *v = base + row.offsets[j];
                    const lanes2 g0 = {table[abs(v[0] - m0)], table[abs(v[1] - m1)]};
                    const lanes2 g1 = {table[abs(v[2] - m2)], table[abs(v[3] - m3)]};
                    outside0 += one - g0;
                    inside0 += g0;
                    outside1 += one - g1;
                    inside1 += g1;
                }
                const double outside[4] = {outside0[0], outside0[1], outside1[0], outside1[1]};
                const double inside[4] = {inside0[0], inside0[1], inside1[0], inside1[1]};
                // Sums go on for lanes already decided, but `open` keeps a later shell from
                // replacing the first one that reached the tolerance.
                for (int l = 0; l < 4; l++)
                    if (open[l] && reaches(outside[l], inside[l])) {
                        c.scale_image[row_p + x + l] = static_cast<uint8_t>(k);
                        open[l] = false;
                        open_count--;
                    }
            }
            x += 4;
            continue;
        }
        int scale = 1;
        if (grows[x]) {
            scale = c.max_scale;
            for (int k = 1; k < c.max_scale; k++) {
                double outside = 0, inside = 0;
                for (int j = row.start[k]; j < row.start[k + 1]; j++) {
                    const int nx = x + row.dx[j];
                    // Past either end of the row the dx part is taken back out, so the neighbour
                    // is read in the voxel's own column. With 100 voxels a row, x = 0 and the
                    // offset -101 (one row up, one left) becomes -100.
                    const ptrdiff_t o = nx < 0 || nx >= pcol ? row.offsets[j] - row.dx[j] : row.offsets[j];
                    int u = data[row_p + x + o];
                    double g = table[abs(u - mean[x])];
                    outside += 1 - g;
                    inside += g;
                }
                if (reaches(outside, inside)) {
                    scale = k;
                    break;
                }
            }
        }
        c.scale_image[row_p + x] = static_cast<uint8_t>(scale);
        x++;
    }
}

template <typename Voxel>
static void compute_scale_of(fuzzy_chunk &c, const Voxel *data)
{
    const int pcol = c.pcol, prow = c.prow;
    const size_t area = static_cast<size_t>(pcol) * prow;
    const int end_slice = chunk_end_slice(c);

    const mean_weights weights;
    /* Slices are independent: each is a piece of its own. */
    run_pieces(c.threads, end_slice, [&](int, int z) {
        // Looked at once per slice: a slice already begun is finished, and one that finds the stop
        // leaves its part of the scale image unwritten.
        if (chunk_stopped(c))
            return;
        // These buffers belong to one piece, so slices running at the same time share only data
        // they read, and each writes its own rows of the scale image.
        shell_row row;
        std::vector<int> mean(pcol);
        // A plain bool array, because std::vector<bool> packs its bits and has no bool pointer to
        // hand to scale_row.
        std::unique_ptr<bool[]> grows(new bool[pcol]);
        for (int y = 0; y < prow; y++) {
            const size_t row_p = z * area + static_cast<size_t>(y) * pcol;
            for (int x = 0; x < pcol; x++) {
                const int v = data[row_p + x];
                mean[x] = v;
                grows[x] = false;
                // A voxel below the cutoff skips the local mean and keeps grows false, which
                // scale_row turns into scale 1.
                if (v < c.cutoff_threshold)
                    continue;
                mean[x] = local_mean(c, weights, data, x, y, z, v);
                grows[x] = c.max_scale > 1;
            }
            // The offsets depend on the row but not on x, so they are worked out once here and
            // must be ready before scale_row walks the row.
            row_offsets(c, c.max_scale, z, y, 0, 0, 0, true, row);
            scale_row(c, data, row, row_p, mean.data(), grows.get());
        }
    });
}

// Fills c.scale_image; c.scale_map must have been filled first, with an entry for every difference
// that can occur. A depth other than 8 is read as 16-bit data.
void compute_scale(fuzzy_chunk &c)
{
    if (fuzzy_progress_lines)
        printf("chunk_info.num_of_bits = %d, end_slice = %d, prow = %d, pcol = %d \n", c.num_of_bits,
               chunk_end_slice(c), c.prow, c.pcol);
    if (c.num_of_bits == 8)
        compute_scale_of(c, c.data8);
    else
        compute_scale_of(c, c.data16);
    if (fuzzy_progress_lines)
        printf("scale computation is done...\n");
}
