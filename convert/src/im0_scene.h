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

// A scene file opened and checked as readSceneFile checks it (its voxel
// data as long as the header promises), its voxels then read one slice at
// a time, so that a caller can keep them in the type it needs without a
// copy of the whole scene at 16 bits. Throws ConvertError naming the file.
class SceneSlices {
public:
    explicit SceneSlices(const std::string &path);
    SceneSlices(const SceneSlices &) = delete;
    SceneSlices &operator=(const SceneSlices &) = delete;
    ~SceneSlices();

    // The header: geometry, depth, description, placement; no voxels.
    const SceneRead &header() const { return header_; }
    // Reads the next slice (of those not read yet, from the first) into
    // `voxels`, sliceVoxels() values (a 1-bit scene's as 0 and 1).
    void next(uint16_t *voxels);

private:
    std::string path_;
    FILE *fp_ = nullptr;
    SceneRead header_;
    int slice_ = 0;
    std::vector<uint8_t> bytes_;
};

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
