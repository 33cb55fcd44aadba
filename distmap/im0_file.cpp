/*
 * Vets a scene header, turns it into geometry and moves voxel items through the library in bounded
 * pieces. A header must go through sceneHeaderProblem first, where an empty string means usable;
 * sceneGeometry then dereferences the same header's arrays with no checks of its own, and
 * sceneDataBytes sizes the voxel data from the result. readItems and writeItems are independent of
 * the header: they return how many items moved, and a total below the request is their only sign
 * of failure.
 */
#include "im0_file.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "im0_voxels.h"
#include "vscene.h"

namespace distmap {

std::string describeHeaderResult(int result, const char *group, const char *element) {
    switch (result) {
    case V_OK:
    case V_STATUS_MISSING_1D:
    case V_STATUS_MISSING_2:
        return "header read";
    case V_ERR_MEMORY:
        return "not enough memory to read the header";
    case V_ERR_READ:
        return "the header cannot be read (the file ends inside it or a read failed)";
    case V_ERR_SEEK:
        return "the header cannot be read (a seek failed)";
    case V_ERR_ENV:
        return "ORVELAN_ENV is not set";
    case V_ERR_FRAMING:
        return "not a scene file (header framing not as expected)";
    case V_ERR_DATA_SET_TYPE:
        return "not a scene file (unknown data set type)";
    case V_ERR_DICTIONARY:
        return "the data dictionary cannot be opened under ORVELAN_ENV";
    // The only result that uses group and element; a null one becomes empty text, because building
    // a std::string from a null pointer is undefined.
    case V_STATUS_MISSING_1:
        return std::string("the header lacks item (") + (group ? group : "") + "," +
               (element ? element : "") + "), which the reader needs";
    case V_ERR_RECOGNITION:
        return "not a scene file (recognition code is not " V_RECOGNITION_CODE ")";
    default:
        return "the header cannot be read";
    }
}

static std::string numberText(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return text;
}

std::string sceneHeaderProblem(int result, const VHeader &header, const char *group,
                               const char *element) {
    // The number is added because results without a case of their own share the default phrase and
    // could not be told apart.
    if (!VHeaderResultUsable(result))
        return describeHeaderResult(result, group, element) + " (header result " + std::to_string(result) + ")";
    if (header.gen.data_set_type != 0 && header.gen.data_set_type != 1)
        return "not a scene (data set type " + std::to_string(header.gen.data_set_type) + ")";
    const VSceneSection &scn = header.scn;
    if (scn.dimension != 3)
        return "a scene of dimension " + std::to_string(scn.dimension) + "; only 3-D scenes are taken";
    // A null count array becomes 0 slices, which the extent test below rejects, so later code can
    // rely on at least one slice.
    int slices = scn.num_of_subscenes ? scn.num_of_subscenes[0] : 0;
    if (scn.xysize[0] <= 0 || scn.xysize[1] <= 0 || slices <= 0)
        return "invalid scene extents " + std::to_string(scn.xysize[0]) + " x " +
               std::to_string(scn.xysize[1]) + " x " + std::to_string(slices);
    if (!scn.loc_of_subscenes || !scn.loc_of_subscenes_valid)
        return "the header gives no location for every slice";
    if (!std::isfinite(scn.xypixsz[0]) || !std::isfinite(scn.xypixsz[1]))
        return "the pixel size " + numberText(scn.xypixsz[0]) + " x " + numberText(scn.xypixsz[1]) +
               " is not a finite number";
    // Spacing needs only the first two locations, but each one is checked, and the message names
    // the first bad slice, counted from 0.
    for (int k = 0; k < slices; ++k)
        if (!std::isfinite(scn.loc_of_subscenes[k]))
            return "the location of slice " + std::to_string(k) + " (" + numberText(scn.loc_of_subscenes[k]) +
                   ") is not a finite number";
    return "";
}

SceneGeometry sceneGeometry(const VHeader &header) {
    const VSceneSection &scn = header.scn;
    SceneGeometry g;
    g.columns = scn.xysize[0];
    g.rows = scn.xysize[1];
    g.slices = scn.num_of_subscenes[0];
    g.bitsPerVoxel = scn.num_of_bits;
    g.spacing[0] = static_cast<double>(scn.xypixsz[0]);
    g.spacing[1] = static_cast<double>(scn.xypixsz[1]);
    if (g.slices > 1) {
        // Only the first pair counts: locations 0, 2.5 and 6 give 2.5 for the whole volume.
        float dz = scn.loc_of_subscenes[1] - scn.loc_of_subscenes[0];
        g.spacing[2] = static_cast<double>(dz);
    } else {
        g.spacing[2] = 1.0;
    }
    return g;
}

size_t sceneDataBytes(const SceneGeometry &g) {
    // Widened before multiplying, since int would overflow: 2048 x 2048 x 1024 voxels are
    // 4294967296.
    const size_t slice = static_cast<size_t>(g.columns) * static_cast<size_t>(g.rows);
    const size_t volume = slice * static_cast<size_t>(g.slices);
    switch (g.bitsPerVoxel) {
    // Rounded up per slice, not over the volume: 3 x 3 voxels are 9 bits, so 2 bytes, and four
    // slices take 8 bytes.
    case 1: return VPackedBytes(slice) * static_cast<size_t>(g.slices);
    case 8: return volume;
    case 16: return 2 * volume;
    case 64: return 8 * volume;
    default: return 0;
    }
}

// Large enough to keep the calls few, small enough for any item size.
static const size_t kPieceItems = size_t(1) << 26;

size_t readItems(void *buffer, int itemSize, size_t count, FILE *fp) {
    size_t done = 0;
    unsigned char *at = static_cast<unsigned char *>(buffer);
    while (done < count) {
        // The last piece is the remainder: 100000000 items go as 67108864, then 32891136.
        size_t piece = count - done < kPieceItems ? count - done : kPieceItems;
        int got = 0;
        int rc = VReadData(at + done * static_cast<size_t>(itemSize), itemSize, static_cast<int>(piece), fp, &got);
        // Items of a partial piece still count towards the total; a negative count adds nothing,
        // and the next test ends the loop.
        done += got > 0 ? static_cast<size_t>(got) : 0;
        if (rc != 0 || static_cast<size_t>(got) != piece) break;
    }
    return done;
}

size_t writeItems(const void *buffer, int itemSize, size_t count, FILE *fp) {
    size_t done = 0;
    const unsigned char *at = static_cast<const unsigned char *>(buffer);
    while (done < count) {
        size_t piece = count - done < kPieceItems ? count - done : kPieceItems;
        int put = 0;
        int rc = VWriteData(at + done * static_cast<size_t>(itemSize), itemSize, static_cast<int>(piece), fp, &put);
        done += put > 0 ? static_cast<size_t>(put) : 0;
        if (rc != 0 || static_cast<size_t>(put) != piece) break;
    }
    return done;
}

}  // namespace distmap
