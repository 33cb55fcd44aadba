// distmap's float run as a program: its float32 distance map and its
// Voronoi map of labels against ITK's Danielsson filters run here on the
// same voxels and spacing, --signed against ITK's signed filter, and the
// refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "float_file.h"
#include "itkDanielssonDistanceMapImageFilter.h"
#include "itkImage.h"
#include "itkSignedDanielssonDistanceMapImageFilter.h"
#include "scene_fixture.h"

using namespace scenetest;

namespace {

using LabelImage = itk::Image<unsigned short, 3>;
using MaskImage = itk::Image<unsigned char, 3>;
using MapImage = itk::Image<double, 3>;

// Labelled blobs inside a border of background (no feature on a face of
// the image, where ITK's unsigned filter is exact without the program's
// padding), of voxels 0.8 x 0.7 x 2.5 mm.
Scene labelScene(int bits, unsigned seed) {
    // The slice locations pushed below matter beyond the file: imageOf takes its slice spacing
    // from the first two of them, so a scene passed there needs at least two slices.
    Scene s(16, 14, 9, bits);
    s.pixelX = 0.8f;
    s.pixelY = 0.7f;
    for (int z = 0; z < s.slices; ++z) s.locations.push_back(2.5f * float(z));
    std::mt19937 rng(seed);
    const uint16_t values[] = {1, 2, 300};
    for (int b = 0; b < 4; ++b) {
        // The ranges keep a blob inside the border in x and y without clipping: cx is 3 to 12 and
        // r at most 2, so x stays within 1 to 14 of 0 to 15. In z a centre at 2 with r = 2 would
        // reach slice 0, and the loop bounds cut it off there.
        int cx = 3 + int(rng() % 10), cy = 3 + int(rng() % 8), cz = 2 + int(rng() % 5), r = 1 + int(rng() % 2);
        // The value 300 needs more than 8 bits, so it is used for 16-bit scenes alone. Four blobs
        // get 1, 2, 300, 1 there and 1, 2, 1, 2 at 8 bits. Where blobs overlap, the later label
        // replaces the earlier one.
        uint16_t label = bits == 1 ? 1 : values[b % (bits == 16 ? 3 : 2)];
        for (int z = 1; z < s.slices - 1; ++z)
            for (int y = 1; y < s.height - 1; ++y)
                for (int x = 1; x < s.width - 1; ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r) s.at(x, y, z) = label;
    }
    return s;
}

template <typename Image>
typename Image::Pointer imageOf(const Scene &s) {
    auto image = Image::New();
    typename Image::SizeType size = {{itk::SizeValueType(s.width), itk::SizeValueType(s.height),
                                      itk::SizeValueType(s.slices)}};
    image->SetRegions(typename Image::RegionType(size));
    typename Image::SpacingType spacing;
    spacing[0] = s.pixelX;
    spacing[1] = s.pixelY;
    spacing[2] = s.locations[1] - s.locations[0];
    image->SetSpacing(spacing);
    image->Allocate();
    // A mask holds 0/1, a label image the labels.
    const bool mask = sizeof(typename Image::PixelType) == 1;
    // Scene and ITK buffer both run x fastest, then y, then z, so one index serves both. The pixel
    // size picks the mask rule, because a plain cast to unsigned char would turn a label such as
    // 256 into background.
    for (size_t i = 0; i < s.voxels.size(); ++i)
        image->GetBufferPointer()[i] = static_cast<typename Image::PixelType>(mask ? s.voxels[i] != 0 : s.voxels[i]);
    return image;
}

template <typename T>
std::vector<T> readBack(const std::string &path) {
    // T has to be the voxel type stored in the file, since the bytes are reinterpreted without
    // conversion. An empty string from readImage means success. A failure is recorded but does not
    // stop the test, as the ASSERT macros cannot be used in a function that returns a value.
    floatfile::ImageShape shape;
    std::vector<unsigned char> bytes;
    EXPECT_EQ(floatfile::readImage(path, shape, bytes), "");
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

std::vector<float> floatsOf(const MapImage *map) {
    const size_t n = map->GetBufferedRegion().GetNumberOfPixels();
    // The range constructor narrows each double to float, the same precision the program stores,
    // so the maps can be compared for equality without a tolerance.
    return std::vector<float>(map->GetBufferPointer(), map->GetBufferPointer() + n);
}

class DistmapFloat : public ::testing::Test {
protected:
    void SetUp() override { useShippedEnvironment(); }
    CommandResult distmap(const std::string &dir, const std::string &args) {
        // Running from inside the scene's directory lets the arguments use bare file names, and
        // the refusal test relies on messages that begin with plain "in.IM0".
        return runCommand("cd " + shellQuote(dir) + " && " + shellQuote(programPath("distmap")) + " " + args, 60);
    }
};

TEST_F(DistmapFloat, MapsAreItksFilters) {
    for (int bits : {8, 16}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        Scene s = labelScene(bits, 3);
        std::string dir = makeTempDir("float");
        writeScene(dir + "/in.IM0", s);
        CommandResult r = distmap(dir, "--float in.IM0 d.nii v.nii");
        ASSERT_EQ(r.status, 0) << r.output;
        auto filter = itk::DanielssonDistanceMapImageFilter<LabelImage, MapImage, MapImage>::New();
        filter->SetInput(imageOf<LabelImage>(s));
        // With binary input off, ITK seeds the Voronoi map with the voxel values themselves, which
        // is what makes it a map of labels. With it on, the labels would be lost.
        filter->InputIsBinaryOff();
        filter->UseImageSpacingOn();
        filter->SquaredDistanceOff();
        filter->Update();
        EXPECT_EQ(readBack<float>(dir + "/d.nii"), floatsOf(filter->GetDistanceMap()));
        const MapImage *voronoi = filter->GetVoronoiMap();
        std::vector<uint16_t> expected(voronoi->GetBufferPointer(), voronoi->GetBufferPointer() + s.voxels.size());
        if (bits == 16) {
            EXPECT_EQ(readBack<uint16_t>(dir + "/v.nii"), expected);
        } else {
            // An 8-bit scene is expected to give a one-byte label map, so the labels are narrowed
            // before comparing. They are just 1 and 2 here, so nothing is cut off.
            std::vector<uint8_t> bytes(expected.begin(), expected.end());
            EXPECT_EQ(readBack<uint8_t>(dir + "/v.nii"), bytes);
        }
        // The map's labels are the input's, not 1, 2, 3, ... in pixel order.
        for (size_t i = 0; i < s.voxels.size(); ++i) {
            // A feature voxel is its own nearest feature, so the reference map must carry its
            // input label there. This checks the expectation itself, not the program's output.
            if (s.voxels[i]) {
                ASSERT_EQ(expected[i], s.voxels[i]);
            }
        }

        r = distmap(dir, "--float --signed in.IM0 s.nii");
        ASSERT_EQ(r.status, 0) << r.output;
        auto signedFilter = itk::SignedDanielssonDistanceMapImageFilter<MaskImage, MapImage, MapImage>::New();
        signedFilter->SetInput(imageOf<MaskImage>(s));
        signedFilter->UseImageSpacingOn();
        signedFilter->SquaredDistanceOff();
        // Distances inside the object are negative and those outside positive, the sign convention
        // the --signed run is held to.
        signedFilter->InsideIsPositiveOff();
        signedFilter->Update();
        EXPECT_EQ(readBack<float>(dir + "/s.nii"), floatsOf(signedFilter->GetDistanceMap()));
    }
}

TEST_F(DistmapFloat, RefusesWithOneLine) {
    struct Row {
        uint16_t fill;
        std::string args, line;
    };
    const Row rows[] = {
        {0, "--float in.IM0 d.nii",
         "distmap: in.IM0: the scene has no feature voxel (every voxel is 0), so there is no distance to measure"},
        {1, "--float --signed in.IM0 d.nii",
         "distmap: in.IM0: the scene has no background voxel (no voxel is 0), so there is no signed distance to "
         "measure"},
    };
    for (const Row &row : rows) {
        Scene s(5, 4, 3, 8);
        for (auto &v : s.voxels) v = row.fill;
        std::string dir = makeTempDir("refuse");
        writeScene(dir + "/in.IM0", s);
        CommandResult r = distmap(dir, row.args);
        EXPECT_EQ(r.status, 1);
        // The appended newline ties the match to the end of an output line, so extra text after
        // the message fails the test.
        EXPECT_NE(r.output.find(row.line + "\n"), std::string::npos) << r.output;
        EXPECT_TRUE(readFileBytes(dir + "/d.nii").empty());
    }
}

}  // namespace
