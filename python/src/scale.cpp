// scale.cpp - scale and smooth: scalemap's and scalefilter's computations on
// an array.
#include <pybind11/numpy.h>

#include <cstdlib>
#include <new>

#include "functions.h"
#include "released.h"
#include "scale_kernels.h"
#include "volumes.h"

namespace orvelan_py {

namespace {

// Installed by defineScale through scale_on_out_of_memory. It leaves by throwing instead of
// returning, and pybind11 raises a std::bad_alloc that reaches it as Python's MemoryError.
[[noreturn]] void outOfMemory(const char *) { throw std::bad_alloc(); }

// The scale of every voxel, and the smoothed values when filtered is not
// null: the homogeneity estimated from the whole image, then slice after
// slice on the threads (slices are independent).
void scaleVolume(const GreyVoxels &grey, const Volume &v, int threads, uint8_t *scale, uint16_t *filtered,
                 const std::atomic<bool> &cancel) {
    // Declared at function level because data may point into it until the last slice is done.
    std::vector<uint8_t> bytes;
    const void *data = grey.voxels.data();
    if (grey.bits == 8) {
        // The voxels arrive as uint16 whatever their depth, so an 8-bit image is packed to one
        // byte per voxel before the kernels read it. Nothing is lost, since a depth of 8 means no
        // value is above 255.
        bytes.assign(grey.voxels.begin(), grey.voxels.end());
        data = bytes.data();
    }
    homogeneity_estimate estimate;
    const float h = static_cast<float>(
        estimate_homogeneity_quietly(data, grey.bits, v.nx, v.ny, v.nz, grey.largest, &estimate, threads));
    scale_tables tables = build_chunk_tables(data, grey.bits, v.voxels(), grey.largest, h);
    const std::size_t area = static_cast<std::size_t>(v.nx) * v.ny;
    const int item = grey.bits / 8;
    try {
        parallelFor(threads, v.nz, cancel, [&](long long z) {
            // Offset in voxels, used as it stands for the outputs but multiplied by item for the
            // untyped input. With nx = 4, ny = 3 and z = 2 it is 24, so a 16-bit slice starts at
            // byte 48.
            const std::size_t at = area * static_cast<std::size_t>(z);
            process_slices(static_cast<const unsigned char *>(data) + at * item, grey.bits, v.nx, v.ny, 1, tables,
                           scale + at, filtered ? filtered + at : nullptr);
        });
    } catch (...) {
        // The tables are released by hand, so an exception out of parallelFor needs its own
        // release before it travels on.
        free_chunk_tables(&tables);
        throw;
    }
    free_chunk_tables(&tables);
}

py::array scale(py::handle imageObject, py::handle threadsObject) {
    Volume v = takeVolume(imageObject, "image");
    const int threads = takeThreads(threadsObject);
    // The output array is created and its pointer taken before runReleased, because making numpy
    // objects needs the GIL.
    py::array out = newVolume(py::dtype::of<uint8_t>(), v.nx, v.ny, v.nz, &v);
    uint8_t *scale = static_cast<uint8_t *>(out.mutable_data());
    runReleased([&](const std::atomic<bool> &cancel) {
        GreyVoxels grey = greyVoxels(v, "image");
        scaleVolume(grey, v, threads, scale, nullptr, cancel);
    });
    return out;
}

py::object smooth(py::handle imageObject, bool returnScale, py::handle threadsObject) {
    Volume v = takeVolume(imageObject, "image");
    const int threads = takeThreads(threadsObject);
    py::array filtered = newVolume(py::dtype::of<uint16_t>(), v.nx, v.ny, v.nz, &v);
    // Made even when return_scale is false: scaleVolume writes the scales in any case, and the
    // flag only decides whether they are returned.
    py::array scales = newVolume(py::dtype::of<uint8_t>(), v.nx, v.ny, v.nz, &v);
    uint16_t *f = static_cast<uint16_t *>(filtered.mutable_data());
    uint8_t *s = static_cast<uint8_t *>(scales.mutable_data());
    runReleased([&](const std::atomic<bool> &cancel) {
        GreyVoxels grey = greyVoxels(v, "image");
        scaleVolume(grey, v, threads, s, f, cancel);
    });
    // An 8-bit image stays 8-bit, as `orvelan smooth` keeps it: the smoothed
    // values never exceed the image's largest.
    py::object result = filtered;
    // The test is on the input's dtype, not on the depth found by greyVoxels, so an int16 image
    // with values up to 200 still gives uint16.
    if (v.kind == 'u' && v.itemsize == 1) result = filtered.attr("astype")(py::dtype::of<uint8_t>());
    if (returnScale) return py::make_tuple(result, scales);
    return result;
}

}  // namespace

void defineScale(py::module_ &m) {
    scale_on_out_of_memory(outOfMemory);
    m.def("scale", &scale, "image"_a, "threads"_a = py::none(),
          R"(The in-slice scale of every voxel, as `orvelan scale` (scalemap) computes it.

The scale is the radius, 1 to 10 voxels, of the largest disc around the
voxel within its slice that stays homogeneous, the homogeneity parameter
estimated from the image's gradient histogram. Grey values must be whole
numbers in 0 to 65535 (fractions rounded). Returns uint8 in the input's
layout. Voxel sizes do not take part (scale is counted in voxels).)");
    m.def("smooth", &smooth, "image"_a, "return_scale"_a = false, "threads"_a = py::none(),
          R"(Scale-based smoothing, as `orvelan smooth` (scalefilter) computes it.

Every voxel becomes the Gaussian-weighted mean over the rings of its own
scale inside its slice. Returns the smoothed image in the input's layout,
as uint8 for a uint8 image and uint16 for any other, and with
return_scale=True also the scale map (uint8) as a tuple.)");
}

}  // namespace orvelan_py
