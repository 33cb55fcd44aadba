/*
 * Turns places typed by a user into the x, y, z indices of a scene voxel and refuses those outside
 * the image. Comma lists become three numbers, the form both index functions take: one reads them
 * as voxel counts, the other as a point in mm, LPS or RAS. Nothing is kept between calls, and each
 * refusal is a ConvertError that begins with the caller's what.
 */
#include "placement.h"

#include <cmath>
#include <cstdio>

#include "vnumber.h"

namespace orvelan {

using im0::ConvertError;
using im0::Geometry;

// The text is cut at commas and every piece must parse, so empty text, "1,,2" and a trailing comma
// are refused and the result is never empty.
std::vector<double> parseNumbers(const std::string &text, const std::string &what) {
    std::vector<double> values;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        double v = 0.0;
        if (item.empty() || VParseReal(item.c_str(), what.c_str(), &v, nullptr, 0) != 0)
            throw ConvertError(what + ": '" + text + "' is not a number or a list X,Y,Z of numbers");
        values.push_back(v);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return values;
}

std::array<double, 3> threeNumbers(const std::string &text, const std::string &what) {
    std::vector<double> v = parseNumbers(text, what);
    if (v.size() == 1) return {v[0], v[0], v[0]};
    if (v.size() == 3) return {v[0], v[1], v[2]};
    throw ConvertError(what + ": '" + text + "' needs one value or three (X,Y,Z)");
}

namespace {

std::string triple(const std::array<double, 3> &p) {
    char t[120];
    std::snprintf(t, sizeof t, "%g,%g,%g", p[0], p[1], p[2]);
    return t;
}

std::string extents(const Geometry &g) {
    return std::to_string(g.nx) + " x " + std::to_string(g.ny) + " x " + std::to_string(g.nz);
}

}  // namespace

SceneIndex sceneIndexOfVoxel(const Geometry &g, bool reversed, const std::array<double, 3> &ijk,
                             const std::string &what) {
    const int n[3] = {g.nx, g.ny, g.nz};
    int v[3];
    for (int a = 0; a < 3; ++a) {
        // NaN fails here, as it equals nothing, and an infinity fails the range test next, so the
        // cast below sees only whole numbers from 0 to n - 1.
        if (ijk[a] != std::floor(ijk[a]))
            throw ConvertError(what + ": " + triple(ijk) + " is not a voxel index (whole numbers)");
        if (ijk[a] < 0 || ijk[a] >= n[a])
            throw ConvertError(what + ": voxel " + triple(ijk) + " lies outside the image of " + extents(g) +
                               " voxels (indices count from 0)");
        v[a] = static_cast<int>(ijk[a]);
    }
    // A reversed image counts its slices from the other end: with nz 10, typed slice 2 becomes 7.
    return {v[0], v[1], reversed ? g.nz - 1 - v[2] : v[2]};
}

SceneIndex sceneIndexOfPoint(const Geometry &g, const std::array<double, 3> &typed, const std::string &what,
                             bool ras) {
    // RAS differs from the scene's LPS frame in the signs of x and y.
    auto frame = [ras](std::array<double, 3> p) {
        if (ras) p = {-p[0], -p[1], p[2]};
        return p;
    };
    const std::array<double, 3> point = frame(typed);
    // point - origin = x*sx*a0 + y*sy*a1 + d*a2, d measured from the first
    // location along the third axis; solved by Cramer's rule.
    double m[3][3], b[3];
    // The first two columns are one voxel step, so c[0] and c[1] come out in voxels; the third is
    // the bare axis, so c[2] stays in the unit of locations, whose gaps may differ.
    for (int r = 0; r < 3; ++r) {
        m[r][0] = g.spacingX * g.axes[0][r];
        m[r][1] = g.spacingY * g.axes[1][r];
        m[r][2] = g.axes[2][r];
        b[r] = point[r] - g.origin[r];
    }
    auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    double d = det(m);
    if (!(std::fabs(d) > 0.0)) throw ConvertError(what + ": the image's axes do not span space");
    double c[3];
    for (int k = 0; k < 3; ++k) {
        double mk[3][3];
        for (int r = 0; r < 3; ++r)
            for (int s = 0; s < 3; ++s) mk[r][s] = s == k ? b[r] : m[r][s];
        c[k] = det(mk) / d;
    }
    const std::vector<double> &loc = g.locations;
    // Locations 10, 12, 15 give half 1 and halfEnd 1.5, so the slices cover 9 up to 16.5. The
    // locations must ascend and number at least nz, and never be empty.
    double half = loc.size() > 1 ? 0.5 * (loc[1] - loc[0]) : 0.5;
    double halfEnd = loc.size() > 1 ? 0.5 * (loc.back() - loc[loc.size() - 2]) : 0.5;
    // The image's box in the user's frame, from the corners of its voxels.
    std::array<double, 3> low{}, high{};
    // The box follows the frame's axes, so for an oblique image it is larger than the image
    // itself, and a refused point can lie within the printed spans.
    for (int corner = 0; corner < 8; ++corner) {
        const double i = corner & 1 ? g.nx - 0.5 : -0.5, j = corner & 2 ? g.ny - 0.5 : -0.5;
        const double along = corner & 4 ? loc.back() - loc.front() + halfEnd : -half;
        std::array<double, 3> p;
        for (int r = 0; r < 3; ++r)
            p[r] = g.origin[r] + i * g.spacingX * g.axes[0][r] + j * g.spacingY * g.axes[1][r] + along * g.axes[2][r];
        p = frame(p);
        for (int r = 0; r < 3; ++r) {
            low[r] = corner == 0 ? p[r] : std::min(low[r], p[r]);
            high[r] = corner == 0 ? p[r] : std::max(high[r], p[r]);
        }
    }
    const char *name = ras ? "RAS" : "LPS";
    char box[200];
    std::snprintf(box, sizeof box, "x %.4g to %.4g, y %.4g to %.4g, z %.4g to %.4g mm", low[0], high[0], low[1],
                  high[1], low[2], high[2]);
    const std::string outside = what + ": the point " + triple(typed) + " mm (" + name +
                                ") lies outside the image, which spans " + box + " (" + name + ")";
    int x = static_cast<int>(std::floor(c[0] + 0.5)), y = static_cast<int>(std::floor(c[1] + 0.5));
    // The upper bound is exclusive because a half rounds up: with nx 4, 3.49 gives x 3, while 3.5
    // would give 4, one past the last voxel.
    if (!(c[0] >= -0.5 && c[0] < g.nx - 0.5 && c[1] >= -0.5 && c[1] < g.ny - 0.5)) throw ConvertError(outside);
    // The slice whose location is nearest, within half a step beyond the ends.
    double along = loc.front() + c[2];
    if (!(along >= loc.front() - half && along < loc.back() + halfEnd)) throw ConvertError(outside);
    // Gaps may be uneven, so every slice is compared. The strict comparison leaves a tie with the
    // earlier slice: 11 between locations 10 and 12 stays with 10.
    int z = 0;
    for (int k = 1; k < g.nz; ++k)
        if (std::fabs(loc[k] - along) < std::fabs(loc[z] - along)) z = k;
    return {x, y, z};
}

}  // namespace orvelan
