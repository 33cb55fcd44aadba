// image_fixture.h - images of the common formats written and read back with
// ITK for the tests of the converter and of orvelan: voxels, extents and
// the placement in space (origin, spacing, direction matrix) as ITK sees it.
#ifndef IMAGE_FIXTURE_H
#define IMAGE_FIXTURE_H

#include <algorithm>
#include <string>
#include <vector>

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkMetaDataObject.h"

namespace imagefixture {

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

}  // namespace imagefixture

#endif
