// The command line and the choice of the environment directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "distmap_environment.h"
#include "venvironment.h"
#include "distmap_options.h"

using namespace distmap;

namespace {

// Stands in for main's arguments. The first entry is the program name, and the array has no null
// pointer at its end, so the parser has to go by the count.
bool parse(std::vector<const char *> args, DistmapOptions &options) {
    return parseCommandLine(static_cast<int>(args.size()), args.data(), options);
}

TEST(CommandLine, NeedsInputAndDistanceMap) {
    DistmapOptions o;
    EXPECT_FALSE(parse({"distmap"}, o));
    EXPECT_FALSE(parse({"distmap", "in.IM0"}, o));
    ASSERT_TRUE(parse({"distmap", "in.IM0", "d.IM0"}, o));
    EXPECT_EQ(o.inputFile, "in.IM0");
    EXPECT_EQ(o.distanceMapFile, "d.IM0");
    EXPECT_FALSE(o.writeVoronoiMap);
}

TEST(CommandLine, ThirdNameIsTheVoronoiMapAndFourthIsUnused) {
    DistmapOptions o;
    ASSERT_TRUE(parse({"distmap", "in.IM0", "d.IM0", "v.IM0"}, o));
    EXPECT_TRUE(o.writeVoronoiMap);
    EXPECT_EQ(o.voronoiMapFile, "v.IM0");
    // The same options object is parsed into again. The fifth argument is accepted, but the
    // Voronoi name must still come from the fourth.
    ASSERT_TRUE(parse({"distmap", "in.IM0", "d.IM0", "v.IM0", "vec.IM0"}, o));
    EXPECT_TRUE(o.writeVoronoiMap);
    EXPECT_EQ(o.voronoiMapFile, "v.IM0");
}

TEST(CommandLine, UsageText) {
    std::ostringstream out;
    printUsage(out, "./distmap");
    EXPECT_EQ(out.str(),
              "Usage: ./distmap inputImageFile outputDistanceMapImageFile  [outputVoronoiMapImageFilter]  "
              "[outputVectorMapImageFilter] \n");
}

TEST(EnsureEnvironment, SetsAndReportsOnlyWhenUnset) {
    // The value is copied because changing the environment can invalidate the pointer from getenv.
    // Afterwards `before` serves only to tell an unset variable from an empty one.
    const char *before = std::getenv("ORVELAN_ENV");
    std::string saved = before ? before : "";

    ::unsetenv("ORVELAN_ENV");
    ::testing::internal::CaptureStdout();
    ensureEnvironment();
    std::string printed = ::testing::internal::GetCapturedStdout();
    const char *now = std::getenv("ORVELAN_ENV");
    // The checks below build strings from both pointers, which must not be null, hence ASSERT and
    // not EXPECT.
    ASSERT_NE(now, nullptr);
    ASSERT_NE(VChosenEnvironment(), nullptr);
    EXPECT_STREQ(now, VChosenEnvironment());
    EXPECT_EQ(printed, "ORVELAN_ENV not set! \nsetting ORVELAN_ENV to " + std::string(now) + " \n");

    ::setenv("ORVELAN_ENV", "/some/where", 1);
    ::testing::internal::CaptureStdout();
    // With the variable set, the call must neither print nor replace the value, even though this
    // directory is an arbitrary one.
    ensureEnvironment();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(std::getenv("ORVELAN_ENV"), "/some/where");

    // Puts the process environment back for the tests that follow, and removes the variable again
    // if it was not there at the start.
    if (before)
        ::setenv("ORVELAN_ENV", saved.c_str(), 1);
    else
        ::unsetenv("ORVELAN_ENV");
}

}  // namespace
