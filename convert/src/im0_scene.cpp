/*
 * Reads scene files into memory and writes them back, on top of a C library for headers and voxel
 * data. Opening a SceneSlices checks the whole header and the file's length, then leaves the
 * stream at the first voxel, from which next() hands out one slice per call as 16-bit values.
 * readSceneFile is that walk run to its end. Writing goes the other way: buildSceneHeader makes
 * the header from the volume, and writeSceneFile sends it and the packed voxels to an output that
 * takes the final name only on commit. C resources sit in guards where possible, because errors
 * leave as exceptions.
 */
#include "im0_scene.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "voutput.h"
#include "vprogram.h"
#include "vscene.h"

namespace im0 {

namespace {

// Lets a unique_ptr own a C stream, so that each throw in the SceneSlices constructor closes the
// file.
struct FileCloser {
    void operator()(FILE *fp) const {
        if (fp) std::fclose(fp);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The memory comes from calloc, so it has to be released with free and not with delete. Asking for
// at least one element makes a null result mean lack of memory only, as calloc may return null for
// a size of 0.
template <typename T>
T *newArray(size_t n) {
    T *p = static_cast<T *>(std::calloc(n ? n : 1, sizeof(T)));
    if (!p) throw std::bad_alloc();
    return p;
}

// Reads errno at the moment of the call, so it must run before any other library call that could
// change it.
std::string systemError() { return std::strerror(errno); }

// Gives six significant digits, 0.1234567 becoming 0.123457, and also prints nan and inf, which
// the messages about values that are not finite need.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

}  // namespace

// A hint from the library takes precedence over the messages here. The group and element matter
// only for a missing item.
std::string headerProblem(const std::string &path, int result, const char *group, const char *element) {
    std::string pair = std::string("(") + group + "," + element + ")";
    if (const char *hint = VHeaderProblemHint(path.c_str(), result)) return hint;
    switch (result) {
    case V_ERR_MEMORY: return path + ": not enough memory to read the header";
    case V_ERR_READ: return path + ": not an IM0 scene: the file is empty or its header ends early";
    case V_ERR_SEEK: return path + ": not an IM0 scene: a seek within the header failed";
    case V_ERR_FRAMING: return path + ": not an IM0 scene: the header items are not framed as expected";
    case V_ERR_DATA_SET_TYPE: return path + ": not a scene: its data set type is not one of the known kinds";
    case V_STATUS_MISSING_1: return path + ": the header lacks the item " + pair + " that a scene needs";
    // The code is joined to the text at compile time, so V_RECOGNITION_CODE must remain a string
    // literal.
    case V_ERR_RECOGNITION: return path + ": not an IM0 scene: the recognition code is not " V_RECOGNITION_CODE;
    default: return path + ": the header cannot be read (result " + std::to_string(result) + ")";
    }
}

// The checks run in order of need: header items before they are dereferenced, extents before they
// size anything, and file length before any voxel is read. A scene that is cut short is thus
// refused before a caller allocates memory for it.
SceneSlices::SceneSlices(const std::string &path) : path_(path) {
    File fp(VOpenRead(path.c_str()));
    if (!fp) throw ConvertError(path + ": cannot open: " + systemError());
    VHeader vh;
    // Zeroed before the guard takes hold, so that the header's pointers are null if reading stops
    // early.
    std::memset(&vh, 0, sizeof vh);
    VHeaderGuard guard{vh};
    char group[8] = "", element[8] = "";
    int result = VReadHeader(fp.get(), &vh, group, element);
    if (!VHeaderResultUsable(result))
        throw ConvertError(headerProblem(path, result, group, element));
    const VSceneSection &scn = vh.scn;
    if (vh.gen.data_set_type != 0 && vh.gen.data_set_type != 1)
        throw ConvertError(path + ": not a scene: its data set type is " + std::to_string(vh.gen.data_set_type));
    // The flags and the pointers are both tested, since the lines below follow the pointers
    // without asking again.
    if (!scn.dimension_valid || !scn.xysize_valid || !scn.num_of_subscenes_valid || !scn.num_of_subscenes ||
        !scn.num_of_bits_valid || !scn.xypixsz_valid || !scn.loc_of_subscenes_valid || !scn.loc_of_subscenes)
        throw ConvertError(path + ": the header lacks the extents, depth, voxel size or slice locations of a scene");
    if (scn.dimension != 3)
        throw ConvertError(path + ": a scene of dimension " + std::to_string(scn.dimension) +
                           "; only dimension 3 is taken");
    if (scn.num_of_bits != 1 && scn.num_of_bits != 8 && scn.num_of_bits != 16)
        throw ConvertError(path + ": " + std::to_string(scn.num_of_bits) +
                           " bits per voxel; only 1, 8 or 16 are taken");
    SceneRead &out = header_;
    SceneVolume &s = out.volume;
    Geometry &g = s.geometry;
    g.nx = scn.xysize[0];
    g.ny = scn.xysize[1];
    g.nz = scn.num_of_subscenes[0];
    // Must precede the copy of the locations, which uses g.nz as a length.
    checkExtents(g.nx, g.ny, g.nz, path);
    s.bits = scn.num_of_bits;
    g.spacingX = scn.xypixsz[0];
    g.spacingY = scn.xypixsz[1];
    g.locations.assign(scn.loc_of_subscenes, scn.loc_of_subscenes + g.nz);
    if (!std::isfinite(g.spacingX) || !std::isfinite(g.spacingY))
        throw ConvertError(path + ": the pixel size " + number(g.spacingX) + " x " + number(g.spacingY) +
                           " is not a finite number");
    for (int k = 0; k < g.nz; ++k)
        if (!std::isfinite(g.locations[k]))
            throw ConvertError(path + ": the location of slice " + std::to_string(k) + " (" +
                               number(g.locations[k]) + ") is not a finite number");
    // The frame is optional. Its first three numbers are the origin and the next nine the axes,
    // one after the other: component r of axis a is at 3 + 3a + r, so the last component of axis 1
    // is at 8.
    if (scn.domain_valid && scn.domain) {
        double axes[3][3];
        bool usable = true;
        for (int a = 0; a < 3; ++a) {
            double norm = 0.0;
            for (int r = 0; r < 3; ++r) {
                axes[a][r] = scn.domain[3 + 3 * a + r];
                norm += axes[a][r] * axes[a][r];
            }
            norm = std::sqrt(norm);
            // The negated comparison also catches NaN. Once usable is false the division below is
            // skipped, so a zero-length axis is never divided by its norm.
            if (!(norm > 1e-6) || !std::isfinite(norm) || !std::isfinite(scn.domain[a])) usable = false;
            for (int r = 0; r < 3 && usable; ++r) axes[a][r] /= norm;
        }
        // All or nothing: with one bad axis or origin value the geometry keeps its initial frame,
        // and hasDomain is not set.
        if (usable) {
            out.hasDomain = true;
            for (int r = 0; r < 3; ++r) g.origin[r] = scn.domain[r];
            // The stored axes are of unit length; voxel sizes are held in the spacings alone. An
            // axis (0, 0, 2) in the file becomes (0, 0, 1).
            std::memcpy(g.axes, axes, sizeof axes);
        }
    }
    if (scn.description_valid && scn.description) out.description = scn.description;

    int headerLength = 0;
    result = VGetHeaderLength(fp.get(), &headerLength);
    if (result != V_OK) throw ConvertError(headerProblem(path, result, group, element));
    if (std::fseek(fp.get(), 0, SEEK_END) != 0) throw ConvertError(path + ": cannot seek: " + systemError());
    long fileSize = std::ftell(fp.get());
    const size_t perSlice = sliceBytes(g.nx, g.ny, s.bits);
    const size_t expected = perSlice * g.nz;
    // A file no longer than its header counts as holding 0 bytes; subtracting first would turn a
    // negative difference into a huge size_t. Extra bytes after the voxels are tolerated, as only
    // a shortage throws.
    size_t held = fileSize > headerLength ? static_cast<size_t>(fileSize - headerLength) : 0;
    if (held < expected)
        throw ConvertError(path + ": the voxel data are short: the file holds " + std::to_string(held) +
                           " bytes of data, the header promises " + std::to_string(expected));
    // The seek to the end above moved the stream, so it has to be set back to the data before
    // next() can read.
    if (VLocateData(fp.get(), 0) != V_OK) throw ConvertError(path + ": cannot find the voxel data");

    // 16-bit slices are read straight into the caller's array and need no buffer. The resize comes
    // before the release because it may throw, and the destructor does not run for an object whose
    // constructor failed.
    bytes_.resize(s.bits == 16 ? 0 : perSlice);
    fp_ = fp.release();
}

SceneSlices::~SceneSlices() {
    if (fp_) std::fclose(fp_);
}

// Slices come strictly in file order, with no way back. The caller provides room for nx * ny
// values whatever the depth; 1-bit and 8-bit data pass through bytes_ and are widened.
void SceneSlices::next(uint16_t *voxels) {
    const Geometry &g = header_.volume.geometry;
    const int bits = header_.volume.bits;
    const size_t n = g.sliceVoxels();
    if (slice_ >= g.nz) throw ConvertError(path_ + ": no slice after the last, " + std::to_string(g.nz - 1));
    checkStop();
    int got = 0;
    const int rc = bits == 16 ? VReadData(voxels, 2, static_cast<int>(n), fp_, &got)
                              : VReadData(bytes_.data(), 1, static_cast<int>(bytes_.size()), fp_, &got);
    if (rc != V_OK)
        throw ConvertError(path_ + ": the voxel data end early, in slice " + std::to_string(slice_) + " of " +
                           std::to_string(g.nz));
    if (bits == 1) unpackBits(bytes_.data(), g.nx, g.ny, 1, voxels);
    else if (bits == 8)
        for (size_t i = 0; i < n; ++i) voxels[i] = bytes_[i];
    // Counted only after a complete slice, so the number in an error message is that of the slice
    // that failed.
    ++slice_;
}

// The header is copied out of the reader, so the result does not depend on the stream, which
// closes on return.
SceneRead readSceneFile(const std::string &path) {
    SceneSlices slices(path);
    SceneRead out = slices.header();
    SceneVolume &s = out.volume;
    const Geometry &g = s.geometry;
    try {
        // Allocated in one piece up front; a failure is turned into a message with the extents,
        // which a bare bad_alloc would not carry.
        s.voxels.assign(g.voxelCount(), 0);
    } catch (const std::bad_alloc &) {
        throw ConvertError(path + ": not enough memory for its " + std::to_string(g.nx) + " x " +
                           std::to_string(g.ny) + " x " + std::to_string(g.nz) + " voxels");
    }
    for (int z = 0; z < g.nz; ++z) slices.next(s.voxels.data() + g.sliceVoxels() * z);
    return out;
}

// Cuts text that is too long to size - 1 characters. strncpy adds no terminator in that case,
// hence the last line. size must be at least 1.
static void copyText(char *field, size_t size, const std::string &text) {
    std::strncpy(field, text.c_str(), size - 1);
    field[size - 1] = '\0';
}

VHeader buildSceneHeader(const SceneVolume &scene, const std::string &description, const std::string &fileName1,
                         const std::string &fileName2) {
    const Geometry &g = scene.geometry;
    uint16_t lo = 0, hi = 0;
    // The first voxel sets both ends, so the initial 0 does not pull the minimum down: 5, 9, 3
    // gives 3 and 9. A volume without voxels leaves 0 and 0.
    for (size_t i = 0; i < scene.voxels.size(); ++i) {
        if (i == 0 || scene.voxels[i] < lo) lo = scene.voxels[i];
        if (i == 0 || scene.voxels[i] > hi) hi = scene.voxels[i];
    }
    std::vector<float> locations(static_cast<size_t>(g.nz));
    for (int k = 0; k < g.nz; ++k) locations[k] = static_cast<float>(g.locations[k]);
    VHeader vh;
    if (VInitSceneHeader(&vh, g.nx, g.ny, g.nz, scene.bits, static_cast<float>(g.spacingX),
                         static_cast<float>(g.spacingY), locations.data(), lo, hi, V_SCENE_FRAME) != V_OK)
        throw std::bad_alloc();
    // From here the header owns C memory that no destructor frees, so an exception must release it
    // before passing on.
    try {
        VGeneralSection &gen = vh.gen;
        if (!fileName1.empty()) {
            copyText(gen.file_name_1, sizeof gen.file_name_1, fileName1);
            gen.file_name_1_valid = 1;
        }
        if (!fileName2.empty()) {
            copyText(gen.file_name_2, sizeof gen.file_name_2, fileName2);
            gen.file_name_2_valid = 1;
        }
        VSceneSection &scn = vh.scn;
        for (int r = 0; r < 3; ++r) {
            scn.domain[r] = static_cast<float>(g.origin[r]);
            for (int a = 0; a < 3; ++a) scn.domain[3 + 3 * a + r] = static_cast<float>(g.axes[a][r]);
        }
        if (!description.empty()) {
            scn.description = newArray<char>(description.size() + 1);
            std::memcpy(scn.description, description.c_str(), description.size() + 1);
            scn.description_valid = 1;
        }
    } catch (...) {
        VReleaseHeader(&vh);
        throw;
    }
    return vh;
}

void writeSceneFile(const std::string &path, const SceneVolume &scene, const std::string &description,
                    const std::string &source) {
    const Geometry &g = scene.geometry;
    checkExtents(g.nx, g.ny, g.nz, path);
    // buildSceneHeader reads one location per slice without a test of its own, so a shorter list
    // would be read past its end.
    if (g.locations.size() != static_cast<size_t>(g.nz))
        throw ConvertError(path + ": " + std::to_string(g.locations.size()) + " slice locations for " +
                           std::to_string(g.nz) + " slices");
    VHeader vh = buildSceneHeader(scene, description, path, source);
    VHeaderGuard guard{vh};
    char why[8192];
    // Widening the first factor makes the whole product 64-bit; 2000 x 2000 x 2000 is
    // 8,000,000,000, too large for a 32-bit int.
    const long long voxels = static_cast<long long>(g.nx) * g.ny * g.nz;
    const long long dataBytes = scene.bits == 1 ? (voxels + 7) / 8 : scene.bits > 8 ? 2 * voxels : voxels;
    if (VOutputCheckRoom(path.c_str(), dataBytes, why, sizeof why) != 0) throw ConvertError(why);
    // Written under a temporary name and renamed into place when complete:
    // a failure leaves whatever was there before.
    VOutputFile *out = VOutputOpen(path.c_str(), "wb+");
    if (!out) throw ConvertError(path + ": cannot create: " + systemError());
    FILE *fp = VOutputStream(out);
    // After this call the output is gone and control does not return. Callers build their text,
    // errno included, before the abandon step could change errno.
    auto fail = [&](const std::string &what) {
        VOutputAbandon(out);
        throw ConvertError(path + ": " + what);
    };
    char group[8] = "", element[8] = "";
    int result = VWriteHeader(fp, &vh, group, element);
    if (!VHeaderResultUsable(result))
        fail("writing the header failed (result " + std::to_string(result) + ")");
    const size_t n = g.sliceVoxels();
    std::vector<uint8_t> bytes;
    if (scene.bits == 1) bytes = packBits(scene.voxels.data(), g.nx, g.ny, g.nz);
    else if (scene.bits == 8) {
        bytes.resize(scene.voxels.size());
        // The cast keeps the low byte only, so an 8-bit scene must already hold values of 0 to
        // 255; 300 would be stored as 44.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(scene.voxels[i]);
    }
    const size_t perSlice = sliceBytes(g.nx, g.ny, scene.bits);
    for (int z = 0; z < g.nz; ++z) {
        // Asked once per slice, so an interruption takes effect between slices and drops the
        // unfinished output.
        if (stopRequested()) fail("interrupted");
        int written = 0;
        int rc = scene.bits == 16
                     ? VWriteData(scene.voxels.data() + n * z, 2, static_cast<int>(n), fp, &written)
                     : VWriteData(bytes.data() + perSlice * z, 1, static_cast<int>(perSlice), fp, &written);
        if (rc != V_OK) fail("writing the voxel data failed: " + systemError());
    }
    // Buffered bytes may meet a full disk only when flushed, so this has to succeed before the
    // commit gives the file its final name.
    if (std::fflush(fp) != 0 || std::ferror(fp)) fail("writing the voxel data failed: " + systemError());
    if (VOutputCommitScene(out) != V_OK) throw ConvertError(path + ": completing the file failed: " + systemError());
}

}  // namespace im0
