// module.cpp - the Python module orvelan: the suite's computations on numpy
// arrays, in process and on threads, over the kernel libraries the
// programs link.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "functions.h"
#include "suite_version.h"

namespace py = pybind11;
using namespace pybind11::literals;

// This body runs when the module is first imported, and an exception thrown in it makes the import
// fail.
PYBIND11_MODULE(orvelan, m) {
    m.doc() = R"(The ORVELAN scene tools on numpy arrays.

Every function takes 3-D arrays and returns new ones, computed in this
process on threads, with the same values as the suite's programs give for
the same image. A C-ordered array is read as (z, y, x), slices first, as
read_scene returns it; a Fortran-ordered one as (x, y, z), as nibabel gives
it; other layouts are copied into C order. spacing= gives the voxel size in
mm along each axis in the array's own axis order (or one number for all),
and results keep the input's axis order and layout. threads= defaults to
the machine's cores; results do not depend on it. The GIL is released while
a function works, and Ctrl-C stops it.)";
    // Both values are fixed when the module is built, so they identify the binary and not the
    // Python environment around it.
    m.attr("__version__") = SUITE_VERSION;
    m.attr("__commit__") = SUITE_COMMIT;
    // Each group adds its own functions to m. A new group needs a declaration in functions.h and a
    // call here; without the call it compiles but Python never sees it.
    orvelan_py::defineSceneFiles(m);
    orvelan_py::defineResample(m);
    orvelan_py::defineScale(m);
    orvelan_py::defineDanielsson(m);
    orvelan_py::defineFuzzy(m);
    orvelan_py::defineEdt(m);
}
