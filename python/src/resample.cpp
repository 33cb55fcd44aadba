// resample.cpp - resample: regridder's run on an array.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "functions.h"
#include "local_run.h"
#include "regrid_kernels.h"
#include "released.h"
#include "vscene.h"
#include "volumes.h"

namespace orvelan_py {

namespace {

// The match is exact and case-sensitive: 'Linear' is refused.
int degreeOf(const std::string &word) {
    if (word == "nearest") return regrid::degreeNearest;
    if (word == "linear") return regrid::degreeLinear;
    if (word == "cubic") return regrid::degreeCubic;
    throw py::value_error("interp: '" + word + "' is not nearest, linear or cubic");
}

// One method for every axis, or one per array axis.
std::array<int, 3> takeInterp(py::handle object, const Volume &v) {
    // Held as doubles because sceneOrder, which also serves the spacings, reorders three doubles.
    // The degrees are small whole numbers, so the way back to int is exact.
    std::array<double, 3> byArrayAxis{};
    if (py::isinstance<py::str>(object)) {
        const int d = degreeOf(object.cast<std::string>());
        byArrayAxis = {double(d), double(d), double(d)};
    } else {
        std::vector<std::string> words;
        try {
            words = object.cast<std::vector<std::string>>();
        } catch (const py::cast_error &) {
            throw py::type_error("interp must be 'nearest', 'linear' or 'cubic', or three of them");
        }
        if (words.size() != 3) throw py::value_error("interp: give one method or three (one per axis)");
        for (int a = 0; a < 3; ++a) byArrayAxis[a] = degreeOf(words[a]);
    }
    // For a C-ordered array, ('nearest', 'linear', 'linear') names the slices first and comes out
    // as linear, linear, nearest: scene order has the slice axis last.
    std::array<double, 3> scene = sceneOrder(byArrayAxis, v);
    return {int(scene[0]), int(scene[1]), int(scene[2])};
}

// The slices of a scene as a file holds them.
std::vector<unsigned char> sceneSlices(const std::vector<uint16_t> &voxels, int bits, const Volume &v) {
    // Widened before multiplying, since the product of two int extents can pass the range of int.
    const std::size_t area = static_cast<std::size_t>(v.nx) * v.ny;
    std::vector<unsigned char> bytes;
    // Each slice is packed by itself and starts at a multiple of perSlice, so bits of two slices
    // never share a byte. resultVoxels relies on the same layout.
    if (bits == 1) {
        const std::size_t perSlice = VPackedBytes(area);
        bytes.assign(perSlice * v.nz, 0);
        for (int z = 0; z < v.nz; ++z)
            VPackBitSlice(voxels.data() + area * z, area, bytes.data() + perSlice * z);
    } else if (bits == 8) {
        // Narrowing keeps the low byte only, so a caller that passes 8 must hold no value above
        // 255.
        bytes.resize(voxels.size());
        for (std::size_t i = 0; i < voxels.size(); ++i) bytes[i] = static_cast<unsigned char>(voxels[i]);
    } else {
        bytes.resize(2 * voxels.size());
        std::memcpy(bytes.data(), voxels.data(), bytes.size());
    }
    return bytes;
}

// The inverse of sceneSlices, sized by the result's own extents and slice count, which differ from
// the input's. bits must be the depth the run was made with, or the bytes are split wrongly.
std::vector<uint16_t> resultVoxels(const regrid::LocalResult &r, int bits) {
    const std::size_t area = static_cast<std::size_t>(r.Xo) * r.Yo, n = area * r.locations.size();
    std::vector<uint16_t> voxels(n);
    if (bits == 1) {
        const std::size_t perSlice = VPackedBytes(area);
        for (std::size_t z = 0; z < r.locations.size(); ++z)
            VUnpackBitSlice(r.slices.data() + perSlice * z, area, voxels.data() + area * z);
    } else if (bits == 8) {
        for (std::size_t i = 0; i < n; ++i) voxels[i] = r.slices[i];
    } else {
        std::memcpy(voxels.data(), r.slices.data(), 2 * n);
    }
    return voxels;
}

// The scene only points at slices, so that buffer must outlive each use of it. The geometry call
// passes null because it needs no voxels.
regrid::LocalScene sceneOf(const Volume &v, const std::array<double, 3> &spacing, const std::vector<float> &locations,
                           int bits, const unsigned char *slices) {
    regrid::LocalScene in;
    in.X = v.nx;
    in.Y = v.ny;
    in.px = static_cast<float>(spacing[0]);
    in.py = static_cast<float>(spacing[1]);
    in.locations = locations;
    in.dataType = bits == 1 ? regrid::typeBinary : bits == 8 ? regrid::typeUInt8 : regrid::typeUInt16;
    in.slices = slices;
    return in;
}

// With a target the voxels go there; without one the caller reads them from out.slices.
void runOnce(const regrid::Options &options, const regrid::LocalScene &in, int threads,
             const std::atomic<bool> &cancel, regrid::LocalResult &out, unsigned char *target = nullptr) {
    std::string problem = regrid::resampleLocal(options, in, threads, &cancel, out, target);
    // Looked at before the problem text, so that a run stopped by the flag ends as Cancelled and
    // not as a ValueError.
    if (cancel.load()) throw Cancelled();
    if (!problem.empty()) throw py::value_error("resample: " + problem);
}

regrid::LocalResult runOnVoxels(const regrid::Options &options, const Volume &v, const std::array<double, 3> &spacing,
                                const std::vector<float> &locations, const std::vector<uint16_t> &voxels, int bits,
                                int threads, const std::atomic<bool> &cancel) {
    // Stays alive until runOnce returns, which is as long as the scene made from it is used.
    std::vector<unsigned char> slices = sceneSlices(voxels, bits, v);
    regrid::LocalResult out;
    runOnce(options, sceneOf(v, spacing, locations, bits, slices.data()), threads, cancel, out);
    return out;
}

// A uint8 or uint16 array whose depth is that of its dtype is the scene's
// slices as they are; its result goes straight into the output array.
int directBits(const Volume &v) {
    // 0 means the array cannot be used in place and goes through greyVoxels instead.
    if (v.kind != 'u') return 0;
    if (v.itemsize == 1) return 8;
    if (v.itemsize != 2) return 0;
    const uint16_t *p = static_cast<const uint16_t *>(v.array.data());
    uint16_t top = 0;
    for (std::size_t i = 0, n = v.voxels(); i < n; ++i) top = p[i] > top ? p[i] : top;
    // A uint16 array whose largest value is 200 has a depth of 8 bits, which its 2-byte items do
    // not match, so it is not direct; with a largest value of 300 it is.
    return top > 255 ? 16 : 0;
}

// Works out the output's geometry first, allocates the result with the GIL held, then runs one of
// four paths: in place, labels, mask or converted grey. Only the first writes into the output
// array during the run; the others leave 16-bit voxels in result.
py::array resample(py::handle imageObject, py::handle spacingObject, py::handle newSpacingObject,
                   py::handle interpObject, bool labels, bool chamfer, int slicesPerChunk, py::handle locationsObject,
                   py::handle threadsObject) {
    Volume v = takeVolume(imageObject, "image");
    const std::array<double, 3> spacing = takeSpacing(spacingObject, v, "spacing");
    const std::array<double, 3> target = takeSpacing(newSpacingObject, v, "new_spacing");
    const std::array<int, 3> degree = takeInterp(interpObject, v);
    const int threads = takeThreads(threadsObject);
    if (slicesPerChunk < 1) throw py::value_error("slices_per_chunk must be 1 or more");
    std::vector<float> locations;
    if (locationsObject.is_none()) {
        // Multiplied in double and rounded once per slice, so no error builds up along the stack
        // as repeated adding would cause.
        for (int k = 0; k < v.nz; ++k) locations.push_back(static_cast<float>(k * spacing[2]));
    } else {
        std::vector<double> given = locationsObject.cast<std::vector<double>>();
        if (given.size() != static_cast<std::size_t>(v.nz))
            throw py::value_error("slice_locations: " + std::to_string(given.size()) + " locations for " +
                                  std::to_string(v.nz) + " slices");
        for (double z : given) locations.push_back(static_cast<float>(z));
    }
    // Tested after the rounding to float: 1.0 and 1.00000001 differ as doubles but become the same
    // float and are refused.
    for (std::size_t k = 0; k < locations.size(); ++k)
        if (!std::isfinite(locations[k]) || (k > 0 && !(locations[k] > locations[k - 1])))
            throw py::value_error("slice_locations must be finite and strictly increase (in single precision)");

    regrid::Options options;
    // The sizes as the front door hands them to the program: "%.9g".
    options.p1 = static_cast<float>(asPassed(target[0]));
    options.p2 = static_cast<float>(asPassed(target[1]));
    options.p3 = static_cast<float>(asPassed(target[2]));
    options.mb = chamfer ? 1 : 0;
    for (int a = 0; a < 3; ++a) options.degree[a] = degree[a];
    // A chunk has at least 2 slices, or 4 when the slice axis is cubic. Asking for 1 therefore
    // gives 2 or 4; degree[2] is that axis because degree is already in scene order.
    options.slicesPerChunk = std::max(slicesPerChunk, degree[2] == regrid::degreeCubic ? 4 : 2);

    regrid::LocalResult geometry;
    // Runs without voxels, only to learn the output's extents and slice locations. They are needed
    // before the work starts, as the array must be created while the GIL is held.
    std::string why = regrid::resampleGeometry(options, sceneOf(v, spacing, locations, 8, nullptr), geometry);
    if (!why.empty()) throw py::value_error("resample: " + why);
    py::array out = newVolume(v.array.dtype(), geometry.Xo, geometry.Yo, static_cast<int>(geometry.locations.size()), &v);
    unsigned char *outBytes = static_cast<unsigned char *>(out.mutable_data());

    double other = 1.0;
    // The order matters: a bool array never reaches twoValued, so other keeps its 1.0. labels=True
    // switches the mask path off even for an image of two values.
    const bool mask = !labels && (v.kind == 'b' || twoValued(v, &other));
    bool direct = false;
    std::vector<uint16_t> result;
    // direct and result are written by the worker and read below without a lock; runReleased joins
    // the worker before it returns.
    runReleased([&](const std::atomic<bool> &cancel) {
        const int depth = labels || mask ? 0 : directBits(v);
        direct = depth != 0;
        if (direct) {
            // Needed only to satisfy the call: the voxels go to outBytes, which was sized from the
            // same options and locations.
            regrid::LocalResult r;
            runOnce(options, sceneOf(v, spacing, locations, depth, static_cast<const unsigned char *>(v.array.data())),
                    threads, cancel, r, outBytes);
        } else if (labels) {
            // Every label (0 too) shape-based through its own distance map,
            // each voxel the label most inside, as regridder --labels does.
            GreyVoxels grey = greyVoxels(v, "image");
            // A copy, so that the labels flag is set for this run alone.
            regrid::Options labelOptions = options;
            labelOptions.labels = true;
            // grey.bits goes to both the run and the unpacking, so the two agree on the layout.
            result = resultVoxels(
                runOnVoxels(labelOptions, v, spacing, locations, grey.voxels, grey.bits, threads, cancel), grey.bits);
        } else if (mask) {
            std::vector<uint8_t> inside = maskVoxels(v, "image");
            // Widened because sceneSlices takes 16-bit voxels at each depth; the 1 passed on has
            // them packed into bits for the shape-based run.
            std::vector<uint16_t> voxels(inside.begin(), inside.end());
            result = resultVoxels(runOnVoxels(options, v, spacing, locations, voxels, 1, threads, cancel), 1);
            const uint16_t value = static_cast<uint16_t>(other);
            for (uint16_t &r : result) r = r ? value : 0;
        } else {
            // Takes what directBits turned down, such as signed or float arrays and uint16 arrays
            // with small values.
            GreyVoxels grey = greyVoxels(v, "image");
            result = resultVoxels(runOnVoxels(options, v, spacing, locations, grey.voxels, grey.bits, threads, cancel),
                                  grey.bits);
        }
    });
    // The kernel has already filled out, and result is empty on this path.
    if (direct) return out;
    if (mask && v.kind != 'b' && (other != std::floor(other) || other < 0 || other > 65535)) {
        // A mask of another value than a whole number: 0 and that value.
        py::array_t<double> values = py::array_t<double>(out.size());
        double *p = values.mutable_data();
        for (std::size_t i = 0; i < result.size(); ++i) p[i] = result[i] ? other : 0.0;
        py::object shaped = values.attr("reshape")(out.attr("shape"), "order"_a = v.fortran ? "F" : "C");
        return shaped.attr("astype")(v.array.dtype());
    }
    // The array has the input's dtype while result is 16-bit, so the voxels are stored through a
    // conversion and not copied as bytes.
    storeVoxels(out, result.data(), result.size());
    return out;
}

}  // namespace

void defineResample(py::module_ &m) {
    // pybind11 pairs these names and defaults with the parameters of resample by position, so a
    // parameter added there needs its entry at the same place here.
    m.def("resample", &resample, "image"_a, "spacing"_a, "new_spacing"_a, "interp"_a = "linear",
          "labels"_a = false, "chamfer"_a = false, "slices_per_chunk"_a = 8, "slice_locations"_a = py::none(),
          "threads"_a = py::none(),
          R"(Resamples a 3-D image to new voxel sizes, as `orvelan resample` does.

spacing, new_spacing: voxel sizes in mm per array axis (or one number).
interp: 'nearest', 'linear' or 'cubic', or one per array axis. A mask (a
bool array, or 0 and one other value) is resampled shape-based, through
the signed distance map of each slice (chamfer=True: chamfer distances,
else city block), and keeps its two values; labels=True takes every
value (0 too) as a label of its own, resampled shape-based through its own
distance map, each output voxel taking the label most inside (the lower
label on a tie), as `orvelan resample --labels` does. Grey values must be whole numbers in 0 to
65535 (fractions rounded). slices_per_chunk: input slices per piece of
work, as the program's --slices-per-chunk (the cubic along the slices
uses the chunk's slices, so it takes part in the result). slice_locations:
the input slices' locations in mm (default slice k at k times the slice
spacing); output slices start at the first location, new_spacing apart.
Returns an array of the input's dtype and layout; the output extent along
x and y is the integer part of extent * spacing / new_spacing.)");
}

}  // namespace orvelan_py
