// im0_voxels.h - voxel conversions between IM0 scene data and the pixel
// buffers of distmap's images: plain functions on arrays, no files, no ITK.
//
// Pixel order everywhere is x fastest, then y, then slice: voxel (x, y, z)
// of a W x H x Z volume is element x + W * (y + H * z).
#ifndef IM0_VOXELS_H
#define IM0_VOXELS_H

#include <cstddef>
#include <cstdint>

namespace distmap {

// Unpacks `slices` 1-bit slices of columns x rows voxels, stored one after
// the other from `packed` (each VPackedBytes long, see vscene.h: every slice
// starts on a byte boundary), into one byte per voxel: 1 for a set bit, else 0.
void unpackBitSlices(const unsigned char *packed, size_t columns, size_t rows, size_t slices,
                     unsigned char *out);

// The low 8 bits of each 16-bit value (the value modulo 256).
void lowBytesOf16(const uint16_t *in, size_t count, unsigned char *out);

// A 64-bit voxel is an IEEE double stored as two 32-bit items, the low-order
// half first. These put a double together from its halves and take it apart.
double doubleFromHalves(uint32_t low, uint32_t high);
void halvesOfDouble(double value, uint32_t *low, uint32_t *high);

// Truncates toward zero to a 32-bit integer. Values beyond the 32-bit range
// saturate at its ends (the plain conversion would be undefined); NaN gives 0.
int32_t saturateToInt32(double value);

// 64-bit voxels given as 2 * count halves (low, high, low, high, ...) to
// bytes: each double truncated (saturated) to 32 bits, then its low 8 bits.
void bytesFromDoubleHalves(const uint32_t *halves, size_t count, unsigned char *out);

// The stored values of the writer for one pixel: the value truncated
// (saturated) to 32 bits, then its low 8 or 16 bits.
unsigned char storedByte(double value);
uint16_t storedWord(double value);

// Bits per voxel of a written scene: 64 with the 64-bit option, else 8 when
// the value range lies within 0..255, else 16.
int chooseBitsPerVoxel(float minimum, float maximum, bool writeDouble);

}  // namespace distmap

#endif
