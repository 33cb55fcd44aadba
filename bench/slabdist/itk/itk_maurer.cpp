// Times ITK's SignedMaurerDistanceMapImageFilter on a raw binary volume
// (bytes 0/1, x fastest) with a given number of threads, in memory.
//
//   itk_maurer volume.raw X Y Z threads
// prints "itk_seconds=<s>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "itkImage.h"
#include "itkMultiThreaderBase.h"
#include "itkSignedMaurerDistanceMapImageFilter.h"

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: itk_maurer volume.raw X Y Z threads\n");
        return 1;
    }
    const long nx = std::atol(argv[2]), ny = std::atol(argv[3]), nz = std::atol(argv[4]);
    const int threads = std::atoi(argv[5]);
    using InputImage = itk::Image<unsigned char, 3>;
    using OutputImage = itk::Image<float, 3>;
    InputImage::Pointer image = InputImage::New();
    InputImage::RegionType region;
    InputImage::SizeType size = {{static_cast<itk::SizeValueType>(nx), static_cast<itk::SizeValueType>(ny),
                                  static_cast<itk::SizeValueType>(nz)}};
    region.SetSize(size);
    image->SetRegions(region);
    // Allocate reserves the pixel buffer without filling it. The file is then read straight into
    // it, which works because ITK also stores x fastest.
    image->Allocate();
    FILE *fp = std::fopen(argv[1], "rb");
    size_t n = static_cast<size_t>(nx) * ny * nz;
    // Only a file that is too short is refused; bytes beyond X*Y*Z are ignored.
    if (!fp || std::fread(image->GetBufferPointer(), 1, n, fp) != n) {
        std::fprintf(stderr, "itk_maurer: cannot read %s\n", argv[1]);
        return 1;
    }
    std::fclose(fp);

    // Set before the filter is created, because a filter takes its default thread count from these
    // globals when it is constructed.
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    itk::MultiThreaderBase::SetGlobalMaximumNumberOfThreads(threads);
    using Filter = itk::SignedMaurerDistanceMapImageFilter<InputImage, OutputImage>;
    Filter::Pointer filter = Filter::New();
    filter->SetInput(image);
    // Voxels different from 0 are the object. With the settings below, distances come out negative
    // inside it, as true lengths rather than squares, and in voxels rather than physical units.
    filter->SetBackgroundValue(0);
    filter->SetInsideIsPositive(false);
    filter->SetSquaredDistance(false);
    filter->SetUseImageSpacing(false);
    filter->SetNumberOfWorkUnits(threads);
    auto t0 = std::chrono::steady_clock::now();
    // ITK filters run on demand: the setters only record parameters and the whole computation
    // happens in Update. The time therefore excludes reading the file.
    filter->Update();
    auto t1 = std::chrono::steady_clock::now();
    std::printf("itk_seconds=%.3f\n", std::chrono::duration<double>(t1 - t0).count());
    return 0;
}
