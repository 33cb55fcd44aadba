// functions.h - the module's functions, defined per group.
#ifndef ORVELAN_PYTHON_FUNCTIONS_H
#define ORVELAN_PYTHON_FUNCTIONS_H

#include <pybind11/pybind11.h>

namespace orvelan_py {

void defineSceneFiles(pybind11::module_ &m);  // read_scene, write_scene
void defineResample(pybind11::module_ &m);    // resample
void defineScale(pybind11::module_ &m);       // scale, smooth
void defineDanielsson(pybind11::module_ &m);  // danielsson
void defineFuzzy(pybind11::module_ &m);       // fuzzy
void defineEdt(pybind11::module_ &m);         // edt

}  // namespace orvelan_py

#endif
