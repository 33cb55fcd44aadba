// fuzzy.cpp - fuzzy: fuzzyseg's run on an array.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "functions.h"
#include "fuzzy_kernels.h"
#include "fuzzy_local.h"
#include "released.h"
#include "volumes.h"

namespace orvelan_py {

namespace {

// Turns the caller's seeds into records in scene axis order. Every index is checked against the
// array's own shape first, so error messages show the triple as it was given.
std::vector<seed_record> takeSeeds(py::handle object, const Volume &v) {
    std::vector<std::vector<double>> rows;
    try {
        // A flat array of exactly three numbers is one seed: (5, 20, 30) becomes one row.
        // Everything else must convert to a sequence of rows, and the length of each row is
        // checked later.
        py::array a = py::array::ensure(object);
        if (a && a.ndim() == 1 && a.size() == 3) rows.push_back(object.cast<std::vector<double>>());
        else rows = object.cast<std::vector<std::vector<double>>>();
    } catch (const py::cast_error &) {
        throw py::type_error("seeds must be one index triple or a sequence of them, in the array's axis order");
    }
    if (rows.empty()) throw py::value_error("seeds: give at least one seed");
    if (rows.size() > 4096) throw py::value_error("seeds: more than 4096 seeds");
    const int extent[3] = {static_cast<int>(v.array.shape(0)), static_cast<int>(v.array.shape(1)),
                           static_cast<int>(v.array.shape(2))};
    std::vector<seed_record> seeds;
    for (const std::vector<double> &r : rows) {
        if (r.size() != 3) throw py::value_error("seeds: every seed is three indices");
        int index[3];
        for (int a = 0; a < 3; ++a) {
            // The finite test comes first, so NaN and infinity never reach the conversion to int.
            // 2.0 passes as index 2, while 2.5, -1 and an index equal to the extent are refused.
            if (!std::isfinite(r[a]) || r[a] != std::floor(r[a]) || r[a] < 0 || r[a] >= extent[a])
                throw py::value_error("seeds: (" + std::to_string(r[0]) + ", " + std::to_string(r[1]) + ", " +
                                      std::to_string(r[2]) + ") is not a voxel of the image");
            index[a] = static_cast<int>(r[a]);
        }
        // axisOf gives the array axis that belongs to a scene axis. For a C-ordered array, read as
        // (z, y, x), the seed (5, 20, 30) is stored as 30, 20, 5.
        seeds.push_back({static_cast<int16_t>(index[v.axisOf(0)]), static_cast<int16_t>(index[v.axisOf(1)]),
                         static_cast<int16_t>(index[v.axisOf(2)]), 0});
    }
    return seeds;
}

// Checks every argument with the GIL held, fills the model and allocates the result, then lets the
// worker build the scene and run the kernel straight into the result's memory.
py::array fuzzy(py::handle imageObject, py::handle seedsObject, double mean, double sigma, py::handle spacingObject,
                py::handle homogeneitySigmaObject, int maxScale, int threshold, double tolerance, int slaves,
                py::handle threadsObject) {
    Volume v = takeVolume(imageObject, "image");
    const std::array<double, 3> spacing = takeSpacing(spacingObject, v, "spacing");
    const std::vector<seed_record> seeds = takeSeeds(seedsObject, v);
    const int threads = takeThreads(threadsObject);
    if (!std::isfinite(mean)) throw py::value_error("mean must be a number");
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    if (!(sigma > 0.0) || !std::isfinite(sigma)) throw py::value_error("sigma must be above 0");
    // The homogeneity term shares the object's sigma unless the caller gives one.
    double h = sigma;
    if (!homogeneitySigmaObject.is_none()) {
        h = homogeneitySigmaObject.cast<double>();
        if (!(h > 0.0) || !std::isfinite(h)) throw py::value_error("homogeneity_sigma must be above 0");
    }
    if (maxScale < 1) throw py::value_error("max_scale must be 1 or more");
    if (threshold < 0) throw py::value_error("threshold must be 0 or more");
    if (!(tolerance > 0.0) || !std::isfinite(tolerance)) throw py::value_error("tolerance must be above 0");
    if (slaves < 1) throw py::value_error("slaves must be 1 or more");

    fuzzy_local_model model;
    // Halves round away from zero: 99.5 becomes 100. lround needs a finite value, hence the check
    // on mean above.
    model.object_mean = {static_cast<int>(std::lround(mean))};
    // asPassed gives the number as it would reach the program through its command line, so digits
    // lost there are lost here too and the results agree.
    model.object_sigma = {asPassed(sigma)};
    model.homogeneity_sigma = asPassed(h);
    model.max_scale = maxScale;
    model.tolerance = static_cast<float>(asPassed(tolerance));
    model.cutoff_threshold = threshold;
    py::array out = newVolume(py::dtype::of<uint16_t>(), v.nx, v.ny, v.nz, &v);
    uint16_t *connectivity = static_cast<uint16_t *>(out.mutable_data());
    runReleased([&](const std::atomic<bool> &cancel) {
        // Lives inside the work, as do bytes and scene: the scene only points at these voxels, so
        // they must outlast the kernel call.
        GreyVoxels grey = greyVoxels(v, "image");
        std::vector<uint8_t> bytes;
        fuzzy_local_scene scene;
        scene.pcol = v.nx;
        scene.prow = v.ny;
        scene.slices = v.nz;
        scene.bits = grey.bits;
        scene.pixel_size_x = static_cast<float>(spacing[0]);
        scene.pixel_size_y = static_cast<float>(spacing[1]);
        // The master takes |loc1 - loc0| of the scene's float locations,
        // 0 and the spacing: the spacing as a float. One slice has none.
        scene.slice_spacing = v.nz >= 2 ? static_cast<float>(spacing[2]) : 0.0f;
        scene.largest_intensity = grey.largest;
        // The grey values come as 16-bit numbers whatever their depth. At 8 bits they are narrowed
        // into bytes and data8 is set; otherwise data16 points at them directly.
        if (grey.bits == 8) {
            bytes.assign(grey.voxels.begin(), grey.voxels.end());
            scene.data8 = bytes.data();
        } else {
            scene.data16 = grey.voxels.data();
        }
        const int code = fuzzy_connectivity_local(scene, model, seeds, slaves, threads, &cancel, connectivity);
        // Cancelled is thrown before the other codes are looked at, so that runReleased can raise
        // the signal's own exception. bad_alloc reaches Python as MemoryError.
        if (code == FUZZY_LOCAL_CANCELLED) throw Cancelled();
        if (code == FUZZY_LOCAL_NO_MEMORY) throw std::bad_alloc();
        if (code != FUZZY_LOCAL_DONE) throw py::value_error("fuzzy: the propagation's queue failed");
    });
    return out;
}

}  // namespace

void defineFuzzy(py::module_ &m) {
    // A global of the kernel library, set once at import, before any call can start a run.
    fuzzy_progress_lines = 0;
    m.def("fuzzy", &fuzzy, "image"_a, "seeds"_a, "mean"_a, "sigma"_a, "spacing"_a = 1.0,
          "homogeneity_sigma"_a = py::none(), "max_scale"_a = 8, "threshold"_a = 1, "tolerance"_a = 13.0,
          "slaves"_a = 1, "threads"_a = py::none(),
          R"(Scale-based fuzzy connectedness to seeds, as `orvelan fuzzy` (fuzzyseg) computes it.

seeds: voxel indices in the array's axis order, one triple or a list of
them. mean (rounded to a whole number) and sigma: the object's intensity
model in grey levels; homogeneity_sigma: sigma of the homogeneity term
(default sigma). spacing: voxel sizes in mm per array axis (they shape the
scale spheres). max_scale: largest scale radius; threshold: affinity
cut-off; tolerance: of the scale computation, in percent. slaves: the
program's division of the slices, as `orvelan fuzzy -n slaves+1` makes it
(the result depends on it); threads compute the chunks at once. Returns the
connectivity, 0 to 4096, as uint16 in the input's layout.)");
}

}  // namespace orvelan_py
