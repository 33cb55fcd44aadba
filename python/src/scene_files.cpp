// scene_files.cpp - read_scene and write_scene: IM0 scenes through the
// scene library, outputs written under a temporary name and put in place
// when complete.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdlib>

#include "functions.h"
#include "im0_scene.h"
#include "released.h"
#include "venvironment.h"
#include "volumes.h"

namespace orvelan_py {

namespace {

// The scene library finds its dictionaries under ORVELAN_ENV; when it is
// unset or empty, the suite's own environment is used, as the programs do.
void useSuiteEnvironment() {
    const char *env = std::getenv("ORVELAN_ENV");
    if (env && *env) return;
    char dir[4096];
    // The last argument lets setenv overwrite, which a variable that is set but empty needs. If
    // VSuiteEnvironmentDir returns false, ORVELAN_ENV stays as it was.
    if (VSuiteEnvironmentDir(ORVELAN_PY_INSTALL_PREFIX "/bin/orvelan", dir, sizeof dir)) setenv("ORVELAN_ENV", dir, 1);
}

// The file is read inside runReleased, and the numpy array and the dict are built after it, when
// Python objects may be used again.
py::tuple readScene(const std::string &path) {
    useSuiteEnvironment();
    im0::SceneRead scene;
    std::string problem;
    runReleased([&](const std::atomic<bool> &) {
        try {
            scene = im0::readSceneFile(path);
        } catch (const im0::ConvertError &e) {
            problem = e.what();
        }
    });
    if (!problem.empty()) throw py::value_error(problem);
    const im0::Geometry &g = scene.volume.geometry;
    py::dtype type = scene.volume.bits == 16 ? py::dtype::of<uint16_t>() : py::dtype::of<uint8_t>();
    py::array array = newVolume(type, g.nx, g.ny, g.nz, nullptr);
    storeVoxels(array, scene.volume.voxels.data(), scene.volume.voxels.size());
    // Only the first gap counts: locations 0, 2.5 and 6 give 2.5, and the uneven rest shows in
    // slice_locations alone. One slice has no gap, so 1 stands in.
    const double dz = g.nz > 1 ? g.locations[1] - g.locations[0] : 1.0;
    py::dict meta;
    meta["spacing"] = py::make_tuple(dz, g.spacingY, g.spacingX);
    meta["slice_locations"] = g.locations;
    meta["bits"] = scene.volume.bits;
    meta["description"] = scene.description;
    if (scene.hasDomain) {
        // Flattened as origin, then axis after axis, so component r of axis a lands at index 3 + 3
        // * a + r, the layout writeScene takes back.
        std::vector<double> domain(g.origin, g.origin + 3);
        for (int a = 0; a < 3; ++a) domain.insert(domain.end(), g.axes[a], g.axes[a] + 3);
        meta["domain"] = domain;
    } else {
        meta["domain"] = py::none();
    }
    return py::make_tuple(array, meta);
}

void writeScene(const std::string &path, py::handle arrayObject, py::handle spacingObject, py::handle locationsObject,
                py::handle domainObject, const std::string &description, py::handle bitsObject) {
    // Shape, spacing, locations, domain and depth are checked first, while Python objects may be
    // touched. The voxel values are checked inside runReleased, ahead of writeSceneFile, so a
    // refused value leaves the file as it was.
    Volume v = takeVolume(arrayObject, "array");
    std::array<double, 3> spacing = takeSpacing(spacingObject, v, "spacing");
    im0::SceneVolume scene;
    im0::Geometry &g = scene.geometry;
    g.nx = v.nx;
    g.ny = v.ny;
    g.nz = v.nz;
    // takeSpacing has already put the sizes in x, y, z order, so these indexes hold for C- and
    // Fortran-ordered arrays alike.
    g.spacingX = spacing[0];
    g.spacingY = spacing[1];
    if (locationsObject.is_none()) {
        // Three slices at a z spacing of 2.5 get 0, 2.5 and 5. When locations are given instead,
        // spacing[2] is checked but goes nowhere else.
        for (int k = 0; k < v.nz; ++k) g.locations.push_back(k * spacing[2]);
    } else {
        g.locations = locationsObject.cast<std::vector<double>>();
        if (g.locations.size() != static_cast<std::size_t>(v.nz))
            throw py::value_error("slice_locations: " + std::to_string(g.locations.size()) + " locations for " +
                                  std::to_string(v.nz) + " slices");
        // Negative locations pass, but a repeated or falling one does not: 0, 2, 2 is refused at k
        // = 2. The k > 0 test keeps the first one from looking before the start.
        for (std::size_t k = 0; k < g.locations.size(); ++k)
            if (!std::isfinite(g.locations[k]) || (k > 0 && !(g.locations[k] > g.locations[k - 1])))
                throw py::value_error("slice_locations must be finite and strictly increasing");
    }
    if (!domainObject.is_none()) {
        std::vector<double> d = domainObject.cast<std::vector<double>>();
        if (d.size() != 12) throw py::value_error("domain: 12 numbers (origin, then three axis vectors)");
        for (int r = 0; r < 3; ++r) g.origin[r] = d[r];
        for (int a = 0; a < 3; ++a)
            for (int r = 0; r < 3; ++r) g.axes[a][r] = d[3 + 3 * a + r];
    }
    // 0 stands for no depth chosen; the voxel scan below settles it unless the array is bool.
    int bits = bitsObject.is_none() ? 0 : bitsObject.cast<int>();
    if (bits != 0 && bits != 1 && bits != 8 && bits != 16) throw py::value_error("bits must be 1, 8 or 16");
    if (bits == 0 && v.kind == 'b') bits = 1;
    useSuiteEnvironment();
    std::string problem;
    runReleased([&](const std::atomic<bool> &) {
        if (bits == 1) {
            std::vector<uint8_t> mask = maskVoxels(v, "array");
            scene.voxels.assign(mask.begin(), mask.end());
            scene.bits = 1;
        } else {
            GreyVoxels grey = greyVoxels(v, "array");
            // An explicit 8 never clips: a largest value of 300 raises ValueError before anything
            // is written.
            if (bits == 8 && grey.largest > 255)
                throw py::value_error("array: values up to " + std::to_string(grey.largest) +
                                      " do not fit an 8-bit scene");
            // An explicit depth wins. Without one, a uint16 array stays 16-bit even when its
            // values are small, while an int16 array takes the scanned depth: 8 with a largest
            // value of 200, 16 with 300.
            scene.bits = bits ? bits : (v.kind == 'u' && v.itemsize == 2 ? 16 : grey.bits);
            scene.voxels.swap(grey.voxels);
        }
        try {
            im0::writeSceneFile(path, scene, description, "");
        } catch (const im0::ConvertError &e) {
            problem = e.what();
        }
    });
    if (!problem.empty()) throw py::value_error(problem);
}

}  // namespace

void defineSceneFiles(py::module_ &m) {
    m.def("read_scene", &readScene, "path"_a, R"(Reads an IM0 scene file.

Returns (array, metadata): the voxels as a C-ordered (z, y, x) array,
uint8 for 1-bit (0 or 1) and 8-bit scenes, uint16 for 16-bit ones; the
metadata dict holds 'spacing' (z, y, x) in mm (z from the first two slice
locations, 1 for one slice), 'slice_locations' in mm, 'bits', 'description'
and 'domain' (origin and three unit axis vectors, 12 numbers, or None).
Raises ValueError naming the file when it cannot be read.)");
    m.def("write_scene", &writeScene, "path"_a, "array"_a, "spacing"_a, "slice_locations"_a = py::none(),
          "domain"_a = py::none(), "description"_a = "", "bits"_a = py::none(),
          R"(Writes a 3-D array as an IM0 scene file.

spacing: voxel size in mm per array axis (or one number). slice_locations:
the location of every slice in mm (default: slice k at k times the slice
spacing). domain: origin and axis vectors, 12 numbers. bits: 1 (non-zero
voxels set), 8 or 16; by default 1 for bool arrays, 16 for uint16 ones, else
8 when every value lies in 0..255 and 16 otherwise (values must be whole
numbers in 0..65535; fractions are rounded). The file is written under a
temporary name and renamed into place when complete: a failed write leaves
what was there before.)");
}

}  // namespace orvelan_py
