// placement.h - where a user's numbers land in a scene: lists of numbers
// given as "X,Y,Z", seeds given as viewer voxel indices or as positions in
// millimetres, and the slice order of an output written back beside its input.
// Plain functions on the converter's geometry; no files, no ITK.
#ifndef FRONTDOOR_PLACEMENT_H
#define FRONTDOOR_PLACEMENT_H

#include <array>
#include <string>
#include <vector>

#include "convert_kernels.h"

namespace orvelan {

// "1.5" or "1,2,3.5": numbers separated by commas, each read whole (no
// trailing characters, finite). `what` names the option in the error.
std::vector<double> parseNumbers(const std::string &text, const std::string &what);

// One value repeated to three, or three values; anything else throws.
std::array<double, 3> threeNumbers(const std::string &text, const std::string &what);

struct SceneIndex {
    int x = 0, y = 0, z = 0;
};

// The scene voxel of a voxel index (i, j, k) of the input image as a viewer
// shows it: when the conversion took the slices in reverse order, k counts
// from the other end. Throws when the index lies outside the image.
SceneIndex sceneIndexOfVoxel(const im0::Geometry &g, bool reversed, const std::array<double, 3> &ijk,
                             const std::string &what);

// The scene voxel nearest to a point given in the scene's own physical
// coordinates (the frame of Geometry::origin and axes, LPS), or with `ras`
// in NIfTI's RAS coordinates. Throws when the point lies outside the scene
// (more than half a voxel beyond its border), repeating the point and
// giving the image's extent, both in the frame the point was given in.
SceneIndex sceneIndexOfPoint(const im0::Geometry &g, const std::array<double, 3> &point, const std::string &what,
                             bool ras = false);

using im0::restoreSliceOrder;

}  // namespace orvelan

#endif
