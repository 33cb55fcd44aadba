// The distance programs' images: write then read back, on edge shapes, and
// the refusals of the readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "float_file.h"
#include "scene_fixture.h"

using namespace floatfile;

namespace {

TEST(FloatFile, RoundTripsEveryType) {
    const std::string dir = scenetest::makeTempDir("floatfile");
    struct Row {
        int64_t nx, ny, nz;
        VoxelType type;
    };
    // Extents of 1 sit in different places, and the voxel data come to 4, 21, 20 and 864 bytes.
    const Row rows[] = {{1, 1, 1, VoxelType::Float32}, {7, 1, 3, VoxelType::UInt8}, {1, 5, 2, VoxelType::UInt16},
                        {9, 4, 6, VoxelType::Float32}};
    for (const Row &r : rows) {
        ImageShape shape;
        shape.nx = r.nx;
        shape.ny = r.ny;
        shape.nz = r.nz;
        shape.sx = 0.8;
        shape.sy = 0.7;
        shape.sz = 2.5;
        shape.type = r.type;
        std::vector<unsigned char> bytes(static_cast<size_t>(shape.count()) * shape.voxelBytes());
        // Neighbouring bytes differ (11, 48, 85, ...), and since 37 is odd the pattern repeats
        // only after 256 bytes, so data shifted by a few bytes would not compare equal.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
        const std::string path = dir + "/image.nii";
        ASSERT_EQ(writeImage(path, shape, bytes.data(), "a description"), "");
        ImageShape back;
        std::vector<unsigned char> read;
        ASSERT_EQ(readImage(path, back, read), "");
        EXPECT_EQ(read, bytes);
        EXPECT_EQ(back.nx, r.nx);
        EXPECT_EQ(back.nz, r.nz);
        EXPECT_TRUE(back.type == r.type);
        // 2.5 is exact in a float, whereas 0.8 and 0.7 are rounded when stored.
        EXPECT_FLOAT_EQ(static_cast<float>(back.sz), 2.5f);
        std::vector<float> values;
        // Every row goes through both typed readers, so each one is tried on its own type and on
        // the others.
        std::string why = readFloatImage(path, back, values);
        if (r.type == VoxelType::Float32) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(values.size(), static_cast<size_t>(shape.count()));
        } else {
            EXPECT_EQ(why, path + ": not a float32 image");
        }
        std::vector<uint16_t> words;
        why = readWordImage(path, back, words);
        if (r.type == VoxelType::UInt16) {
            EXPECT_EQ(why, "");
            ASSERT_EQ(words.size() * 2, bytes.size());
            // Compared as raw memory, because the pattern was made as bytes: the 1 x 5 x 2 row has
            // 10 words against 20 bytes.
            EXPECT_EQ(std::memcmp(words.data(), bytes.data(), bytes.size()), 0);
        } else {
            EXPECT_EQ(why, path + ": not a 16-bit image");
        }
    }
}

TEST(FloatFile, RefusesWhatItDidNotWrite) {
    const std::string dir = scenetest::makeTempDir("floatfile");
    ImageShape shape;
    shape.nx = shape.ny = shape.nz = 4;
    std::vector<float> v(64, 1.5f);
    const std::string path = dir + "/cut.nii";
    ASSERT_EQ(writeImage(path, shape, v.data(), ""), "");
    std::string bytes = scenetest::readFileBytes(path);
    // The type defaults to Float32, so the file has 352 + 64 * 4 = 608 bytes and keeps 598. Its
    // header is intact, so it is the voxel read that refuses it.
    scenetest::writeFileBytes(path, bytes.substr(0, bytes.size() - 10));
    ImageShape back;
    std::vector<float> values;
    EXPECT_EQ(readFloatImage(path, back, values), path + ": shorter than its header says (598 bytes)");
    // 400 bytes are enough for a full header read, so the refusal comes from the contents and not
    // from the length.
    scenetest::writeFileBytes(dir + "/text.nii", std::string(400, 'x'));
    EXPECT_EQ(readShape(dir + "/text.nii", back), dir + "/text.nii: not an image of the distance programs");
    // rfind from position 0 tests for a prefix; the system's own error text follows it and is left
    // open.
    EXPECT_EQ(readShape(dir + "/missing.nii", back).rfind(dir + "/missing.nii: cannot open: ", 0), 0u);
    // v still holds only 64 values, which is enough because the shape is refused before any voxel
    // is read.
    shape.nx = 40000;
    EXPECT_EQ(writeImage(dir + "/big.nii", shape, v.data(), ""),
              dir + "/big.nii: an image of 40000 x 4 x 4 voxels does not fit the file's extents");
}

}  // namespace
