/*
 * Builds the 352 bytes that precede the voxels, writes them and the voxels through an output file,
 * and reads such images back. Writing runs from beginImage to finishImage; stageImage joins the
 * two, and writeImage adds the commit. Reading starts in openImage, which checks the header and
 * leaves the stream at the first voxel for readVoxels. An empty string means success throughout,
 * and the readers fill a local shape first, so that the caller's shape changes only when the whole
 * read has succeeded.
 */
#include "float_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "voutput.h"

namespace floatfile {

namespace {

// The size field at offset 0 holds 348, not 352: the four extension bytes after the header are
// counted only in dataOffset.
constexpr int64_t headerSize = 348;

template <typename T>
void put(std::vector<unsigned char> &h, size_t offset, T value) {
    // T decides how many bytes are written, so callers name it explicitly. The offset and the size
    // of T together must stay within h.
    std::memcpy(h.data() + offset, &value, sizeof value);
}
template <typename T>
T get(const unsigned char *h, size_t offset) {
    T value;
    std::memcpy(&value, h + offset, sizeof value);
    return value;
}

// openImage holds the reverse of this mapping and ImageShape::voxelBytes the matching sizes, so a
// new voxel type has to be added to all three.
int16_t datatypeOf(VoxelType t) { return t == VoxelType::Float32 ? 16 : t == VoxelType::UInt16 ? 512 : 2; }

}  // namespace

// The extents are narrowed to int16_t, so they must not exceed 32767; beginImage checks this
// before it calls here.
std::vector<unsigned char> headerBytes(const ImageShape &s, const std::string &description) {
    std::vector<unsigned char> h(static_cast<size_t>(dataOffset), 0);
    put<int32_t>(h, 0, static_cast<int32_t>(headerSize));
    const int16_t dim[8] = {3, static_cast<int16_t>(s.nx), static_cast<int16_t>(s.ny), static_cast<int16_t>(s.nz),
                            1, 1, 1, 1};
    for (int k = 0; k < 8; ++k) put<int16_t>(h, 40 + 2 * k, dim[k]);
    put<int16_t>(h, 70, datatypeOf(s.type));
    put<int16_t>(h, 72, static_cast<int16_t>(8 * s.voxelBytes()));
    const float pixdim[8] = {1.0f, static_cast<float>(s.sx), static_cast<float>(s.sy), static_cast<float>(s.sz),
                             1.0f, 1.0f, 1.0f, 1.0f};
    for (int k = 0; k < 8; ++k) put<float>(h, 76 + 4 * k, pixdim[k]);
    put<float>(h, 108, static_cast<float>(dataOffset));
    put<float>(h, 112, 1.0f);  // scl_slope: the values are as stored
    h[123] = 2;                // mm
    // The field has 80 bytes. Copying at most 79 leaves the last one zero from the initial fill,
    // so the text stays terminated.
    std::memcpy(h.data() + 148, description.data(), std::min<size_t>(description.size(), 79));
    put<int16_t>(h, 254, 2);  // sform: aligned to the voxel axes
    // The diagonal of the sform, whose rows start at 280, 296 and 312: 296 + 4 = 300 and 312 + 8 =
    // 320. The other entries stay zero.
    put<float>(h, 280, pixdim[1]);
    put<float>(h, 300, pixdim[2]);
    put<float>(h, 320, pixdim[3]);
    // Four bytes, so the literal's terminating zero is copied too; openImage compares all four.
    std::memcpy(h.data() + 344, "n+1", 4);
    return h;
}

std::string writeImage(const std::string &path, const ImageShape &shape, const void *voxels,
                       const std::string &description) {
    VOutputFile *out = nullptr;
    std::string why = stageImage(path, shape, voxels, description, &out);
    if (!why.empty()) return why;
    if (VOutputCommit(out) != 0) return path + ": cannot complete: " + std::strerror(errno);
    return std::string();
}

std::string stageImage(const std::string &path, const ImageShape &shape, const void *voxels,
                       const std::string &description, VOutputFile **staged) {
    std::string why = beginImage(path, shape, description, staged);
    if (why.empty()) why = finishImage(*staged, shape, voxels);
    // A step that fails has already abandoned the file it had open, so only the pointer is cleared
    // here, which keeps the caller from using it again.
    if (!why.empty()) *staged = nullptr;
    return why;
}

std::string beginImage(const std::string &path, const ImageShape &shape, const std::string &description,
                       VOutputFile **staged) {
    *staged = nullptr;
    // 32767 is the largest extent an int16_t holds. The check comes before VOutputOpen, so a
    // refused shape opens no output.
    if (shape.nx < 1 || shape.ny < 1 || shape.nz < 1 || shape.nx > 32767 || shape.ny > 32767 || shape.nz > 32767)
        return path + ": an image of " + std::to_string(shape.nx) + " x " + std::to_string(shape.ny) + " x " +
               std::to_string(shape.nz) + " voxels does not fit the file's extents";
    VOutputFile *out = VOutputOpen(path.c_str(), "wb");
    if (!out) return path + ": cannot create: " + std::strerror(errno);
    std::vector<unsigned char> head = headerBytes(shape, description);
    // The size of the complete file: 4 x 4 x 4 float32 voxels give 352 + 64 * 4 = 608 bytes.
    const long long bytes = static_cast<long long>(dataOffset) + shape.count() * static_cast<long long>(shape.voxelBytes());
    FILE *fp = VOutputStream(out);
    if (VOutputReserve(out, bytes) != 0 || std::fwrite(head.data(), 1, head.size(), fp) != head.size()) {
        // Saved first, because the cleanup in VOutputAbandon may change errno before the message
        // is built.
        int error = errno;
        VOutputAbandon(out);
        return path + ": cannot be written: " + std::strerror(error);
    }
    *staged = out;
    return std::string();
}

std::string finishImage(VOutputFile *staged, const ImageShape &shape, const void *voxels) {
    FILE *fp = VOutputStream(staged);
    // Copied now, since the failure message is built after staged has been abandoned.
    const std::string path = VOutputPath(staged);
    const size_t bytes = static_cast<size_t>(shape.count()) * shape.voxelBytes();
    // In blocks, each handed to the disk as it is written, so that the sync
    // of the commit finds little left to do.
    const size_t block = size_t(1) << 24;
    const auto *data = static_cast<const unsigned char *>(voxels);
    bool ok = true;
    for (size_t done = 0; ok && done < bytes; done += block) {
        // The last block is cut to what remains: 20 MiB goes out as 16 MiB and then 4 MiB.
        const size_t n = std::min(block, bytes - done);
        // The flush empties stdio's buffer, so the system has these bytes before writeback is
        // started on their range.
        ok = std::fwrite(data + done, 1, n, fp) == n && std::fflush(fp) == 0;
        if (ok) VOutputStartWriteback(staged, static_cast<long long>(dataOffset + done), static_cast<long long>(n));
    }
    if (!ok) {
        int error = errno;
        VOutputAbandon(staged);
        return path + ": not written: " + std::strerror(error);
    }
    return std::string();
}

// Opens an image of this module and reads its header into shape: the
// stream, positioned at the voxels, or null with the reason in why.
static FILE *openImage(const std::string &path, ImageShape &shape, std::string &why) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp) {
        why = path + ": cannot open: " + std::strerror(errno);
        return nullptr;
    }
    unsigned char h[dataOffset];
    // Reading exactly 352 bytes also leaves the stream at the voxels. A header in the other byte
    // order does not compare equal to 348, so nothing after this has to swap bytes.
    bool ok = std::fread(h, 1, sizeof h, fp) == sizeof h && get<int32_t>(h, 0) == headerSize &&
              std::memcmp(h + 344, "n+1", 4) == 0 && get<int16_t>(h, 40) == 3;
    if (ok) {
        shape.nx = get<int16_t>(h, 42);
        shape.ny = get<int16_t>(h, 44);
        shape.nz = get<int16_t>(h, 46);
        // The sizes were stored as float: 0.8 comes back as the nearest float, not as the same
        // double.
        shape.sx = get<float>(h, 80);
        shape.sy = get<float>(h, 84);
        shape.sz = get<float>(h, 88);
        int16_t type = get<int16_t>(h, 70);
        ok = shape.nx > 0 && shape.ny > 0 && shape.nz > 0 && (type == 16 || type == 2 || type == 512);
        shape.type = type == 16 ? VoxelType::Float32 : type == 512 ? VoxelType::UInt16 : VoxelType::UInt8;
    }
    if (!ok) {
        std::fclose(fp);
        why = path + ": not an image of the distance programs";
        return nullptr;
    }
    return fp;
}

// The voxels of an open image into data (all of shape's), closing it.
static std::string readVoxels(FILE *fp, const std::string &path, const ImageShape &shape, void *data) {
    const size_t bytes = static_cast<size_t>(shape.count()) * shape.voxelBytes();
    size_t got = std::fread(data, 1, bytes, fp);
    std::fclose(fp);
    // got counts voxel bytes only, so the header's 352 are added to give the length of the file.
    // Bytes beyond the expected count are not noticed.
    if (got != bytes) return path + ": shorter than its header says (" + std::to_string(got + dataOffset) + " bytes)";
    return std::string();
}

std::string readShape(const std::string &path, ImageShape &shape) {
    std::string why;
    ImageShape s;
    FILE *fp = openImage(path, s, why);
    if (!fp) return why;
    // Only the header has been read, so a file whose voxels are cut short still yields its shape.
    std::fclose(fp);
    shape = s;
    return std::string();
}

std::string readImage(const std::string &path, ImageShape &shape, std::vector<unsigned char> &bytes) {
    std::string why;
    ImageShape s;
    FILE *fp = openImage(path, s, why);
    if (!fp) return why;
    bytes.resize(static_cast<size_t>(s.count()) * s.voxelBytes());
    why = readVoxels(fp, path, s, bytes.data());
    // On a short read shape keeps its old value, although bytes has already been resized.
    if (why.empty()) shape = s;
    return why;
}

namespace {

// The voxels of an image of `type` straight into values.
template <typename T>
std::string readTypedImage(const std::string &path, ImageShape &shape, std::vector<T> &values, VoxelType type,
                           const char *refusal) {
    std::string why;
    ImageShape s;
    FILE *fp = openImage(path, s, why);
    if (!fp) return why;
    // Checked before the resize, so an image of another type leaves values untouched.
    if (s.type != type) {
        std::fclose(fp);
        return path + refusal;
    }
    // readVoxels fills count() * voxelBytes() bytes, so T must be as wide as a voxel of the
    // requested type.
    values.resize(static_cast<size_t>(s.count()));
    why = readVoxels(fp, path, s, values.data());
    if (why.empty()) shape = s;
    return why;
}

}  // namespace

std::string readFloatImage(const std::string &path, ImageShape &shape, std::vector<float> &values) {
    return readTypedImage(path, shape, values, VoxelType::Float32, ": not a float32 image");
}

std::string readWordImage(const std::string &path, ImageShape &shape, std::vector<uint16_t> &values) {
    return readTypedImage(path, shape, values, VoxelType::UInt16, ": not a 16-bit image");
}

}  // namespace floatfile
