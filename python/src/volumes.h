// volumes.h - numpy arrays taken as scenes and made from them, with the
// checks every function of the module makes on its arguments.
//
// A 3-D array is a scene with x fastest in memory and the slices slowest:
// a C-ordered array has the axes (z, y, x), as read_scene returns them; a
// Fortran-ordered one (x, y, z), as nibabel gives them. An array of any
// other layout is copied into C order. Spacings are given in the array's
// axis order and results keep the input's axis order and layout.
#ifndef ORVELAN_PYTHON_VOLUMES_H
#define ORVELAN_PYTHON_VOLUMES_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvelan_py {

namespace py = pybind11;
using namespace pybind11::literals;

// The dtype's kind and item size are kept apart from the array, so that
// code without the GIL reads them without touching a Python object.
struct Volume {
    py::array array;        // C- or Fortran-contiguous
    char kind = 0;          // the dtype's kind: 'b', 'i', 'u' or 'f'
    int itemsize = 0;       // bytes per element
    bool fortran = false;   // axes (x, y, z); else (z, y, x)
    int nx = 0, ny = 0, nz = 0;
    std::size_t voxels() const { return static_cast<std::size_t>(nx) * ny * nz; }
    // The array axis that holds scene axis a (0 x, 1 y, 2 z).
    int axisOf(int a) const { return fortran ? a : 2 - a; }
};

// Takes argument `name` as a 3-D numeric array (bool, integers or floats)
// of 1 to 32767 voxels along every axis. TypeError for anything that is not
// a numeric array, ValueError for another shape.
Volume takeVolume(py::handle object, const char *name);

// Voxel sizes in mm, x, y and z, from one positive number or three in the
// array's axis order. ValueError for a wrong count, a NaN, an infinity or a
// size not above 0; TypeError for something that is not numbers.
std::array<double, 3> takeSpacing(py::handle object, const Volume &v, const char *name);

// The same from a sequence of three in the array's axis order.
std::array<double, 3> sceneOrder(const std::array<double, 3> &arrayOrder, const Volume &v);
std::array<double, 3> arrayOrder(const std::array<double, 3> &sceneOrder, const Volume &v);

// v rounded to the nearest float, as a scene header holds it. Through a
// volatile float: GCC 12's vectorizer drops the round trip from double to
// float and back when it combines two neighbouring ones.
inline double singlePrecision(double v) {
    volatile float f = static_cast<float>(v);
    return f;
}

// A number as the front door hands it to a program on its command line:
// written with "%.9g" and read back.
double asPassed(double v);

// Thread count: None gives the machine's cores; otherwise a whole number
// of 1 or more (ValueError).
int takeThreads(py::handle object);

// 1 where a voxel is non-zero, else 0, in scene order. ValueError for a
// NaN or an infinity. Reads the array without the GIL.
std::vector<uint8_t> maskVoxels(const Volume &v, const char *name);

// Grey values as the front door takes them: whole numbers, fractions
// rounded, from 0 to 65535 (ValueError otherwise, and for NaNs and
// infinities); 8 bits when every value lies in 0..255, else 16.
struct GreyVoxels {
    std::vector<uint16_t> voxels;
    int bits = 8;
    int smallest = 0, largest = 0;
};
GreyVoxels greyVoxels(const Volume &v, const char *name);

// True when the voxels take 0 and exactly one other value; that value in
// *other.
bool twoValued(const Volume &v, double *other);

// A new array of the dtype with scene extents nx, ny, nz in the layout of
// like (C order when like is null).
py::array newVolume(const py::dtype &dtype, int nx, int ny, int nz, const Volume *like);

// Stores scene-ordered values into an array made by newVolume, converting
// to its dtype.
void storeVoxels(py::array &target, const uint16_t *values, std::size_t count);

}  // namespace orvelan_py

#endif
