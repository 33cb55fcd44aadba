/*
 * Resamples slices within their plane and along z, then turns the float results into stored
 * voxels. Positions along an axis become tables of a lower sample and a fraction. The plane pass
 * reads these tables, x first and then y, the z step blends whole planes at one location, and the
 * last step clamps, converts and tracks the value range. Nothing is kept between calls, so the
 * caller owns the sample buffers and must size them beforehand.
 */
#include "regrid_kernels.h"

#include <cstring>

#include "shape.h"
#include "vscene.h"

namespace regrid {

// The curve passes through a at t = -1, b at t = 0 and c at t = 1, so one formula serves both
// intervals of three samples.
static inline float parabola(float a, float b, float c, float t) {
    return b + t * 0.5f * ((c - a) + t * (a - 2.0f * b + c));
}

static inline float catmullRom(float a, float b, float c, float d, float t) {
    return b + t * 0.5f *
                   ((c - a) + t * ((2.0f * a - 5.0f * b + 4.0f * c - d) + t * (-a + 3.0f * b - 3.0f * c + d)));
}

// Degrees 0 and 1 bracket t with samples[0] and samples[1]; the higher ones bracket it with
// samples[1] and samples[2], so the caller must shift its samples by one.
float interpolate1D(int degree, float t, const float *samples) {
    switch (degree) {
    case 0:
        return t < 0.5f ? samples[0] : samples[1];
    case 1:
        return (1.0f - t) * samples[0] + t * samples[1];
    case 2:
        return parabola(samples[0], samples[1], samples[2], t);
    default:
        return catmullRom(samples[0], samples[1], samples[2], samples[3], t);
    }
}

// The outer gaps are measured in units of the middle one: locations 0, 2, 4, 8 give hL = 1 and hR
// = 2. z1 and z2 must differ, as their gap is the divisor.
CubicSpacing makeCubicSpacing(float z0, float z1, float z2, float z3) {
    CubicSpacing h;
    float mid = z2 - z1;
    h.hL = (z1 - z0) / mid;
    h.hR = (z3 - z2) / mid;
    return h;
}

float cubicSpacing(const CubicSpacing &h, float t, const float *s) {
    if (h.hL == 1.0f && h.hR == 1.0f) return catmullRom(s[0], s[1], s[2], s[3], t);
    float hL = h.hL, hR = h.hR;
    float delta = s[2] - s[1];
    float left = s[1] - s[0];
    // w is the slope at s[1], weighted by the unequal gaps; with T as the cubic coefficient, the
    // curve still meets s[1] at t = 0 and s[2] at t = 1.
    float w = (delta * hL * hL + left) / (hL * (hL + 1.0f));
    float T = (s[3] - s[2]) / (hR * (hR + 1.0f)) + left / (hL * (hL + 1.0f)) +
              delta * (hR / (hR + 1.0f) + hL / (hL + 1.0f) - 2.0f);
    return s[1] + w * t + (delta - T - w) * t * t + T * t * t * t;
}

AxisTable makeAxisTable(int outCount, double ratio, int inCount) {
    AxisTable table;
    table.index.resize(static_cast<size_t>(outCount > 0 ? outCount : 0));
    table.fraction.resize(table.index.size());
    for (int c = 0; c < outCount; ++c) {
        double p = ratio * c;
        int x0 = static_cast<int>(p);
        // The upper neighbour x0 + 1 must exist, so the last sample is reached by a fraction of 1:
        // with ratio 0.5 and 4 samples, c = 6 gives p = 3, x0 = 2, fraction 1. This clamp comes
        // before the one at zero because a single sample makes it -1.
        if (x0 > inCount - 2) x0 = inCount - 2;
        if (x0 < 0) x0 = 0;  // one sample: an axis that keeps its grid
        table.index[c] = x0;
        table.fraction[c] = static_cast<float>(p - x0);
    }
    return table;
}

float sampleLine(const float *line, std::ptrdiff_t stride, int n, int x0, float f, int degree) {
    if (n == 1) return line[0];  // the line of an axis one sample long, which keeps its grid
    const float *v = line + x0 * stride;
    switch (degree) {
    case 0:
        return f < 0.5f ? v[0] : v[stride];
    case 1:
        return (1.0f - f) * v[0] + f * v[stride];
    default:
        // Without a sample before the first interval, the parabola runs through the first three
        // and is read between its a and b, hence f - 1. A degree above 1 therefore needs n of at
        // least 3.
        if (x0 == 0) return parabola(line[0], line[stride], line[2 * stride], f - 1.0f);
        if (x0 == n - 2)
            return parabola(line[(n - 3) * stride], line[(n - 2) * stride], line[(n - 1) * stride], f);
        return catmullRom(v[-stride], v[0], v[stride], v[2 * stride], f);
    }
}

// scratch holds Xo * Y floats and must be separate from out, since every output row reads columns
// of it with a stride of Xo.
void resampleSlice(const SliceResampling &plane, const float *in, float *out, float *scratch) {
    const int X = plane.X, Y = plane.Y, Xo = plane.Xo, Yo = plane.Yo;
    const AxisTable &columns = *plane.columns, &rows = *plane.rows;
    const int degreeX = plane.degreeX, degreeY = plane.degreeY;
    // Along x: every input row to Xo values.
    for (int y = 0; y < Y; ++y) {
        const float *row = in + static_cast<size_t>(X) * y;
        float *dst = scratch + static_cast<size_t>(Xo) * y;
        for (int c = 0; c < Xo; ++c)
            dst[c] = sampleLine(row, 1, X, columns.index[c], columns.fraction[c], degreeX);
    }
    // Along y: each output row from the row values of the rows it needs.
    for (int r = 0; r < Yo; ++r) {
        float *dst = out + static_cast<size_t>(Xo) * r;
        int y0 = rows.index[r];
        float f = rows.fraction[r];
        for (int c = 0; c < Xo; ++c)
            dst[c] = sampleLine(scratch + c, Xo, Y, y0, f, degreeY);
    }
}

// planes is indexed by chunk slice, and planes[i] and planes[i + 1] must be set for every degree.
// Locations 10 and 14 with z = 11 give t = 0.25.
void interpolateAlongZ(int degree, int i, int m, const float *locs, const float *const *planes, float z,
                       float *out, std::size_t count) {
    const float *q = planes[i];
    const float *r = planes[i + 1];
    float t = (z - locs[i]) / (locs[i + 1] - locs[i]);
    if (degree == 0) {
        std::memcpy(out, t < 0.5f ? q : r, count * sizeof(float));
        return;
    }
    // The cubic needs slices i - 1 to i + 2, which must then be set too; the first and last
    // intervals lack one and fall through to the linear blend.
    if (degree == 3 && i >= 1 && i <= m - 3) {
        CubicSpacing h = makeCubicSpacing(locs[i - 1], locs[i], locs[i + 1], locs[i + 2]);
        const float *p = planes[i - 1];
        const float *s = planes[i + 2];
        for (std::size_t v = 0; v < count; ++v) {
            float samples[4] = {p[v], q[v], r[v], s[v]};
            out[v] = cubicSpacing(h, t, samples);
        }
        return;
    }
    for (std::size_t v = 0; v < count; ++v) out[v] = (1.0f - t) * q[v] + t * r[v];
}

namespace {
template <typename T>
void storeRounded(const float *source, std::size_t count, unsigned char *dst, float low, float high,
                  int32_t &minValue, int32_t &maxValue) {
    // The clamp as selects and the range in locals (dst may alias them),
    // so that the loop runs in vector registers.
    int32_t lowest = minValue, highest = maxValue;
    for (std::size_t k = 0; k < count; ++k) {
        // The half is added before the clamp, so for 8-bit unsigned 254.7 becomes 255.2, is held
        // at 255 and still fits the type.
        const float v = source[k] + 0.5f;
        const float clamped = v < low ? low : (v > high ? high : v);
        const int32_t stored = static_cast<int32_t>(clamped);  // cuts towards zero; for unsigned types v >= 0 here
        const T value = static_cast<T>(stored);
        std::memcpy(dst + k * sizeof(T), &value, sizeof(T));
        lowest = stored < lowest ? stored : lowest;
        highest = stored > highest ? stored : highest;
    }
    // The range is only widened, so the caller sets its starting values before the first slice and
    // can carry them across slices.
    minValue = lowest;
    maxValue = highest;
}
}  // namespace

void storeSlice(int dataType, const float *source, int W, int H, unsigned char *dst, int32_t &minValue,
                int32_t &maxValue) {
    std::size_t count = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    switch (dataType) {
    case typeBinary:
        VPackBitSlice(source, count, dst, 0.0f);
        // The range of binary data is fixed and not measured from the voxels.
        minValue = 0;
        maxValue = 1;
        break;
    case typeUInt8:
        storeRounded<uint8_t>(source, count, dst, 0.0f, 255.0f, minValue, maxValue);
        break;
    case typeUInt16:
        storeRounded<uint16_t>(source, count, dst, 0.0f, 65535.0f, minValue, maxValue);
        break;
    case typeInt8:
        storeRounded<int8_t>(source, count, dst, -128.0f, 127.0f, minValue, maxValue);
        break;
    case typeInt16:
        storeRounded<int16_t>(source, count, dst, -32768.0f, 32767.0f, minValue, maxValue);
        break;
    default:
        break;
    }
}

}  // namespace regrid
