// The reference resampler of the benchmark: reads an 8- or 16-bit IM0 scene,
// resamples it with ITK's ResampleImageFilter to new voxel sizes and writes
// the voxels raw (16 bits). Prints the time of reading, filtering and writing.
// "label" resamples labels with ITK's label-aware Gaussian interpolator.
//   itk_resample in.IM0 out.raw p1 p2 p3 linear|bspline|label threads
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "itkBSplineInterpolateImageFunction.h"
#include "itkIdentityTransform.h"
#include "itkImage.h"
#include "itkImageRegionConstIterator.h"
#include "itkLabelImageGaussianInterpolateImageFunction.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMultiThreaderBase.h"
#include "itkResampleImageFilter.h"
#include "vheader.h"
#include "vscene.h"

using Image = itk::Image<unsigned short, 3>;

// Steady-clock seconds count from an arbitrary start, so just the difference of two calls means
// anything; a change of the system's time can't distort it.
static double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char **argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: itk_resample in.IM0 out.raw p1 p2 p3 linear|bspline|label threads\n");
        return 2;
    }
    // The clock starts before the file is opened, so the read time covers the header, the voxels
    // and the widening of 8-bit values.
    double t0 = now();
    FILE *fp = std::fopen(argv[1], "rb");
    if (!fp) {
        std::perror(argv[1]);
        return 1;
    }
    VHeader vh;
    char group[6] = "", element[6] = "";
    int r = VReadHeader(fp, &vh, group, element);
    const int bits = vh.scn.num_of_bits;
    // The depth test also turns away 1-bit scenes, since the read below handles whole bytes or
    // 16-bit words.
    if (!VHeaderResultUsable(r) || (bits != 8 && bits != 16)) {
        std::fprintf(stderr, "itk_resample: %s is not an 8- or 16-bit scene\n", argv[1]);
        return 1;
    }
    const int X = vh.scn.xysize[0], Y = vh.scn.xysize[1], Z = vh.scn.num_of_subscenes[0];
    // The step between the first two slices stands for the whole scene, because an ITK image has
    // one spacing per axis. A single slice has no step, so 1.0 keeps the spacing positive.
    const double dz = Z > 1 ? vh.scn.loc_of_subscenes[1] - vh.scn.loc_of_subscenes[0] : 1.0;
    Image::Pointer image = Image::New();
    Image::SizeType size = {{static_cast<itk::SizeValueType>(X), static_cast<itk::SizeValueType>(Y),
                             static_cast<itk::SizeValueType>(Z)}};
    image->SetRegions(Image::RegionType(size));
    Image::SpacingType spacing;
    spacing[0] = vh.scn.xypixsz[0];
    spacing[1] = vh.scn.xypixsz[1];
    spacing[2] = dz;
    image->SetSpacing(spacing);
    image->Allocate();
    int got = 0;
    const size_t voxels = static_cast<size_t>(X) * Y * Z;
    // Sized for 8-bit scenes alone. For 16 bits it stays empty, the voxels go straight into the
    // image, and the widening loop below runs zero times.
    std::vector<unsigned char> bytes(bits == 8 ? voxels : 0);
    // The || order matters: the file has to be positioned at the voxels before either read, and a
    // failed positioning skips the read.
    if (VLocateData(fp, 0) != 0 ||
        (bits == 16 ? VReadData(image->GetBufferPointer(), 2, X * Y * Z, fp, &got)
                    : VReadData(bytes.data(), 1, X * Y * Z, fp, &got)) != 0) {
        std::fprintf(stderr, "itk_resample: cannot read the voxels of %s\n", argv[1]);
        return 1;
    }
    for (size_t k = 0; k < bytes.size(); ++k) image->GetBufferPointer()[k] = bytes[k];
    std::fclose(fp);
    double t1 = now();

    const double p[3] = {std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5])};
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(std::atoi(argv[7]));
    using Filter = itk::ResampleImageFilter<Image, Image>;
    Filter::Pointer filter = Filter::New();
    filter->SetInput(image);
    filter->SetTransform(itk::IdentityTransform<double, 3>::New());
    // A name other than "bspline" or "label" is not refused: it falls through to the linear
    // interpolator, yet is printed as given in the result line.
    if (std::strcmp(argv[6], "bspline") == 0) {
        auto interpolator = itk::BSplineInterpolateImageFunction<Image, double, double>::New();
        interpolator->SetSplineOrder(3);
        filter->SetInterpolator(interpolator);
    } else if (std::strcmp(argv[6], "label") == 0) {
        filter->SetInterpolator(itk::LabelImageGaussianInterpolateImageFunction<Image, double>::New());
    } else {
        filter->SetInterpolator(itk::LinearInterpolateImageFunction<Image, double>::New());
    }
    Image::SpacingType outSpacing;
    Image::SizeType outSize;
    for (int a = 0; a < 3; ++a) {
        outSpacing[a] = p[a];
        // The cast drops the fraction: 511 voxels of 0.5 at a new size of 1.0 give 255, not 256.
        outSize[a] = static_cast<itk::SizeValueType>(size[a] * spacing[a] / p[a]);
    }
    // Replaces the loop's value for z, counting from first to last slice centre instead of by
    // slice thickness. Ten slices 2.0 apart at a new spacing of 1.0 give 9 * 2 / 1 + 1 = 19, so
    // the last one falls on the last input slice and none lies beyond it; the loop's rule would
    // give 20.
    outSize[2] = static_cast<itk::SizeValueType>((Z - 1) * dz / p[2]) + 1;
    filter->SetOutputSpacing(outSpacing);
    filter->SetSize(outSize);
    // With the same origin and the identity transform, voxel (0, 0, 0) of both grids has the same
    // centre.
    filter->SetOutputOrigin(image->GetOrigin());
    // ITK filters run on demand, so the resampling happens here and not in the setters above.
    filter->Update();
    double t2 = now();

    Image::Pointer out = filter->GetOutput();
    FILE *o = std::fopen(argv[2], "wb");
    size_t count = static_cast<size_t>(outSize[0]) * outSize[1] * outSize[2];
    // fclose belongs to the test because buffered data may reach the disk only then, and a full
    // disk would otherwise go unnoticed. It also puts the flush inside the write time.
    if (!o || std::fwrite(out->GetBufferPointer(), 2, count, o) != count || std::fclose(o) != 0) {
        std::fprintf(stderr, "itk_resample: cannot write %s\n", argv[2]);
        return 1;
    }
    double t3 = now();
    std::printf("itk %s threads=%s read=%.3f filter=%.3f write=%.3f output=%lux%lux%lu\n", argv[6], argv[7], t1 - t0,
                t2 - t1, t3 - t2, static_cast<unsigned long>(outSize[0]), static_cast<unsigned long>(outSize[1]),
                static_cast<unsigned long>(outSize[2]));
    return 0;
}
