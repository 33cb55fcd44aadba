#include "preview.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace im0 {

std::vector<int> evenSlices(int nz, int count) {
    std::vector<int> slices;
    if (count >= nz) {
        for (int z = 0; z < nz; ++z) slices.push_back(z);
        return slices;
    }
    for (int i = 0; i < count; ++i)
        slices.push_back(static_cast<int>(((2LL * i + 1) * nz) / (2LL * count)));
    return slices;
}

namespace {

// The body's side a direction points to: x to the left, y to the back, z
// to the head (the frame of the scene's domain).
char sideOf(const double v[3], double sign) {
    int major = 0;
    for (int r = 1; r < 3; ++r)
        if (std::fabs(v[r]) > std::fabs(v[major])) major = r;
    return sign * v[major] >= 0.0 ? "LPS"[major] : "RAI"[major];
}

// 5 x 7 glyphs, one byte a row from the top, bit 4 the leftmost pixel.
struct Glyph {
    char c;
    uint8_t rows[7];
};
const Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},
};

const Glyph &glyphOf(char c) {
    for (const Glyph &g : kFont)
        if (g.c == c) return g;
    return kFont[sizeof kFont / sizeof kFont[0] - 1];
}

int textWidth(const std::string &text) { return text.empty() ? 0 : 6 * static_cast<int>(text.size()) - 1; }

// Overlay colours by value; value v > 0 takes entry (v - 1) mod 8.
const uint8_t kPalette[8][3] = {{255, 0, 0},   {0, 255, 0},   {0, 128, 255}, {255, 255, 0},
                                {255, 0, 255}, {0, 255, 255}, {255, 128, 0}, {128, 0, 255}};

// Margins of a tile: a letter's width and a gap on each side; a text line
// above (the top letter) and two below (the bottom letter, the label).
// A gap between cells keeps the letters of neighbouring tiles apart.
const int kSide = 7, kLine = 9, kGap = 6;

}  // namespace

void drawText(Picture &picture, int x, int y, const std::string &text, uint8_t value) {
    for (size_t k = 0; k < text.size(); ++k) {
        const Glyph &g = glyphOf(text[k]);
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c) {
                const int px = x + 6 * static_cast<int>(k) + c, py = y + r;
                if (!(g.rows[r] & (0x10 >> c)) || px < 0 || py < 0 || px >= picture.width || py >= picture.height)
                    continue;
                const size_t p = (static_cast<size_t>(py) * picture.width + px) * picture.channels;
                for (int ch = 0; ch < picture.channels; ++ch) picture.pixels[p + ch] = value;
            }
    }
}

TileLayout tileLayout(const Geometry &g) {
    TileLayout t;
    // The axis closest to the body's long axis; the scene's slices on a tie.
    t.through = 2;
    for (int a : {0, 1})
        if (std::fabs(g.axes[a][2]) > std::fabs(g.axes[t.through][2]) + 1e-9) t.through = a;
    int p = t.through == 0 ? 1 : 0, q = t.through == 2 ? 1 : 2;
    // Of the other two, the one closer to front-back runs down the tile.
    t.down = std::fabs(g.axes[q][1]) >= std::fabs(g.axes[p][1]) ? q : p;
    t.across = t.down == q ? p : q;
    t.flipDown = g.axes[t.down][1] < 0.0;        // down the tile: toward the back
    t.flipAcross = g.axes[t.across][0] < 0.0;    // across: toward the body's left
    const double down = t.flipDown ? -1.0 : 1.0, across = t.flipAcross ? -1.0 : 1.0;
    t.bottom = sideOf(g.axes[t.down], down);
    t.top = sideOf(g.axes[t.down], -down);
    t.right = sideOf(g.axes[t.across], across);
    t.left = sideOf(g.axes[t.across], -across);
    const int n[3] = {g.nx, g.ny, g.nz};
    t.slices = n[t.through];
    return t;
}

Picture renderPreview(const SceneVolume &scene, const SceneVolume *overlay, const std::vector<int> &slices) {
    const Geometry &g = scene.geometry;
    const TileLayout layout = tileLayout(g);
    if (slices.empty()) throw ConvertError("no slices to draw");
    for (int z : slices)
        if (z < 0 || z >= layout.slices)
            throw ConvertError("--slices: slice " + std::to_string(z) + " is not in 0 to " +
                               std::to_string(layout.slices - 1));
    if (overlay) {
        const Geometry &o = overlay->geometry;
        if (o.nx != g.nx || o.ny != g.ny || o.nz != g.nz)
            throw ConvertError("--overlay: extents " + std::to_string(o.nx) + " x " + std::to_string(o.ny) + " x " +
                               std::to_string(o.nz) + " differ from the scene's " + std::to_string(g.nx) + " x " +
                               std::to_string(g.ny) + " x " + std::to_string(g.nz));
    }
    uint16_t smallest = 0, largest = 0;
    if (!scene.voxels.empty()) {
        auto range = std::minmax_element(scene.voxels.begin(), scene.voxels.end());
        smallest = *range.first;
        largest = *range.second;
    }
    uint16_t lo = scene.bits == 1 ? 0 : smallest, hi = scene.bits == 1 ? 1 : largest;
    // A 16-bit image's few extreme voxels (a bright marker, a saturated
    // detector) would leave the rest dark: its window runs from the 0.5th
    // to the 99.5th percentile of its values, those beyond drawn at the ends.
    if (scene.bits == 16 && largest > smallest) {
        std::vector<size_t> count(65536, 0);
        for (uint16_t v : scene.voxels) ++count[v];
        const size_t n = scene.voxels.size(), below = n / 200, above = n - 1 - n / 200;
        size_t seen = 0;
        int low = -1, high = -1;
        for (int v = 0; v < 65536 && high < 0; ++v) {
            if (low < 0 && seen + count[v] > below) low = v;
            seen += count[v];
            if (seen > above) high = v;
        }
        if (low >= 0 && high > low) {
            lo = static_cast<uint16_t>(low);
            hi = static_cast<uint16_t>(high);
        }
    }

    const int n[3] = {g.nx, g.ny, g.nz};
    const double spacing[3] = {g.spacingX, g.spacingY, 0.0};
    const int w = n[layout.across], h = n[layout.down];
    std::vector<std::string> labels;
    int labelWidth = 0;
    for (int z : slices) {
        double position;
        if (layout.through == 2 && static_cast<size_t>(z) < g.locations.size()) {
            position = g.locations[z];
        } else {
            const double *axis = g.axes[layout.through];
            position = g.origin[0] * axis[0] + g.origin[1] * axis[1] + g.origin[2] * axis[2] +
                       z * spacing[layout.through];
        }
        char text[64];
        std::snprintf(text, sizeof text, "%d: %g", z, position);
        labels.push_back(text);
        labelWidth = std::max(labelWidth, textWidth(text));
    }

    const int count = static_cast<int>(slices.size());
    int cols = 1;
    while (cols * cols < count) ++cols;
    const int rows = (count + cols - 1) / cols;
    const int cellWidth = std::max(w + 2 * kSide, labelWidth + 2) + kGap, cellHeight = h + 3 * kLine + kGap;
    const int title = smallest == largest ? kLine + 1 : 0;
    Picture pic;
    pic.channels = overlay ? 3 : 1;
    pic.width = cols * cellWidth;
    pic.height = title + rows * cellHeight;
    pic.tileWidth = w;
    pic.tileHeight = h;
    pic.constant = smallest == largest;
    pic.constantValue = smallest;
    pic.pixels.assign(static_cast<size_t>(pic.width) * pic.height * pic.channels, 0);
    if (pic.constant) drawText(pic, 1, 1, "CONSTANT VALUE " + std::to_string(smallest), 255);

    for (int t = 0; t < count; ++t) {
        const int cellX = (t % cols) * cellWidth, cellY = title + (t / cols) * cellHeight;
        const int x0 = cellX + (cellWidth - w) / 2, y0 = cellY + kLine;
        pic.tileX.push_back(x0);
        pic.tileY.push_back(y0);
        int at[3];
        at[layout.through] = slices[t];
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                at[layout.across] = layout.flipAcross ? w - 1 - x : x;
                at[layout.down] = layout.flipDown ? h - 1 - y : y;
                const size_t i = at[0] + static_cast<size_t>(g.nx) * (at[1] + static_cast<size_t>(g.ny) * at[2]);
                const uint16_t v = std::min(std::max(scene.voxels[i], lo), hi);
                uint8_t grey = 128;
                if (!pic.constant)
                    grey = hi > lo ? static_cast<uint8_t>((static_cast<uint32_t>(v - lo) * 255u + (hi - lo) / 2) /
                                                          (hi - lo))
                                   : 0;
                const size_t p = (static_cast<size_t>(y0 + y) * pic.width + x0 + x) * pic.channels;
                if (!overlay) {
                    pic.pixels[p] = grey;
                    continue;
                }
                const uint16_t label = overlay->voxels[i];
                for (int c = 0; c < 3; ++c)
                    pic.pixels[p + c] = label ? static_cast<uint8_t>((grey + kPalette[(label - 1) % 8][c]) / 2) : grey;
            }
        drawText(pic, x0 + w / 2 - 2, cellY + 1, std::string(1, layout.top), 255);
        drawText(pic, x0 + w / 2 - 2, y0 + h + 1, std::string(1, layout.bottom), 255);
        drawText(pic, x0 - 6, y0 + h / 2 - 3, std::string(1, layout.left), 255);
        drawText(pic, x0 + w + 1, y0 + h / 2 - 3, std::string(1, layout.right), 255);
        drawText(pic, cellX + (cellWidth - textWidth(labels[t])) / 2, y0 + h + kLine + 1, labels[t], 255);
    }
    return pic;
}

}  // namespace im0
