// im0_file.h - the file side of distmap's reader and writer, over the scene
// file library: checking a header record before its geometry is used, and
// moving voxel items in pieces that fit the library's int item counts.
#ifndef IM0_FILE_H
#define IM0_FILE_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "vheader.h"

namespace distmap {

// What a header read result means for the reader, as a phrase for a
// message ("not a scene file (recognition code is not ORVELAN1.0)").
std::string describeHeaderResult(int result, const char *group, const char *element);

// Geometry of a 3-D scene as the reader uses it.
struct SceneGeometry {
    int columns = 0;
    int rows = 0;
    int slices = 0;
    int bitsPerVoxel = 0;
    double spacing[3] = {1.0, 1.0, 1.0};
};

// Checks a header read with result `result` before its geometry is taken:
// the result must be 0, 106 or 107, the file a scene (data set type 0 or 1)
// of dimension 3 with positive columns, rows and slices, a finite pixel size
// and one finite location per slice. Returns the problem as a phrase, or "" when the scene can be read.
std::string sceneHeaderProblem(int result, const VHeader &header, const char *group,
                               const char *element);

// The geometry of a header that passed sceneHeaderProblem. The z spacing is
// loc_of_subscenes[1] - loc_of_subscenes[0] in single precision, or 1 for a
// scene of one slice, which has no second location.
SceneGeometry sceneGeometry(const VHeader &header);

// Bytes of voxel data a scene of this geometry holds, as the reader reads
// them: 1 bit packed per slice, 1, 2 or 8 bytes per voxel; 0 for any other
// depth (nothing is read).
size_t sceneDataBytes(const SceneGeometry &geometry);

// VReadData / VWriteData over any number of items of itemSize bytes, in
// pieces whose counts fit an int. Return the number of items moved; fewer
// than `count` means a short read or a failed write.
size_t readItems(void *buffer, int itemSize, size_t count, FILE *fp);
size_t writeItems(const void *buffer, int itemSize, size_t count, FILE *fp);

}  // namespace distmap

#endif
