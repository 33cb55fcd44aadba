// image_fixture.h - images of the common formats written and read back with
// ITK for the tests of the converter and of orvelan: voxels, extents and
// the placement in space (origin, spacing, direction matrix) as ITK sees it.
#ifndef IMAGE_FIXTURE_H
#define IMAGE_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkMetaDataObject.h"
#include "scene_fixture.h"
#include "test_dir.h"

namespace imagefixture {

using scenetest::makeTestDir;

// direction[r][c] is component r of image axis c (ITK's matrix, LPS).
struct Placement {
    double spacing[3] = {1, 1, 1};
    double origin[3] = {0, 0, 0};
    double direction[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};

template <typename Pixel>
void writeImage(const std::string &path, int nx, int ny, int nz, const std::vector<Pixel> &values,
                const Placement &p) {
    using Image = itk::Image<Pixel, 3>;
    auto image = Image::New();
    typename Image::SizeType size;
    size[0] = nx;
    size[1] = ny;
    size[2] = nz;
    image->SetRegions(typename Image::RegionType(size));
    image->SetSpacing(p.spacing);
    image->SetOrigin(p.origin);
    typename Image::DirectionType d;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) d[r][c] = p.direction[r][c];
    image->SetDirection(d);
    image->Allocate();
    std::copy(values.begin(), values.end(), image->GetBufferPointer());
    auto writer = itk::ImageFileWriter<Image>::New();
    writer->SetInput(image);
    writer->SetFileName(path);
    writer->Update();
}

struct ReadBack {
    std::vector<double> values;   // x fastest, then y, then z, as stored
    int size[3];
    Placement placement;
    std::string notes;            // the file's description (NIfTI's descrip)
};

inline ReadBack readImage(const std::string &path) {
    using Image = itk::Image<double, 3>;
    auto reader = itk::ImageFileReader<Image>::New();
    reader->SetFileName(path);
    reader->Update();
    Image *image = reader->GetOutput();
    ReadBack r;
    for (int a = 0; a < 3; ++a) {
        r.placement.spacing[a] = image->GetSpacing()[a];
        r.placement.origin[a] = image->GetOrigin()[a];
        r.size[a] = static_cast<int>(image->GetLargestPossibleRegion().GetSize()[a]);
        for (int c = 0; c < 3; ++c) r.placement.direction[a][c] = image->GetDirection()[a][c];
    }
    itk::ExposeMetaData<std::string>(image->GetMetaDataDictionary(), "ITK_FileNotes", r.notes);
    size_t n = static_cast<size_t>(r.size[0]) * r.size[1] * r.size[2];
    r.values.assign(image->GetBufferPointer(), image->GetBufferPointer() + n);
    return r;
}

// A NIfTI file of 2 x 2 x 3 voxels (values 1 to 12) whose qform runs the
// third axis down from z = 10 and whose sform runs it up from z = 6, over
// the same slab (as in Debian's white-matter atlas).
inline std::string niftiWithDisagreeingForms() {
    std::string h(352, '\0');
    auto put = [&h](size_t at, const void *p, size_t n) { h.replace(at, n, static_cast<const char *>(p), n); };
    auto i32 = [&](size_t at, int32_t v) { put(at, &v, 4); };
    auto i16 = [&](size_t at, int16_t v) { put(at, &v, 2); };
    auto f32 = [&](size_t at, float v) { put(at, &v, 4); };
    i32(0, 348);
    const int16_t dim[8] = {3, 2, 2, 3, 1, 1, 1, 1};
    put(40, dim, sizeof dim);
    i16(70, 2);   // unsigned 8 bits
    i16(72, 8);
    const float pixdim[8] = {-1.0f, 1.0f, 1.0f, 2.0f, 0, 0, 0, 0};   // qfac -1: the qform's third axis flipped
    put(76, pixdim, sizeof pixdim);
    f32(108, 352.0f);
    h[123] = 2;   // millimetres
    i16(252, 1);
    i16(254, 1);
    f32(276, 10.0f);   // qoffset z; quaternion 0: no rotation
    const float srow[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 6};
    put(280, srow, sizeof srow);
    put(344, "n+1", 4);
    for (char v = 1; v <= 12; ++v) h.push_back(v);
    return h;
}

}  // namespace imagefixture

#endif
