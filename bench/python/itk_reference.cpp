// The ITK side of the Python module's benchmark: a raw volume read into an
// image, then only the filter timed, in memory.
//   itk_reference maurer mask.raw X Y Z SX SY SZ THREADS
//     SignedMaurerDistanceMapImageFilter on bytes 0/1 with the voxel sizes,
//     distances (not squared), negative inside.
//   itk_reference resample image.raw X Y Z SX SY SZ THREADS P
//     ResampleImageFilter with the linear interpolator of 16-bit values to
//     voxels of P mm on the same origin, the output grid of
//     orvelan.resample (extent: the integer part of N * S / P).
// Prints "seconds <filter time>" and a checksum of the output.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "itkIdentityTransform.h"
#include "itkImage.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMultiThreaderBase.h"
#include "itkResampleImageFilter.h"
#include "itkSignedMaurerDistanceMapImageFilter.h"

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

template <typename Image>
typename Image::Pointer readRaw(const char *path, const int *n, const double *s) {
    typename Image::Pointer image = Image::New();
    typename Image::SizeType size;
    typename Image::SpacingType spacing;
    for (int a = 0; a < 3; ++a) {
        size[a] = static_cast<itk::SizeValueType>(n[a]);
        spacing[a] = s[a];
    }
    image->SetRegions(typename Image::RegionType(size));
    image->SetSpacing(spacing);
    image->Allocate();
    const size_t count = static_cast<size_t>(n[0]) * n[1] * n[2];
    FILE *fp = std::fopen(path, "rb");
    if (!fp || std::fread(image->GetBufferPointer(), sizeof(typename Image::PixelType), count, fp) != count) {
        std::fprintf(stderr, "itk_reference: cannot read %s\n", path);
        std::exit(1);
    }
    std::fclose(fp);
    return image;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 10) {
        std::fprintf(stderr, "usage: itk_reference maurer|resample file X Y Z SX SY SZ THREADS [P]\n");
        return 2;
    }
    const std::string what = argv[1];
    const int n[3] = {std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5])};
    const double s[3] = {std::atof(argv[6]), std::atof(argv[7]), std::atof(argv[8])};
    const int threads = std::atoi(argv[9]);
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    itk::MultiThreaderBase::SetGlobalMaximumNumberOfThreads(threads);
    if (what == "maurer") {
        using Mask = itk::Image<unsigned char, 3>;
        using Map = itk::Image<float, 3>;
        Mask::Pointer mask = readRaw<Mask>(argv[2], n, s);
        using Filter = itk::SignedMaurerDistanceMapImageFilter<Mask, Map>;
        Filter::Pointer filter = Filter::New();
        filter->SetInput(mask);
        filter->SetBackgroundValue(0);
        filter->SetInsideIsPositive(false);
        filter->SetSquaredDistance(false);
        filter->SetUseImageSpacing(true);
        filter->SetNumberOfWorkUnits(threads);
        const double t0 = now();
        filter->Update();
        const double t1 = now();
        const float *d = filter->GetOutput()->GetBufferPointer();
        double sum = 0;
        for (size_t i = 0, count = static_cast<size_t>(n[0]) * n[1] * n[2]; i < count; ++i) sum += std::fabs(d[i]);
        std::printf("seconds %.4f\nchecksum %.6g\n", t1 - t0, sum);
        return 0;
    }
    if (what == "resample" && argc == 11) {
        using Image = itk::Image<unsigned short, 3>;
        Image::Pointer image = readRaw<Image>(argv[2], n, s);
        const double p = std::atof(argv[10]);
        using Filter = itk::ResampleImageFilter<Image, Image>;
        Filter::Pointer filter = Filter::New();
        filter->SetInput(image);
        filter->SetTransform(itk::IdentityTransform<double, 3>::New());
        filter->SetInterpolator(itk::LinearInterpolateImageFunction<Image, double>::New());
        Image::SizeType size;
        Image::SpacingType spacing;
        for (int a = 0; a < 3; ++a) {
            // x and y as the output extents; z as the output slice count.
            size[a] = a < 2 ? static_cast<itk::SizeValueType>(std::floor(n[a] * s[a] / p))
                            : static_cast<itk::SizeValueType>(std::floor((n[2] - 1) * s[2] / p)) + 1;
            spacing[a] = p;
        }
        filter->SetSize(size);
        filter->SetOutputSpacing(spacing);
        filter->SetOutputOrigin(image->GetOrigin());
        filter->SetNumberOfWorkUnits(threads);
        const double t0 = now();
        filter->Update();
        const double t1 = now();
        const unsigned short *v = filter->GetOutput()->GetBufferPointer();
        double sum = 0;
        for (size_t i = 0, count = size[0] * size[1] * size[2]; i < count; ++i) sum += v[i];
        std::printf("seconds %.4f\nchecksum %.6g\n", t1 - t0, sum);
        return 0;
    }
    std::fprintf(stderr, "itk_reference: unknown task %s\n", what.c_str());
    return 2;
}
