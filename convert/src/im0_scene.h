// im0_scene.h - reading and writing whole IM0 scenes through the scene file
// library, with every check a converted or inspected file needs: the header
// result, a dimension of 3, a depth of 1, 8 or 16 bits, sane extents, and
// voxel data as long as the header promises.
#ifndef IM0_SCENE_H
#define IM0_SCENE_H

#include <string>

#include "convert_kernels.h"
#include "vheader.h"

namespace im0 {

// A scene as read: its voxels and geometry, and the header's description.
struct SceneRead {
    SceneVolume volume;
    std::string description;
    bool hasDomain = false;    // origin and axes came from the header
};

// Reads a scene file. Throws ConvertError naming the file on every failure.
SceneRead readSceneFile(const std::string &path);

// One line for a header reader result that a program cannot go on with
// (anything but 0, 106 and 107), naming the file; group and element are the
// missing-item pair the reader returned.
std::string headerProblem(const std::string &path, int result, const char *group, const char *element);

// Builds the header of a scene the suite's programs accept: the items they
// read (dimension, domain, measurement units, the density range, depth and
// bit fields, extents, voxel size, slice locations) and a description.
// fileName1/2: the output and the source, cut to 79 characters.
// The arrays are malloc'ed; release them with VReleaseHeader.
VHeader buildSceneHeader(const SceneVolume &scene, const std::string &description, const std::string &fileName1,
                         const std::string &fileName2);

// Writes a scene file (header, data, completed lengths). On failure the
// incomplete file is removed and ConvertError names it.
void writeSceneFile(const std::string &path, const SceneVolume &scene, const std::string &description,
                    const std::string &source);

}  // namespace im0

#endif
