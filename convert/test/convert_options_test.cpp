// Command lines of im0convert, im0info and im0phantom: what is taken, and
// the argument each refusal names.
#include <gtest/gtest.h>

#include "convert_options.h"

using namespace im0;

namespace {

// Each parse result replaces o whole, so the checks after a call see that command line alone.
// Between them the lines put options before the files and between them, and spell the extension
// both .IM0 and .im0.
TEST(ConvertOptions, ImportWithDepthRuleAndBinaryChoices) {
    ConvertOptions o = parseConvertOptions({"--bits", "16", "--rescale", "in.nii.gz", "out.IM0"});
    EXPECT_EQ(o.bits, 16);
    EXPECT_EQ(o.rule, RangeRule::Rescale);
    EXPECT_EQ(o.input, "in.nii.gz");
    EXPECT_EQ(o.output, "out.IM0");
    // No --bits is given here, yet bits must come back as 1: a threshold settles the depth by
    // itself, which is why ThresholdAndDepth below is refused.
    o = parseConvertOptions({"in.nii", "--threshold", "0.5", "mask.im0"});
    EXPECT_TRUE(o.useThreshold);
    EXPECT_EQ(o.threshold, 0.5);
    EXPECT_EQ(o.bits, 1);
    o = parseConvertOptions({"--slices", "3,7", "--overlay", "m.IM0", "a.IM0", "a.png"});
    EXPECT_EQ(o.slices, (std::vector<int>{3, 7}));
    EXPECT_EQ(o.overlay, "m.IM0");
    // The value -5,4096 begins with a dash and must still be read as the window, not as an option.
    // The units text holds a comma and a space and must stay whole, unlike the list of --slices,
    // which is split into 3 and 7.
    o = parseConvertOptions({"--heat", "--window", "-5,4096", "--units", "mm, negative inside", "a.nii", "a.png"});
    EXPECT_TRUE(o.heat && o.windowGiven);
    EXPECT_EQ(o.windowLow, -5.0);
    EXPECT_EQ(o.windowHigh, 4096.0);
    EXPECT_EQ(o.units, "mm, negative inside");
    // Help is accepted with no files, though any other line short of an output is refused, as
    // NoOutput shows.
    EXPECT_TRUE(parseConvertOptions({"--help"}).help);
}

// One refused command line. The name becomes part of the test's name, so googletest needs it
// unique and made of letters, digits or underscores.
struct BadLine {
    const char *name;
    std::vector<std::string> args;
    const char *named;   // text the message must hold
};
// Found by argument-dependent lookup, so it must stay in the namespace of BadLine; without it
// googletest would print the raw bytes of the struct.
void PrintTo(const BadLine &c, std::ostream *os) { *os << c.name; }

class ConvertRefusal : public ::testing::TestWithParam<BadLine> {};

TEST_P(ConvertRefusal, NamesTheArgument) {
    const BadLine &c = GetParam();
    try {
        parseConvertOptions(c.args);
        // Reached when nothing was thrown. FAIL records the failure and returns, and an exception
        // of another type passes the handler below and fails the test too.
        FAIL() << "accepted";
    } catch (const ConvertError &e) {
        // A substring match, so the wording around the named text may change freely.
        EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
}

// MissingValue puts --threshold last, so that no later argument can serve as its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertRefusal,
    ::testing::Values(
        BadLine{"NoOutput", {"in.nii"}, "INPUT and an OUTPUT"},
        BadLine{"ThreeFiles", {"a.nii", "b.IM0", "c.IM0"}, "c.IM0"},
        BadLine{"UnknownOption", {"--bitz", "8", "a.nii", "b.IM0"}, "--bitz"},
        BadLine{"BadDepth", {"--bits", "12", "a.nii", "b.IM0"}, "'12'"},
        BadLine{"MissingValue", {"a.nii", "b.IM0", "--threshold"}, "--threshold: a value is missing"},
        BadLine{"ThresholdNotANumber", {"--threshold", "x1", "a.nii", "b.IM0"}, "'x1'"},
        BadLine{"ThresholdAndDepth", {"--threshold", "1", "--bits", "8", "a.nii", "b.IM0"}, "--bits 8"},
        BadLine{"ThresholdAndLabel", {"--threshold", "1", "--label", "2", "a.nii", "b.IM0"}, "--label"},
        BadLine{"ClampAndRescale", {"--clamp", "--rescale", "a.nii", "b.IM0"}, "--clamp"},
        BadLine{"UnknownOutputFormat", {"a.IM0", "b.xyz"}, "b.xyz"},
        BadLine{"SceneOptionForImage", {"--clamp", "a.IM0", "b.nii"}, "b.nii"},
        BadLine{"PreviewOptionForScene", {"--montage", "4", "a.nii", "b.IM0"}, "b.IM0"},
        BadLine{"LikeForAScene", {"--like", "r.IM0", "a.nii", "b.IM0"}, "--like is for an image output"},
        BadLine{"NegativeSlice", {"--slices", "2,-1", "a.IM0", "b.png"}, "--slices: -1"},
        BadLine{"UnitsForAnImage", {"--units", "mm", "a.IM0", "b.nii"}, "b.nii: --slices, --montage, --overlay, --labels"},
        BadLine{"WindowOfOneEnd", {"--window", "4", "a.IM0", "b.png"}, "--window: give the two ends LO,HI"},
        BadLine{"WindowUpsideDown", {"--window", "9,2", "a.IM0", "b.png"}, "--window: HI must be above LO"},
        BadLine{"LabelsInHeat", {"--labels", "--heat", "a.IM0", "b.png"}, "--labels draws each label in its own colour"},
        BadLine{"QformForAScene", {"--use-qform", "a.IM0", "b.nii"}, "a.IM0: --use-qform is for a NIfTI input"},
        BadLine{"SeriesForAFile", {"--series", "1.2.3", "a.nii", "b.IM0"}, "a.nii: --series is for a directory"},
        BadLine{"ReplaceForAFile", {"--replace", "a.IM0", "b.nii"}, "b.nii: --replace is for a DICOM series"}),
    [](const auto &c) { return std::string(c.param.name); });

TEST(InfoOptions, RangeAndFiles) {
    InfoOptions o = parseInfoOptions({"--range", "a.IM0", "b.IM0"});
    EXPECT_TRUE(o.rangeOnly);
    EXPECT_EQ(o.files.size(), 2u);
    EXPECT_THROW(parseInfoOptions({}), ConvertError);
    // A near miss of --range must be neither taken as that option nor read as a file name.
    EXPECT_THROW(parseInfoOptions({"--ranges", "a.IM0"}), ConvertError);
}

TEST(PhantomOptions, TakesGeometryAndRefusesNonsense) {
    PhantomOptions o = parsePhantomOptions({"--size", "40,50,30", "--bits", "16", "--seed", "7", "p.IM0"});
    EXPECT_EQ(o.nx, 40);
    EXPECT_EQ(o.nz, 30);
    EXPECT_EQ(o.bits, 16);
    EXPECT_EQ(o.seed, 7u);
    EXPECT_THROW(parsePhantomOptions({"--size", "40,50", "p.IM0"}), ConvertError);
    EXPECT_THROW(parsePhantomOptions({"--bits", "12", "p.IM0"}), ConvertError);
    EXPECT_THROW(parsePhantomOptions({"--pixel-size", "0", "p.IM0"}), ConvertError);
    // Converted to an unsigned type, -3 would wrap to a huge seed, so it has to be refused as
    // text.
    EXPECT_THROW(parsePhantomOptions({"--seed", "-3", "p.IM0"}), ConvertError);
    EXPECT_THROW(parsePhantomOptions({"p.nii"}), ConvertError);
}

}  // namespace
