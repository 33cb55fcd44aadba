// Command line, usage text and output geometry.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "options.h"

using namespace regrid;

namespace {
bool parse(std::vector<std::string> words, Options &o) {
    words.insert(words.begin(), "regridder");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return parseCommandLine(static_cast<int>(words.size()), argv.data(), o);
}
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
    EXPECT_EQ(out.str(), "spc=10\ndesired spacing=(0.5,0.5,1.5), degrees=(0,1,3), spc=10\n");
}

struct Refusal {
    const char *name;
    int position;  // argument replaced (1-based), or -n (0 or below) to keep only n arguments
    const char *value;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class CommandLineRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CommandLineRefusal, GivesUsage) {
    std::vector<std::string> words = good;
    const Refusal &r = GetParam();
    if (r.position <= 0)
        words.resize(static_cast<size_t>(-r.position));
    else
        words[static_cast<size_t>(r.position - 1)] = r.value;
    Options o;
    EXPECT_FALSE(parse(words, o));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLineRefusal,
    ::testing::Values(Refusal{"no_arguments", -0, ""}, Refusal{"five_arguments", -5, ""},
                      Refusal{"printed_example_of_eleven", -11, ""}, Refusal{"twelve", -12, ""},
                      Refusal{"p1_not_a_number", 4, "wide"}, Refusal{"p1_zero", 4, "0"},
                      Refusal{"p2_negative", 5, "-0.5"}, Refusal{"p3_zero", 6, "0"}, Refusal{"p3_nan", 6, "nan"},
                      Refusal{"mb_two", 7, "2"}, Refusal{"mb_text", 7, "x"}, Refusal{"m1_three", 8, "3"},
                      Refusal{"m2_negative", 9, "-1"}, Refusal{"m3_text", 10, "cubic"}, Refusal{"spc_text", 13, "ten"}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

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
    EXPECT_EQ(text.rfind("\nusage (master): \n  mpirun C -v -s n0 ./regridder.exe input output mode p1 p2 p3 mb m1 m2 m3 spc \n", 0),
              0u);
    EXPECT_NE(text.find("\n  I1,F1\t: on first volume interpolate between slices I1 and F1 \n"), std::string::npos);
    EXPECT_NE(text.find("          0=city block, 1=chamfer \n"), std::string::npos);
    const std::string tail =
        "example: mpirun C -v -s n0 ./regridder.exe child0.IM0 junk.IM0 0 0.5 0.5 0.5 0 2 2 2 10 \n  \n\n\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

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
    EXPECT_TRUE(outputExtent(256, 1.0f, 256.0f / 32767.0f, e));
}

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
    float l = 0;
    for (size_t k = 0; k < out.size(); ++k, l += 0.1f) EXPECT_EQ(out[k], l);
    size_t count = 0;
    for (float f = 0; f <= 1.0f; f += 0.1f) ++count;
    EXPECT_EQ(out.size(), count);

    EXPECT_FALSE(computeOutputLocations({1000, 1001}, 1e-5f, out, why));
    EXPECT_NE(why.find("too small"), std::string::npos);
    EXPECT_FALSE(computeOutputLocations({0, 40000}, 1.0f, out, why));
    EXPECT_NE(why.find("32767"), std::string::npos);
}
