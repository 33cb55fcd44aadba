// IM0VolumeReader, IM0VolumeWriter, the filter settings and FilterProgress,
// on small scenes written and read through the scene file library.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <random>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "distmap_environment.h"
#include "venvironment.h"
#include "distmap_filter.h"
#include "im0_voxels.h"
#include "itkDanielssonDistanceMapImageFilter.h"
#include "itkFilterProgress.h"
#include "itkIM0VolumeReader.h"
#include "itkIM0VolumeWriter.h"
#include "itkImageRegionIterator.h"
#include "scene_fixture.h"
#include "test_dir.h"
#include "vscene.h"

namespace {

using InputImage = itk::Image<unsigned char, 3>;
using MapImage = itk::Image<double, 3>;
using Reader = itk::IM0VolumeReader<unsigned char, InputImage>;
using Writer = itk::IM0VolumeWriter<MapImage>;

class DistmapIO : public ::testing::Test {
protected:
    void SetUp() override {
        scenetest::useShippedEnvironment();
        dir = scenetest::makeTestDir();
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Reads `file` into a fresh image.
    InputImage::Pointer read(const std::string &file) {
        // The reader fills an image that the caller owns, so a fresh one per call keeps a region
        // or buffer from an earlier file out of the result. An exception from Read passes through
        // to the test.
        InputImage::Pointer image = InputImage::New();
        Reader::Pointer reader = Reader::New();
        reader->SetFileName(file);
        reader->SetImage(image);
        reader->Read();
        return image;
    }

    // A scene of `geometry` whose header says `bits` and whose data are the
    // given items (written with the library, so in file byte order).
    void writeRawScene(const std::string &file, scenetest::Scene geometry, int bits, const void *items,
                       int itemSize, int count, const std::function<void(VHeader &)> &change = nullptr) {
        // The header is first built from a plain 8-bit scene of zeros and then altered, so the
        // depth it states can disagree with the data that follow. That is how the tests get
        // 32-bit, 64-bit and truncated files.
        geometry.bits = 8;
        geometry.voxels.assign(static_cast<size_t>(geometry.width) * geometry.height * geometry.slices, 0);
        VHeader vh = scenetest::makeHeader(geometry);
        vh.scn.num_of_bits = static_cast<short>(bits);
        vh.scn.bit_fields[0] = 0;
        vh.scn.bit_fields[1] = static_cast<short>(bits - 1);
        // The hook runs after the depth fields are set and before the header is written, so it can
        // override whatever was prepared above.
        if (change) change(vh);
        FILE *fp = std::fopen(file.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        char group[6], element[6];
        int rc = VWriteHeader(fp, &vh, group, element);
        // The header is released before the result is asserted, because a failing ASSERT returns
        // from the function at once.
        scenetest::freeHeader(vh);
        ASSERT_TRUE(VHeaderResultWhole(rc)) << rc;
        int written = 0;
        // The count is in items of itemSize bytes, not in voxels: a 64-bit voxel written as two
        // 4-byte items counts twice.
        if (count > 0) {
            ASSERT_EQ(VWriteData(items, itemSize, count, fp, &written), 0);
        }
        std::fclose(fp);
    }

    MapImage::Pointer mapImage(int nx, int ny, int nz, const std::vector<double> &values,
                               double sx = 1.0, double sy = 1.0, double sz = 1.0) {
        MapImage::Pointer image = MapImage::New();
        MapImage::SizeType size = {{static_cast<itk::SizeValueType>(nx), static_cast<itk::SizeValueType>(ny),
                                    static_cast<itk::SizeValueType>(nz)}};
        image->SetRegions(MapImage::RegionType(size));
        MapImage::SpacingType spacing;
        spacing[0] = sx;
        spacing[1] = sy;
        spacing[2] = sz;
        image->SetSpacing(spacing);
        image->Allocate();
        // The values must number exactly nx * ny * nz, listed x fastest, since they are copied
        // straight into the buffer allocated above.
        EXPECT_EQ(values.size(), static_cast<size_t>(nx) * ny * nz);
        std::copy(values.begin(), values.end(), image->GetBufferPointer());
        return image;
    }

    // Writes `image` and returns what was printed on standard output.
    std::string write(MapImage *image, const std::string &file, bool absolute = false, bool asDouble = false) {
        Writer::Pointer writer = Writer::New();
        writer->SetFileName(file);
        writer->SetInput(image);
        writer->SetAbsoluteValue(absolute);
        writer->SetWriteDouble(asDouble);
        ::testing::internal::CaptureStdout();
        writer->Write();
        return ::testing::internal::GetCapturedStdout();
    }

    // The copy outlives the image, so a test can pass the temporary that read() returns and keep
    // the pixels.
    static std::vector<unsigned char> pixels(InputImage *image) {
        const size_t n = image->GetBufferedRegion().GetNumberOfPixels();
        return std::vector<unsigned char>(image->GetBufferPointer(), image->GetBufferPointer() + n);
    }

    std::string dir;
};

// ---------------------------------------------------------------- reader

TEST_F(DistmapIO, ReadsOneBitSlicesWithTheirGeometry) {
    // Nine voxels of one bit do not fit in one byte, so a slice takes two. Voxel (2, 2) has index
    // 2 + 3 * 2 = 8 and falls in the second one; the marks in later slices show whether slices
    // start where they should.
    scenetest::Scene scene(3, 3, 3, 1);
    scene.pixelX = 0.5f;
    scene.pixelY = 0.75f;
    scene.locations = {1.0f, 3.0f, 5.0f};
    scene.at(2, 2, 0) = 1;  // the ninth voxel: the first bit of the slice's second byte
    scene.at(0, 0, 1) = 1;
    scene.at(1, 2, 2) = 1;
    scene.at(2, 0, 2) = 1;
    scenetest::writeScene(path("bits.IM0"), scene);

    InputImage::Pointer image = InputImage::New();
    Reader::Pointer reader = Reader::New();
    reader->SetFileName(path("bits.IM0"));
    reader->SetImage(image);
    reader->Read();

    EXPECT_EQ(reader->GetSize()[0], 3);
    EXPECT_EQ(reader->GetSize()[1], 3);
    EXPECT_EQ(reader->GetSize()[2], 3);
    const InputImage::RegionType region = image->GetLargestPossibleRegion();
    EXPECT_EQ(region.GetSize()[0], 3u);
    EXPECT_EQ(region.GetSize()[2], 3u);
    // ITK keeps the largest, buffered and requested regions apart. An image filled by hand needs
    // the three to agree, or a filter fed with it could ask for voxels outside the buffer.
    EXPECT_EQ(image->GetBufferedRegion(), region);
    EXPECT_EQ(image->GetRequestedRegion(), region);
    // The sizes 0.5 and 0.75 and the slice gap 3.0 - 1.0 = 2.0 are exact in binary, so float
    // values widened to double still compare equal.
    EXPECT_EQ(image->GetSpacing()[0], 0.5);
    EXPECT_EQ(image->GetSpacing()[1], 0.75);
    EXPECT_EQ(image->GetSpacing()[2], 2.0);
    EXPECT_EQ(image->GetOrigin()[0], 0.0);
    std::vector<unsigned char> expected(27, 0);
    for (size_t i = 0; i < 27; ++i) expected[i] = static_cast<unsigned char>(scene.voxels[i]);
    EXPECT_EQ(pixels(image), expected);
}

TEST_F(DistmapIO, ReadsEightAndSixteenBitScenes) {
    scenetest::Scene eight(4, 2, 2, 8);
    // Sixteen voxels times 17 run from 0 to 15 * 17 = 255, covering the whole byte range without
    // wrapping. Voxel 3, which would be 51, is then set to 255 as well.
    for (size_t i = 0; i < eight.voxels.size(); ++i) eight.voxels[i] = static_cast<uint16_t>(i * 17);
    eight.voxels[3] = 255;
    scenetest::writeScene(path("eight.IM0"), eight);
    std::vector<unsigned char> expected(eight.voxels.begin(), eight.voxels.end());
    EXPECT_EQ(pixels(read(path("eight.IM0"))), expected);

    // 16-bit values keep their low 8 bits: 256 reads as 0, 300 as 44.
    scenetest::Scene sixteen(2, 2, 2, 16);
    // The list mixes values on both sides of a byte boundary: 65535 keeps 255, 512 keeps 0 and 257
    // keeps 1. A non-zero voxel can therefore read as background.
    sixteen.voxels = {256, 300, 255, 1, 65535, 512, 0, 257};
    scenetest::writeScene(path("sixteen.IM0"), sixteen);
    EXPECT_EQ(pixels(read(path("sixteen.IM0"))), (std::vector<unsigned char>{0, 44, 255, 1, 255, 0, 0, 1}));
}

TEST_F(DistmapIO, ReadsSixtyFourBitDoublesAsTwoItems) {
    // The fraction is dropped before the low byte is taken: 2.9 gives 2 and 255.99 gives 255.
    // 300.0 gives 44, and -1.0 becomes the integer -1, whose low byte is 255.
    const std::vector<double> values = {2.9, 300.0, -1.0, 1.0e12, 0.0, 255.99};
    std::vector<uint32_t> halves(2 * values.size());
    for (size_t i = 0; i < values.size(); ++i)
        distmap::halvesOfDouble(values[i], &halves[2 * i], &halves[2 * i + 1]);
    scenetest::Scene geometry(3, 2, 1, 8);
    // The header says 64 bits while the data go out as twelve 4-byte items for six voxels, so the
    // library orders bytes within each half, not across the whole double.
    writeRawScene(path("doubles.IM0"), geometry, 64, halves.data(), 4, static_cast<int>(halves.size()));
    // 1e12 is saturated to the 32-bit range before its low 8 bits are kept.
    EXPECT_EQ(pixels(read(path("doubles.IM0"))), (std::vector<unsigned char>{2, 44, 255, 255, 0, 255}));
}

TEST_F(DistmapIO, OtherDepthsGiveZerosOfTheRightSizeAndSpacing) {
    scenetest::Scene geometry(3, 2, 2, 8);
    geometry.pixelX = 1.5f;
    geometry.locations = {0.0f, 0.25f};
    // The words have all bits set, so a zero in the result cannot have come from the file's data.
    // Size and spacing must still come from the header.
    std::vector<uint32_t> words(12, 0xFFFFFFFFu);
    writeRawScene(path("thirtytwo.IM0"), geometry, 32, words.data(), 4, 12);
    InputImage::Pointer image = read(path("thirtytwo.IM0"));
    EXPECT_EQ(image->GetBufferedRegion().GetSize()[0], 3u);
    EXPECT_EQ(image->GetBufferedRegion().GetSize()[1], 2u);
    EXPECT_EQ(image->GetBufferedRegion().GetSize()[2], 2u);
    EXPECT_EQ(image->GetSpacing()[0], 1.5);
    EXPECT_EQ(image->GetSpacing()[2], 0.25);
    EXPECT_EQ(pixels(image), std::vector<unsigned char>(12, 0));
}

TEST_F(DistmapIO, OneSliceHasUnitSliceSpacing) {
    scenetest::Scene scene(2, 2, 1, 8);
    // A single location has no neighbour to subtract, so the spacing falls back to 1.0. The 4.0
    // makes sure the location itself is not taken for a spacing.
    scene.locations = {4.0f};
    scenetest::writeScene(path("one.IM0"), scene);
    EXPECT_EQ(read(path("one.IM0"))->GetSpacing()[2], 1.0);
}

TEST_F(DistmapIO, ReaderSetsTheEnvironmentOnlyWhenItIsMissing) {
    scenetest::Scene scene(2, 2, 2, 1);
    scenetest::writeScene(path("env.IM0"), scene);
    // The variable must be set at this point, because a std::string cannot be built from a null
    // pointer. The copy is put back at the end so that the changed setting does not outlast the
    // test.
    const std::string saved = std::getenv("ORVELAN_ENV");

    ::unsetenv("ORVELAN_ENV");
    ::testing::internal::CaptureStdout();
    InputImage::Pointer image = read(path("env.IM0"));
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(VChosenEnvironment(), nullptr);
    // The expected text is built from the library's own choice instead of a fixed path, so the
    // test does not depend on where the environment is installed.
    const std::string chosen = VChosenEnvironment();
    EXPECT_EQ(printed, "ORVELAN_ENV not set! \nsetting ORVELAN_ENV to " + chosen + " \n");
    EXPECT_STREQ(std::getenv("ORVELAN_ENV"), chosen.c_str());

    ::testing::internal::CaptureStdout();
    // The first read left the variable set, so a second one must print nothing.
    read(path("env.IM0"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ::setenv("ORVELAN_ENV", saved.c_str(), 1);
}

// One way to spoil an input file. The name becomes the test's suffix, make creates the file at the
// given path, and message is a fragment the error text must contain. make takes the base fixture
// because DistmapBadInput is declared later and itself needs this type; the lambdas cast back
// down.
struct BadInput {
    const char *name;
    std::function<void(DistmapIO *, const std::string &)> make;
    const char *message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const BadInput &c, std::ostream *os) { *os << c.name; }

// The helpers are public because the lambdas in the case table call them from outside the class,
// where the protected writeRawScene is out of reach; raw passes the call on.
class DistmapBadInput : public DistmapIO, public ::testing::WithParamInterface<BadInput> {
public:
    // The scene has 5 * 4 * 3 = 60 one-byte voxels, the total that the messages about short data
    // quote.
    void writeGood(const std::string &file) {
        scenetest::Scene scene(5, 4, 3, 8);
        scene.voxels.assign(scene.voxels.size(), 7);
        scenetest::writeScene(file, scene);
    }
    // A length beyond the end of the file leaves it unchanged, as substr stops at the end of the
    // string.
    void cutTo(const std::string &file, size_t bytes) {
        std::string all = scenetest::readFileBytes(file);
        scenetest::writeFileBytes(file, all.substr(0, bytes));
    }
    // The data are 60 bytes whatever depth is asked for. At 8 bits that fills the scene exactly,
    // so the changed header is the sole defect; at 16 bits it is half of what is needed. A null
    // change leaves the header alone.
    void raw(const std::string &file, int bits, const std::function<void(VHeader &)> &change) {
        std::vector<unsigned char> data(60, 1);
        writeRawScene(file, scenetest::Scene(5, 4, 3, 8), bits, data.data(), 1, 60, change);
    }
};

TEST_P(DistmapBadInput, EndsReadWithALineNamingTheFile) {
    const std::string file = path("bad.IM0");
    GetParam().make(this, file);
    InputImage::Pointer image = InputImage::New();
    Reader::Pointer reader = Reader::New();
    reader->SetFileName(file);
    reader->SetImage(image);
    try {
        reader->Read();
        // FAIL records the failure and returns from the test, so the check of the image below is
        // reached after an exception alone.
        FAIL() << "Read() accepted the input";
    } catch (const itk::ExceptionObject &e) {
        std::string text = e.GetDescription();
        // Position 0 means the text starts with the file name, not merely that it contains it. The
        // newline check further down keeps the message to a single line.
        EXPECT_EQ(text.find(file + ": "), 0u) << text;
        EXPECT_NE(text.find(GetParam().message), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
    // The image is left as it was: no region, no buffer.
    EXPECT_EQ(image->GetBufferedRegion().GetNumberOfPixels(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DistmapBadInput,
    ::testing::Values(
        BadInput{"missing_file", [](DistmapIO *, const std::string &) {}, "cannot open the scene file"},
        BadInput{"empty_file", [](DistmapIO *, const std::string &f) { scenetest::writeFileBytes(f, ""); },
                 "header cannot be read"},
        BadInput{"text_file",
                 [](DistmapIO *, const std::string &f) {
                     scenetest::writeFileBytes(f, std::string(400, 'x'));
                 },
                 "header result"},
        BadInput{"header_cut",
                 [](DistmapIO *fx, const std::string &f) {
                     // The downcast is valid because make is called with the running test, which
                     // is a DistmapBadInput.
                     auto *p = static_cast<DistmapBadInput *>(fx);
                     p->writeGood(f);
                     p->cutTo(f, 100);
                 },
                 "header result"},
        BadInput{"needed_item_missing",
                 [](DistmapIO *fx, const std::string &f) {
                     // Clearing the validity flag makes the writer treat the pixel size as absent,
                     // so the file has a readable header without an item the reader needs.
                     static_cast<DistmapBadInput *>(fx)->raw(f, 8, [](VHeader &h) { h.scn.xypixsz_valid = 0; });
                 },
                 "lacks item (0029,"},
        BadInput{"zero_columns",
                 [](DistmapIO *fx, const std::string &f) {
                     static_cast<DistmapBadInput *>(fx)->raw(f, 8, [](VHeader &h) { h.scn.xysize[0] = 0; });
                 },
                 "invalid scene extents"},
        BadInput{"short_voxel_data",
                 [](DistmapIO *fx, const std::string &f) {
                     auto *p = static_cast<DistmapBadInput *>(fx);
                     p->writeGood(f);
                     // Dropping the last byte removes exactly one 8-bit item, the smallest
                     // shortfall there can be, hence 59 of 60.
                     p->cutTo(f, scenetest::readFileBytes(f).size() - 1);
                 },
                 "shorter than the header says (59 of 60 items)"},
        BadInput{"short_sixteen_bit_data",
                 [](DistmapIO *fx, const std::string &f) {
                     static_cast<DistmapBadInput *>(fx)->raw(f, 16, nullptr);  // 60 bytes for 120
                 },
                 "(30 of 60 items)"}),
    [](const ::testing::TestParamInfo<BadInput> &c) { return std::string(c.param.name); });

// ---------------------------------------------------------------- writer

TEST_F(DistmapIO, WritesEightBitsWithinZeroTo255WithItsHeader) {
    std::vector<double> values(2 * 3 * 4);
    // The largest product is 23 * 11 = 253, so with the 255 set below the maximum sits exactly on
    // the limit for 8 bits.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) * 11.0;
    values[5] = 255.0;
    values[6] = 2.9;  // stored as 2: truncated, not rounded
    MapImage::Pointer image = mapImage(2, 3, 4, values, 0.5, 0.75, 0.1);
    std::string printed = write(image, path("eight.IM0"));
    EXPECT_EQ(printed, "min=0.00, max=255.00 \n");

    VHeader vh;
    scenetest::Scene s = scenetest::readScene(path("eight.IM0"), &vh);
    EXPECT_STREQ(vh.gen.recognition_code, "ORVELAN1.0");
    EXPECT_EQ(vh.gen.data_set_type, 0);
    EXPECT_EQ(vh.scn.dimension, 3);
    EXPECT_EQ(vh.scn.num_of_bits, 8);
    ASSERT_NE(vh.scn.bit_fields, nullptr);
    EXPECT_EQ(vh.scn.bit_fields[0], 8);
    EXPECT_EQ(vh.scn.bit_fields[1], 7);
    EXPECT_EQ(vh.scn.num_of_density_values, 1);
    EXPECT_EQ(vh.scn.num_of_integers, 1);
    EXPECT_EQ(vh.scn.smallest_density_value[0], 0.0f);
    EXPECT_EQ(vh.scn.largest_density_value[0], 255.0f);
    EXPECT_EQ(vh.scn.xysize[0], 2);
    EXPECT_EQ(vh.scn.xysize[1], 3);
    EXPECT_EQ(vh.scn.num_of_subscenes[0], 4);
    EXPECT_EQ(vh.scn.xypixsz[0], 0.5f);
    EXPECT_EQ(vh.scn.xypixsz[1], 0.75f);
    float location = 0.0f;
    for (int z = 0; z < 4; ++z) {
        // The comparison is exact, so the expectation repeats the additions in float: 0, 0.1f,
        // 0.1f + 0.1f and so on. Computing z * 0.1 in double could differ in the last bit.
        EXPECT_EQ(vh.scn.loc_of_subscenes[z], location) << "slice " << z;
        location += 0.1f;  // accumulated in single precision
    }
    // The header's arrays are released once the last field has been checked; the voxels in s are a
    // separate copy and stay usable.
    scenetest::freeHeader(vh);
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(s.voxels[i], static_cast<uint16_t>(values[i])) << "voxel " << i;
}

// One row of input values with the depth, header range and voxels expected from it. smallest and
// largest describe the input before truncation, so they can differ from the extremes of stored.
struct DepthCase {
    const char *name;
    std::vector<double> values;
    int bits;
    float smallest, largest;
    std::vector<uint16_t> stored;
};

void PrintTo(const DepthCase &c, std::ostream *os) { *os << c.name; }

class WriterDepth : public DistmapIO, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(WriterDepth, ChoosesDepthAndStoresTruncatedValues) {
    const DepthCase &c = GetParam();
    // The values form a single line of voxels, n by 1 by 1, so the position in a case's list is
    // also the voxel index.
    MapImage::Pointer image = mapImage(static_cast<int>(c.values.size()), 1, 1, c.values);
    write(image, path("out.IM0"));
    VHeader vh;
    scenetest::Scene s = scenetest::readScene(path("out.IM0"), &vh);
    EXPECT_EQ(s.bits, c.bits);
    EXPECT_EQ(vh.scn.bit_fields[0], c.bits);
    EXPECT_EQ(vh.scn.bit_fields[1], c.bits - 1);
    EXPECT_EQ(vh.scn.smallest_density_value[0], c.smallest);
    EXPECT_EQ(vh.scn.largest_density_value[0], c.largest);
    scenetest::freeHeader(vh);
    EXPECT_EQ(s.voxels, c.stored);
}

// The depth follows the untruncated range: 255.5 takes 16 bits although it is stored as 255, and
// -0.5 does so although it is stored as 0. Larger values keep their low 16 bits, 70000 - 65536 =
// 4464. 5.0e9 is first held at the 32-bit maximum 2147483647, whose low 16 bits are 65535.
INSTANTIATE_TEST_SUITE_P(
    Ranges, WriterDepth,
    ::testing::Values(
        DepthCase{"max_255_is_eight_bits", {0.0, 255.0, 17.5}, 8, 0.0f, 255.0f, {0, 255, 17}},
        DepthCase{"just_above_255_is_sixteen_bits", {0.0, 255.5, 17.5}, 16, 0.0f, 255.5f, {0, 255, 17}},
        DepthCase{"negative_half_is_sixteen_bits_stored_as_0", {-0.5, 3.0}, 16, -0.5f, 3.0f, {0, 3}},
        DepthCase{"beyond_sixteen_bits_wraps", {70000.0, 1.0}, 16, 1.0f, 70000.0f, {4464, 1}},
        DepthCase{"beyond_int32_saturates", {5.0e9, 0.0}, 16, 0.0f, 5.0e9f, {65535, 0}}),
    [](const ::testing::TestParamInfo<DepthCase> &c) { return std::string(c.param.name); });

TEST_F(DistmapIO, AbsoluteValueOptionStoresMagnitudes) {
    MapImage::Pointer image = mapImage(3, 1, 1, {-300.0, 2.0, 100.0});
    // With magnitudes the reported minimum is 0.00 even though the smallest one here is 2, so the
    // lower end of the range is not taken from the data. The header is expected to carry the same
    // 0 and 300.
    EXPECT_EQ(write(image, path("abs.IM0"), true), "min=0.00, max=300.00 \n");
    VHeader vh;
    scenetest::Scene s = scenetest::readScene(path("abs.IM0"), &vh);
    EXPECT_EQ(vh.scn.smallest_density_value[0], 0.0f);
    EXPECT_EQ(vh.scn.largest_density_value[0], 300.0f);
    scenetest::freeHeader(vh);
    EXPECT_EQ(s.voxels, (std::vector<uint16_t>{300, 2, 100}));
}

TEST_F(DistmapIO, DoubleOptionWritesLowHalfFirstAndReadsBack) {
    MapImage::Pointer image = mapImage(2, 2, 1, {1.0, 300.5, -2.0, 1.0e12});
    write(image, path("double.IM0"), false, true);
    std::string data = scenetest::sceneDataBytes(path("double.IM0"));
    // Four voxels of 8 bytes make 32. The check has to stop the test on a mismatch because substr
    // below would throw on data that is too short, and the expected string carries an explicit
    // length since it contains zero bytes.
    ASSERT_EQ(data.size(), 32u);
    // 1.0 is 0x3FF0000000000000: the low half (0) first, each half big-endian.
    EXPECT_EQ(data.substr(0, 8), std::string("\x00\x00\x00\x00\x3F\xF0\x00\x00", 8));
    // Reading back goes through the reader's conversion to a byte: 300.5 becomes 300 and then 44,
    // -2.0 becomes 254, and 1.0e12 saturates and ends as 255.
    EXPECT_EQ(pixels(read(path("double.IM0"))), (std::vector<unsigned char>{1, 44, 254, 255}));
}

TEST_F(DistmapIO, OutputThatCannotBeCreatedIsReportedAndWriteReturns) {
    MapImage::Pointer image = mapImage(2, 1, 1, {0.0, 1.0});
    Writer::Pointer writer = Writer::New();
    writer->SetInput(image);
    writer->SetFileName(path("no/such/dir/out.IM0"));
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // A file that cannot be opened is not an exception, unlike a failed data write. The caller
    // learns of it from standard error and GetLastWriteFailed, so code that relies on exceptions
    // alone would miss it.
    EXPECT_NO_THROW(writer->Write());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Could not open output file!\n" + path("no/such/dir/out.IM0") + ": No such file or directory\n");
    EXPECT_TRUE(writer->GetLastWriteFailed());

    // The same writer is used again to show that a successful write clears the failure flag left
    // by the previous one.
    writer->SetFileName(path("fine.IM0"));
    ::testing::internal::CaptureStdout();
    writer->Write();
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(writer->GetLastWriteFailed());
    EXPECT_EQ(scenetest::readScene(path("fine.IM0")).voxels, (std::vector<uint16_t>{0, 1}));
}

TEST_F(DistmapIO, FailedDataWriteThrowsNamingTheFile) {
    struct stat st;
    // On Linux this device opens normally and then fails writes for lack of space, which separates
    // this error from one at opening. The test is skipped where the device does not exist.
    if (::stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
    // Sixty-four voxels are few enough to fit in a stdio buffer, in which case the error shows up
    // only when the buffer is flushed or the file closed.
    MapImage::Pointer image = mapImage(4, 4, 4, std::vector<double>(64, 3.0));
    Writer::Pointer writer = Writer::New();
    writer->SetInput(image);
    writer->SetFileName("/dev/full");
    ::testing::internal::CaptureStdout();
    // The capture is ended on both paths because GoogleTest allows one capture of standard output
    // at a time, and one left open would abort the next test that starts its own.
    try {
        writer->Write();
        ::testing::internal::GetCapturedStdout();
        FAIL() << "a write to a full device was taken as success";
    } catch (const itk::ExceptionObject &e) {
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string(e.GetDescription()).find("/dev/full: "), 0u) << e.GetDescription();
    }
}

TEST_F(DistmapIO, SetFileNameKeepsTheObjectUnmodifiedForTheSameName) {
    Reader::Pointer reader = Reader::New();
    EXPECT_STREQ(reader->GetNameOfClass(), "IM0VolumeReader");
    reader->SetFileName("a.IM0");
    const itk::ModifiedTimeType t = reader->GetMTime();
    // The second call passes a std::string where the first passed a literal. The names are
    // compared by content, so the modification time must not move between the two forms.
    reader->SetFileName(std::string("a.IM0"));
    EXPECT_EQ(reader->GetMTime(), t);
    // A null name is stored as an empty string, so GetFileName can still be used as text, and it
    // counts as a change.
    reader->SetFileName(nullptr);
    EXPECT_STREQ(reader->GetFileName(), "");
    EXPECT_GT(reader->GetMTime(), t);

    Writer::Pointer writer = Writer::New();
    EXPECT_STREQ(writer->GetNameOfClass(), "IM0VolumeWriter");
    writer->SetFileName("b.IM0");
    const itk::ModifiedTimeType w = writer->GetMTime();
    writer->SetFileName("b.IM0");
    EXPECT_EQ(writer->GetMTime(), w);
    // CreateAnother makes a new object of the same dynamic type through a LightObject pointer, so
    // the class name shows that the writer itself was created and not a base class.
    itk::LightObject::Pointer another = writer->CreateAnother();
    EXPECT_STREQ(another->GetNameOfClass(), "IM0VolumeWriter");
}

// ---------------------------------------------------------------- filter

// A process object whose progress a test sets by hand.
class ProgressSource : public itk::ProcessObject {
public:
    using Self = ProgressSource;
    using Pointer = itk::SmartPointer<Self>;
    itkNewMacro(Self);
    // The macro supplies GetNameOfClass, whose result is the "ProgressSource" that starts the
    // progress line expected further down.
    itkTypeMacro(ProgressSource, ProcessObject);
};

// Exact Euclidean distance in physical units from voxel v to the nearest
// feature voxel, brute force.
struct Feature {
    int x, y, z;
};

// The offset is scaled axis by axis before squaring, so unequal spacings are respected. With an
// empty feature list the result is infinity.
double exactDistance(int x, int y, int z, const std::vector<Feature> &features, const double spacing[3]) {
    double best = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < features.size(); ++k) {
        double dx = (x - features[k].x) * spacing[0], dy = (y - features[k].y) * spacing[1],
               dz = (z - features[k].z) * spacing[2];
        double d = std::sqrt(dx * dx + dy * dy + dz * dz);
        best = std::min(best, d);
    }
    return best;
}

TEST_F(DistmapIO, FilterMeasuresInPhysicalUnitsWithVoronoiMap) {
    const int nx = 9, ny = 8, nz = 6;
    const double spacings[2][3] = {{1.0, 1.0, 1.0}, {0.5, 0.5, 2.0}};
    // Three of the four features lie on faces of the 9 x 8 x 6 image, for example x = 8 or y = 7,
    // so this case covers what the interior-only test below leaves out.
    const std::vector<Feature> features = {{4, 0, 0}, {1, 3, 2}, {8, 5, 2}, {3, 7, 5}};
    for (const auto &spacing : spacings) {
        InputImage::Pointer image = InputImage::New();
        InputImage::SizeType size = {{nx, ny, nz}};
        image->SetRegions(InputImage::RegionType(size));
        InputImage::SpacingType sp;
        for (int k = 0; k < 3; ++k) sp[k] = spacing[k];
        image->SetSpacing(sp);
        image->Allocate();
        image->FillBuffer(0);
        // The value 200 shows that a feature need not be 1, and since the Voronoi code is still
        // expected to be 1, the voxel value does not leak into that map.
        for (const Feature &f : features) image->GetBufferPointer()[f.x + nx * (f.y + ny * f.z)] = 200;

        distmap::DistanceMaps maps = distmap::computeDistanceMaps(image, nullptr);
        const double *distance = maps.distance->GetBufferPointer();
        const double *voronoi = maps.voronoi->GetBufferPointer();
        double worst = 0.0;
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    const size_t i = x + nx * (y + ny * static_cast<size_t>(z));
                    const double exact = exactDistance(x, y, z, features, spacing);
                    // Danielsson's propagation ends at a real feature voxel, so it
                    // never undercuts the exact distance and overshoots only a little.
                    EXPECT_GE(distance[i], exact - 1e-9) << x << "," << y << "," << z;
                    worst = std::max(worst, distance[i] - exact);
                    // ITK 5.2's binary mode gives every feature voxel the code 1
                    // (one object), so every voxel's nearest object is 1.
                    EXPECT_EQ(voronoi[i], 1.0) << x << "," << y << "," << z;
                }
        // The tolerated overshoot is half the largest voxel side: 0.5 for the unit spacing and 1.0
        // for the spacing with 2.0 between slices.
        EXPECT_LE(worst, 0.5 * std::max(spacing[0], std::max(spacing[1], spacing[2])));
        EXPECT_EQ(maps.distance->GetSpacing()[2], spacing[2]);
    }
}

TEST_F(DistmapIO, BorderChangesNothingWhereTheFilterAloneIsRight) {
    // Features away from every face, where ITK's filter alone is exact: the
    // maps of the bordered run are those of the filter, to the bit, and they
    // keep the input's spacing, origin and direction.
    std::mt19937 rng(20261221u);
    for (int round = 0; round < 20; ++round) {
        // Each side is at least 3, which leaves at least one interior voxel. The sizes run from 3
        // to 12 in x and y and from 3 to 8 in z.
        const int nx = 3 + int(rng() % 10), ny = 3 + int(rng() % 10), nz = 3 + int(rng() % 6);
        InputImage::Pointer image = InputImage::New();
        InputImage::SizeType size = {{size_t(nx), size_t(ny), size_t(nz)}};
        image->SetRegions(InputImage::RegionType(size));
        InputImage::SpacingType spacing;
        spacing[0] = spacing[1] = 0.5 + (rng() % 4) * 0.5;
        spacing[2] = 1.0 + (rng() % 3);
        image->SetSpacing(spacing);
        InputImage::PointType origin;
        origin[0] = 10.0;
        origin[1] = -4.0;
        origin[2] = 2.5;
        image->SetOrigin(origin);
        image->Allocate();
        image->FillBuffer(0);
        for (int k = 0, count = 1 + int(rng() % 4); k < count; ++k) {
            // The coordinates run from 1 to n - 2, never on a face; with nx = 3 the x position can
            // only be 1. Two draws may hit the same voxel, which just leaves fewer features.
            const int x = 1 + int(rng() % unsigned(nx - 2)), y = 1 + int(rng() % unsigned(ny - 2)),
                      z = 1 + int(rng() % unsigned(nz - 2));
            image->GetBufferPointer()[x + nx * (y + ny * z)] = 1;
        }
        using Filter = itk::DanielssonDistanceMapImageFilter<InputImage, MapImage, MapImage>;
        Filter::Pointer filter = Filter::New();
        filter->SetInput(image);
        // The reference filter has to use the same settings as computeDistanceMaps, binary input
        // included, or the Voronoi codes would differ and the exact comparison would fail.
        filter->InputIsBinaryOn();
        filter->UseImageSpacingOn();
        filter->SquaredDistanceOff();
        filter->Update();

        distmap::DistanceMaps maps = distmap::computeDistanceMaps(image, nullptr);
        const size_t n = size_t(nx) * ny * nz;
        const double *alone = filter->GetDistanceMap()->GetBufferPointer();
        EXPECT_TRUE(std::equal(alone, alone + n, maps.distance->GetBufferPointer())) << "round " << round;
        const double *voronoi = filter->GetVoronoiMap()->GetBufferPointer();
        EXPECT_TRUE(std::equal(voronoi, voronoi + n, maps.voronoi->GetBufferPointer())) << "round " << round;
        EXPECT_EQ(maps.distance->GetSpacing(), spacing);
        EXPECT_EQ(maps.voronoi->GetOrigin(), origin);
        // The result has the input's region, so the voxels added around the image must have been
        // cropped away again. This also makes the two buffers line up index by index above.
        EXPECT_EQ(maps.distance->GetBufferedRegion(), image->GetBufferedRegion());
    }
}

TEST_F(DistmapIO, FilterProgressWritesOneLinePerProgressEvent) {
    InputImage::Pointer image = InputImage::New();
    InputImage::SizeType size = {{6, 5, 4}};
    image->SetRegions(InputImage::RegionType(size));
    image->Allocate();
    image->FillBuffer(0);
    // Offset 7 is voxel (1, 1, 0), since 7 = 1 + 6 * 1. One feature is enough to give the filter
    // something to measure.
    image->GetBufferPointer()[7] = 1;
    FilterProgress::Pointer progress = FilterProgress::New();
    ::testing::internal::CaptureStdout();
    distmap::computeDistanceMaps(image, progress);
    std::string printed = ::testing::internal::GetCapturedStdout();
    std::istringstream lines(printed);
    std::string line;
    int count = 0;
    const std::regex form("DanielssonDistanceMapImageFilter: ([0-9]+)%");
    std::smatch m;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        EXPECT_LE(std::stoi(m[1]), 100);
        ++count;
    }
    // The loop above would pass on empty output, so this makes sure that progress was reported at
    // all.
    EXPECT_GT(count, 0);

    // Reported by hand: 0.37 gives 37 %; other events and callers that are
    // not process objects print nothing.
    ProgressSource::Pointer source = ProgressSource::New();
    // Subscribing to AnyEvent delivers the start and end events to the observer too, so their
    // absence from the output is the observer's own filtering and not a matter of registration.
    source->AddObserver(itk::AnyEvent(), progress);
    ::testing::internal::CaptureStdout();
    source->UpdateProgress(0.37f);
    source->InvokeEvent(itk::StartEvent());
    source->InvokeEvent(itk::EndEvent());
    InputImage::Pointer notAProcess = InputImage::New();
    // An image is an itk::Object but not a ProcessObject and has no progress to report. Calling
    // Execute directly with a genuine progress event tests the check on the caller apart from the
    // check on the event.
    progress->Execute(notAProcess.GetPointer(), itk::ProgressEvent());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ProgressSource: 37%\n");
}

}  // namespace
