/*
 * vscene.h - the scene-data layer every program of the suite shares, beside
 * the library's file operations: which header results a program accepts,
 * a fresh 3-D scene header, a deep copy of a header record, and the 1-bit
 * slice packing.
 */
#ifndef VSCENE_H
#define VSCENE_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vheader.h"

/* ---- header results ----
 *
 * Which results of VReadHeader and VWriteHeader a program accepts, and why.
 * 0 is a complete header. 106 and 107 say that only items of type "1D",
 * "2", "2D" or "3" are absent: the reader filled in what it could, the
 * writer wrote everything the record holds, and every program works on such
 * a header. 104 says that an item of type "1" is absent: the header was read
 * whole, but no program can make a scene of it, so the programs refuse it;
 * only the header listing (im0info) shows it, with what it lacks. Every
 * other result is an error.
 */

/* Whether a program may go on with the record: 0, 106 or 107. */
int VHeaderResultUsable(int result);

/* Whether the header was read or written whole, items perhaps absent:
   0, 104, 106 or 107. */
int VHeaderResultWhole(int result);

/* ---- a fresh scene header ---- */

/* Items VInitSceneHeader supplies besides those every scene has. */
enum VSceneItems {
    V_SCENE_BASIC = 0,  /* the items listed below only */
    V_SCENE_FRAME = 1   /* also an identity domain, measurement units 3 (mm) and signed_bits 0 */
};

/* Clears *vh and fills it as the header of a 3-D scene (data set type 0) of
   nx x ny voxels per slice and nz slices of `bits` bits (1, 8 or 16): the
   recognition code, dimension 3, xysize, num_of_subscenes {nz}, xypixsz
   {pixel_x, pixel_y}, loc_of_subscenes (a copy of the nz entries of
   `locations`, or 0, 1, 2, ... when it is NULL), one density value with the
   range [smallest, largest], one integer field, num_of_bits and bit_fields
   {0, bits - 1}; with V_SCENE_FRAME the items named there too. Each of these
   items is flagged valid. Heap items are malloc'ed; VReleaseHeader frees
   them. Result 0, or V_ERR_MEMORY with the record released. */
int VInitSceneHeader(VHeader *vh, int nx, int ny, int nz, int bits, float pixel_x, float pixel_y,
                     const float *locations, float smallest, float largest, int items);

/* ---- a deep copy ---- */

/* Makes *dst a copy of *src that owns its own heap items, so that a program
   can replace items of the copy and release both with VReleaseHeader. Every
   heap item flagged valid is copied with the number of entries its count
   items give (as VWriteHeader writes it); a heap item not flagged valid is
   NULL in the copy. Result 0, or V_ERR_MEMORY with *dst released. */
int VCopyHeader(VHeader *dst, const VHeader *src);

/* Releases a header record when it goes out of scope. */
struct VHeaderGuard {
    VHeader &header;
    ~VHeaderGuard() { VReleaseHeader(&header); }
};

/* ---- an input scene ----
 *
 * An input scene opened for reading with its header read and checked, the
 * stream and the record owned together and given back on every path: the
 * destructor closes the stream and releases the record. Each program words
 * its own failure lines from what open() leaves here; hint() is the one
 * explanation of a refused header they all add (VHeaderProblemHint).
 */
class VInputScene {
public:
    VInputScene();
    VInputScene(const VInputScene &) = delete;
    VInputScene &operator=(const VInputScene &) = delete;
    ~VInputScene();

    enum Outcome {
        OPENED = 0,       /* the header is usable (VHeaderResultUsable) */
        NOT_OPENED = 1,   /* fopen failed: openError() says why */
        REFUSED = 2       /* the header was read but cannot be used: result() */
    };

    /* Opens path with mode (binary reading unless given) and reads its
       header into header(). Whatever an earlier open held is given back
       first. On OPENED the stream is open for the voxels (VLocateData,
       VGetHeaderLength); on REFUSED it is still open too (for a caller that
       asks more of it) and the record holds what the reader filled in. */
    Outcome open(const char *path, const char *mode = "rb");

    FILE *stream() const { return stream_; }
    VHeader &header() { return header_; }
    const VHeader &header() const { return header_; }
    int result() const { return result_; }       /* VReadHeader's result; -1 before a read */
    int openError() const { return openError_; }  /* errno of a failed fopen, else 0 */
    const char *group() const { return group_; }  /* where the reader stopped, as it said */
    const char *element() const { return element_; }
    const char *path() const { return path_.c_str(); }

    /* VHeaderProblemHint for the path and the result of a refused header,
       NULL when there is none (or the header was not read). */
    const char *hint() const;

    /* Closes the stream early; the record stays. */
    void closeStream();
    /* Moves the record out to the caller, who releases it; this object
       keeps a cleared one. */
    VHeader takeHeader();
    /* Hands the stream to the caller, who closes it; this object keeps
       none. */
    FILE *takeStream();

private:
    void giveBack();

    FILE *stream_;
    VHeader header_;
    int result_;
    int openError_;
    char group_[8];
    char element_[8];
    std::string path_;
};

/* Replaces a heap item of a record that owns its items (a copy, or one
   VInitSceneHeader made) by `count` zeroed entries, freeing the old ones;
   returns the new entries, or NULL (and the item NULL) when memory runs
   out. The item's flag is left as it is. */
template <typename T>
T *VReplaceItem(T *&item, size_t count) {
    std::free(item);
    item = static_cast<T *>(std::calloc(count > 0 ? count : 1, sizeof(T)));
    return item;
}

/* ---- 1-bit slices ----
 *
 * A 1-bit slice of n voxels takes (n + 7) / 8 bytes; voxel i is bit
 * 7 - i % 8 of byte i / 8 (the most significant bit first), and the fill
 * bits after the last voxel are 0.
 */

/* Bytes of a packed slice of `count` voxels. */
inline size_t VPackedBytes(size_t count) { return (count + 7) / 8; }

/* Packs `count` voxels into VPackedBytes(count) bytes: the bit of a voxel is
   set when it is greater than `threshold` (by default: when it is not 0). */
template <typename T>
void VPackBitSlice(const T *voxels, size_t count, unsigned char *packed, T threshold = T(0)) {
    size_t whole = count / 8;
    for (size_t b = 0; b < whole; ++b) {
        const T *v = voxels + 8 * b;
        unsigned byte = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (v[bit] > threshold) byte |= 0x80u >> bit;
        packed[b] = static_cast<unsigned char>(byte);
    }
    if (count % 8) {
        unsigned byte = 0;
        for (size_t i = 8 * whole; i < count; ++i)
            if (voxels[i] > threshold) byte |= 0x80u >> (i % 8);
        packed[whole] = static_cast<unsigned char>(byte);
    }
}

/* Unpacks `count` voxels of a packed slice: `one` where the bit is set,
   `zero` where it is not. The fill bits are not read. */
template <typename T>
void VUnpackBitSlice(const unsigned char *packed, size_t count, T *voxels, T zero = T(0), T one = T(1)) {
    size_t whole = count / 8;
    for (size_t b = 0; b < whole; ++b) {
        unsigned byte = packed[b];
        T *v = voxels + 8 * b;
        for (unsigned bit = 0; bit < 8; ++bit) v[bit] = (byte & (0x80u >> bit)) ? one : zero;
    }
    for (size_t i = 8 * whole; i < count; ++i) voxels[i] = (packed[whole] & (0x80u >> (i % 8))) ? one : zero;
}

#endif /* VSCENE_H */
