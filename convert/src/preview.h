// preview.h - pictures of a scene for a quick look without a viewer: chosen
// slices or evenly spaced ones side by side as axial tiles, grey (or a heat
// scale) from the scene's smallest to its largest value (binary scenes black
// and white; 16-bit scenes from the 0.5th to the 99.5th percentile of their
// values), label maps in a colour a label, with an optional binary or label
// scene drawn over them in colour, and a bar of the scale with its values
// and units.
#ifndef PREVIEW_H
#define PREVIEW_H

#include <cstdint>
#include <string>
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
    // Where each tile's image lies (its top left pixel) and its size.
    std::vector<int> tileX, tileY;
    int tileWidth = 0, tileHeight = 0;
    // The bar under the tiles (not for a binary, constant or label scene):
    // its 6 rows from y = barY, barWidth pixels from x = 2, the scale from
    // its darkest to its brightest for the stored values barLow to barHigh,
    // whose values in the image's units (barLowText, barHighText) are
    // written under its ends, and the units, if any, on the line below.
    int barY = -1, barWidth = 0;
    uint16_t barLow = 0, barHigh = 0;
    std::string barLowText, barHighText;
    // Every voxel of the scene has one value (drawn mid-grey, and said above the tiles).
    bool constant = false;
    uint16_t constantValue = 0;
};

// How a scene is cut into tiles. The scene's axes are read in the frame of
// its domain (x to the body's left, y to its back, z to its head): the tiles
// go through the scene axis closest to z (axial tiles), `across` runs to the
// right of a tile and `down` to its bottom, flipped where needed so that
// anterior is at the top and the body's right on the left of each tile.
// The letters name the body's side at each edge of a tile.
struct TileLayout {
    int through = 2, across = 0, down = 1;
    bool flipAcross = false, flipDown = false;
    char top = 'A', bottom = 'P', left = 'R', right = 'L';
    int slices = 0;            // tiles there can be: voxels along `through`
};
TileLayout tileLayout(const Geometry &geometry);

// How a preview draws its values.
enum class Colours {
    Grey,      // black to white
    Heat,      // black through purple, red and orange to pale yellow (heatColour)
    Labels,    // 0 black, every other value in a colour of its own (labelColour), no bar
};
struct PreviewStyle {
    Colours colours = Colours::Grey;
    // Written under the bar's numbers (in capitals); empty: no line.
    std::string units;
    // The value, in the image's units, of a stored value v: v * slope + inter
    // (the bar's numbers and a constant image's value).
    double slope = 1.0, inter = 0.0;
    // The window from windowLow to windowHigh whatever the values (the same
    // colours for the same values in every image of a kind); else chosen
    // from the values.
    bool fixedWindow = false;
    uint16_t windowLow = 0, windowHigh = 0;
};

// count slices spread evenly over nz (the middle of count equal parts), or
// every slice when count >= nz.
std::vector<int> evenSlices(int nz, int count);

// Tiles of the chosen slices (counted along the layout's `through` axis),
// left to right and top to bottom in a grid of C columns (the smallest C
// with C*C >= number of slices) and as many rows as needed. Each tile has
// the orientation letters on its edges (two pixels clear of the tile and of
// each other, for a tile of any size) and, under it, its slice number and
// position ("12: 40.5", the slice location in the scene's units). A constant
// scene is drawn mid-grey with "CONSTANT VALUE v" above the tiles. With an
// overlay (same extents, else ConvertError) the picture has colour: voxels
// of the overlay that are not 0 are blended half and half with a colour for
// their value (1: red). A bar under the tiles shows the grey scale, with
// the values at its ends. Slices out of range throw ConvertError.
// With `labelMap` the scene is a label map: value 0 black, every other value
// in a colour of its own (labelColour), no bar.
Picture renderPreview(const SceneVolume &scene, const SceneVolume *overlay, const std::vector<int> &slices,
                      bool labelMap = false);
// The same in the colours, window and units of `style`.
Picture renderPreview(const SceneVolume &scene, const SceneVolume *overlay, const std::vector<int> &slices,
                      const PreviewStyle &style);

// The colour of level 0 (darkest) to 255 (brightest) of the heat scale,
// each level brighter than the one below it.
void heatColour(uint8_t level, uint8_t rgb[3]);

// The colour of label v > 0 in a label map's preview: the first eight
// those of the overlays, the rest spread around the colour wheel.
void labelColour(uint16_t v, uint8_t rgb[3]);

// Draws text in the 5 x 7 pixel font of the previews (digits, letters as
// capitals, space and - + . : , / ( ) ^; others as '?'), its top left corner at (x, y),
// 6 pixels a character, clipped to the picture.
void drawText(Picture &picture, int x, int y, const std::string &text, uint8_t value);

}  // namespace im0

#endif
