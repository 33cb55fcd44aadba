// distmap_bench_tool - helpers of the distmap benchmark (bench/distmap/run.sh),
// not part of the suite's programs:
//   scenes <dir> <n>          writes sphere<n>.IM0 and blobs<n>.IM0, binary n^3 scenes
//   maurer <in.IM0> <out.raw> ITK's signed Maurer distance of the scene (physical
//                             units, negative inside), float32 raw; prints its time
//   dump <in.IM0> <out.raw>   the stored voxel values of a scene as float32 raw
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "itkIM0VolumeReader.h"
#include "itkSignedMaurerDistanceMapImageFilter.h"
#include "scene_fixture.h"

namespace {

using InputImage = itk::Image<unsigned char, 3>;

// Returns true only when every element was written and the close succeeded. The close stands first
// in the expression so the file is closed even after a short write, and an error that shows up
// only when buffered data is flushed still counts as a failure. An empty vector gives an empty
// file and true.
bool writeRaw(const std::string &path, const std::vector<float> &values) {
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (!fp) return false;
    bool ok = std::fwrite(values.data(), sizeof(float), values.size(), fp) == values.size();
    return std::fclose(fp) == 0 && ok;
}

int makeScenes(const std::string &dir, int n) {
    scenetest::Scene sphere(n, n, n, 1), blobs(n, n, n, 1);
    // With n = 64 the centre is 31.5, midway between voxels 31 and 32, so the ball is symmetric in
    // the grid; its radius is then 19.2 voxels.
    const double c = (n - 1) / 2.0, r = n * 0.3;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                double dx = x - c, dy = y - c, dz = z - c;
                sphere.at(x, y, z) = dx * dx + dy * dy + dz * dz <= r * r ? 1 : 0;
            }
    // The fixed seed makes the blobs repeatable for a given n and standard library, so timings of
    // different runs are taken on the same scene.
    std::mt19937 rng(20261221u);
    // Radii follow the scene size: n = 160 gives 2 to 10 voxels.
    std::uniform_real_distribution<double> pos(0.0, n - 1.0), rad(n / 80.0, n / 16.0);
    for (int k = 0; k < 120; ++k) {
        // The four draws happen in this order for each ball; reordering them or adding a draw
        // changes every later ball.
        const double bx = pos(rng), by = pos(rng), bz = pos(rng), br = rad(rng);
        // Only the ball's bounding box, clipped to the scene, is visited. The box may be a voxel
        // too large, since the distance test below decides: bz = 10.6 and br = 2.5 scan slices 8
        // to 14. Overlapping balls just set the same voxel to 1 again.
        for (int z = std::max(0, int(bz - br)); z <= std::min(n - 1, int(bz + br) + 1); ++z)
            for (int y = std::max(0, int(by - br)); y <= std::min(n - 1, int(by + br) + 1); ++y)
                for (int x = std::max(0, int(bx - br)); x <= std::min(n - 1, int(bx + br) + 1); ++x) {
                    double dx = x - bx, dy = y - by, dz = z - bz;
                    if (dx * dx + dy * dy + dz * dz <= br * br) blobs.at(x, y, z) = 1;
                }
    }
    scenetest::writeScene(dir + "/sphere" + std::to_string(n) + ".IM0", sphere);
    scenetest::writeScene(dir + "/blobs" + std::to_string(n) + ".IM0", blobs);
    return 0;
}

int maurer(const std::string &in, const std::string &out) {
    InputImage::Pointer image = InputImage::New();
    auto reader = itk::IM0VolumeReader<unsigned char, InputImage>::New();
    reader->SetFileName(in);
    reader->SetImage(image);
    reader->Read();
    using FilterType = itk::SignedMaurerDistanceMapImageFilter<InputImage, itk::Image<float, 3>>;
    FilterType::Pointer filter = FilterType::New();
    filter->SetInput(image);
    filter->SetUseImageSpacing(true);
    filter->SetSquaredDistance(false);
    filter->SetInsideIsPositive(false);
    // Every nonzero voxel counts as object, which suits scenes holding only 0 and 1.
    filter->SetBackgroundValue(0);
    // The filter does its work inside Update(), and the scene has been read by now, so the printed
    // time covers neither reading nor writing.
    const auto start = std::chrono::steady_clock::now();
    filter->Update();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto *p = filter->GetOutput()->GetBufferPointer();
    std::vector<float> values(p, p + filter->GetOutput()->GetBufferedRegion().GetNumberOfPixels());
    std::cout << "maurer filter seconds: " << seconds << std::endl;
    return writeRaw(out, values) ? 0 : 1;
}

// The printed width, height, slice count and bit depth give the reader of the raw file its shape,
// as the raw file has no header.
int dump(const std::string &in, const std::string &out) {
    scenetest::Scene s = scenetest::readScene(in);
    std::vector<float> values(s.voxels.begin(), s.voxels.end());
    std::cout << s.width << " " << s.height << " " << s.slices << " " << s.bits << std::endl;
    return writeRaw(out, values) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    scenetest::useShippedEnvironment();
    const std::string cmd = argc > 1 ? argv[1] : "";
    try {
        // The argument count is tested along with the command, before argv[2] and argv[3] are
        // used. A wrong count falls through to the usage message and exit code 2, while a failed
        // run gives 1.
        if (cmd == "scenes" && argc == 4) return makeScenes(argv[2], std::atoi(argv[3]));
        if (cmd == "maurer" && argc == 4) return maurer(argv[2], argv[3]);
        if (cmd == "dump" && argc == 4) return dump(argv[2], argv[3]);
    } catch (const std::exception &e) {
        std::cerr << "distmap_bench_tool: " << e.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: distmap_bench_tool scenes <dir> <n> | maurer <in> <out.raw> | dump <in> <out.raw>\n";
    return 2;
}
