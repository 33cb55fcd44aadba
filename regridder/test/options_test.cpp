// Command line, usage text and output geometry.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "options.h"

using namespace regrid;

namespace {
std::string lastWhy;  // the line of the last refusal
// Runs parseCommandLine on the words with a program name in front, so word n is argument n. The
// pointers are collected only after the insert, which may move the strings, and they point into
// the by-value copy, which lives until the call returns. The closing null is not counted in argc,
// as for main.
bool parse(std::vector<std::string> words, Options &o) {
    words.insert(words.begin(), "regridder");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return parseCommandLine(static_cast<int>(words.size()), argv.data(), o, &lastWhy);
}
// In order: input output mode p1 p2 p3 mb m1 m2 m3 I1 F1 spc. The refusal cases spoil one word of
// a copy, so the words here must stay acceptable or a refusal would name another argument.
const std::vector<std::string> good = {"in.IM0", "out.IM0", "0", "0.5", "0.5", "1.5", "1", "0", "1", "2", "0", "0", "10"};
}  // namespace

TEST(CommandLine, ReadsEveryArgument) {
    Options o;
    ASSERT_TRUE(parse(good, o));
    EXPECT_EQ(o.input, "in.IM0");
    EXPECT_EQ(o.output, "out.IM0");
    EXPECT_EQ(o.p3, 1.5f);
    EXPECT_EQ(o.mb, 1);
    EXPECT_EQ(o.degree[0], 0);
    EXPECT_EQ(o.degree[1], 1);
    EXPECT_EQ(o.degree[2], 3);  // m3 = 2 is the cubic
    EXPECT_EQ(o.slicesPerChunk, 10);
    std::ostringstream out;
    printSettings(out, o);
    // The degrees are printed as 0,1,3, not as the method numbers 0,1,2 that were given, and spc
    // appears on both lines.
    EXPECT_EQ(out.str(), "spc=10\ndesired spacing=(0.5,0.5,1.5), degrees=(0,1,3), spc=10\n");
}

// One bad command line, made from the good one by replacing a word or cutting the tail.
struct Refusal {
    const char *name;
    int position;  // argument replaced (1-based), or -n (0 or below) to keep only n arguments
    const char *value;
    const char *said;  // the line that names the argument and why
};

// GoogleTest finds this overload by the argument's type and shows the row's name instead of its
// raw bytes.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class CommandLineRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CommandLineRefusal, GivesUsage) {
    std::vector<std::string> words = good;
    const Refusal &r = GetParam();
    // An int has no negative zero, so the row written with -0 comes here too and keeps no words.
    // With -5 the words up to p2 stay, which makes p3 the first one missing.
    if (r.position <= 0)
        words.resize(static_cast<size_t>(-r.position));
    else
        words[static_cast<size_t>(r.position - 1)] = r.value;
    Options o;
    // The string is shared by the cases of this process; without the clearing, a refusal that gave
    // no reason could pass on the text of an earlier one.
    lastWhy.clear();
    EXPECT_FALSE(parse(words, o));
    EXPECT_NE(lastWhy.find(r.said), std::string::npos) << lastWhy;
    // Not even a trailing newline may be part of the reason.
    EXPECT_EQ(lastWhy.find('\n'), std::string::npos) << "one line: " << lastWhy;
}

// Positions 4 to 6 are p1 to p3, 7 is mb, 8 to 10 are m1 to m3 and 13 is spc. The value 1e39 is a
// valid number but lies above the largest float, about 3.4e38. Row names become part of the test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLineRefusal,
    ::testing::Values(
        Refusal{"no_arguments", -0, "", "0 arguments; 13 are needed (the first missing is input)"},
        Refusal{"five_arguments", -5, "", "the first missing is p3"},
        Refusal{"printed_example_of_eleven", -11, "", "the first missing is F1"},
        Refusal{"twelve", -12, "", "the first missing is spc"},
        Refusal{"p1_not_a_number", 4, "wide", "p1 must be a number, not \"wide\""},
        Refusal{"p1_with_unit", 4, "0.5mm", "p1 must be a number, not \"0.5mm\""},
        Refusal{"p1_decimal_comma", 4, "1,5", "p1 must be a number"},
        Refusal{"p1_zero", 4, "0", "p1 must be greater than 0"},
        Refusal{"p2_negative", 5, "-0.5", "p2 must be greater than 0"},
        Refusal{"p3_zero", 6, "0", "p3 must be greater than 0"},
        Refusal{"p3_nan", 6, "nan", "p3 must be a finite number"},
        Refusal{"p3_infinite", 6, "inf", "p3 must be a finite number"},
        Refusal{"p2_beyond_float", 5, "1e39", "p2 must be a finite number"},
        Refusal{"mb_two", 7, "2", "mb must be a whole number from 0 to 1, not \"2\" (0 city block, 1 chamfer)"},
        Refusal{"mb_text", 7, "x", "mb must be a whole number"},
        Refusal{"mb_hex", 7, "0x1", "mb must be a whole number"},
        Refusal{"m1_three", 8, "3", "m1 must be a whole number from 0 to 2, not \"3\" (0 nearest neighbor"},
        Refusal{"m1_fraction", 8, "1.5", "m1 must be a whole number"},
        Refusal{"m2_negative", 9, "-1", "m2 must be a whole number"},
        Refusal{"m3_text", 10, "cubic", "m3 must be a whole number"},
        Refusal{"spc_text", 13, "ten", "spc must be a whole number"},
        Refusal{"spc_fraction", 13, "8.9", "spc must be a whole number, not \"8.9\""},
        Refusal{"spc_exponent", 13, "1e2", "spc must be a whole number"},
        Refusal{"spc_trailing", 13, "3abc", "spc must be a whole number"}),
    [](const ::testing::TestParamInfo<Refusal> &c) { return std::string(c.param.name); });

// An empty string means that spc is accepted. The check goes by the degree, so the cubic is 3 here
// and not method 2; both kernels are tried at their need and one below it.
TEST(CommandLine, SpcMustCoverTheZKernel) {
    Options o;
    o.degree[2] = 1;
    o.slicesPerChunk = 2;
    EXPECT_EQ(spcProblem(o), "");
    o.slicesPerChunk = 1;
    EXPECT_NE(spcProblem(o).find("at least 2"), std::string::npos);
    o.degree[2] = 3;
    o.slicesPerChunk = 3;
    EXPECT_NE(spcProblem(o).find("at least 4"), std::string::npos);
    o.slicesPerChunk = 4;
    EXPECT_EQ(spcProblem(o), "");
}

TEST(Usage, TextAsPrinted) {
    std::ostringstream out;
    printUsage(out);
    std::string text = out.str();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(text.rfind("\nusage (master): \n  mpirun C -v -s n0 ./regridder.exe input output mode p1 p2 p3 mb m1 m2 m3 spc \n", 0),
              0u);
    EXPECT_NE(text.find("\n  I1,F1\t: on first volume interpolate between slices I1 and F1 \n"), std::string::npos);
    EXPECT_NE(text.find("          0=city block, 1=chamfer \n"), std::string::npos);
    const std::string tail =
        "example: mpirun C -v -s n0 ./regridder.exe child0.IM0 junk.IM0 0 0.5 0.5 0.5 0 2 2 2 10 \n  \n\n\n";
    // The end is compared exactly, with its blanks and empty lines.
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// The extent is size times voxel size over the new spacing, with the fraction dropped: 256 *
// 0.9375 / 0.7 = 342.86 gives 342.
TEST(OutputGeometry, Extents) {
    int e = 0;
    EXPECT_TRUE(outputExtent(256, 0.9375f, 0.5f, e));
    EXPECT_EQ(e, 480);
    EXPECT_TRUE(outputExtent(256, 0.9375f, 0.7f, e));
    EXPECT_EQ(e, 342);
    EXPECT_TRUE(outputExtent(3, 1.0f, 2.5f, e));
    EXPECT_EQ(e, 1);
    EXPECT_FALSE(outputExtent(3, 1.0f, 4.0f, e));       // below one voxel
    EXPECT_FALSE(outputExtent(256, 1.0f, 0.0078125f, e)); // 32768, past the 16-bit field
    // This comes to about 32767, the upper end of the range; only the acceptance is checked, not
    // the extent.
    EXPECT_TRUE(outputExtent(256, 1.0f, 256.0f / 32767.0f, e));
}

// Locations start at the first input slice and go on while they do not pass the last: a step of
// 1.5 lands on 6 and keeps it, a step of 4 stops at 4 because 8 is beyond.
TEST(OutputGeometry, Locations) {
    std::vector<float> out;
    std::string why;
    ASSERT_TRUE(computeOutputLocations({0, 2, 4, 6}, 1.5f, out, why));
    EXPECT_EQ(out, (std::vector<float>{0, 1.5f, 3, 4.5f, 6}));
    ASSERT_TRUE(computeOutputLocations({0, 2, 4, 6}, 4.0f, out, why));
    EXPECT_EQ(out, (std::vector<float>{0, 4}));
    ASSERT_TRUE(computeOutputLocations({7.0f}, 1.0f, out, why));
    EXPECT_EQ(out, (std::vector<float>{7.0f}));
    // Float sums, as the slaves count them.
    ASSERT_TRUE(computeOutputLocations({0, 1}, 0.1f, out, why));
    // The comparison is exact, so the expected value must be summed step by step as well; k * 0.1f
    // rounds differently.
    float l = 0;
    for (size_t k = 0; k < out.size(); ++k, l += 0.1f) EXPECT_EQ(out[k], l);
    // Ten additions of 0.1f end slightly above 1, so the count is 10 and not 11.
    size_t count = 0;
    for (float f = 0; f <= 1.0f; f += 0.1f) ++count;
    EXPECT_EQ(out.size(), count);

    // Neighbouring floats near 1000 are about 6e-5 apart, so adding 1e-5 rounds back to 1000 and
    // the location would never move.
    EXPECT_FALSE(computeOutputLocations({1000, 1001}, 1e-5f, out, why));
    EXPECT_NE(why.find("too small"), std::string::npos);
    // 40001 slices would be needed.
    EXPECT_FALSE(computeOutputLocations({0, 40000}, 1.0f, out, why));
    EXPECT_NE(why.find("32767"), std::string::npos);
}
