#include "itk_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <random>

#include <zlib.h>

#include "itkGDCMImageIO.h"
#include "itkGDCMSeriesFileNames.h"
#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageIOBase.h"
#include "itkImageIOFactory.h"
#include "itkImageSeriesReader.h"
#include "itkImageSeriesWriter.h"
#include "itkMetaDataObject.h"
#include "itkPNGImageIO.h"
#include "itkRegionOfInterestImageFilter.h"
#include "itkRGBPixel.h"
#include "image_lengths.h"
#include "nifti1_io.h"
#include "staged_outputs.h"
#include "voutput.h"

namespace im0 {

namespace {

using InputImage = itk::Image<double, 3>;

// Some of ITK's image IO libraries report a failed write only on standard
// error and return normally; their messages are held back while writing,
// and the file is read back to see that it is whole.
class QuietStderr {
public:
    // Text already buffered is flushed first, so that messages from before this point still reach
    // the real standard error.
    QuietStderr() {
        std::fflush(stderr);
        saved_ = dup(2);
        int devNull = open("/dev/null", O_WRONLY);
        // Redirects only when the old descriptor was saved, since the destructor could not restore
        // it otherwise.
        if (saved_ >= 0 && devNull >= 0) dup2(devNull, 2);
        if (devNull >= 0) close(devNull);
    }
    // Flushes while descriptor 2 still points at /dev/null, so that held-back text does not appear
    // after the restore. Being a destructor, it also runs when ITK throws.
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
    }

private:
    int saved_ = -1;
};


// One line of an ITK exception: its description with line ends folded.
std::string itkLine(const itk::ExceptionObject &e) {
    std::string d = e.GetDescription();
    // Trailing line ends become spaces here and are then stripped by the next loop: "disk
    // full\r\n" ends as "disk full".
    for (char &c : d)
        if (c == '\n' || c == '\r') c = ' ';
    while (!d.empty() && d.back() == ' ') d.pop_back();
    return d;
}

// Matches parts of ITK's class name, in either spelling, and returns an unknown name unchanged.
// readImageFile compares the result with "NIfTI" to decide whether to check the header's two
// placements, so that string is more than display text.
std::string formatName(const std::string &ioName) {
    if (ioName.find("NIfTI") != std::string::npos || ioName.find("Nifti") != std::string::npos) return "NIfTI";
    if (ioName.find("NRRD") != std::string::npos || ioName.find("Nrrd") != std::string::npos) return "NRRD";
    if (ioName.find("Meta") != std::string::npos) return "MetaImage";
    if (ioName.find("GDCM") != std::string::npos) return "DICOM";
    if (ioName.find("PNG") != std::string::npos) return "PNG";
    return ioName;
}

std::string dims(int nx, int ny, int nz) {
    return std::to_string(nx) + " x " + std::to_string(ny) + " x " + std::to_string(nz);
}

// Fixed notation with six decimals, so 0.5 gives "0.500000". The DICOM position, orientation and
// spacing items are written with it as well as the messages, so its precision limits what a
// written series can carry.
std::string decimal(double v) {
    char t[64];
    std::snprintf(t, sizeof t, "%.6f", v);
    return t;
}

// The image's geometry and its voxels as doubles (each voxel's value
// exactly: every type ITK reads converts to double without rounding but
// 64-bit integers beyond 2^53).
template <typename Image>
ImageRead fromItkImage(const std::string &path, Image *image, bool narrow = false) {
    using Pixel = typename Image::PixelType;
    ImageRead out;
    const auto size = image->GetLargestPossibleRegion().GetSize();
    const auto spacing = image->GetSpacing();
    const auto origin = image->GetOrigin();
    const auto direction = image->GetDirection();
    Geometry &g = out.geometry;
    g.nx = static_cast<int>(size[0]);
    g.ny = static_cast<int>(size[1]);
    g.nz = static_cast<int>(size[2]);
    checkExtents(g.nx, g.ny, g.nz, path);
    for (int a = 0; a < 3; ++a)
        if (!(spacing[a] > 0.0) || !std::isfinite(spacing[a]))
            throw ConvertError(path + ": the voxel spacing along axis " + std::to_string(a) + " (" +
                               decimal(spacing[a]) + ") is not a positive finite number");
    g.spacingX = spacing[0];
    g.spacingY = spacing[1];
    double o[3], d[3][3];
    for (int r = 0; r < 3; ++r) {
        o[r] = origin[r];
        for (int c = 0; c < 3; ++c) d[r][c] = direction[r][c];
        if (!std::isfinite(o[r]) || !std::isfinite(d[r][0]) || !std::isfinite(d[r][1]) || !std::isfinite(d[r][2]))
            throw ConvertError(path + ": the image's origin or axes hold a value that is not a finite number");
    }
    out.reversed = sliceGeometry(o, d, spacing[2], g.nz, g);
    const Pixel *buffer = image->GetBufferPointer();
    if (narrow && (std::is_same<Pixel, uint8_t>::value || std::is_same<Pixel, uint16_t>::value)) {
        out.wordValues.assign(buffer, buffer + g.voxelCount());
        if (out.reversed) reverseSlices(out.wordValues, g.sliceVoxels(), g.nz);
        return out;
    }
    if (narrow && (sizeof(Pixel) <= 2 || std::is_same<Pixel, float>::value)) {
        out.narrowValues.assign(buffer, buffer + g.voxelCount());
        if (out.reversed) reverseSlices(out.narrowValues, g.sliceVoxels(), g.nz);
        return out;
    }
    out.values.assign(buffer, buffer + g.voxelCount());
    if (out.reversed) reverseSlices(out.values, g.sliceVoxels(), g.nz);
    return out;
}

std::string fileCount(size_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

// The series of a directory but the one at `skip`, with their file counts.
std::string seriesList(itk::GDCMSeriesFileNames *names, const std::vector<std::string> &uids, size_t skip) {
    // A skip equal to uids.size() is never reached by the index, so callers pass it to list every
    // series.
    std::string list;
    for (size_t i = 0; i < uids.size(); ++i) {
        if (i == skip) continue;
        if (!list.empty()) list += ", ";
        list += uids[i] + " (" + fileCount(names->GetFileNames(uids[i]).size()) + ")";
    }
    return list;
}

// The true slice locations of a series read into `out`: the position of
// each file (Image Position) along the scene's third axis. Files without a
// position leave the locations as ITK's spacing gave them.
void takeSliceLocations(const std::string &path, const itk::ImageSeriesReader<InputImage> &reader, ImageRead &out) {
    const auto *dictionaries = reader.GetMetaDataDictionaryArray();
    Geometry &g = out.geometry;
    // Slices and files can be paired only when there is one dictionary for each slice. A single
    // slice has no step to measure.
    if (!dictionaries || dictionaries->size() != static_cast<size_t>(g.nz) || g.nz < 2) return;
    std::vector<double> locations(g.nz);
    for (int k = 0; k < g.nz; ++k) {
        // After a reversal, slice k came from the file counted from the other end: with 5 slices,
        // slice 0 belongs to file 4.
        const int file = out.reversed ? g.nz - 1 - k : k;
        std::string position;
        double p[3];
        // The position is three numbers parted by backslashes. One file without a readable
        // position gives up the whole attempt; the results so far are in a local vector, so the
        // geometry is left as it was.
        if (!itk::ExposeMetaData<std::string>(*(*dictionaries)[file], "0020|0032", position) ||
            std::sscanf(position.c_str(), "%lf\\%lf\\%lf", &p[0], &p[1], &p[2]) != 3)
            return;
        // The dot product with the third axis keeps only the distance along the stack: position
        // (-100, -80, 35.5) with axis (0, 0, 1) gives 35.5.
        locations[k] = p[0] * g.axes[2][0] + p[1] * g.axes[2][1] + p[2] * g.axes[2][2];
    }
    double smallest = 0.0, largest = 0.0;
    // Every step must be above zero, and NaN fails the test too. The first step sets both smallest
    // and largest, so their initial zeros never count as steps.
    for (int k = 1; k < g.nz; ++k) {
        const double step = locations[k] - locations[k - 1];
        if (!(step > 0.0))
            throw ConvertError(path + ": slices " + std::to_string(k - 1) + " and " + std::to_string(k) +
                               " of the DICOM series lie at the same position");
        smallest = k == 1 ? step : std::min(smallest, step);
        largest = k == 1 ? step : std::max(largest, step);
    }
    g.locations = locations;
    // Allows a spread of a thousandth of the largest step. Steps of 2.999 and 3 differ by 0.001,
    // under the limit of 0.003, and pass quietly; steps of 3 and 6, as a missing slice leaves,
    // differ by 3 against 0.006 and are noted.
    if (largest - smallest > 1e-3 * largest)
        out.notes.push_back("the slices are not evenly spaced (steps of " + decimal(smallest) + " to " +
                            decimal(largest) + "; a slice may be missing); each keeps its own location");
}

ImageRead readDicomSeries(const std::string &path, const ReadChoices &choices) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw ConvertError(path + ": cannot open: " + std::strerror(errno));
    checkDicomDirectory(path);
    auto names = itk::GDCMSeriesFileNames::New();
    names->SetUseSeriesDetails(true);
    names->SetDirectory(path);
    const std::vector<std::string> uids = names->GetSeriesUIDs();
    if (uids.empty()) throw ConvertError(path + ": no DICOM series in the directory");
    size_t chosen = 0;
    if (!choices.series.empty()) {
        // ITK names a series by its UID and some of its details
        // ("<UID>.11.0000001616"); either the whole name or the UID alone
        // chooses it, when the UID names one series only.
        chosen = std::find(uids.begin(), uids.end(), choices.series) - uids.begin();
        if (chosen == uids.size()) {
            size_t matches = 0;
            for (size_t i = 0; i < uids.size(); ++i)
                if (uids[i].compare(0, choices.series.size() + 1, choices.series + ".") == 0) {
                    chosen = i;
                    ++matches;
                }
            if (matches > 1)
                throw ConvertError(path + ": " + std::to_string(matches) + " DICOM series have the UID " +
                                   choices.series + "; give one of " + seriesList(names, uids, uids.size()));
            if (matches == 0)
                throw ConvertError(path + ": no DICOM series " + choices.series + " in the directory; it holds " +
                                   seriesList(names, uids, uids.size()));
        }
    }
    std::vector<std::string> files = names->GetFileNames(uids[chosen]);
    if (files.empty()) throw ConvertError(path + ": the DICOM series holds no readable file");
    for (const std::string &file : files) checkDicomFileData(file);
    auto io = itk::GDCMImageIO::New();
    auto reader = itk::ImageSeriesReader<InputImage>::New();
    reader->SetImageIO(io);
    reader->SetFileNames(files);
    reader->Update();
    if (io->GetNumberOfComponents() != 1)
        throw ConvertError(path + ": the DICOM series has " + std::to_string(io->GetNumberOfComponents()) +
                           " values per voxel; only grey images are converted");
    ImageRead out = fromItkImage(path, reader->GetOutput());
    takeSliceLocations(path, *reader, out);
    std::string modality;
    if (itk::ExposeMetaData<std::string>(io->GetMetaDataDictionary(), "0008|0060", modality)) {
        const size_t end = modality.find_last_not_of(" \0");
        modality.erase(end == std::string::npos ? 0 : end + 1);
        out.modality = modality;
    }
    out.summary = "DICOM series of " + std::to_string(files.size()) + " files, " +
                  dims(out.geometry.nx, out.geometry.ny, out.geometry.nz) + ", " +
                  itk::ImageIOBase::GetComponentTypeAsString(io->GetComponentType());
    if (uids.size() > 1 && choices.series.empty())
        out.notes.push_back("the directory holds " + std::to_string(uids.size()) + " series; took " + uids[chosen] +
                            " (" + fileCount(files.size()) + "); choose another with --series UID: " +
                            seriesList(names, uids, chosen));
    return out;
}

// The placements a NIfTI header gives: the qform and the sform, each a 3 x 4
// matrix from voxel indices to millimetres in the header's own frame (x to
// the right, y to the front, z up). `both` when both codes are set.
struct NiftiForms {
    bool both = false;
    // These stay unset when the header could not be read, so test `both` before calling differ, as
    // readImageFile does.
    double q[3][4], s[3][4];
    // The tolerance grows with the largest entry of either matrix: with a largest entry of 99, a
    // gap above 0.01 counts as a difference. The added 1 keeps the tolerance from falling to zero
    // for very small entries.
    bool differ() const {
        double largest = 0.0, gap = 0.0;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) {
                largest = std::max(largest, std::max(std::fabs(q[r][c]), std::fabs(s[r][c])));
                gap = std::max(gap, std::fabs(q[r][c] - s[r][c]));
            }
        return gap > 1e-4 * (1.0 + largest);
    }
};

// Reads the header a second time with the NIfTI library, because both matrices are needed and
// ITK's image carries a single placement. An unreadable header returns `both` as false, and ITK's
// placement then stands.
NiftiForms niftiForms(const std::string &path) {
    NiftiForms f;
    nifti_image *nim;
    {
        QuietStderr quiet;
        // The 0 asks for the header alone, without loading the voxels.
        nim = nifti_image_read(path.c_str(), 0);
    }
    if (!nim) return f;
    f.both = nim->qform_code > 0 && nim->sform_code > 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            f.q[r][c] = nim->qto_xyz.m[r][c];
            f.s[r][c] = nim->sto_xyz.m[r][c];
        }
    nifti_image_free(nim);
    return f;
}

// Places an image by a NIfTI matrix: voxel sizes are the lengths of its
// columns, axes their directions; ITK's frame has x and y the other way.
// False (the image untouched) for a column of length 0 or a value that is
// not finite.
bool placeByForm(itk::ImageBase<3> *image, const double m[3][4]) {
    itk::ImageBase<3>::SpacingType spacing;
    itk::ImageBase<3>::PointType origin;
    itk::ImageBase<3>::DirectionType direction;
    for (int c = 0; c < 3; ++c) {
        double length = std::sqrt(m[0][c] * m[0][c] + m[1][c] * m[1][c] + m[2][c] * m[2][c]);
        if (!(length > 0.0) || !std::isfinite(length) || !std::isfinite(m[c][3])) return false;
        spacing[c] = length;
        for (int r = 0; r < 3; ++r) direction[r][c] = (r < 2 ? -m[r][c] : m[r][c]) / length;
    }
    for (int r = 0; r < 3; ++r) origin[r] = r < 2 ? -m[r][3] : m[r][3];
    image->SetSpacing(spacing);
    image->SetOrigin(origin);
    image->SetDirection(direction);
    return true;
}

// The image at path read through `io` as Pixel voxels, placed by the sform
// (or the qform when asked) of a NIfTI file whose forms disagree, with the
// note that says so in formNote.
template <typename Pixel>
ImageRead readPixels(const std::string &path, itk::ImageIOBase *io, const ReadChoices &choices,
                     std::string &formNote) {
    using Image = itk::Image<Pixel, 3>;
    auto reader = itk::ImageFileReader<Image>::New();
    reader->SetImageIO(io);
    reader->SetFileName(path);
    reader->Update();
    if (formatName(io->GetNameOfClass()) == "NIfTI") {
        // Where the qform and the sform disagree, the sform places the image
        // (as the common viewers and toolkits take it) unless asked otherwise.
        NiftiForms forms = niftiForms(path);
        if (forms.both && forms.differ()) {
            if (!placeByForm(reader->GetOutput(), choices.useQform ? forms.q : forms.s))
                throw ConvertError(path + ": the NIfTI header's " + (choices.useQform ? "qform" : "sform") +
                                   " has an axis of length 0 or a value that is not a finite number");
            formNote = choices.useQform
                           ? "the NIfTI header's qform and sform disagree; the image is placed by the qform, as "
                             "--use-qform asks"
                           : "the NIfTI header's qform and sform disagree; the image is placed by the sform, as "
                             "most tools place it (--use-qform places it by the qform)";
        }
    }
    return fromItkImage(path, reader->GetOutput(), choices.narrow);
}

ImageRead readImageFile(const std::string &path, const ReadChoices &choices) {
    if (access(path.c_str(), R_OK) != 0) throw ConvertError(path + ": cannot open: " + std::strerror(errno));
    checkRegularFile(path);
    itk::ImageIOBase::Pointer io =
        itk::ImageIOFactory::CreateImageIO(path.c_str(), itk::ImageIOFactory::FileModeEnum::ReadMode);
    if (!io) throw ConvertError(path + ": not an image of a known format");
    // The data's length is checked before ITK reads even the header: NRRD's
    // reader leaks what it held on a header or data it refuses.
    const std::string format = formatName(io->GetNameOfClass());
    if (format == "NIfTI") checkNiftiData(path);
    else if (format == "MetaImage") checkMetaImageData(path);
    else if (format == "NRRD") checkNrrdData(path);
    io->SetFileName(path);
    io->ReadImageInformation();
    if (io->GetNumberOfComponents() != 1)
        throw ConvertError(path + ": the image has " + std::to_string(io->GetNumberOfComponents()) +
                           " values per voxel; only grey images are converted");
    const unsigned n = io->GetNumberOfDimensions();
    for (unsigned a = 3; a < n; ++a)
        if (io->GetDimensions(a) > 1)
            throw ConvertError(path + ": the image has " + std::to_string(n) + " dimensions with " +
                               std::to_string(io->GetDimensions(a)) + " entries along axis " + std::to_string(a) +
                               "; only 3-D images are converted");
    int extent[3] = {1, 1, 1};
    for (unsigned a = 0; a < std::min(n, 3u); ++a) {
        size_t e = io->GetDimensions(a);
        extent[a] = e > 32767 ? 32768 : static_cast<int>(e);
    }
    checkExtents(extent[0], extent[1], extent[2], path);
    std::string formNote;
    ImageRead out;
    // Read in the file's own voxel type (a byte a voxel for an 8-bit image),
    // then widened once to doubles: not through a double image and a copy.
    switch (io->GetComponentType()) {
    case itk::IOComponentEnum::UCHAR: out = readPixels<unsigned char>(path, io, choices, formNote); break;
    case itk::IOComponentEnum::CHAR: out = readPixels<signed char>(path, io, choices, formNote); break;
    case itk::IOComponentEnum::USHORT: out = readPixels<unsigned short>(path, io, choices, formNote); break;
    case itk::IOComponentEnum::SHORT: out = readPixels<short>(path, io, choices, formNote); break;
    case itk::IOComponentEnum::UINT: out = readPixels<unsigned int>(path, io, choices, formNote); break;
    case itk::IOComponentEnum::INT: out = readPixels<int>(path, io, choices, formNote); break;
    case itk::IOComponentEnum::FLOAT: out = readPixels<float>(path, io, choices, formNote); break;
    default: out = readPixels<double>(path, io, choices, formNote); break;
    }
    if (!formNote.empty()) out.notes.push_back(formNote);
    out.real = io->GetComponentType() == itk::IOComponentEnum::FLOAT ||
               io->GetComponentType() == itk::IOComponentEnum::DOUBLE;
    out.componentType = itk::ImageIOBase::GetComponentTypeAsString(io->GetComponentType());
    out.summary = formatName(io->GetNameOfClass()) + " image, " +
                  dims(out.geometry.nx, out.geometry.ny, out.geometry.nz) + ", " +
                  itk::ImageIOBase::GetComponentTypeAsString(io->GetComponentType());
    return out;
}

// The scene's geometry and voxels as an ITK image. With `voxels` the image
// uses that memory (of voxelCount() values, which must outlive it) rather
// than a copy.
template <typename Pixel>
typename itk::Image<Pixel, 3>::Pointer toItkImage(const SceneVolume &scene, const ExportGeometry &e,
                                                  Pixel *voxels = nullptr) {
    using Image = itk::Image<Pixel, 3>;
    const Geometry &g = scene.geometry;
    auto image = Image::New();
    typename Image::RegionType region;
    typename Image::SizeType size;
    size[0] = g.nx;
    size[1] = g.ny;
    size[2] = g.nz;
    region.SetSize(size);
    image->SetRegions(region);
    typename Image::SpacingType spacing;
    spacing[0] = g.spacingX;
    spacing[1] = g.spacingY;
    spacing[2] = e.spacingZ;
    image->SetSpacing(spacing);
    typename Image::PointType origin;
    typename Image::DirectionType direction;
    for (int r = 0; r < 3; ++r) {
        origin[r] = e.origin[r];
        for (int c = 0; c < 3; ++c) direction[r][c] = g.axes[c][r];
    }
    image->SetOrigin(origin);
    image->SetDirection(direction);
    if (voxels) {
        image->GetPixelContainer()->SetImportPointer(voxels, g.voxelCount(), false);
        return image;
    }
    image->Allocate();
    Pixel *buffer = image->GetBufferPointer();
    for (size_t i = 0; i < scene.voxels.size(); ++i) buffer[i] = static_cast<Pixel>(scene.voxels[i]);
    return image;
}

// A unique identifier of the form 2.25.<128-bit random number>.
std::string newUid() {
    static std::random_device device;
    unsigned __int128 v = 0;
    // Four 32-bit draws fill the 128 bits. The number has at most 39 digits, so the whole
    // identifier has at most 44 characters, within DICOM's limit of 64.
    for (int i = 0; i < 4; ++i) v = (v << 32) | device();
    std::string digits;
    // Digits come lowest first and are put in front: 305 grows as "5", "05", "305". Testing at the
    // end gives "0" for zero rather than an empty string.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return "2.25." + digits;
}

// Files written in memory (memfds, opened by name through /proc/self/fd)
// and then copied where they belong with every write checked: the DICOM
// library aborts the process when one of its own writes fails (a full disk,
// a file size limit). A pool of `count` files, reused batch by batch.
class MemoryFiles {
public:
    explicit MemoryFiles(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const int fd = memfd_create("im0convert-dicom", MFD_CLOEXEC);
            if (fd < 0) break;
            fds_.push_back(fd);
        }
        // They are reached by name, so /proc must be there too.
        if (fds_.size() < count || (count > 0 && access(name(0).c_str(), W_OK) != 0)) {
            for (int fd : fds_) close(fd);
            fds_.clear();
        }
    }
    MemoryFiles(const MemoryFiles &) = delete;
    MemoryFiles &operator=(const MemoryFiles &) = delete;
    ~MemoryFiles() {
        for (int fd : fds_) close(fd);
    }

    bool available() const { return !fds_.empty(); }
    std::string name(size_t i) const { return "/proc/self/fd/" + std::to_string(fds_[i]); }

    // Copies file i to a new file at `to`; throws naming `what` on a failure.
    void copy(size_t i, const std::string &to, const std::string &what) const {
        const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out < 0) throw ConvertError(what + ": cannot write the DICOM series: " + std::strerror(errno));
        std::vector<char> buffer(1 << 16);
        off_t at = 0;
        int error = 0;
        for (;;) {
            ssize_t n = pread(fds_[i], buffer.data(), buffer.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) error = errno;
                break;
            }
            for (ssize_t done = 0; done < n && !error;) {
                ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno != EINTR) error = errno;
                if (w > 0) done += w;
            }
            if (error) break;
            at += n;
        }
        if (close(out) != 0 && !error) error = errno;
        if (error) throw ConvertError(what + ": cannot write the DICOM series: " + std::strerror(error));
    }

private:
    std::vector<int> fds_;
};

template <typename Pixel>
void writeDicomSeries(const std::string &path, const std::string &dir, const SceneVolume &scene,
                      const ExportGeometry &e, const std::string &description) {
    using Image3 = itk::Image<Pixel, 3>;
    using Image2 = itk::Image<Pixel, 2>;
    const Geometry &g = scene.geometry;
    auto image = toItkImage<Pixel>(scene, e);
    auto io = itk::GDCMImageIO::New();
    io->KeepOriginalUIDOn();
    const std::string study = newUid(), series = newUid(), frame = newUid();
    std::string orientation;
    for (int a = 0; a < 2; ++a)
        for (int r = 0; r < 3; ++r) orientation += (orientation.empty() ? "" : "\\") + decimal(g.axes[a][r]);
    std::vector<itk::MetaDataDictionary> dictionaries(g.nz);
    std::vector<itk::MetaDataDictionary *> pointers;
    std::vector<std::string> files;
    for (int k = 0; k < g.nz; ++k) {
        checkStop();
        itk::MetaDataDictionary &d = dictionaries[k];
        auto put = [&d](const char *tag, const std::string &value) { itk::EncapsulateMetaData<std::string>(d, tag, value); };
        put("0008|0060", "OT");
        put("0008|0016", "1.2.840.10008.5.1.4.1.1.4");
        put("0028|0004", "MONOCHROME2");
        put("0008|0018", newUid());
        put("0020|000d", study);
        put("0020|000e", series);
        put("0020|0052", frame);
        put("0020|0011", "1");
        put("0020|0013", std::to_string(k + 1));
        put("0008|103e", description.substr(0, 64));
        std::string position;
        for (int r = 0; r < 3; ++r)
            position += (r ? "\\" : "") + decimal(e.origin[r] + (g.locations[k] - g.locations[0]) * g.axes[2][r]);
        put("0020|0032", position);
        put("0020|0037", orientation);
        put("0018|0050", decimal(e.spacingZ));
        put("0018|0088", decimal(e.spacingZ));
        pointers.push_back(&d);
        char name[32];
        std::snprintf(name, sizeof name, "/IM%05d.dcm", k + 1);
        files.push_back(dir + name);
    }
    // The slices go out in batches through memory; where memory files are
    // not to be had, the library writes the directory itself.
    const int batch = std::min(g.nz, 64);
    MemoryFiles memory(static_cast<size_t>(batch));
    if (!memory.available()) {
        auto writer = itk::ImageSeriesWriter<Image3, Image2>::New();
        writer->SetInput(image);
        writer->SetImageIO(io);
        writer->SetFileNames(files);
        writer->SetMetaDataDictionaryArray(&pointers);
        writer->Update();
        return;
    }
    for (int first = 0; first < g.nz; first += batch) {
        const int count = std::min(batch, g.nz - first);
        typename Image3::IndexType start = {{0, 0, first}};
        typename Image3::SizeType size = {{static_cast<itk::SizeValueType>(g.nx), static_cast<itk::SizeValueType>(g.ny),
                                           static_cast<itk::SizeValueType>(count)}};
        auto slab = itk::RegionOfInterestImageFilter<Image3, Image3>::New();
        slab->SetInput(image);
        slab->SetRegionOfInterest(typename Image3::RegionType(start, size));
        std::vector<std::string> names;
        std::vector<itk::MetaDataDictionary *> slabPointers(pointers.begin() + first, pointers.begin() + first + count);
        for (int i = 0; i < count; ++i) names.push_back(memory.name(static_cast<size_t>(i)));
        auto writer = itk::ImageSeriesWriter<Image3, Image2>::New();
        writer->SetInput(slab->GetOutput());
        writer->SetImageIO(io);
        writer->SetFileNames(names);
        writer->SetMetaDataDictionaryArray(&slabPointers);
        writer->Update();
        for (int i = 0; i < count; ++i) {
            checkStop();
            memory.copy(static_cast<size_t>(i), files[first + i], path);
        }
    }
}

// Refuses, before it is written, an image whose voxels need more than the
// free space of the file system of path.
template <typename Image>
void checkRoomFor(const std::string &path, Image *image) {
    const long long bytes = static_cast<long long>(image->GetLargestPossibleRegion().GetNumberOfPixels()) *
                            static_cast<long long>(sizeof(typename Image::PixelType));
    char why[8192];
    if (VOutputCheckRoom(path.c_str(), bytes, why, sizeof why) != 0) throw ConvertError(why);
}

// Where the compressed voxels of a NRRD or MetaImage file as ITK writes it
// lie: the file holding them (the header itself, or its detached data file
// beside it) and their offset in it. Empty when the header does not say
// that its data are compressed, or says what this reading does not follow.
struct CompressedData {
    std::string file;
    off_t offset = 0;
};

CompressedData compressedDataOf(const std::string &header) {
    CompressedData where;
    std::FILE *fp = std::fopen(header.c_str(), "rb");
    if (!fp) return where;
    const size_t slash = header.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : header.substr(0, slash + 1);
    auto trimmed = [](std::string t) {
        const size_t first = t.find_first_not_of(" \t"), last = t.find_last_not_of(" \t\r");
        return first == std::string::npos ? std::string() : t.substr(first, last - first + 1);
    };
    char line[4096];
    bool nrrd = false, compressed = false, first = true, ended = false;
    std::string dataFile;
    // The header is text lines: NRRD's end at an empty line, MetaImage's at
    // ElementDataFile; a line longer than the buffer is no header of ours.
    while (std::fgets(line, sizeof line, fp)) {
        std::string text(line);
        if (text.empty() || text.back() != '\n') break;
        text.pop_back();
        if (first) nrrd = text.compare(0, 4, "NRRD") == 0;
        first = false;
        if (nrrd) {
            if (text.empty() || text == "\r") {
                ended = true;
                break;
            }
            if (text[0] == '#') continue;
            const size_t colon = text.find(':');
            if (colon == std::string::npos) continue;
            const std::string key = text.substr(0, colon);
            const std::string value = trimmed(text.substr(colon + 1 + (text.compare(colon, 2, ":=") == 0)));
            if (key == "encoding") compressed = value == "gzip" || value == "gz";
            if (key == "data file" || key == "datafile") dataFile = value;
            if (key == "byte skip" || key == "byteskip" || key == "line skip" || key == "lineskip") {
                compressed = false;
                break;
            }
        } else {
            const size_t equals = text.find('=');
            if (equals == std::string::npos) break;
            const std::string key = trimmed(text.substr(0, equals)), value = trimmed(text.substr(equals + 1));
            if (key == "CompressedData") compressed = value == "True";
            if (key == "ElementDataFile") {
                if (value != "LOCAL") dataFile = value;
                ended = true;
                break;
            }
        }
    }
    const long end = std::ftell(fp);
    std::fclose(fp);
    // A detached NRRD header may end with its last field.
    if (nrrd && !dataFile.empty()) ended = true;
    if (!compressed || !ended || end < 0) return CompressedData();
    if (dataFile.empty()) {
        where.file = header;
        where.offset = end;
    } else {
        if (dataFile.find('/') != std::string::npos || dataFile.find(' ') != std::string::npos) return CompressedData();
        where.file = dir + dataFile;
        where.offset = 0;
    }
    return where;
}

}  // namespace

bool compressedDataMatches(const std::string &header, const void *expected, size_t bytes) {
    const CompressedData where = compressedDataOf(header);
    if (where.file.empty()) return false;
    const int fd = open(where.file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15 + 32) != Z_OK) {
        close(fd);
        return false;
    }
    std::vector<unsigned char> in(1 << 20), out(1 << 20);
    const unsigned char *want = static_cast<const unsigned char *>(expected);
    size_t done = 0;
    off_t at = where.offset;
    bool ok = true, ended = false, eof = false;
    while (ok && !(ended && eof && z.avail_in == 0)) {
        if (z.avail_in == 0 && !eof) {
            const ssize_t n = pread(fd, in.data(), in.size(), at);
            if (n < 0) ok = false;
            else if (n == 0) eof = true;
            at += n > 0 ? n : 0;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n > 0 ? n : 0);
            if (!ok || (eof && z.avail_in == 0)) break;
        }
        if (ended) {
            // Another gzip member after the last one.
            if (inflateReset(&z) != Z_OK) ok = false;
            ended = false;
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        const size_t produced = out.size() - z.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced == 0 && z.avail_in == 0)) ok = false;
        if (ok && (produced > bytes - done || std::memcmp(out.data(), want + done, produced) != 0)) ok = false;
        done += ok ? produced : 0;
        if (rc == Z_STREAM_END) ended = true;
        else if (ok && rc == Z_BUF_ERROR && eof) ok = false;   // the stream ends early
    }
    inflateEnd(&z);
    close(fd);
    return ok && ended && done == bytes;
}

namespace {

// Writes the image under a temporary name beside the file (a format with a
// detached header, with its data file, into a private directory beside it;
// staged_outputs.h), checks it, and moves it into place: a failure leaves
// the earlier file as it was. A compressed file's header is read back and
// its data inflated a piece at a time against the image's voxels; an
// uncompressed one (a PNG picture) is read back whole.
template <typename Image>
void writeAndVerify(const std::string &path, Image *image, itk::ImageIOBase *io, bool compress) {
    if (!compress) checkRoomFor(path, image);
    Outputs outputs;
    const std::string written = outputs.stage(path, {});
    {
        QuietStderr quiet;
        auto writer = itk::ImageFileWriter<Image>::New();
        if (io) writer->SetImageIO(io);
        writer->SetInput(image);
        writer->SetFileName(written);
        writer->SetUseCompression(compress);
        writer->Update();
    }
    bool whole = false;
    if (compress) {
        try {
            QuietStderr quiet;
            itk::ImageIOBase::Pointer back =
                itk::ImageIOFactory::CreateImageIO(written.c_str(), itk::CommonEnums::IOFileMode::ReadMode);
            const auto size = image->GetLargestPossibleRegion().GetSize();
            if (back) {
                back->SetFileName(written);
                back->ReadImageInformation();
                whole = back->GetNumberOfDimensions() == Image::ImageDimension &&
                        back->GetComponentSize() * back->GetNumberOfComponents() == sizeof(typename Image::PixelType);
                for (unsigned d = 0; whole && d < Image::ImageDimension; ++d) whole = back->GetDimensions(d) == size[d];
            }
        } catch (const itk::ExceptionObject &) {
            whole = false;
        }
        const size_t bytes = image->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(typename Image::PixelType);
        whole = whole && compressedDataMatches(written, image->GetBufferPointer(), bytes);
        if (!whole) throw ConvertError(path + ": the file was not written whole (no space left, or not writable?)");
        outputs.commit();
        return;
    }
    try {
        QuietStderr quiet;
        auto reader = itk::ImageFileReader<Image>::New();
        reader->SetFileName(written);
        reader->Update();
        Image *back = reader->GetOutput();
        size_t n = image->GetLargestPossibleRegion().GetNumberOfPixels();
        whole = back->GetLargestPossibleRegion().GetSize() == image->GetLargestPossibleRegion().GetSize() &&
                std::equal(image->GetBufferPointer(), image->GetBufferPointer() + n, back->GetBufferPointer());
    } catch (const itk::ExceptionObject &) {
        whole = false;
    }
    if (!whole) throw ConvertError(path + ": the file was not written whole (no space left, or not writable?)");
    outputs.commit();
}

// The match is case-sensitive and at the end of the name; ".nii.gz" needs its own test because it
// does not end in ".nii". Other names get no description set.
bool isNifti(const std::string &path) {
    auto ends = [&](const char *tail) {
        size_t n = std::strlen(tail);
        return path.size() >= n && path.compare(path.size() - n, n, tail) == 0;
    };
    return ends(".nii") || ends(".nii.gz");
}

// Sets NIfTI-1's description (the 80 bytes at offset 148 of the 348-byte
// header: 79 and a terminating zero; ITK's writer leaves them empty), cut on
// a whole character, and scl_slope/scl_inter (offsets 112 and 116: a
// reader's value is stored * slope + inter) in the uncompressed file `raw`,
// in place. A header of NIfTI-2 or of the other byte order is left as ITK
// wrote it.
void setNiftiHeaderFields(const std::string &raw, const std::string &path, const std::string &description,
                          double slope, double intercept) {
    int fd = open(raw.c_str(), O_RDWR);
    if (fd < 0) throw ConvertError(path + ": cannot reopen to set its header: " + std::strerror(errno));
    unsigned char header[348];
    bool ok = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    int32_t headerSize = 0;
    if (ok) std::memcpy(&headerSize, header, 4);
    if (ok && headerSize == 348) {
        const size_t offset = 148, field = 80;
        size_t cut = std::min(description.size(), field - 1);
        while (cut > 0 && cut < description.size() && (static_cast<unsigned char>(description[cut]) & 0xC0) == 0x80)
            --cut;
        std::memset(header + offset, 0, field);
        std::memcpy(header + offset, description.data(), cut);
        const float s = static_cast<float>(slope), inter = static_cast<float>(intercept);
        std::memcpy(header + 112, &s, 4);
        std::memcpy(header + 116, &inter, 4);
        ok = pwrite(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    }
    ok = close(fd) == 0 && ok;
    if (!ok) throw ConvertError(path + ": the file was not written whole (no space left, or not writable?)");
}

// True when the uncompressed NIfTI file `raw` holds exactly `n` voxels of
// `data` after its header, read in pieces.
bool niftiHoldsVoxels(const std::string &raw, const void *data, size_t bytes) {
    int fd = open(raw.c_str(), O_RDONLY);
    if (fd < 0) return false;
    unsigned char header[348];
    float voxOffset = 0.0f;
    bool ok = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    if (ok) std::memcpy(&voxOffset, header + 108, 4);
    struct stat st;
    ok = ok && voxOffset >= 348.0f && fstat(fd, &st) == 0 &&
         static_cast<uint64_t>(st.st_size) == static_cast<uint64_t>(voxOffset) + bytes;
    std::vector<unsigned char> piece(1 << 20);
    const unsigned char *expected = static_cast<const unsigned char *>(data);
    for (size_t done = 0; ok && done < bytes;) {
        size_t want = std::min(piece.size(), bytes - done);
        ssize_t got = pread(fd, piece.data(), want, static_cast<off_t>(voxOffset) + static_cast<off_t>(done));
        ok = got == static_cast<ssize_t>(want) && std::memcmp(piece.data(), expected + done, want) == 0;
        done += want;
    }
    close(fd);
    return ok;
}

// Compresses the file `raw` into `written` (gzip, level 6) in one pass,
// reporting the fraction done; every write's result is checked, so that a
// full disk is an error here. A stop asked for by a signal ends it.
void compressFile(const std::string &raw, const std::string &written, const std::string &path,
                  const std::function<void(double)> &progress) {
    int fd = open(raw.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        throw ConvertError(path + ": cannot reopen to compress: " + std::strerror(errno));
    }
    gzFile out = gzopen(written.c_str(), "wb6");
    if (!out) {
        close(fd);
        throw ConvertError(path + ": cannot create: " + std::strerror(errno));
    }
    gzbuffer(out, 1 << 18);
    std::vector<char> piece(1 << 20);
    bool ok = true;
    off_t done = 0;
    bool stopped = false;
    for (ssize_t n; ok && !stopped && (n = read(fd, piece.data(), piece.size())) != 0;) {
        stopped = stopRequested();
        ok = n > 0 && gzwrite(out, piece.data(), static_cast<unsigned>(n)) == n;
        done += n > 0 ? n : 0;
        if (progress && st.st_size > 0) progress(static_cast<double>(done) / static_cast<double>(st.st_size));
    }
    close(fd);
    ok = gzclose(out) == Z_OK && ok;
    if (stopped) checkStop();
    if (!ok) throw ConvertError(path + ": the file was not written whole (no space left, or not writable?)");
}

// A NIfTI file (.nii or .nii.gz) written once: ITK writes it uncompressed
// beside the destination, its description and scale are set in the header
// in place, its voxels are compared with the image, and a .nii.gz is then
// compressed from it in one pass. The destination is replaced only when
// all of this succeeded.
template <typename Image>
void writeNifti(const std::string &path, Image *image, const std::string &description, double slope, double inter,
                const std::function<void(double)> &progress) {
    // A .nii.gz is compressed from the .nii written beside it first.
    checkRoomFor(path, image);
    Outputs outputs;
    const std::string written = outputs.stage(path, {});
    const bool compressed = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    Outputs rawStage;
    const std::string raw = compressed ? rawStage.stage(path.substr(0, path.size() - 3), {}) : written;
    {
        QuietStderr quiet;
        auto writer = itk::ImageFileWriter<Image>::New();
        writer->SetInput(image);
        writer->SetFileName(raw);
        writer->SetUseCompression(false);
        writer->Update();
    }
    struct stat st;
    // A device written directly (no staged file) cannot be read back: it
    // keeps ITK's header.
    if (stat(raw.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        setNiftiHeaderFields(raw, path, description, slope, inter);
        const size_t bytes = image->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(*image->GetBufferPointer());
        if (!niftiHoldsVoxels(raw, image->GetBufferPointer(), bytes))
            throw ConvertError(path + ": the file was not written whole (no space left, or not writable?)");
        if (compressed) compressFile(raw, written, path, progress);
    }
    outputs.commit();
}

// With `narrowed` the scene's memory holds its 8-bit voxels as bytes.
template <typename Pixel>
void writeImageAs(const std::string &path, const SceneVolume &scene, const ExportGeometry &e,
                  const std::string &description, double slope, double inter,
                  const std::function<void(double)> &progress, bool narrowed = false) {
    // 16-bit voxels, and 8-bit ones narrowed in place, are written from the
    // scene's own memory (the writers only read it): the image costs no
    // second copy.
    Pixel *own = nullptr;
    if ((std::is_same<Pixel, uint16_t>::value || narrowed) && scene.voxels.size() == scene.geometry.voxelCount())
        own = reinterpret_cast<Pixel *>(const_cast<uint16_t *>(scene.voxels.data()));
    auto image = toItkImage<Pixel>(scene, e, own);
    if (isNifti(path)) writeNifti(path, image.GetPointer(), description, slope, inter, progress);
    else writeAndVerify(path, image.GetPointer(), nullptr, true);
}

// ITK reports a file it cannot create only vaguely; find the cause first.
void checkCreatable(const std::string &path) {
    // Finds the directory that will hold path: "out/series/" gives "out", "a.png" gives "." and
    // "/a.png" gives "/". Without dropping the trailing slashes, the first would name the series
    // directory itself.
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
    struct stat st;
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw ConvertError(path + ": cannot create: the directory " + parent + " does not exist");
    // Write permission on the directory is what counts, because new files are created there and
    // then renamed.
    if (access(parent.c_str(), W_OK) != 0)
        throw ConvertError(path + ": cannot create: " + std::strerror(errno));
}

// The files of a directory (without "." and ".."); false when it cannot be read.
bool directoryEntries(const std::string &dir, std::vector<std::string> &names) {
    // Names are appended in the order the system gives them. When opening fails, names is
    // untouched and errno still holds the reason for the caller's message.
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    while (dirent *entry = readdir(d))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(d);
    return true;
}

// Removes a directory of plain files (a temporary series or a replaced one).
void removeSeriesDirectory(const std::string &dir) {
    // Errors are ignored, as this is clean-up. It does not go into subdirectories: rmdir fails
    // while anything is left, so such a directory stays.
    std::vector<std::string> names;
    directoryEntries(dir, names);
    for (const std::string &name : names) unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

// A file the series writer names: IM followed by five digits, ".dcm".
bool isSeriesFileName(const std::string &name) {
    // Two letters, five digits and four characters of ending make 11, as in IM00001.dcm. The
    // length is tested first, so the fixed positions below exist.
    if (name.size() != 11 || name.compare(0, 2, "IM") != 0 || name.compare(7, 4, ".dcm") != 0) return false;
    // The cast to unsigned char is needed because isdigit is undefined for negative values, which
    // a plain char may hold.
    for (size_t i = 2; i < 7; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// A DICOM series is written whole into a temporary directory beside its
// destination, which then takes its place: a failed run leaves what was
// there. The destination is new or empty, or, with `replace`, holds only
// files that this writer names (a series written before), which go.
void writeSeriesDirectory(const std::string &path, bool replace, const std::function<void(const std::string &)> &write) {
    // Trailing slashes go first: with one, lstat would follow a symbolic link, and the split into
    // parent and name below would give an empty name.
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st;
    // lstat does not follow links, so a link to a directory is refused below as not being a
    // directory.
    const bool exists = lstat(dir.c_str(), &st) == 0;
    std::vector<std::string> old;
    if (exists) {
        if (!S_ISDIR(st.st_mode)) throw ConvertError(path + ": exists and is not a directory");
        if (!directoryEntries(dir, old)) throw ConvertError(path + ": cannot read the directory: " + std::strerror(errno));
        // Sorted so that the message below names the same file on every run.
        std::sort(old.begin(), old.end());
        if (!old.empty() && !replace)
            throw ConvertError(path + ": the directory is not empty; a series is written into a new or empty "
                                      "directory (--replace replaces a series that im0convert wrote there)");
        // All entries are checked before anything is written or removed. A link or directory that
        // merely bears a slice's name is refused too.
        for (const std::string &name : old) {
            struct stat file;
            if (!isSeriesFileName(name) || lstat((dir + "/" + name).c_str(), &file) != 0 || !S_ISREG(file.st_mode))
                throw ConvertError(path + ": the directory holds " + name +
                                   ", which is not a file of a series that im0convert writes; nothing was replaced");
        }
    }
    const size_t slash = dir.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    const std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
    // The temporary directory has the same parent as the destination, because a rename works only
    // within one file system. mkdtemp replaces the X characters in the string itself.
    std::string pattern = parent + "/." + name + ".orvelan-tmp-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw ConvertError(path + ": cannot create a directory beside it: " + std::strerror(errno));
    const std::string temporary = pattern;
    // The mask can be read only by setting it, so it is put back at once. Files that other threads
    // create in between would be made without a mask.
    const mode_t mask = umask(0);
    umask(mask);
    // mkdtemp gives access to the owner alone. The new directory takes the old one's permissions,
    // or those an ordinary mkdir would give: 0755 with a mask of 022.
    chmod(temporary.c_str(), exists ? (st.st_mode & 07777) : (0777 & ~mask));
    try {
        write(temporary);
    } catch (...) {
        // Removes what was written so far, then passes on the original exception unchanged.
        removeSeriesDirectory(temporary);
        throw;
    }
    // Onto a missing or empty directory a rename will do; a full one is
    // exchanged with the new one, and the old series then removed.
    if (old.empty()) {
        if (rename(temporary.c_str(), dir.c_str()) != 0) {
            // Saved at once, because the clean-up's own system calls may overwrite errno.
            const int error = errno;
            removeSeriesDirectory(temporary);
            throw ConvertError(path + ": cannot put the series in place: " + std::strerror(error));
        }
        return;
    }
    // The exchange is a single step, so dir names either the old series or the new one and is
    // never missing. Where the file system does not support it, the call fails and the old series
    // stays.
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        removeSeriesDirectory(temporary);
        throw ConvertError(path + ": cannot put the series in place of the old one: " + std::strerror(error));
    }
    // After the exchange the temporary name holds the old series, so this removes the replaced
    // files and not the new ones.
    removeSeriesDirectory(temporary);
}

}  // namespace

ImageRead readImage(const std::string &path, PathKind kind, const ReadChoices &choices) {
    try {
        return kind == PathKind::DicomSeries ? readDicomSeries(path, choices) : readImageFile(path, choices);
    } catch (const itk::ExceptionObject &e) {
        throw ConvertError(path + ": cannot read the image: " + itkLine(e));
    }
}

bool niftiIsLabelMap(const std::string &path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) return false;
    unsigned char h[72];
    const int n = gzread(in, h, sizeof h);
    gzclose(in);
    if (n != static_cast<int>(sizeof h)) return false;
    int32_t size;
    std::memcpy(&size, h, 4);
    int16_t intent;
    std::memcpy(&intent, h + 68, 2);
    if (size != 348) {
        // The other byte order.
        if (size != 0x5C010000) return false;
        intent = static_cast<int16_t>((static_cast<uint16_t>(intent) >> 8) | (static_cast<uint16_t>(intent) << 8));
    }
    return intent == 1002;
}

namespace {

// writeImage; with `mayNarrow` an 8-bit scene written as an image file has
// its voxels narrowed to bytes in its own memory first.
std::vector<std::string> writeSceneImage(const std::string &path, PathKind kind, const SceneVolume &scene,
                                         const std::string &description, bool replace, double slope, double inter,
                                         const std::function<void(double)> &progress, bool mayNarrow) {
    const Geometry &g = scene.geometry;
    for (size_t k = 1; k < g.locations.size(); ++k)
        if (!(g.locations[k] > g.locations[k - 1]))
            throw ConvertError(path + ": the scene's slice locations do not increase at slice " + std::to_string(k) +
                               "; an image needs evenly spaced slices");
    std::vector<std::string> notes;
    ExportGeometry e = exportGeometry(g);
    if (!e.uniform)
        notes.push_back(kind == PathKind::DicomSeries
                            ? "the slice locations are not evenly spaced; each file has its own position, and "
                              "the slice spacing item their mean " + decimal(e.spacingZ)
                            : "the slice locations are not evenly spaced; the image has their mean spacing " +
                                  decimal(e.spacingZ));
    checkCreatable(path);
    if (kind == PathKind::DicomSeries) {
        writeSeriesDirectory(path, replace, [&](const std::string &dir) {
            try {
                if (scene.bits == 16) writeDicomSeries<uint16_t>(path, dir, scene, e, description);
                else writeDicomSeries<uint8_t>(path, dir, scene, e, description);
            } catch (const itk::ExceptionObject &x) {
                throw ConvertError(path + ": cannot write the DICOM series: " + itkLine(x));
            }
        });
        return notes;
    }
    try {
        if (scene.bits == 16) {
            writeImageAs<uint16_t>(path, scene, e, description, slope, inter, progress);
        } else if (mayNarrow && scene.voxels.size() == g.voxelCount()) {
            // Byte i lies before voxel i's two bytes (2i, 2i + 1) for i > 0:
            // each voxel is read before its bytes are overwritten.
            uint16_t *wide = const_cast<uint16_t *>(scene.voxels.data());
            unsigned char *bytes = reinterpret_cast<unsigned char *>(wide);
            for (size_t i = 0; i < scene.voxels.size(); ++i) bytes[i] = static_cast<unsigned char>(wide[i]);
            writeImageAs<uint8_t>(path, scene, e, description, slope, inter, progress, true);
        } else {
            writeImageAs<uint8_t>(path, scene, e, description, slope, inter, progress);
        }
    } catch (const itk::ExceptionObject &x) {
        throw ConvertError(path + ": cannot write the image: " + itkLine(x));
    }
    return notes;
}

}  // namespace

std::vector<std::string> writeImage(const std::string &path, PathKind kind, const SceneVolume &scene,
                                    const std::string &description, bool replace, double slope, double inter,
                                    const std::function<void(double)> &progress) {
    return writeSceneImage(path, kind, scene, description, replace, slope, inter, progress, false);
}

std::vector<std::string> writeImage(const std::string &path, PathKind kind, SceneVolume &&scene,
                                    const std::string &description, bool replace, double slope, double inter,
                                    const std::function<void(double)> &progress) {
    return writeSceneImage(path, kind, scene, description, replace, slope, inter, progress, true);
}

namespace {

// An image of `Pixel` voxels (voxelCount() of them at `voxels`, x fastest,
// then y, then slice) written from that memory (the writers only read it).
template <typename Pixel>
std::vector<std::string> writeVoxels(const std::string &path, PathKind kind, const Geometry &g, const Pixel *voxels,
                                     size_t count, const std::string &description, double slope, double inter,
                                     const std::function<void(double)> &progress, const char *refusal) {
    if (kind == PathKind::DicomSeries || kind == PathKind::Scene) throw ConvertError(path + refusal);
    if (count != g.voxelCount())
        throw ConvertError(path + ": " + std::to_string(count) + " values for " + std::to_string(g.voxelCount()) +
                           " voxels");
    for (size_t k = 1; k < g.locations.size(); ++k)
        if (!(g.locations[k] > g.locations[k - 1]))
            throw ConvertError(path + ": the slice locations do not increase at slice " + std::to_string(k));
    std::vector<std::string> notes;
    ExportGeometry e = exportGeometry(g);
    if (!e.uniform)
        notes.push_back("the slice locations are not evenly spaced; the image has their mean spacing " +
                        decimal(e.spacingZ));
    checkCreatable(path);
    SceneVolume shape;
    shape.geometry = g;
    try {
        auto image = toItkImage<Pixel>(shape, e, const_cast<Pixel *>(voxels));
        if (isNifti(path)) writeNifti(path, image.GetPointer(), description, slope, inter, progress);
        else writeAndVerify(path, image.GetPointer(), nullptr, true);
    } catch (const itk::ExceptionObject &x) {
        throw ConvertError(path + ": cannot write the image: " + itkLine(x));
    }
    return notes;
}

}  // namespace

std::vector<std::string> writeFloatImage(const std::string &path, PathKind kind, const Geometry &g,
                                         const std::vector<float> &values, const std::string &description,
                                         const std::function<void(double)> &progress) {
    return writeVoxels(path, kind, g, values.data(), values.size(), description, 1.0, 0.0, progress,
                       ": a DICOM series or an IM0 scene holds no float32 voxels; write a NIfTI, NRRD or "
                       "MetaImage file");
}

std::vector<std::string> writeByteImage(const std::string &path, PathKind kind, const Geometry &g,
                                        const std::vector<uint8_t> &voxels, const std::string &description,
                                        double slope, double inter, const std::function<void(double)> &progress) {
    return writeVoxels(path, kind, g, voxels.data(), voxels.size(), description, slope, inter, progress,
                       ": a DICOM series or an IM0 scene is written from a scene, not from bytes");
}

namespace {

template <typename Pixel>
bool holdsAll(const std::vector<double> &values) {
    for (double v : values) {
        if (std::isnan(v)) {
            if (std::is_floating_point<Pixel>::value) continue;
            return false;
        }
        // The range first: a cast of a value outside it is undefined.
        if (v < static_cast<double>(std::numeric_limits<Pixel>::lowest()) ||
            v > static_cast<double>(std::numeric_limits<Pixel>::max()) ||
            static_cast<double>(static_cast<Pixel>(v)) != v)
            return false;
    }
    return true;
}

template <typename Pixel>
void writeValuesAs(const std::string &path, const Geometry &g, const ExportGeometry &e,
                   const std::vector<double> &values, const std::string &description) {
    SceneVolume shape;
    shape.geometry = g;
    auto image = toItkImage<Pixel>(shape, e);
    Pixel *buffer = image->GetBufferPointer();
    for (size_t i = 0; i < values.size(); ++i) buffer[i] = static_cast<Pixel>(values[i]);
    if (isNifti(path)) writeNifti(path, image.GetPointer(), description, 1.0, 0.0, nullptr);
    else writeAndVerify(path, image.GetPointer(), nullptr, true);
}

}  // namespace

std::string writeValues(const std::string &path, PathKind kind, const Geometry &g, const std::vector<double> &values,
                        const std::string &componentType, const std::string &description) {
    if (kind == PathKind::DicomSeries || kind == PathKind::Scene || kind == PathKind::Png)
        throw ConvertError(path + ": not an image file of NIfTI, NRRD or MetaImage");
    if (values.size() != g.voxelCount())
        throw ConvertError(path + ": " + std::to_string(values.size()) + " values for " +
                           std::to_string(g.voxelCount()) + " voxels");
    checkCreatable(path);
    const ExportGeometry e = exportGeometry(g);
    // Values held exactly by the input's type keep it; others (a slope the
    // reader applied, a type ITK has no writer for) are written as float64.
    struct Type {
        const char *name;
        bool (*holds)(const std::vector<double> &);
        void (*write)(const std::string &, const Geometry &, const ExportGeometry &, const std::vector<double> &,
                      const std::string &);
    };
    static const Type types[] = {
        {"unsigned_char", holdsAll<uint8_t>, writeValuesAs<uint8_t>},
        {"char", holdsAll<int8_t>, writeValuesAs<int8_t>},
        {"unsigned_short", holdsAll<uint16_t>, writeValuesAs<uint16_t>},
        {"short", holdsAll<int16_t>, writeValuesAs<int16_t>},
        {"unsigned_int", holdsAll<uint32_t>, writeValuesAs<uint32_t>},
        {"int", holdsAll<int32_t>, writeValuesAs<int32_t>},
        {"float", holdsAll<float>, writeValuesAs<float>},
    };
    try {
        for (const Type &t : types)
            if (componentType == t.name && t.holds(values)) {
                t.write(path, g, e, values, description);
                return t.name;
            }
        writeValuesAs<double>(path, g, e, values, description);
    } catch (const itk::ExceptionObject &x) {
        throw ConvertError(path + ": cannot write the image: " + itkLine(x));
    }
    return "double";
}

// One channel means grey; anything else is taken as three interleaved bytes for each pixel. The
// pixel array must match width, height and channels, as the copies below do not check it.
void writePng(const std::string &path, const Picture &picture) {
    checkCreatable(path);
    try {
        itk::Index<2> start{{0, 0}};
        itk::Size<2> size{{static_cast<itk::SizeValueType>(picture.width),
                           static_cast<itk::SizeValueType>(picture.height)}};
        itk::ImageRegion<2> region(start, size);
        if (picture.channels == 1) {
            using Image = itk::Image<unsigned char, 2>;
            auto image = Image::New();
            image->SetRegions(region);
            image->Allocate();
            std::copy(picture.pixels.begin(), picture.pixels.end(), image->GetBufferPointer());
            writeAndVerify(path, image.GetPointer(), itk::PNGImageIO::New().GetPointer(), false);
        } else {
            using Image = itk::Image<itk::RGBPixel<unsigned char>, 2>;
            auto image = Image::New();
            image->SetRegions(region);
            image->Allocate();
            auto *out = image->GetBufferPointer();
            // Pixel i takes bytes 3i to 3i + 2, so pixel 2 gets bytes 6, 7 and 8. The cast to
            // size_t keeps the product from overflowing int.
            for (size_t i = 0; i < static_cast<size_t>(picture.width) * picture.height; ++i)
                for (int c = 0; c < 3; ++c) out[i][c] = picture.pixels[3 * i + c];
            // The PNG writer is passed explicitly, so the format written does not depend on the
            // ending of the name.
            writeAndVerify(path, image.GetPointer(), itk::PNGImageIO::New().GetPointer(), false);
        }
    } catch (const itk::ExceptionObject &x) {
        throw ConvertError(path + ": cannot write the preview: " + itkLine(x));
    }
}

}  // namespace im0
