// The kernels as first written: every offset of every shell visited for
// every voxel, each with its bounds test, and the material's Gaussian
// evaluated per offset (by the function the caller gives).
#include "reference_kernels.h"

#include "kernel_parts.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// For each pair of neighbours along each direction, the surroundings of one voxel are compared
// with those of the other, offset by offset, and the weighted differences are turned into an
// affinity from 0 to FUZZY_FULL_CONNECTION. The scale image must be filled before.
template <typename Voxel>
void homogeneity_of(fuzzy_chunk &c, const Voxel *data)
{
    const int pcol = c.pcol, prow = c.prow, depth = c.depth;
    const size_t area = static_cast<size_t>(pcol) * prow;
    const int cutoff = c.cutoff_threshold;
    pair_range ranges[3];
    pair_ranges(c, ranges);

    const int max_r = c.max_scale;
    const std::vector<double> weights = shell_weights(c);

    for (int direction = 0; direction < 3; direction++) {
        const pair_range &range = ranges[direction];
        uint16_t *out = direction_array(c, direction);
        // The distance in the buffer from a voxel to its partner. With 10 columns and 8 rows, dz =
        // 1 alone gives 80, dy = 1 gives 10 and dx = 1 gives 1.
        const ptrdiff_t step = range.dz * static_cast<ptrdiff_t>(area) + range.dy * pcol + range.dx;
        // The limits of the range have to keep q inside the buffer, because data[q] is read below
        // without a test.
        for (int z = 0; z < range.slices; z++)
            for (int y = 0; y < range.rows; y++)
                for (int x = 0; x < range.columns; x++) {
                    const size_t p = z * area + static_cast<size_t>(y) * pcol + x;
                    const size_t q = p + step;
                    if (data[p] < cutoff || data[q] < cutoff) {
                        out[p] = 0;
                        continue;
                    }
                    int r = c.scale_image[p] < c.scale_image[q] ? c.scale_image[p] : c.scale_image[q];
                    // With no shell to compare there is no difference to count. The loop below
                    // would come to the same value, since both totals would stay 0.
                    if (r == 0) {
                        out[p] = FUZZY_FULL_CONNECTION;
                        continue;
                    }
                    // The weight table has max_r + 1 entries per radius, so a larger r would index
                    // past it. For max_r = 8, r = 3 and k = 2 the entry is 3 * 9 + 2 = 29.
                    if (r > max_r)
                        r = max_r;
                    double total_plus = 0, total_minus = 0;
                    // The small start values keep the division below defined even if every offset
                    // falls outside the chunk.
                    double weight_plus = 0.00001, weight_minus = 0.00001;
                    for (int k = 0; k < r; k++) {
                        const double w = weights[r * (max_r + 1) + k];
                        double sum_plus = 0, sum_minus = 0;
                        const int16_t *o = c.shells.offsets[k];
                        for (int i = 0; i < c.shells.count[k]; i++, o += 3) {
                            /* p + o and q + o both inside the chunk buffer */
                            int pz = z + o[0], py = y + o[1], px = x + o[2];
                            int qz = pz + range.dz, qy = py + range.dy, qx = px + range.dx;
                            if (pz < 0 || pz >= depth || py < 0 || py >= prow || px < 0 || px >= pcol)
                                continue;
                            // The partner needs its own test: p + o can lie inside while q + o has
                            // already left the chunk, and reading it could run into the next row
                            // or slice.
                            if (qz < 0 || qz >= depth || qy < 0 || qy >= prow || qx < 0 || qx >= pcol)
                                continue;
                            const size_t po = pz * area + static_cast<size_t>(py) * pcol + px;
                            const int delta = static_cast<int>(data[po]) - static_cast<int>(data[po + step]);
                            // Rises and falls are summed apart, so that differences in both
                            // directions cancel and a steady step between the two sides remains.
                            // With weight 1 and two differences that each count 0.5, one of each
                            // sign gives an affinity near 1, and two of the same sign give about
                            // 0.5.
                            if (delta < 0) {
                                sum_minus += 1 - static_cast<double>(c.homogeneity_map[-delta]);
                                weight_minus += w;
                            } else {
                                sum_plus += 1 - static_cast<double>(c.homogeneity_map[delta]);
                                weight_plus += w;
                            }
                        }
                        total_plus += w * sum_plus;
                        total_minus += w * sum_minus;
                    }
                    double h = 1 - fabs(total_plus - total_minus) / (weight_plus + weight_minus);
                    // The cast drops the fraction, so the stored affinity is rounded down.
                    out[p] = static_cast<uint16_t>(h * FUZZY_FULL_CONNECTION);
                }
    }
}

// Each voxel gets the best fit among the objects, where a fit is the mean Gaussian of its
// neighbourhood against the object's mean and sigma. Sigma must not be 0, as its square is a
// divisor.
template <typename Voxel>
void material_of(fuzzy_chunk &c, const Voxel *data, double (*gaussian)(double))
{
    const int pcol = c.pcol, prow = c.prow, depth = c.depth;
    const size_t area = static_cast<size_t>(pcol) * prow;
    // Only slices before end_slice get a result, but neighbours are tested against depth, so the
    // slices beyond are still read.
    const int end_slice = chunk_end_slice(c);
    float largest = 0;
    for (int z = 0; z < end_slice; z++)
        for (int y = 0; y < prow; y++)
            for (int x = 0; x < pcol; x++) {
                const size_t p = z * area + static_cast<size_t>(y) * pcol + x;
                if (data[p] < c.cutoff_threshold) {
                    c.material_map[p] = 0;
                    continue;
                }
                int s = c.scale_image[p];
                if (s > c.max_scale)
                    s = c.max_scale;
                double best = 0;
                for (int i = 0; i < c.num_of_objects; i++) {
                    const double sigma2 = c.object_sigma[i] * c.object_sigma[i];
                    double sum = 0;
                    int count = 0;
                    for (int k = 0; k < s; k++) {
                        const int16_t *o = c.shells.offsets[k];
                        for (int j = 0; j < c.shells.count[k]; j++, o += 3) {
                            int nz = z + o[0], ny = y + o[1], nx = x + o[2];
                            if (nz < 0 || nz >= depth || ny < 0 || ny >= prow || nx < 0 || nx >= pcol)
                                continue;
                            int d = static_cast<int>(data[nz * area + static_cast<size_t>(ny) * pcol + nx]) -
                                    c.object_mean[i];
                            // A neighbour 10 away from the mean with sigma 10 gives -0.5 * 100 /
                            // 100 = -0.5, and about 0.607 from the Gaussian. The square is taken
                            // in double because a difference of 50000 would overflow a 32-bit int.
                            sum += gaussian((-0.5 * (static_cast<double>(d) * d)) / sigma2);
                            count++;
                        }
                    }
                    double fit = count > 0 ? sum / count : 0;
                    if (i == 0 || fit > best)
                        best = fit;
                }
                c.material_map[p] = static_cast<float>(best);
                // Compared as stored, in float, so that largest is exactly a value of the map and
                // not a double that was rounded on storing.
                if (c.material_map[p] > largest)
                    largest = c.material_map[p];
            }
    // Has to wait until the loops are done, since any later voxel may still raise largest.
    normalise_material(c, largest);
}

// The scale of a voxel is the first shell that differs too much from the mean around it. Voxels
// below the cutoff keep scale 1.
template <typename Voxel>
void scale_of(fuzzy_chunk &c, const Voxel *data)
{
    const int pcol = c.pcol, prow = c.prow, depth = c.depth;
    const size_t area = static_cast<size_t>(pcol) * prow;
    const int end_slice = chunk_end_slice(c);
    const double tolerance = c.tolerance;

    const mean_weights weights;

    for (int z = 0; z < end_slice; z++)
        for (int y = 0; y < prow; y++)
            for (int x = 0; x < pcol; x++) {
                const size_t p = z * area + static_cast<size_t>(y) * pcol + x;
                const int v = data[p];
                int scale = 1;
                if (v >= c.cutoff_threshold) {
                    const int mean = local_mean(c, weights, data, x, y, z, v);
                    if (c.max_scale > 1) {
                        // Holds when no shell stops the loop. Shell 0 is not tested, so the
                        // smallest result is 1.
                        scale = c.max_scale;
                        for (int k = 1; k < c.max_scale; k++) {
                            const int16_t *o = c.shells.offsets[k];
                            double outside = 0, inside = 0;
                            for (int i = 0; i < c.shells.count[k]; i++, o += 3) {
                                int nz = z + o[0], ny = y + o[1], nx = x + o[2];
                                // A coordinate outside the chunk falls back to the centre's, each
                                // axis by itself, so the offset still counts. At x = 0 an offset
                                // of +1 in y and -1 in x reads the voxel at x = 0, y + 1.
                                if (nz < 0 || nz >= depth)
                                    nz = z;
                                if (ny < 0 || ny >= prow)
                                    ny = y;
                                if (nx < 0 || nx >= pcol)
                                    nx = x;
                                int u = data[nz * area + static_cast<size_t>(ny) * pcol + nx];
                                double g = c.scale_map[abs(u - mean)];
                                outside += 1 - g;
                                inside += g;
                            }
                            // inside + outside is the number of offsets in the shell. With 6
                            // offsets and a tolerance of 13.5 the limit is 81: an outside sum of
                            // 1.0 gives 100 and stops, 0.8 gives 80 and goes on.
                            if (100 * outside >= tolerance * (inside + outside)) {
                                scale = k;
                                break;
                            }
                        }
                    }
                }
                // One byte per voxel, so max_scale must not exceed 255.
                c.scale_image[p] = static_cast<uint8_t>(scale);
            }
}

}  // namespace

// Run this first on a chunk: the other two kernels read the scale_image it fills. Any depth other
// than 8 bits is read through data16.
void reference_compute_scale(fuzzy_chunk &c)
{
    if (c.num_of_bits == 8)
        scale_of(c, c.data8);
    else
        scale_of(c, c.data16);
}

void reference_homogeneity_affinity(fuzzy_chunk &c)
{
    if (c.num_of_bits == 8)
        homogeneity_of(c, c.data8);
    else
        homogeneity_of(c, c.data16);
}

void reference_material(fuzzy_chunk &c, double (*gaussian)(double))
{
    if (c.num_of_bits == 8)
        material_of(c, c.data8, gaussian);
    else
        material_of(c, c.data16, gaussian);
}
