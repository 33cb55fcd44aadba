/*
 * Compares the voxel bytes an image header promises with the bytes its file can deliver, and
 * throws ConvertError when they fall short. Each format's check opens the file through
 * RegularFile, parses just enough of the header to get extents and voxel size, and turns them into
 * an expected byte count. It then describes where the data lie in a DataPlace and hands both to
 * checkHeld, which measures and compares. DICOM differs in taking the expected count from the
 * pixel data's own length field. A header that the parsers do not recognise or cover returns
 * without an error, so a normal return does not prove that the lengths were compared.
 */
#include "image_lengths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include <zlib.h>

#include "convert_kernels.h"
#include "gdcmReader.h"
#include "gdcmTag.h"
#include "vprogram.h"

namespace im0 {

namespace {

// Shared by the RegularFile constructor and checkRegularFile, so that both give the same message.
// It does not return, so a caller must release what it holds first.
[[noreturn]] void refuseKind(const std::string &path, const char *kind) {
    throw ConvertError(path + ": not a regular file but " + kind + "; an image is read from a regular file");
}

// A descriptor of a regular file open for reading, or a ConvertError: the
// open does not wait on a FIFO, and what is not a regular file is refused.
class RegularFile {
public:
    // A throw from a constructor skips the destructor, so each failure after the open has to close
    // the descriptor itself.
    explicit RegularFile(const std::string &path) : path_(path) {
        // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type
        // test below can refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) throw ConvertError(path + ": cannot open: " + std::strerror(errno));
        struct stat st;
        // The type is taken from the open descriptor, not from the path, so it describes the very
        // object that is read later even if the path is replaced meanwhile.
        if (fstat(fd_, &st) != 0) {
            // close may overwrite errno, so the value is saved before it.
            const int error = errno;
            close(fd_);
            throw ConvertError(path + ": cannot open: " + std::strerror(error));
        }
        // A null result means a regular file; any other result is the wording for the message.
        if (const char *kind = VOtherFileKind(st.st_mode)) {
            close(fd_);
            refuseKind(path, kind);
        }
        // The size at the time of opening. Later growth or truncation does not change it, while
        // readAt sees the file as it then is.
        size_ = static_cast<uint64_t>(st.st_size);
    }
    // A copy would hold the same descriptor number, and the two destructors would close it twice.
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;
    ~RegularFile() { close(fd_); }

    uint64_t size() const { return size_; }

    // Up to n bytes from position at; fewer at the end of the file.
    size_t readAt(uint64_t at, void *buffer, size_t n) const {
        // pread may deliver less than was asked, so the loop goes on until n bytes are there or a
        // read returns 0, the end of the file. It takes its own position and leaves the
        // descriptor's offset alone, so calls do not affect one another.
        size_t done = 0;
        while (done < n) {
            ssize_t got = pread(fd_, static_cast<char *>(buffer) + done, n - done, static_cast<off_t>(at + done));
            // A signal interrupted the call before any byte arrived; the same range is asked for
            // again.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw ConvertError(path_ + ": cannot read: " + std::strerror(errno));
            if (got == 0) break;
            done += static_cast<size_t>(got);
        }
        return done;
    }

    // The bytes that the zlib or gzip stream starting at `from` inflates to,
    // counted up to `enough` (concatenated gzip members count together), the
    // first `keepBytes` of them copied to `keep`. A stream that is cut short
    // or damaged counts what it gave.
    uint64_t inflatedBytes(uint64_t from, uint64_t enough, unsigned char *keep = nullptr, size_t keepBytes = 0) const {
        // Zeroed fields make zlib use its default allocator and start with no input, which also
        // makes the first pass of the loop read from the file.
        z_stream z{};
        // 15 is the largest window, and adding 32 makes zlib detect a zlib or gzip header by
        // itself.
        if (inflateInit2(&z, 15 + 32) != Z_OK) throw ConvertError(path_ + ": cannot start zlib");
        std::vector<unsigned char> in(1 << 16), out(1 << 16);
        uint64_t at = from, produced = 0;
        bool ended = false;
        // Stopping at `enough` means that a long stream is inflated only as far as the question
        // needs. The output goes to a reused 64 KiB buffer, so memory does not grow with the
        // image.
        while (!ended && produced < enough) {
            if (z.avail_in == 0) {
                z.avail_in = static_cast<uInt>(readAt(at, in.data(), in.size()));
                z.next_in = in.data();
                at += z.avail_in;
                // The file ended before the stream did; what was produced so far is the answer.
                if (z.avail_in == 0) break;
            }
            // The output buffer is offered whole on each pass, so `made` below is just this pass's
            // output.
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            const size_t made = out.size() - z.avail_out;
            // Guards the subtraction in the copy: once produced has reached keepBytes, the
            // unsigned difference would be zero or wrap.
            if (produced < keepBytes)
                std::memcpy(keep + produced, out.data(), std::min<uint64_t>(made, keepBytes - produced));
            produced += made;
            // The end of one member is the end of the data only if no input is left in the buffer
            // or in the file. Otherwise the decoder is reset and goes on with the remaining input;
            // if that is not another member, the next inflate fails and the loop ends.
            if (rc == Z_STREAM_END) {
                // Another gzip member may follow.
                ended = z.avail_in == 0 && at >= size_;
                if (!ended && inflateReset(&z) != Z_OK) ended = true;
            } else if (rc != Z_OK) {
                // Damaged data or no progress possible: a shortfall is left for the caller to
                // judge from the count, not thrown here.
                ended = true;
            }
        }
        inflateEnd(&z);
        // The last pass can overshoot. With `enough` 540, one pass may produce 65536 bytes, yet
        // 540 is returned; checkNiftiData relies on this, as it uses the result as the number of
        // valid bytes in its 540-byte buffer.
        return std::min(produced, enough);
    }

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// The content decides, not the file name. A file of fewer than two bytes is not gzip.
bool startsAsGzip(const RegularFile &f) {
    unsigned char magic[2] = {0, 0};
    return f.readAt(0, magic, 2) == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be, hence the cast.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool endsWith(const std::string &s, const std::string &tail) {
    // The size test comes first because the unsigned subtraction would wrap for an s shorter than
    // the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Keeps the slash so that a file name can be appended directly: "a/b.mhd" gives "a/", and a bare
// "b.mhd" gives "", the current directory.
std::string directoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Bytes of `count` voxels of `bits` each, or the largest value when that
// does not fit in 64 bits.
uint64_t dataBytes(const std::vector<int64_t> &extents, uint64_t bitsPerVoxel) {
    // The product is kept in bits until the end, so that voxels smaller than a byte are not
    // rounded one by one.
    unsigned __int128 n = bitsPerVoxel;
    // The cap is 8 times the largest 64-bit value because n counts bits while the result counts
    // bytes.
    const unsigned __int128 cap = static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max()) * 8;
    for (int64_t e : extents) {
        // The cast needs an extent that is not negative; callers refuse extents below 1 before
        // they come here.
        n *= static_cast<uint64_t>(e);
        if (n > cap) return std::numeric_limits<uint64_t>::max();
    }
    // Rounds up to a whole byte: 3 voxels of 1 bit give (3 + 7) / 8 = 1.
    return static_cast<uint64_t>((n + 7) / 8);
}

// The voxel data start at `offset` of `data` (the image's own file or its
// data file), stored plainly or as a compressed stream from there (or, for
// a whole-file gzip, from byte 0 with the offset counted inside it).
struct DataPlace {
    // Used for the wording of the message only; the caller opens the file and passes it to
    // checkHeld separately.
    std::string file;   // "" when it is the image's own file
    // For WholeFileGzip this is a position in the inflated bytes, for the other two codings a
    // position in the file.
    uint64_t offset = 0;
    enum Coding { Plain, CompressedFromOffset, WholeFileGzip } coding = Plain;
};

// `path` is the image the user named and leads the message, while `data` is the file that is
// measured; for a detached data file they differ.
void checkHeld(const std::string &path, const RegularFile &data, const DataPlace &place, uint64_t expected) {
    uint64_t held = 0;
    switch (place.coding) {
    case DataPlace::Plain:
        // An offset at or past the end holds nothing; the comparison keeps the unsigned
        // subtraction from wrapping.
        held = data.size() > place.offset ? data.size() - place.offset : 0;
        break;
    case DataPlace::CompressedFromOffset:
        held = data.inflatedBytes(place.offset, expected);
        break;
    case DataPlace::WholeFileGzip: {
        // The stream must reach offset + expected bytes. The sum is held at the largest value when
        // it would wrap, since a wrapped small sum would stop the inflation too early.
        const uint64_t enough = place.offset > std::numeric_limits<uint64_t>::max() - expected
                                    ? std::numeric_limits<uint64_t>::max()
                                    : place.offset + expected;
        const uint64_t total = data.inflatedBytes(0, enough);
        held = total > place.offset ? total - place.offset : 0;
        break;
    }
    }
    // More data than promised is accepted. For compressed data the count stops at what was needed,
    // so `held` in the message is exact only because a message means the stream ran out.
    if (held >= expected) return;
    throw ConvertError(path + ": the voxel data are short: " + (place.file.empty() ? "the file" : place.file) +
                       " holds " + std::to_string(held) + " bytes of data" +
                       (place.coding == DataPlace::Plain ? "" : " (uncompressed)") + ", the header promises " +
                       std::to_string(expected));
}

// An extent below 1 along axis `axis` (from 0), stored as `field`.
void refuseExtent(const std::string &path, const std::string &field, size_t axis, long long value) {
    throw ConvertError(path + ": the header gives " + std::to_string(value) + " voxels along axis " +
                       std::to_string(axis) + " (" + field + "); an image needs at least one");
}

// ---- NIfTI ----

struct NiftiFields {
    // The size the header states for itself, 348 or 540, which also tells the two layouts apart.
    int64_t headerSize = 0;
    // True when the file's byte order is the opposite of this machine's.
    bool swap = false;
    bool oneFile = false;   // "n+1" or "n+2": the data follow the header in the same file
    // Just the extents in use, without the leading count: dims[0] is the header's dim[1].
    std::vector<int64_t> dims;
    int bitpix = 0;
    // A double because one layout stores a float and the other a 64-bit integer.
    double voxOffset = 0;
};

template <typename T>
T field(const unsigned char *h, size_t at, bool swap) {
    // Copies through a byte array because h + at need not be aligned for T, and so that the bytes
    // can be reversed before they are read as a number. The caller ensures that at + sizeof(T)
    // lies within the header.
    unsigned char b[sizeof(T)];
    std::memcpy(b, h + at, sizeof b);
    if (swap) std::reverse(b, b + sizeof b);
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

// The fields of a NIfTI-1, NIfTI-2 or Analyze header of n bytes; false for
// bytes that are none of them.
bool niftiFields(const unsigned char *h, size_t n, NiftiFields &f) {
    if (n < 348) return false;
    // The header size doubles as the byte order test: 348 is stored as 5C 01 00 00 or 00 00 01 5C,
    // and only one of the two reads as 348 on a given machine.
    int32_t size = field<int32_t>(h, 0, false);
    if (size != 348 && size != 540) {
        size = field<int32_t>(h, 0, true);
        if (size != 348 && size != 540) return false;
        f.swap = true;
    }
    // 348 bytes were enough to get here, but a header that says 540 needs them all before its
    // later fields are read.
    if (n < static_cast<size_t>(size)) return false;
    f.headerSize = size;
    int64_t ndim;
    if (size == 348) {
        ndim = field<int16_t>(h, 40, f.swap);
        // A count outside 1 to 7 would take the loop below beyond the dim array into other fields.
        if (ndim < 1 || ndim > 7) return false;
        for (int k = 1; k <= ndim; ++k) f.dims.push_back(field<int16_t>(h, 40 + 2 * k, f.swap));
        f.bitpix = field<int16_t>(h, 72, f.swap);
        f.voxOffset = field<float>(h, 108, f.swap);
        // Comparing 4 bytes includes the terminating zero. An Analyze header has no such mark, so
        // it is treated as one of a pair.
        f.oneFile = std::memcmp(h + 344, "n+1", 4) == 0;
    } else {
        ndim = field<int64_t>(h, 16, f.swap);
        if (ndim < 1 || ndim > 7) return false;
        for (int k = 1; k <= ndim; ++k) f.dims.push_back(field<int64_t>(h, 16 + 8 * k, f.swap));
        f.bitpix = field<int16_t>(h, 14, f.swap);
        f.voxOffset = static_cast<double>(field<int64_t>(h, 168, f.swap));
        f.oneFile = std::memcmp(h + 4, "n+2", 4) == 0;
    }
    return true;
}

// The image file of a header of a pair (.hdr with .img, either gzipped),
// or "" when there is none.
std::string pairedImageFile(const std::string &path) {
    // The suffix is tested on a lower-case copy but cut from the original path, so the stem keeps
    // its case.
    const std::string l = lower(path);
    std::string stem;
    if (endsWith(l, ".hdr")) stem = path.substr(0, path.size() - 4);
    else if (endsWith(l, ".hdr.gz")) stem = path.substr(0, path.size() - 7);
    else return "";
    // The first name that exists wins, so a plain .img is preferred to a gzipped one beside it.
    for (const char *tail : {".img", ".img.gz", ".IMG", ".IMG.gz"}) {
        struct stat st;
        if (stat((stem + tail).c_str(), &st) == 0) return stem + tail;
    }
    return "";
}

// ---- MetaImage ----

int metaTypeBytes(const std::string &type) {
    static const struct {
        const char *name;
        int bytes;
    } types[] = {{"MET_CHAR", 1},      {"MET_UCHAR", 1},      {"MET_SHORT", 2}, {"MET_USHORT", 2},
                 {"MET_INT", 4},       {"MET_UINT", 4},       {"MET_LONG", 4},  {"MET_ULONG", 4},
                 {"MET_LONG_LONG", 8}, {"MET_ULONG_LONG", 8}, {"MET_FLOAT", 4}, {"MET_DOUBLE", 8}};
    // A type not in the table gives 0, on which checkMetaImageData leaves the file unchecked.
    for (const auto &t : types)
        if (type == t.name) return t.bytes;
    return 0;
}

// Also strips a carriage return, so that header lines ending in CR LF give clean keys and values.
std::string trimmed(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The whole text must consist of integers: "256 256" gives two values, while "1.5" yields 1 and
// then fails at ".5". Empty text succeeds with no values, which is why callers that need one
// number also test the count.
bool wholeNumbers(const std::string &text, std::vector<int64_t> &out) {
    out.clear();
    const char *p = text.c_str();
    while (*p) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        char *end = nullptr;
        // strtoll reports overflow only through errno, and a success does not clear it.
        errno = 0;
        long long v = std::strtoll(p, &end, 10);
        if (end == p || errno != 0) return false;
        out.push_back(v);
        p = end;
    }
    return true;
}

// ---- NRRD ----

int nrrdTypeBytes(const std::string &type) {
    static const struct {
        const char *names;
        int bytes;
    } types[] = {
        {"|signed char|int8|int8_t|uchar|unsigned char|uint8|uint8_t|", 1},
        {"|short|short int|signed short|signed short int|int16|int16_t|ushort|unsigned short|unsigned short int|uint16|"
         "uint16_t|", 2},
        {"|int|signed int|int32|int32_t|uint|unsigned int|uint32|uint32_t|float|", 4},
        {"|longlong|long long|long long int|signed long long|signed long long int|int64|int64_t|ulonglong|"
         "unsigned long long|unsigned long long int|uint64|uint64_t|double|", 8}};
    // The bars around the name force a whole-name match: "int" is looked up as "|int|" and so does
    // not match inside "|uint8|". An empty type becomes "||", which is in no row, and gives 0.
    for (const auto &t : types)
        if (std::strstr(t.names, ("|" + type + "|").c_str())) return t.bytes;
    return 0;
}

}  // namespace

// A path that cannot be examined passes silently, so this is no test that the file exists. It
// looks at the type without opening the file.
void checkRegularFile(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (const char *kind = VOtherFileKind(st.st_mode)) refuseKind(path, kind);
}

void checkDicomDirectory(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened is not reported here.
    if (!d) return;
    std::string odd;
    const char *kind = nullptr;
    while (dirent *e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        std::string entry = dir + (endsWith(dir, "/") ? "" : "/") + e->d_name;
        struct stat st;
        // stat follows symbolic links, so a link counts as what it points to. Entries that cannot
        // be examined and subdirectories are passed over, and the latter are not searched.
        if (stat(entry.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if ((kind = VOtherFileKind(st.st_mode))) {
            odd = entry;
            break;
        }
    }
    // Closed before the throw below. `kind` is non-null here only if the loop stopped at an entry
    // to refuse.
    closedir(d);
    if (kind)
        throw ConvertError(odd + ": not a regular file but " + kind +
                           " in the DICOM directory; a series is read from regular files only");
}

void checkNiftiData(const std::string &path) {
    RegularFile file(path);
    // Room for the longer of the two header layouts; a shorter file just gives a smaller n.
    unsigned char h[540];
    size_t n;
    const bool gzip = startsAsGzip(file);
    if (gzip) n = static_cast<size_t>(file.inflatedBytes(0, sizeof h, h, sizeof h));
    else n = file.readAt(0, h, sizeof h);
    NiftiFields f;
    if (!niftiFields(h, n, f)) return;
    for (size_t k = 0; k < f.dims.size(); ++k)
        if (f.dims[k] <= 0) refuseExtent(path, "dim[" + std::to_string(k + 1) + "]", k, f.dims[k]);
    // Without a usable voxel size or offset there is no byte count to compare. Testing for finite
    // values also keeps NaN away from the conversion below.
    if (f.bitpix <= 0 || !std::isfinite(f.voxOffset) || f.voxOffset < 0) return;
    const uint64_t expected = dataBytes(f.dims, static_cast<uint64_t>(f.bitpix));
    DataPlace place;
    // Converting a double beyond the 64-bit range is undefined, so offsets near 2^64 (about
    // 1.84e19) become the largest value, which no file reaches.
    place.offset = f.voxOffset >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(f.voxOffset);
    if (f.oneFile) {
        // An offset inside the header is not where the reader looks.
        if (place.offset < static_cast<uint64_t>(f.headerSize)) return;
        place.coding = gzip ? DataPlace::WholeFileGzip : DataPlace::Plain;
        checkHeld(path, file, place, expected);
        return;
    }
    const std::string image = pairedImageFile(path);
    if (image.empty()) return;
    // The constructor also refuses an image file that exists but is not a regular file.
    RegularFile data(image);
    place.file = image;
    // The header and the image of a pair may differ in compression, so the image file is tested on
    // its own.
    place.coding = startsAsGzip(data) ? DataPlace::WholeFileGzip : DataPlace::Plain;
    checkHeld(path, data, place, expected);
}

void checkMetaImageData(const std::string &path) {
    RegularFile file(path);
    // The header: "Key = Value" lines up to ElementDataFile, the last one.
    std::string text;
    uint64_t headerEnd = 0;
    bool complete = false;
    char chunk[4096];
    // Kept across chunks, so that a line cut by a chunk's end is looked at again once the rest has
    // been appended.
    size_t line = 0;   // the start of the first line not yet looked at
    // Looks for the header in roughly the first 1 MiB only, so that a large file which is no
    // MetaImage is not read whole.
    for (uint64_t at = 0; !complete && at < (1u << 20);) {
        const size_t got = file.readAt(at, chunk, sizeof chunk);
        if (got == 0) break;
        text.append(chunk, got);
        at += got;
        for (size_t end; !complete && (end = text.find('\n', line)) != std::string::npos; line = end + 1) {
            const size_t eq = text.find('=', line);
            // When no '=' follows, eq is npos, which is not below end, so the line is passed over.
            if (eq < end && trimmed(text.substr(line, eq - line)) == "ElementDataFile") {
                headerEnd = end + 1;
                complete = true;
            }
        }
    }
    if (!complete) return;
    int64_t ndims = -1, headerSize = 0, channels = 1;
    std::vector<int64_t> dimSize;
    std::string type, dataFile;
    bool compressed = false;
    // Stops at headerEnd because text may already hold voxel data from the last chunk. When a key
    // is repeated, the later valid value replaces the earlier one.
    for (size_t from = 0, end; from < headerEnd && (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        const size_t eq = text.find('=', from);
        if (eq >= end) continue;
        const std::string key = trimmed(text.substr(from, eq - from)), value = trimmed(text.substr(eq + 1, end - eq - 1));
        std::vector<int64_t> numbers;
        if (key == "NDims" && wholeNumbers(value, numbers) && numbers.size() == 1) ndims = numbers[0];
        else if (key == "DimSize" && wholeNumbers(value, numbers)) dimSize = numbers;
        else if (key == "ElementType") type = value;
        else if (key == "ElementNumberOfChannels" && wholeNumbers(value, numbers) && numbers.size() == 1) channels = numbers[0];
        else if (key == "HeaderSize" && wholeNumbers(value, numbers) && numbers.size() == 1) headerSize = numbers[0];
        else if (key == "CompressedData") compressed = lower(value) == "true";
        else if (key == "ElementDataFile") dataFile = value;
    }
    const int bytes = metaTypeBytes(type);
    // Ensures that ndims is between 1 and 10 and that DimSize has at least that many values, so
    // the resize below only ever drops extra ones.
    if (ndims < 1 || ndims > 10 || static_cast<int64_t>(dimSize.size()) < ndims || bytes == 0 || channels < 1) return;
    dimSize.resize(static_cast<size_t>(ndims));
    for (size_t k = 0; k < dimSize.size(); ++k)
        if (dimSize[k] <= 0) refuseExtent(path, "value " + std::to_string(k + 1) + " of DimSize", k, dimSize[k]);
    std::vector<int64_t> extents = dimSize;
    // Channels multiply the size like one more axis. For DimSize 256 256 100, MET_SHORT and one
    // channel, expected is 256 * 256 * 100 * 2 = 13107200 bytes.
    extents.push_back(channels);
    const uint64_t expected = dataBytes(extents, 8u * static_cast<uint64_t>(bytes));
    DataPlace place;
    place.coding = compressed ? DataPlace::CompressedFromOffset : DataPlace::Plain;
    if (dataFile == "LOCAL") {
        place.offset = headerEnd;
        checkHeld(path, file, place, expected);
        return;
    }
    // A list of files, or a pattern of names, is left to the reader.
    if (dataFile.empty() || dataFile == "LIST" || dataFile.find('%') != std::string::npos ||
        dataFile.find(' ') != std::string::npos)
        return;
    // A relative name is taken from the header's directory, not from the current one.
    place.file = dataFile[0] == '/' ? dataFile : directoryOf(path) + dataFile;
    RegularFile data(place.file);
    // A HeaderSize of -1 means that the data fill the end of the file, so the offset is counted
    // back from there: 1000 bytes with 900 expected start at 100. A file smaller than expected
    // keeps offset 0 and is then reported as short.
    if (headerSize > 0) place.offset = static_cast<uint64_t>(headerSize);
    else if (headerSize == -1 && !compressed) place.offset = data.size() > expected ? data.size() - expected : 0;
    checkHeld(path, data, place, expected);
}

void checkNrrdData(const std::string &path) {
    RegularFile file(path);
    // The header: "field: value" lines after the magic, up to an empty line
    // (the data follow it) or the end of a detached header.
    std::string text;
    char chunk[4096];
    size_t headerEnd = std::string::npos;
    for (uint64_t at = 0; headerEnd == std::string::npos && at < (1u << 20);) {
        const size_t got = file.readAt(at, chunk, sizeof chunk);
        if (got == 0) break;
        text.append(chunk, got);
        at += got;
        // Searches the whole text again, so that an empty line whose two newlines fall into
        // different chunks is found.
        const size_t blank = text.find("\n\n");
        if (blank != std::string::npos) headerEnd = blank + 2;
    }
    if (text.compare(0, 4, "NRRD") != 0) return;
    // No empty line was found, so all the text read is taken as a detached header.
    if (headerEnd == std::string::npos) headerEnd = text.size();
    std::string type, encoding = "raw", dataFile;
    std::vector<int64_t> sizes;
    int64_t dimension = -1, lineSkip = 0, byteSkip = 0;
    for (size_t from = text.find('\n') + 1, end; from < headerEnd && (end = text.find('\n', from)) != std::string::npos;
         from = end + 1) {
        // A missing ": " gives npos, which is not below end, so one test covers both that and a
        // match on a later line.
        const size_t colon = text.find(": ", from);
        if (text[from] == '#' || colon >= end) continue;
        const std::string key = text.substr(from, colon - from), value = trimmed(text.substr(colon + 2, end - colon - 2));
        std::vector<int64_t> numbers;
        if (key == "type") type = value;
        else if (key == "encoding") encoding = value;
        else if (key == "dimension" && wholeNumbers(value, numbers) && numbers.size() == 1) dimension = numbers[0];
        else if (key == "sizes" && wholeNumbers(value, numbers)) sizes = numbers;
        else if ((key == "line skip" || key == "lineskip") && wholeNumbers(value, numbers) && numbers.size() == 1) lineSkip = numbers[0];
        else if ((key == "byte skip" || key == "byteskip") && wholeNumbers(value, numbers) && numbers.size() == 1) byteSkip = numbers[0];
        else if (key == "data file" || key == "datafile") dataFile = value;
    }
    const int bytes = nrrdTypeBytes(type);
    const bool gzip = encoding == "gzip" || encoding == "gz";
    // Text encodings, bzip2, skipped lines and lists of data files are left
    // to the reader.
    if (dimension < 1 || static_cast<int64_t>(sizes.size()) != dimension || bytes == 0 || lineSkip != 0 ||
        (encoding != "raw" && !gzip) || byteSkip < -1 || (gzip && byteSkip != 0) ||
        dataFile.find(' ') != std::string::npos || dataFile == "LIST")
        return;
    for (size_t k = 0; k < sizes.size(); ++k)
        if (sizes[k] <= 0) refuseExtent(path, "value " + std::to_string(k + 1) + " of sizes", k, sizes[k]);
    const uint64_t expected = dataBytes(sizes, 8u * static_cast<uint64_t>(bytes));
    DataPlace place;
    place.coding = gzip ? DataPlace::WholeFileGzip : DataPlace::Plain;
    if (dataFile.empty()) {
        // A header with neither an empty line nor a data file gives no place for the data. One
        // whose empty line ends the file does go on, and is found to hold 0 bytes.
        if (headerEnd >= text.size() && text.find("\n\n") == std::string::npos) return;
        place.offset = headerEnd;
        // An attached gzip stream starts after the header.
        if (gzip) place.coding = DataPlace::CompressedFromOffset;
        else if (byteSkip == -1) place.offset = file.size() > expected ? file.size() - expected : 0;
        checkHeld(path, file, place, expected);
        return;
    }
    place.file = dataFile[0] == '/' ? dataFile : directoryOf(path) + dataFile;
    RegularFile data(place.file);
    // For gzip the skip is 0 by now, so the count starts at the first inflated byte.
    place.offset = byteSkip > 0 ? static_cast<uint64_t>(byteSkip) : 0;
    // A skip of -1 places raw data at the end of the file, so the offset is counted back from
    // there.
    if (byteSkip == -1) place.offset = data.size() > expected ? data.size() - expected : 0;
    checkHeld(path, data, place, expected);
}

void checkDicomFileData(const std::string &path) {
    RegularFile file(path);
    const gdcm::Tag pixelData(0x7FE0, 0x0010);
    gdcm::Reader reader;
    reader.SetFileName(path.c_str());
    std::set<gdcm::Tag> skip = {pixelData};
    // A file the reader cannot parse is not reported here.
    if (!reader.ReadUpToTag(pixelData, skip)) return;
    // The reader stops at the pixel data's value; its 32-bit length comes
    // just before, after the tag (and, explicitly, the VR with 2 bytes kept).
    const uint64_t value = reader.GetStreamCurrentPosition();
    unsigned char h[12];
    // The 12 bytes before the value cover the longer layout: tag, VR, 2 kept bytes and length. In
    // the implicit one the tag is at h + 4. Both put the length at h + 8.
    if (value < sizeof h || file.readAt(value - sizeof h, h, sizeof h) != sizeof h) return;
    static const unsigned char little[4] = {0xE0, 0x7F, 0x10, 0x00}, big[4] = {0x7F, 0xE0, 0x00, 0x10};
    bool swap;
    // The tag bytes show the layout and the byte order. The explicit forms also need two capital
    // letters where the VR stands, and bytes that fit none of the forms leave the file unchecked.
    if (!std::memcmp(h + 4, little, 4) || (!std::memcmp(h, little, 4) && std::isupper(h[4]) && std::isupper(h[5])))
        swap = false;
    else if (!std::memcmp(h, big, 4) && std::isupper(h[4]) && std::isupper(h[5]))
        swap = true;
    else
        return;
    const uint32_t length = field<uint32_t>(h, 8, swap);
    if (length == 0xFFFFFFFFu) return;   // encapsulated (compressed) pixel data: the decoder sees their end
    DataPlace place;
    // The promise tested is the element's own length, not one computed from rows, columns and
    // depth.
    place.offset = value;
    checkHeld(path, file, place, length);
}

}  // namespace im0
