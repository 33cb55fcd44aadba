#include "distkernel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "master_threads.h"

namespace distkernel {

Grid uniformGrid(int64_t nx, int64_t ny, int64_t nz, double sx, double sy, double sz) {
    Grid g;
    g.nx = nx;
    g.ny = ny;
    g.nz = nz;
    g.sx = sx;
    g.sy = sy;
    g.sz = sz;
    return g;
}

static bool positiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

void checkGrid(const Grid &grid) {
    if (grid.nx < 1 || grid.ny < 1 || grid.nz < 1)
        throw std::invalid_argument("the grid has an extent below 1 (" + std::to_string(grid.nx) + " x " +
                                    std::to_string(grid.ny) + " x " + std::to_string(grid.nz) + ")");
    if (grid.nx > std::numeric_limits<int32_t>::max() / grid.ny)
        throw std::invalid_argument("a slice of " + std::to_string(grid.nx) + " x " + std::to_string(grid.ny) +
                                    " voxels is too large (2^31 voxels or more)");
    if (grid.nz > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("a grid of " + std::to_string(grid.nz) + " slices is too deep (2^31 or more)");
    if (!positiveFinite(grid.sx) || !positiveFinite(grid.sy) || (grid.z.empty() && !positiveFinite(grid.sz)))
        throw std::invalid_argument("a voxel spacing is not a positive finite number");
    if (!grid.z.empty()) {
        if (static_cast<int64_t>(grid.z.size()) != grid.nz)
            throw std::invalid_argument("there are " + std::to_string(grid.z.size()) + " slice locations for " +
                                        std::to_string(grid.nz) + " slices");
        for (double v : grid.z)
            if (!std::isfinite(v)) throw std::invalid_argument("a slice location is not a finite number");
        bool up = grid.nz < 2 || grid.z[1] > grid.z[0];
        for (int64_t k = 1; k < grid.nz; ++k)
            if (up ? !(grid.z[k] > grid.z[k - 1]) : !(grid.z[k] < grid.z[k - 1]))
                throw std::invalid_argument("the slice locations are not strictly monotone (slice " +
                                            std::to_string(k) + ")");
    }
}

void parallelPieces(int threads, int64_t count, int64_t grain,
                    const std::function<void(int64_t begin, int64_t end)> &body) {
    parallelRanges(threads, count, grain, [&](int, int64_t begin, int64_t end) { body(begin, end); });
}

namespace {

// The lower envelope of the parabolas (q - pos)^2 + g of the sites of one
// line, built by pushing the sites in increasing position and queried at
// increasing positions q. Each site carries what the caller needs back:
// `site` (an in-plane index or a slice) and two offsets.
class Envelope {
public:
    explicit Envelope(int64_t longest) {
        size_t n = static_cast<size_t>(std::max<int64_t>(longest, 1));
        pos_.resize(n);
        g_.resize(n);
        site_.resize(n);
        u_.resize(n);
        v_.resize(n);
    }
    void reset() {
        top_ = -1;
        at_ = 0;
    }
    bool empty() const { return top_ < 0; }

    // With a, b the gaps between the top two sites and between the top and
    // the new one, the top is under neither neighbour anywhere when
    // (a + b) g_top - b g_below - a g_new > a b (a + b): the comparison of
    // the intersections written with differences of positions only, exact
    // on whole numbers.
    void push(double pos, double g, int32_t site, int32_t u, int32_t v) {
        while (top_ >= 1) {
            double a = pos_[top_] - pos_[top_ - 1];
            double b = pos - pos_[top_];
            if ((a + b) * g_[top_] - b * g_[top_ - 1] - a * g > a * b * (a + b))
                --top_;
            else
                break;
        }
        ++top_;
        pos_[top_] = pos;
        g_[top_] = g;
        site_[top_] = site;
        u_[top_] = u;
        v_[top_] = v;
    }

    // The site nearest to q; advances only to a strictly nearer site, so
    // that of equally near sites the one pushed first is kept.
    int64_t nearest(double q) {
        double d = pos_[at_] - q;
        double here = d * d + g_[at_];
        while (at_ < top_) {
            double e = pos_[at_ + 1] - q;
            double next = e * e + g_[at_ + 1];
            if (!(next < here)) break;
            ++at_;
            here = next;
        }
        return at_;
    }
    int32_t site(int64_t k) const { return site_[static_cast<size_t>(k)]; }
    int32_t u(int64_t k) const { return u_[static_cast<size_t>(k)]; }
    int32_t v(int64_t k) const { return v_[static_cast<size_t>(k)]; }

private:
    std::vector<double> pos_, g_;
    // 32-bit, so that storing a site cannot alias the 64-bit cursors.
    std::vector<int32_t> site_, u_, v_;
    int64_t top_ = -1;
    int64_t at_ = 0;
};

// The runs of equal labels of a line of n labels: calls run(a, b) for each
// run [a, b] in order. With Sites::Labelled the whole line is one run (its
// sites are inside it).
template <typename Label, typename Run>
void forRuns(const Label *lab, int64_t n, Sites sites, const Run &run) {
    if (sites == Sites::Labelled) {
        run(int64_t(0), n - 1);
        return;
    }
    int64_t a = 0;
    while (a < n) {
        int64_t b = a;
        while (b + 1 < n && lab[b + 1] == lab[a]) ++b;
        run(a, b);
        a = b + 1;
    }
}

// Pass along x of one row: xs[x] receives the x of the nearest site of the
// row, -1 when none; ties to the lower x.
template <typename Label>
void rowPass(const Label *lab, int64_t nx, Sites sites, int32_t *xs) {
    if (sites == Sites::Labelled) {
        int32_t last = -1;
        for (int64_t x = 0; x < nx; ++x) {
            if (lab[x] != 0) last = static_cast<int32_t>(x);
            xs[x] = last;
        }
        int32_t next = -1;
        for (int64_t x = nx - 1; x >= 0; --x) {
            if (lab[x] != 0) next = static_cast<int32_t>(x);
            if (next >= 0 && (xs[x] < 0 || next - x < x - xs[x])) xs[x] = next;
        }
        return;
    }
    // The sites of a run of equal labels are the voxels just before and
    // just after it.
    forRuns(lab, nx, sites, [&](int64_t a, int64_t b) {
        int64_t left = a - 1, right = b + 1 < nx ? b + 1 : -1;
        for (int64_t x = a; x <= b; ++x) {
            int64_t s = left >= 0 && (right < 0 || x - left <= right - x) ? left : right;
            xs[x] = static_cast<int32_t>(s);
        }
    });
}

// Pass along y of column x of one slice: on entry xsCol[y] is the row pass's
// x of (x, y) (stride nx), on return the in-plane index of the nearest site
// of the slice. labCol is the column's labels (stride nx).
template <typename Label>
void columnPass(const Label *lab, const Grid &grid, int64_t x, Sites sites, int32_t *plane, Envelope &env,
                std::vector<int32_t> &xs, std::vector<Label> &labs) {
    const int64_t nx = grid.nx, ny = grid.ny;
    for (int64_t y = 0; y < ny; ++y) {
        xs[static_cast<size_t>(y)] = plane[x + nx * y];
        labs[static_cast<size_t>(y)] = lab[x + nx * y];
    }
    const double sx = grid.sx, sy = grid.sy;
    forRuns(labs.data(), ny, sites, [&](int64_t a, int64_t b) {
        env.reset();
        const bool ends = sites == Sites::OtherLabel;
        if (ends && a > 0) env.push(sy * static_cast<double>(a - 1), 0.0, static_cast<int32_t>(x + nx * (a - 1)), 0, 0);
        for (int64_t y = a; y <= b; ++y) {
            int32_t fx = xs[static_cast<size_t>(y)];
            if (fx < 0) continue;
            double dx = sx * static_cast<double>(fx - x);
            env.push(sy * static_cast<double>(y), dx * dx, static_cast<int32_t>(fx + nx * y), 0, 0);
        }
        if (ends && b + 1 < ny) env.push(sy * static_cast<double>(b + 1), 0.0, static_cast<int32_t>(x + nx * (b + 1)), 0, 0);
        for (int64_t y = a; y <= b; ++y)
            plane[x + nx * y] = env.empty() ? -1 : static_cast<int32_t>(env.site(env.nearest(sy * static_cast<double>(y))));
    });
}

// Columns per block of the column stage: about 64 Ki voxels.
int64_t blockColumns(int64_t nz, int64_t columns) {
    int64_t b = std::max<int64_t>(65536 / std::max<int64_t>(nz, 1), 8);
    return std::min(b, columns);
}

// Position of slice k along the column stage's line: increasing with k,
// relative to slice 0 so that the squares stay small.
struct SlicePositions {
    explicit SlicePositions(const Grid &grid) : grid_(grid) {
        if (!grid.z.empty()) {
            bool up = grid.nz < 2 || grid.z[1] > grid.z[0];
            for (double v : grid.z) pos_.push_back(up ? v - grid.z[0] : grid.z[0] - v);
        } else {
            for (int64_t k = 0; k < grid.nz; ++k) pos_.push_back(grid.sz * static_cast<double>(k));
        }
    }
    double at(int64_t k) const { return pos_[static_cast<size_t>(k)]; }
    // The offset along z from slice k to slice s, as the final distance uses it.
    double offset(int64_t k, int64_t s) const {
        return grid_.z.empty() ? static_cast<double>(s - k) * grid_.sz
                               : grid_.z[static_cast<size_t>(s)] - grid_.z[static_cast<size_t>(k)];
    }

private:
    const Grid &grid_;
    std::vector<double> pos_;
};

float signedValue(float d, bool labelled, Sign sign) {
    switch (sign) {
    case Sign::Magnitude: return d;
    case Sign::Signed: return labelled && d != 0.0f ? -d : d;
    case Sign::Inside: return labelled ? d : 0.0f;
    case Sign::Outside: return labelled ? 0.0f : d;
    }
    return d;
}

}  // namespace

template <typename Label>
void nearestInSlices(const Label *labels, const Grid &grid, int64_t nz, Sites sites, int32_t *inPlane, int threads) {
    checkGrid(uniformGrid(grid.nx, grid.ny, std::max<int64_t>(nz, 1), grid.sx, grid.sy, 1.0));
    const int64_t nx = grid.nx, ny = grid.ny, plane = grid.plane();
    parallelPieces(threads, nz, 1, [&](int64_t z0, int64_t z1) {
        Envelope env(ny);
        std::vector<int32_t> xs(static_cast<size_t>(ny));
        std::vector<Label> labs(static_cast<size_t>(ny));
        for (int64_t z = z0; z < z1; ++z) {
            const Label *lab = labels + plane * z;
            int32_t *out = inPlane + plane * z;
            for (int64_t y = 0; y < ny; ++y) rowPass(lab + nx * y, nx, sites, out + nx * y);
            for (int64_t x = 0; x < nx; ++x) columnPass(lab, grid, x, sites, out, env, xs, labs);
        }
    });
}

template <typename Label>
void acrossColumns(const Label *labels, const Grid &grid, Sites sites, const int32_t *inPlane,
                   const ColumnPart<Label> &part, const Outputs<Label> &out, int threads,
                   const std::atomic<bool> *stop) {
    checkGrid(grid);
    if (part.step < 1 || part.firstRow < 0 || part.rows < 0 ||
        (part.rows > 0 && part.firstRow + part.step * (part.rows - 1) >= grid.ny))
        throw std::invalid_argument("the columns asked for lie outside the grid");
    const int64_t nx = grid.nx, nz = grid.nz, plane = grid.plane();
    const int64_t step = part.step, wx = (nx + step - 1) / step, width = wx * part.rows;
    const bool whole = step == 1 && part.firstRow == 0 && part.rows == grid.ny;
    if (!whole && out.nearestLabel && !part.siteLabels)
        throw std::invalid_argument("the nearest labels of a part of the columns need the labels of the in-plane sites");
    const double sx = grid.sx, sy = grid.sy, inverseNx = 1.0 / static_cast<double>(nx);
    const SlicePositions zpos(grid);
    if (width == 0) return;
    const int64_t block = blockColumns(nz, width);
    const int64_t blocks = (width + block - 1) / block;
    const float infinity = std::numeric_limits<float>::infinity();
    // Blocks are handed out one at a time, so that a thread slowed down by
    // others on the machine holds up no more than a block; every block's
    // result is the same whichever thread computes it.
    std::atomic<int64_t> nextBlock{0};
    parallelPieces(threads, std::min<int64_t>(blocks, std::max(threads, 1)), 1, [&](int64_t, int64_t) {
        Envelope env(nz + 2);
        std::vector<int32_t> f(static_cast<size_t>(block * nz));
        std::vector<Label> lab(static_cast<size_t>(block * nz));
        std::vector<float> dist(out.distance ? static_cast<size_t>(block * nz) : 0);
        for (int64_t k; (k = nextBlock++) < blocks;) {
            if (stop && stop->load(std::memory_order_relaxed)) break;
            const int64_t c0 = k * block, count = std::min(block, width - c0);
            // The whole block is read before anything is written (the
            // distances may lie over inPlane); column b at f[b * nz + z].
            for (int64_t z = 0; z < nz; ++z)
                for (int64_t b = 0; b < count; ++b) {
                    f[static_cast<size_t>(b * nz + z)] = inPlane[width * z + c0 + b];
                    lab[static_cast<size_t>(b * nz + z)] = labels[width * z + c0 + b];
                }
            for (int64_t b = 0; b < count; ++b) {
                const int64_t local = c0 + b;
                const int64_t x = step * (local % wx), y = part.firstRow + step * (local / wx), c = x + nx * y;
                const int32_t *fc = f.data() + b * nz;
                const Label *lc = lab.data() + b * nz;
                forRuns(lc, nz, sites, [&](int64_t a, int64_t e) {
                    env.reset();
                    const bool ends = sites == Sites::OtherLabel;
                    if (ends && a > 0) env.push(zpos.at(a - 1), 0.0, static_cast<int32_t>(a - 1), 0, 0);
                    for (int64_t z = a; z <= e; ++z) {
                        int32_t s = fc[z];
                        if (s < 0) continue;
                        // The row of s by a multiplication: for s below 2^31
                        // (s + 0.5) / nx lies at least 0.5 / nx from a whole
                        // number, far beyond the error of the product.
                        int32_t fy = static_cast<int32_t>((static_cast<double>(s) + 0.5) * inverseNx);
                        int32_t dx = static_cast<int32_t>(s - fy * nx - x), dy = static_cast<int32_t>(fy - y);
                        double mx = sx * dx, my = sy * dy;
                        env.push(zpos.at(z), my * my + mx * mx, static_cast<int32_t>(z), dx, dy);
                    }
                    if (ends && e + 1 < nz) env.push(zpos.at(e + 1), 0.0, static_cast<int32_t>(e + 1), 0, 0);
                    for (int64_t z = a; z <= e; ++z) {
                        const bool labelled = lc[z] != 0;
                        const int64_t at = local + width * z;
                        if (env.empty()) {
                            if (out.distance) dist[static_cast<size_t>(b * nz + z)] = signedValue(infinity, labelled, out.sign);
                            if (out.feature) out.feature[at] = -1;
                            if (out.nearestLabel) out.nearestLabel[at] = 0;
                            continue;
                        }
                        const int64_t l = env.nearest(zpos.at(z));
                        const int64_t zs = env.site(l);
                        const int64_t site = c + env.u(l) + nx * env.v(l) + plane * zs;
                        if (out.distance) {
                            double mz = zpos.offset(z, zs), my = sy * env.v(l), mx = sx * env.u(l);
                            double d2 = (mz * mz + my * my) + mx * mx;
                            float d = static_cast<float>(out.value == Value::Squared ? d2 : std::sqrt(d2));
                            dist[static_cast<size_t>(b * nz + z)] = signedValue(d, labelled, out.sign);
                        }
                        if (out.feature) out.feature[at] = site;
                        if (out.nearestLabel) {
                            // A site in the column itself is the voxel there;
                            // any other is the in-plane site of slice zs.
                            if (whole) out.nearestLabel[at] = labels[site];
                            else if (env.u(l) == 0 && env.v(l) == 0) out.nearestLabel[at] = lc[zs];
                            else out.nearestLabel[at] = part.siteLabels[local + width * zs];
                        }
                    }
                });
            }
            if (out.distance)
                for (int64_t z = 0; z < nz; ++z)
                    for (int64_t b = 0; b < count; ++b)
                        out.distance[width * z + c0 + b] = dist[static_cast<size_t>(b * nz + z)];
        }
    });
}

template <typename Label>
void acrossSlices(const Label *labels, const Grid &grid, Sites sites, const int32_t *inPlane,
                  const Outputs<Label> &out, int threads, const std::atomic<bool> *stop) {
    ColumnPart<Label> whole;
    whole.rows = grid.ny;
    acrossColumns(labels, grid, sites, inPlane, whole, out, threads, stop);
}

template <typename Label>
void siteLabelsInSlices(const Label *labels, int64_t plane, int64_t nz, const int32_t *inPlane, Label *siteLabels,
                        int threads) {
    parallelPieces(threads, nz, 1, [&](int64_t z0, int64_t z1) {
        for (int64_t z = z0; z < z1; ++z) {
            const Label *lab = labels + plane * z;
            const int32_t *s = inPlane + plane * z;
            Label *to = siteLabels + plane * z;
            for (int64_t i = 0; i < plane; ++i) to[i] = s[i] < 0 ? Label(0) : lab[s[i]];
        }
    });
}

template <typename Label>
void transform(const Label *labels, const Grid &grid, Sites sites, const Outputs<Label> &out, int threads) {
    checkGrid(grid);
    std::vector<int32_t> temporary;
    int32_t *inPlane;
    if (out.distance) {
        inPlane = reinterpret_cast<int32_t *>(out.distance);
    } else {
        temporary.resize(static_cast<size_t>(grid.count()));
        inPlane = temporary.data();
    }
    nearestInSlices(labels, grid, grid.nz, sites, inPlane, threads);
    acrossSlices(labels, grid, sites, inPlane, out, threads);
}

#define DISTKERNEL_INSTANTIATE(T)                                                                          \
    template void nearestInSlices<T>(const T *, const Grid &, int64_t, Sites, int32_t *, int);             \
    template void acrossSlices<T>(const T *, const Grid &, Sites, const int32_t *, const Outputs<T> &, int,   \
                                  const std::atomic<bool> *);                                               \
    template void acrossColumns<T>(const T *, const Grid &, Sites, const int32_t *, const ColumnPart<T> &,  \
                                   const Outputs<T> &, int, const std::atomic<bool> *);                     \
    template void siteLabelsInSlices<T>(const T *, int64_t, int64_t, const int32_t *, T *, int);            \
    template void transform<T>(const T *, const Grid &, Sites, const Outputs<T> &, int);

DISTKERNEL_INSTANTIATE(uint8_t)
DISTKERNEL_INSTANTIATE(int8_t)
DISTKERNEL_INSTANTIATE(uint16_t)
DISTKERNEL_INSTANTIATE(int16_t)
DISTKERNEL_INSTANTIATE(uint32_t)
DISTKERNEL_INSTANTIATE(int32_t)
DISTKERNEL_INSTANTIATE(uint64_t)
DISTKERNEL_INSTANTIATE(int64_t)

}  // namespace distkernel
