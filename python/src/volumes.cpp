/*
 * Turns numpy arrays into volumes that C++ code can read without the GIL, and builds result arrays
 * in a matching layout. takeVolume comes first: it checks type, dtype and shape and records the
 * extents and layout that the other functions rely on. Spacings pass between array and scene axis
 * order through Volume::axisOf, while voxel values are read as one flat run with x fastest, so one
 * loop serves both layouts. maskVoxels, greyVoxels and twoValued share visit, which picks the
 * element type at run time.
 */
#include "volumes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "convert_kernels.h"

namespace orvelan_py {

namespace {

std::string shapeText(const py::array &a) {
    std::string t = "(";
    for (py::ssize_t k = 0; k < a.ndim(); ++k) t += (k ? ", " : "") + std::to_string(a.shape(k));
    return t + (a.ndim() == 1 ? ",)" : ")");
}

// Calls f(pointer) with the volume's data as its element type. Needs no GIL.
template <typename F>
void visit(const Volume &v, F &&f) {
    // The branches must cover what supported() lets through. f is compiled for all of these
    // pointer types, so its body has to be valid for bool, integers and floats alike.
    const char kind = v.kind;
    const int size = v.itemsize;
    const void *p = v.array.data();
    if (kind == 'b') return f(static_cast<const bool *>(p));
    if (kind == 'u' && size == 1) return f(static_cast<const uint8_t *>(p));
    if (kind == 'u' && size == 2) return f(static_cast<const uint16_t *>(p));
    if (kind == 'u' && size == 4) return f(static_cast<const uint32_t *>(p));
    if (kind == 'u' && size == 8) return f(static_cast<const uint64_t *>(p));
    if (kind == 'i' && size == 1) return f(static_cast<const int8_t *>(p));
    if (kind == 'i' && size == 2) return f(static_cast<const int16_t *>(p));
    if (kind == 'i' && size == 4) return f(static_cast<const int32_t *>(p));
    if (kind == 'i' && size == 8) return f(static_cast<const int64_t *>(p));
    if (kind == 'f' && size == 4) return f(static_cast<const float *>(p));
    if (kind == 'f' && size == 8) return f(static_cast<const double *>(p));
    throw py::type_error("unsupported dtype");
}

bool supported(const py::dtype &d) {
    const char kind = d.kind();
    const py::ssize_t size = d.itemsize();
    if (kind == 'b') return true;
    if (kind == 'u' || kind == 'i') return size == 1 || size == 2 || size == 4 || size == 8;
    // float16, with an item size of 2, is refused here because visit has no branch for it.
    if (kind == 'f') return size == 4 || size == 8;
    return false;
}

template <typename T>
bool finite(T v) {
    if constexpr (std::is_floating_point<T>::value) return std::isfinite(v);
    else return true;
}

std::string number(double v) {
    char t[40];
    std::snprintf(t, sizeof t, "%.9g", v);
    return t;
}

}  // namespace

Volume takeVolume(py::handle object, const char *name) {
    if (!py::isinstance<py::array>(object))
        throw py::type_error(std::string(name) + " must be a numpy array, not " +
                             std::string(py::str(py::type::handle_of(object).attr("__name__"))));
    py::array a = py::reinterpret_borrow<py::array>(object);
    if (!supported(a.dtype()))
        throw py::type_error(std::string(name) + " has dtype " + std::string(py::str(a.dtype())) +
                             "; bool, integer and float32/float64 arrays are taken");
    if (a.ndim() != 3)
        throw py::value_error(std::string(name) + " must be a 3-D array, not " + std::to_string(a.ndim()) +
                              "-D of shape " + shapeText(a));
    // Empty axes are refused, so later loops can count on at least one voxel. The upper bound
    // keeps nx * ny within an int: 32767 * 32767 is 1073676289.
    for (int k = 0; k < 3; ++k)
        if (a.shape(k) < 1 || a.shape(k) > 32767)
            throw py::value_error(std::string(name) + " of shape " + shapeText(a) +
                                  ": every axis must hold 1 to 32767 voxels");
    Volume v;
    const int c = py::array::c_style, f = py::array::f_style;
    // An array can be contiguous in both orders, for example with shape (1, 1, 5). The C test
    // comes first, so such an array is read as (z, y, x).
    if (a.flags() & c) {
        v.array = a;
    } else if (a.flags() & f) {
        v.array = a;
        v.fortran = true;
    } else {
        v.array = py::array::ensure(a, c);  // a copy in C order
    }
    v.kind = v.array.dtype().kind();
    v.itemsize = static_cast<int>(v.array.itemsize());
    // Shape (10, 20, 30) in C order gives nx = 30, ny = 20, nz = 10; in Fortran order nx = 10 and
    // nz = 30. v.fortran must be set before axisOf is asked.
    v.nx = static_cast<int>(v.array.shape(v.axisOf(0)));
    v.ny = static_cast<int>(v.array.shape(v.axisOf(1)));
    v.nz = static_cast<int>(v.array.shape(v.axisOf(2)));
    return v;
}

std::array<double, 3> takeSpacing(py::handle object, const Volume &v, const char *name) {
    std::array<double, 3> given{};
    try {
        if (py::isinstance<py::float_>(object) || py::isinstance<py::int_>(object) ||
            (py::isinstance<py::array>(object) && py::reinterpret_borrow<py::array>(object).ndim() == 0)) {
            double s = object.cast<double>();
            given = {s, s, s};
        } else {
            std::vector<double> values;
            for (py::handle item : object) values.push_back(item.cast<double>());
            // This value_error is neither a cast_error nor an error_already_set, so it passes the
            // handlers below with its own message. Those turn a non-sequence or a non-numeric item
            // into a TypeError.
            if (values.size() != 3)
                throw py::value_error(std::string(name) + " must be one voxel size or three (one per axis), not " +
                                      std::to_string(values.size()));
            given = {values[0], values[1], values[2]};
        }
    } catch (const py::cast_error &) {
        throw py::type_error(std::string(name) + " must be a number or three numbers in mm");
    } catch (const py::error_already_set &) {
        throw py::type_error(std::string(name) + " must be a number or three numbers in mm");
    }
    for (double s : given)
        if (!std::isfinite(s) || !(s > 0.0))
            throw py::value_error(std::string(name) + ": every voxel size must be a finite number above 0, not " +
                                  number(s));
    return sceneOrder(given, v);
}

// For a C-ordered array {3, 0.5, 0.4} becomes {0.4, 0.5, 3}; for a Fortran-ordered one nothing
// moves.
std::array<double, 3> sceneOrder(const std::array<double, 3> &arrayOrder, const Volume &v) {
    return {arrayOrder[v.axisOf(0)], arrayOrder[v.axisOf(1)], arrayOrder[v.axisOf(2)]};
}

// The inverse of sceneOrder: it writes through axisOf where that one reads through it.
std::array<double, 3> arrayOrder(const std::array<double, 3> &scene, const Volume &v) {
    std::array<double, 3> out{};
    for (int a = 0; a < 3; ++a) out[v.axisOf(a)] = scene[a];
    return out;
}

// Keeps nine significant digits, so 1.0 / 3 comes back as 0.333333333. Both calls follow the same
// locale, so the decimal point written is the one read.
double asPassed(double v) {
    char text[48];
    std::snprintf(text, sizeof text, "%.9g", v);
    return std::strtod(text, nullptr);
}

int takeThreads(py::handle object) {
    if (object.is_none()) {
        unsigned cores = std::thread::hardware_concurrency();
        return cores > 0 ? static_cast<int>(cores) : 1;
    }
    // In Python bool is a subclass of int, so without the second test True would pass as one
    // thread.
    if (!py::isinstance<py::int_>(object) || py::isinstance<py::bool_>(object))
        throw py::type_error("threads must be a whole number");
    long long t = object.cast<long long>();
    if (t < 1 || t > 1024) throw py::value_error("threads must be 1 to 1024, not " + std::to_string(t));
    return static_cast<int>(t);
}

std::vector<uint8_t> maskVoxels(const Volume &v, const char *name) {
    std::vector<uint8_t> out(v.voxels());
    bool bad = false;
    visit(v, [&](auto *p) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            // A NaN compares unequal to 0 and would become 1, so it is noted here and the whole
            // mask is thrown away after the loop.
            if (!finite(p[i])) bad = true;
            out[i] = p[i] != 0 ? 1 : 0;
        }
    });
    if (bad) throw py::value_error(std::string(name) + " holds a NaN or an infinite value");
    return out;
}

GreyVoxels greyVoxels(const Volume &v, const char *name) {
    GreyVoxels g;
    const std::size_t n = v.voxels();
    // These types cannot leave 0 to 65535, so they skip the range check and the copy through
    // double that the other types take.
    if (v.kind == 'u' && (v.itemsize == 1 || v.itemsize == 2)) {
        g.voxels.resize(n);
        int lo = 65535, hi = 0;
        visit(v, [&](auto *p) {
            for (std::size_t i = 0; i < n; ++i) {
                const int value = static_cast<int>(p[i]);
                g.voxels[i] = static_cast<uint16_t>(value);
                lo = value < lo ? value : lo;
                hi = value > hi ? value : hi;
            }
        });
        g.smallest = lo;
        g.largest = hi;
        g.bits = hi <= 255 ? 8 : 16;
        return g;
    }
    std::vector<double> values(n);
    visit(v, [&](auto *p) {
        // Doubles hold integers exactly up to 2^53. Larger 64-bit values may be rounded, but they
        // stay far outside 0 to 65535 and are still refused.
        for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(p[i]);
    });
    im0::ValueRange range = im0::scanRange(values.data(), n);
    if (range.notANumber > 0 || !std::isfinite(range.smallest) || !std::isfinite(range.largest))
        throw py::value_error(std::string(name) + " holds a NaN or an infinite value");
    g.bits = im0::chooseBits(range);
    try {
        im0::toDepth(values.data(), n, g.bits, im0::RangeRule::Fail, g.voxels);
    } catch (const im0::ConvertError &) {
        throw py::value_error(std::string(name) + ": values " + number(range.smallest) + " to " +
                              number(range.largest) + " lie outside 0 to 65535");
    }
    // Taken again from the stored values because rounding moves the ends: 0.4 to 99.6 becomes 0 to
    // 100.
    int lo = 65535, hi = 0;
    for (uint16_t value : g.voxels) {
        lo = value < lo ? value : lo;
        hi = value > hi ? value : hi;
    }
    g.smallest = lo;
    g.largest = hi;
    return g;
}

bool twoValued(const Volume &v, double *other) {
    bool two = true;
    // 0 means no other value yet, which cannot clash with a real one because zeros are skipped.
    // Voxels 0, 5, 5 give true and 5; 0, 5, 7 stop at the 7 and return false with 5 still in
    // *other; all zeros return false.
    double seen = 0.0;
    visit(v, [&](auto *p) {
        const std::size_t n = v.voxels();
        for (std::size_t i = 0; i < n && two; ++i) {
            const double value = static_cast<double>(p[i]);
            if (value == 0.0) continue;
            if (seen == 0.0) seen = value;
            else if (value != seen) two = false;
        }
    });
    if (other) *other = seen;
    return two && seen != 0.0;
}

py::array newVolume(const py::dtype &dtype, int nx, int ny, int nz, const Volume *like) {
    const py::ssize_t item = dtype.itemsize();
    // The strides are spelled out so that x is fastest either way. For uint16 with nx = 4, ny = 3,
    // nz = 2 they are (2, 8, 24) bytes here and (24, 8, 2) in the C-ordered return below.
    if (like && like->fortran)
        return py::array(dtype, {py::ssize_t(nx), py::ssize_t(ny), py::ssize_t(nz)},
                         {item, item * nx, item * nx * ny});
    return py::array(dtype, {py::ssize_t(nz), py::ssize_t(ny), py::ssize_t(nx)},
                     {item * nx * ny, item * nx, item});
}

// Both layouts of newVolume keep x fastest, so a flat copy puts the voxels in place. The target
// must have room for count elements, and its dtype must be able to hold the values, since the cast
// does not check them.
void storeVoxels(py::array &target, const uint16_t *values, std::size_t count) {
    const char kind = target.dtype().kind();
    const py::ssize_t size = target.itemsize();
    void *p = target.mutable_data();
    auto store = [&](auto *out) {
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::remove_pointer_t<decltype(out)>>(values[i]);
    };
    if (kind == 'b') store(static_cast<bool *>(p));
    else if (kind == 'u' && size == 1) store(static_cast<uint8_t *>(p));
    else if (kind == 'u' && size == 2) store(static_cast<uint16_t *>(p));
    else if (kind == 'u' && size == 4) store(static_cast<uint32_t *>(p));
    else if (kind == 'u' && size == 8) store(static_cast<uint64_t *>(p));
    else if (kind == 'i' && size == 1) store(static_cast<int8_t *>(p));
    else if (kind == 'i' && size == 2) store(static_cast<int16_t *>(p));
    else if (kind == 'i' && size == 4) store(static_cast<int32_t *>(p));
    else if (kind == 'i' && size == 8) store(static_cast<int64_t *>(p));
    else if (kind == 'f' && size == 4) store(static_cast<float *>(p));
    else store(static_cast<double *>(p));
}

}  // namespace orvelan_py
