// preview.h - pictures of a scene for a quick look without a viewer: chosen
// slices or evenly spaced ones side by side, grey scaled from the scene's
// smallest to its largest value (binary scenes black and white), with an
// optional binary or label scene drawn over them in colour.
#ifndef PREVIEW_H
#define PREVIEW_H

#include <cstdint>
#include <vector>

#include "convert_kernels.h"

namespace im0 {

// A picture of width x height pixels of 1 (grey) or 3 (red, green, blue)
// channels, row after row from the top, channels of a pixel together.
struct Picture {
    int width = 0;
    int height = 0;
    int channels = 1;
    std::vector<uint8_t> pixels;
};

// count slices spread evenly over nz (the middle of count equal parts), or
// every slice when count >= nz.
std::vector<int> evenSlices(int nz, int count);

// Tiles of the chosen slices, left to right and top to bottom in a grid of
// C columns (the smallest C with C*C >= number of slices) and as many rows as
// needed; each tile is one slice, row 0 at the top; unused tiles stay black.
// With an overlay (same extents, else ConvertError) the picture has colour:
// voxels of the overlay that are not 0 are blended half and half with a
// colour for their value (1: red). Slices out of range throw ConvertError.
Picture renderPreview(const SceneVolume &scene, const SceneVolume *overlay, const std::vector<int> &slices);

}  // namespace im0

#endif
