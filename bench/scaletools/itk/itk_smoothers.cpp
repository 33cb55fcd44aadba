// itk_smoothers <in.raw> <W> <H> <Z> <bilateral|anisotropic> <threads>
//
// Reads raw host-order unsigned 16-bit voxels (x fastest), runs one of ITK's
// edge-preserving smoothers with the given number of threads and prints the
// filter's own wall time. Parameters: bilateral with a domain sigma of 1.5
// voxels and a range sigma of 150 grey levels (about the noise of the
// benchmark phantom); curvature anisotropic diffusion with 5 iterations,
// time step 0.0625 and conductance 3.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "itkBilateralImageFilter.h"
#include "itkCurvatureAnisotropicDiffusionImageFilter.h"
#include "itkImage.h"
#include "itkMultiThreaderBase.h"

using ImageType = itk::Image<float, 3>;

int main(int argc, char **argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s <in.raw> <W> <H> <Z> <bilateral|anisotropic> <threads>\n", argv[0]);
        return 2;
    }
    const int w = std::atoi(argv[2]), h = std::atoi(argv[3]), z = std::atoi(argv[4]);
    const std::string which = argv[5];
    const int threads = std::atoi(argv[6]);
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    itk::MultiThreaderBase::SetGlobalMaximumNumberOfThreads(threads);

    const size_t n = static_cast<size_t>(w) * h * z;
    std::vector<uint16_t> raw(n);
    std::ifstream in(argv[1], std::ios::binary);
    in.read(reinterpret_cast<char *>(raw.data()), static_cast<std::streamsize>(n * 2));
    if (!in) {
        std::fprintf(stderr, "itk_smoothers: cannot read %zu voxels from %s\n", n, argv[1]);
        return 1;
    }
    ImageType::Pointer image = ImageType::New();
    ImageType::SizeType size;
    size[0] = w;
    size[1] = h;
    size[2] = z;
    image->SetRegions(ImageType::RegionType(size));
    image->Allocate();
    float *p = image->GetBufferPointer();
    for (size_t i = 0; i < n; ++i) p[i] = raw[i];

    const auto t0 = std::chrono::steady_clock::now();
    if (which == "bilateral") {
        auto filter = itk::BilateralImageFilter<ImageType, ImageType>::New();
        filter->SetInput(image);
        filter->SetDomainSigma(1.5);
        filter->SetRangeSigma(150.0);
        filter->SetNumberOfWorkUnits(threads);
        filter->Update();
    } else if (which == "anisotropic") {
        auto filter = itk::CurvatureAnisotropicDiffusionImageFilter<ImageType, ImageType>::New();
        filter->SetInput(image);
        filter->SetNumberOfIterations(5);
        filter->SetTimeStep(0.0625);
        filter->SetConductanceParameter(3.0);
        filter->SetNumberOfWorkUnits(threads);
        filter->Update();
    } else {
        std::fprintf(stderr, "itk_smoothers: unknown filter %s\n", which.c_str());
        return 2;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s threads %d: filter %.3f s\n", which.c_str(), threads, seconds);
    return 0;
}
