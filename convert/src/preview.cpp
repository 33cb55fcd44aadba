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
    // Slice i is the middle of part i: 3 slices of 10 give 10/6, 30/6 and 50/6, cut to 1, 5 and 8.
    // Since count is below nz here, the slices are distinct and increasing. A count of 0 gives an
    // empty list, which renderPreview refuses.
    for (int i = 0; i < count; ++i)
        slices.push_back(static_cast<int>(((2LL * i + 1) * nz) / (2LL * count)));
    return slices;
}

namespace {

// The body's side a direction points to: x to the left, y to the back, z
// to the head (the frame of the scene's domain).
char sideOf(const double v[3], double sign) {
    // The largest component decides, and on a tie the lower index stays. With sign 1, (0, -1, 0)
    // gives 'A'; with sign -1 it gives 'P'.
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
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}}, {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}}, {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {'^', {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00}}, {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},
};

const Glyph &glyphOf(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const Glyph &g : kFont)
        if (g.c == c) return g;
    return kFont[sizeof kFont / sizeof kFont[0] - 1];
}

// Each character takes 5 columns and a gap of 1, and the last gap is not counted: "12: 40.5" is 8
// characters and 47 pixels wide.
int textWidth(const std::string &text) { return text.empty() ? 0 : 6 * static_cast<int>(text.size()) - 1; }

// Overlay colours by value; value v > 0 takes entry (v - 1) mod 8.
const uint8_t kPalette[8][3] = {{255, 0, 0},   {0, 255, 0},   {0, 128, 255}, {255, 255, 0},
                                {255, 0, 255}, {0, 255, 255}, {255, 128, 0}, {128, 0, 255}};

// Margins of a tile: a letter's width and a gap of two pixels on each side;
// a text line above (the top letter) and two below (the bottom letter, the
// label). A gap between cells keeps the letters of neighbouring tiles apart.
const int kSide = 8, kLine = 9, kGap = 6;
// Between a tile and its letters: two pixels, so that no letter touches it.
const int kClear = 2;
// The bar under the tiles: a gap, 6 rows of the colour scale, a gap, its
// numbers and a last gap; with units a line more.
const int kBar = 2 + 6 + 2 + 7 + 2, kUnitsLine = 7 + 2;

}  // namespace

void drawText(Picture &picture, int x, int y, const std::string &text, uint8_t value) {
    for (size_t k = 0; k < text.size(); ++k) {
        const Glyph &g = glyphOf(text[k]);
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c) {
                const int px = x + 6 * static_cast<int>(k) + c, py = y + r;
                // Bit 4 is column 0, so the mask moves right with c. Clipping is done for each
                // pixel, so text partly outside the picture still shows the part that fits.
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
    // The margin of 1e-9 keeps rounding in the axes from moving the cut away from the scene's
    // slices when two axes are equally close.
    for (int a : {0, 1})
        if (std::fabs(g.axes[a][2]) > std::fabs(g.axes[t.through][2]) + 1e-9) t.through = a;
    // p and q are the two axes left over, p the lower. If axis 0 runs along y, axis 1 along z and
    // axis 2 along x, then through is 1, p is 0 and q is 2; axis 0 is closer to front-back, so
    // down becomes 0 and across 2.
    int p = t.through == 0 ? 1 : 0, q = t.through == 2 ? 1 : 2;
    // Of the other two, the one closer to front-back runs down the tile.
    t.down = std::fabs(g.axes[q][1]) >= std::fabs(g.axes[p][1]) ? q : p;
    t.across = t.down == q ? p : q;
    t.flipDown = g.axes[t.down][1] < 0.0;        // down the tile: toward the back
    t.flipAcross = g.axes[t.across][0] < 0.0;    // across: toward the body's left
    // The letters use the same signs as the flips, so they name the sides as drawn and not as
    // stored. A change to a flip must reach both.
    const double down = t.flipDown ? -1.0 : 1.0, across = t.flipAcross ? -1.0 : 1.0;
    t.bottom = sideOf(g.axes[t.down], down);
    t.top = sideOf(g.axes[t.down], -down);
    t.right = sideOf(g.axes[t.across], across);
    t.left = sideOf(g.axes[t.across], -across);
    const int n[3] = {g.nx, g.ny, g.nz};
    t.slices = n[t.through];
    return t;
}

namespace {

void checkPreviewInputs(const SceneVolume &scene, const SceneVolume *overlay, const std::vector<int> &slices,
                        const TileLayout &layout) {
    const Geometry &g = scene.geometry;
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
}

// The scene's range of values and the window its grey levels span.
struct GreyWindow {
    uint16_t smallest = 0, largest = 0;
    uint16_t lo = 0, hi = 0;
};

GreyWindow greyWindow(const SceneVolume &scene, const PreviewStyle &style) {
    GreyWindow win;
    if (!scene.voxels.empty()) {
        auto range = std::minmax_element(scene.voxels.begin(), scene.voxels.end());
        win.smallest = *range.first;
        win.largest = *range.second;
    }
    if (style.fixedWindow && style.windowHigh > style.windowLow) {
        win.lo = style.windowLow;
        win.hi = style.windowHigh;
        return win;
    }
    win.lo = scene.bits == 1 ? 0 : win.smallest;
    win.hi = scene.bits == 1 ? 1 : win.largest;
    // A 16-bit image's few extreme voxels (a bright marker, a saturated
    // detector) would leave the rest dark: its window runs from the 0.5th
    // to the 99.5th percentile of its values, those beyond drawn at the ends.
    if (scene.bits == 16 && win.largest > win.smallest) {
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
            win.lo = static_cast<uint16_t>(low);
            win.hi = static_cast<uint16_t>(high);
        }
    }
    return win;
}

// "<slice>: <position>" under each tile: the slice's location, or its
// place along the axis through the slices.
std::vector<std::string> sliceLabels(const Geometry &g, const TileLayout &layout, const std::vector<int> &slices) {
    const double spacing[3] = {g.spacingX, g.spacingY, 0.0};
    std::vector<std::string> labels;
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
    }
    return labels;
}

// The colour of a level of the heat scale: black through purple, red and
// orange to pale yellow, brighter at every step, so that the order of the
// levels reads at a glance.
void heatColourOf(uint8_t level, uint8_t rgb[3]) {
    static const uint8_t stops[5][3] = {{0, 0, 4}, {87, 16, 110}, {188, 55, 84}, {249, 142, 9}, {252, 255, 164}};
    const int at = level * 4, k = std::min(at / 255, 3), into = at - 255 * k;
    for (int c = 0; c < 3; ++c)
        rgb[c] = static_cast<uint8_t>((stops[k][c] * (255 - into) + stops[k + 1][c] * into + 127) / 255);
}

// One slice's voxels as a tile at (x0, y0): grey (or heat) in the window,
// blended with the overlay's colour where its label is not 0; of a label
// map each label in its colour.
void drawTile(Picture &pic, const SceneVolume &scene, const SceneVolume *overlay, const TileLayout &layout,
              const GreyWindow &win, int slice, int x0, int y0, Colours colours) {
    const Geometry &g = scene.geometry;
    const uint16_t lo = win.lo, hi = win.hi;
    const int w = pic.tileWidth, h = pic.tileHeight;
    int at[3];
    at[layout.through] = slice;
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
            if (colours == Colours::Labels) {
                uint8_t rgb[3] = {0, 0, 0};
                if (scene.voxels[i]) labelColour(scene.voxels[i], rgb);
                std::copy(rgb, rgb + 3, &pic.pixels[p]);
                continue;
            }
            uint8_t rgb[3] = {grey, grey, grey};
            if (colours == Colours::Heat) heatColourOf(grey, rgb);
            if (pic.channels == 1) {
                pic.pixels[p] = grey;
                continue;
            }
            const uint16_t label = overlay ? overlay->voxels[i] : 0;
            for (int c = 0; c < 3; ++c)
                pic.pixels[p + c] = label ? static_cast<uint8_t>((rgb[c] + kPalette[(label - 1) % 8][c]) / 2) : rgb[c];
        }
}

// A bar end's value in the image's units: a stored value as it is, a mapped
// one with five significant digits.
std::string barNumber(uint16_t stored, const PreviewStyle &style) {
    if (style.slope == 1.0 && style.inter == 0.0) return std::to_string(stored);
    char text[32];
    const double v = stored * style.slope + style.inter;
    std::snprintf(text, sizeof text, "%.5g", std::fabs(v) < 1e-12 ? 0.0 : v);
    return text;
}

// Under the tiles from row `top`: a bar of the colour scale (black to white,
// or the heat scale), the window's ends written under it in the image's
// units, and the units under them.
void drawBar(Picture &pic, const GreyWindow &win, int top, const PreviewStyle &style) {
    const int barWidth = std::max(2, std::min(256, pic.width - 4));
    for (int y = top; y < top + 6; ++y)
        for (int x = 0; x < barWidth; ++x) {
            const uint8_t grey = static_cast<uint8_t>((x * 255 + (barWidth - 1) / 2) / (barWidth - 1));
            uint8_t rgb[3] = {grey, grey, grey};
            if (style.colours == Colours::Heat) heatColourOf(grey, rgb);
            const size_t at = (static_cast<size_t>(y) * pic.width + 2 + x) * pic.channels;
            for (int c = 0; c < pic.channels; ++c) pic.pixels[at + c] = rgb[c];
        }
    const std::string low = barNumber(win.lo, style), high = barNumber(win.hi, style);
    drawText(pic, 2, top + 8, low, 255);
    if (textWidth(low) + 6 + textWidth(high) <= barWidth) drawText(pic, 2 + barWidth - textWidth(high), top + 8, high, 255);
    if (!style.units.empty()) drawText(pic, 2, top + 8 + kUnitsLine, style.units, 255);
    pic.barLow = win.lo;
    pic.barHigh = win.hi;
    pic.barLowText = low;
    pic.barHighText = high;
    pic.barY = top;
    pic.barWidth = barWidth;
}

}  // namespace

void labelColour(uint16_t v, uint8_t rgb[3]) {
    if (v >= 1 && v <= 8) {
        std::copy(kPalette[v - 1], kPalette[v - 1] + 3, rgb);
        return;
    }
    // Hues 137.5 degrees apart (the golden angle), bright and saturated.
    const double hue = std::fmod(v * 137.50776405, 360.0) / 60.0;
    const int sector = static_cast<int>(hue);
    const double f = hue - sector;
    const uint8_t up = static_cast<uint8_t>(55 + 200 * f), down = static_cast<uint8_t>(255 - 200 * f);
    const uint8_t table[6][3] = {{255, up, 55}, {down, 255, 55}, {55, 255, up},
                                 {55, down, 255}, {up, 55, 255}, {255, 55, down}};
    std::copy(table[sector % 6], table[sector % 6] + 3, rgb);
}

void heatColour(uint8_t level, uint8_t rgb[3]) { heatColourOf(level, rgb); }

Picture renderPreview(const SceneVolume &scene, const SceneVolume *overlay, const std::vector<int> &slices,
                      bool labelMap) {
    PreviewStyle style;
    if (labelMap) style.colours = Colours::Labels;
    return renderPreview(scene, overlay, slices, style);
}

Picture renderPreview(const SceneVolume &scene, const SceneVolume *overlay, const std::vector<int> &slices,
                      const PreviewStyle &style) {
    const Geometry &g = scene.geometry;
    const TileLayout layout = tileLayout(g);
    checkPreviewInputs(scene, overlay, slices, layout);
    const GreyWindow win = greyWindow(scene, style);
    const bool labelMap = style.colours == Colours::Labels;

    const int n[3] = {g.nx, g.ny, g.nz};
    const int w = n[layout.across], h = n[layout.down];
    const std::vector<std::string> labels = sliceLabels(g, layout, slices);
    int labelWidth = 0;
    for (const std::string &label : labels) labelWidth = std::max(labelWidth, textWidth(label));

    const int count = static_cast<int>(slices.size());
    int cols = 1;
    while (cols * cols < count) ++cols;
    const int rows = (count + cols - 1) / cols;
    // Beside a tile lower than a letter the side letters start level with
    // its top (clear of the top letter), and the bottom letter comes below
    // them: the tile's cell is at least a letter high.
    const int sideDrop = std::max(0, 3 - h / 2), below = std::max(h, 7);
    const int cellWidth = std::max(w + 2 * kSide, labelWidth + 2) + kGap, cellHeight = below + 3 * kLine + kGap;
    const int title = win.smallest == win.largest ? kLine + 1 : 0;
    Picture pic;
    pic.channels = overlay || labelMap || style.colours == Colours::Heat ? 3 : 1;
    pic.width = cols * cellWidth;
    pic.height = title + rows * cellHeight;
    pic.tileWidth = w;
    pic.tileHeight = h;
    pic.constant = win.smallest == win.largest;
    pic.constantValue = win.smallest;
    const bool bar = !pic.constant && scene.bits != 1 && !labelMap;
    const int barTop = pic.height + 2;
    if (bar) {
        pic.height += kBar + (style.units.empty() ? 0 : kUnitsLine);
        pic.width = std::max(pic.width, textWidth(style.units) + 4);
    }
    pic.pixels.assign(static_cast<size_t>(pic.width) * pic.height * pic.channels, 0);
    if (bar) drawBar(pic, win, barTop, style);
    if (pic.constant) drawText(pic, 1, 1, "CONSTANT VALUE " + barNumber(win.smallest, style), 255);

    for (int t = 0; t < count; ++t) {
        const int cellX = (t % cols) * cellWidth, cellY = title + (t / cols) * cellHeight;
        const int x0 = cellX + (cellWidth - w) / 2, y0 = cellY + kLine;
        pic.tileX.push_back(x0);
        pic.tileY.push_back(y0);
        drawTile(pic, scene, overlay, layout, win, slices[t], x0, y0, style.colours);
        // Every letter kClear pixels from the tile's edge and from the others.
        const int middleX = x0 + w / 2 - 2, sideY = y0 + h / 2 - 3 + sideDrop;
        drawText(pic, middleX, y0 - kClear - 7, std::string(1, layout.top), 255);
        drawText(pic, middleX, y0 + below + kClear, std::string(1, layout.bottom), 255);
        drawText(pic, x0 - kClear - 5, sideY, std::string(1, layout.left), 255);
        drawText(pic, x0 + w + kClear, sideY, std::string(1, layout.right), 255);
        drawText(pic, cellX + (cellWidth - textWidth(labels[t])) / 2, y0 + below + kLine + 2, labels[t], 255);
    }
    return pic;
}

}  // namespace im0
