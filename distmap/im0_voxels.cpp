/*
 * Converts voxels between stored bits, words and double halves and the pixel buffers, keeping no
 * state. Doubles bound for bytes or words all pass through saturateToInt32 before being masked, so
 * reading and writing narrow values alike.
 */
#include "im0_voxels.h"

#include <cmath>
#include <cstring>

#include "vscene.h"

namespace distmap {

void unpackBitSlices(const unsigned char *packed, size_t columns, size_t rows, size_t slices,
                     unsigned char *out) {
    const size_t sliceVoxels = columns * rows;
    const size_t sliceBytes = VPackedBytes(sliceVoxels);
    for (size_t z = 0; z < slices; ++z) VUnpackBitSlice(packed + z * sliceBytes, sliceVoxels, out + z * sliceVoxels);
}

void lowBytesOf16(const uint16_t *in, size_t count, unsigned char *out) {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(in[i] & 0xFFu);
}

double doubleFromHalves(uint32_t low, uint32_t high) {
    // The cast comes first because shifting a 32-bit value by 32 is undefined.
    uint64_t bits = (static_cast<uint64_t>(high) << 32) | low;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void halvesOfDouble(double value, uint32_t *low, uint32_t *high) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    *low = static_cast<uint32_t>(bits & 0xFFFFFFFFu);
    *high = static_cast<uint32_t>(bits >> 32);
}

int32_t saturateToInt32(double value) {
    if (std::isnan(value)) return 0;
    // Both limits are exact as doubles and are tested before the cast, so the cast only sees
    // values that fit.
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void bytesFromDoubleHalves(const uint32_t *halves, size_t count, unsigned char *out) {
    for (size_t i = 0; i < count; ++i) out[i] = storedByte(doubleFromHalves(halves[2 * i], halves[2 * i + 1]));
}

unsigned char storedByte(double value) {
    // The value wraps after saturation: 300.7 becomes 300, then 44, and -1 becomes 255.
    return static_cast<unsigned char>(static_cast<uint32_t>(saturateToInt32(value)) & 0xFFu);
}

uint16_t storedWord(double value) {
    return static_cast<uint16_t>(static_cast<uint32_t>(saturateToInt32(value)) & 0xFFFFu);
}

int chooseBitsPerVoxel(float minimum, float maximum, bool writeDouble) {
    if (writeDouble) return 64;
    // The range is tested before truncation, so a maximum of 255.5 takes 16 bits, as does a NaN
    // limit.
    return (minimum >= 0.0f && maximum <= 255.0f) ? 8 : 16;
}

}  // namespace distmap
