// distmap run as a program on small scenes: distances in physical units
// against a brute-force Euclidean distance, the Voronoi map's labels, the
// two, three and four file names, the usage text and each failure.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "scene_fixture.h"
#include "test_dir.h"
#include "vscene.h"

namespace {

using scenetest::CommandResult;
using scenetest::Scene;

struct Voxel {
    int x, y, z;
};

// Feature voxels of a binary scene in pixel order (the order in which the
// filter numbers them for the Voronoi map, from 1).
std::vector<Voxel> featuresOf(const Scene &s) {
    // The mask mirrors the reader, which keeps the low 8 bits of a voxel: 257 counts as a feature,
    // 256 does not. The loops run x fastest, then y, then z, which gives the pixel order.
    std::vector<Voxel> f;
    for (int z = 0; z < s.slices; ++z)
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x)
                if (s.at(x, y, z) & 0xFF) f.push_back({x, y, z});
    return f;
}

// Slice spacing as the reader takes it (no locations given: 0, 1, 2, ...).
double spacingZ(const Scene &s) {
    // A single slice has no neighbour to measure against, so its spacing counts as 1. Otherwise
    // the first two locations stand for all of them, which holds for the evenly spaced scenes
    // these tests build.
    if (s.slices < 2 || s.locations.empty()) return 1.0;
    return double(s.locations[1] - s.locations[0]);
}

double distanceTo(const Scene &s, int x, int y, int z, const Voxel &f) {
    // Index differences are scaled per axis before squaring, so anisotropic voxels are measured in
    // physical units: with pixels of 0.5 and slices of 2, one step in x is 0.5 long and one step
    // in z is 2.
    const double dx = (x - f.x) * double(s.pixelX), dy = (y - f.y) * double(s.pixelY),
                 dz = (z - f.z) * spacingZ(s);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double exactDistance(const Scene &s, int x, int y, int z, const std::vector<Voxel> &features) {
    // Stays infinite when there are no features, so callers must pass at least one for the result
    // to be converted to an integer bound.
    double best = std::numeric_limits<double>::infinity();
    for (const Voxel &f : features) best = std::min(best, distanceTo(s, x, y, z, f));
    return best;
}

Scene randomBinaryScene(int w, int h, int d, float px, float dz, unsigned seed, int count) {
    Scene s(w, h, d, 1);
    s.pixelX = s.pixelY = px;
    for (int z = 0; z < d; ++z) s.locations.push_back(z * dz);
    std::mt19937 rng(seed);
    // Two draws may land on the same voxel, so count is an upper limit on the number of features;
    // with count at least 1 there is at least one. The extents must be positive, as each is used
    // as a divisor.
    for (int k = 0; k < count; ++k)
        s.at(int(rng() % unsigned(w)), int(rng() % unsigned(h)), int(rng() % unsigned(d))) = 1;
    return s;
}

std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list. Names starting with a dot are left
    // out, which also drops the entries for the directory itself and its parent.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    // readdir returns entries in no defined order; sorting lets the tests compare the result with
    // a literal list, which has to be written in sorted order as well.
    std::sort(names.begin(), names.end());
    return names;
}

class Distmap : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment is set in the test process so that the programs it starts inherit it; a
        // test that needs the variable unset removes it for its own command.
        scenetest::useShippedEnvironment();
        dir = scenetest::makeTestDir();
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Runs distmap with the given arguments (each quoted) from the test's directory.
    CommandResult run(const std::vector<std::string> &args, const std::string &prefix = "") {
        // Changing into the test's directory lets the tests pass bare names such as in.IM0, which
        // then appear unchanged in the program's messages. The prefix is inserted unquoted,
        // because it holds shell text such as an env call or a ulimit command ending in its own
        // "&&".
        std::string command = "cd " + scenetest::shellQuote(dir) + " && " + prefix +
                              scenetest::shellQuote(scenetest::programPath("distmap"));
        for (const std::string &a : args) command += " " + scenetest::shellQuote(a);
        return scenetest::runCommand(command, 30);
    }

    // Runs distmap on `scene` written as in.IM0 and returns the distance
    // map, with the largest value its header gives in *largest.
    Scene distanceMapOf(const Scene &scene, float *largest) {
        scenetest::writeScene(path("in.IM0"), scene);
        CommandResult r = run({"in.IM0", "dist.IM0"});
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
        // returning a Scene does not allow.
        EXPECT_EQ(r.status, 0) << r.output;
        VHeader vh;
        Scene out = scenetest::readScene(path("dist.IM0"), &vh);
        *largest = vh.scn.largest_density_value[0];
        // Freed only after the largest value has been copied out, since that value is read from
        // the header's own storage.
        scenetest::freeHeader(vh);
        return out;
    }

    // A scene of `s`'s geometry written with its header changed by `change`
    // and `dataBytes` bytes of voxel data.
    void writeChangedScene(const std::string &file, const Scene &s, const std::function<void(VHeader &)> &change,
                           size_t dataBytes) {
        VHeader vh = scenetest::makeHeader(s);
        // The change is applied to the finished header just before it is written, so it can make
        // the header contradict the scene or the voxel data that follows. Pointers in the header
        // are those makeHeader set up.
        change(vh);
        FILE *fp = std::fopen(file.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        char group[6], element[6];
        int rc = VWriteHeader(fp, &vh, group, element);
        // Freed before the result is asserted, because a failing ASSERT leaves the function at
        // once.
        scenetest::freeHeader(vh);
        ASSERT_TRUE(VHeaderResultWhole(rc)) << rc;
        // Each byte is 1000 0001 in binary, the same read from either end, so a 1-bit scene gets
        // feature voxels whatever the bit order. The voxels of the scene passed in are not
        // written; it supplies the geometry only.
        std::vector<unsigned char> data(dataBytes, 0x81);
        int written = 0;
        if (dataBytes) {
            ASSERT_EQ(VWriteData(data.data(), 1, int(dataBytes), fp, &written), 0);
        }
        std::fclose(fp);
    }

    std::string dir;
};

// ------------------------------------------------------------ distances

struct GeometryCase {
    const char *name;
    float pixel;
    float sliceSpacing;
};

// GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
// the struct.
void PrintTo(const GeometryCase &c, std::ostream *os) { *os << c.name; }

class DistmapGeometry : public Distmap, public ::testing::WithParamInterface<GeometryCase> {};

// The exact distance gives a lower and an upper bound for each stored voxel, and the header's
// maximum is checked separately because it is not truncated like the voxels.
TEST_P(DistmapGeometry, DistancesInPhysicalUnitsTruncated) {
    const GeometryCase &c = GetParam();
    Scene scene = randomBinaryScene(11, 9, 7, c.pixel, c.sliceSpacing, 20261221u, 5);
    float largest = 0.0f;
    Scene out = distanceMapOf(scene, &largest);
    ASSERT_EQ(out.width, 11);
    ASSERT_EQ(out.height, 9);
    ASSERT_EQ(out.slices, 7);
    // Even the coarse case fits in 8 bits: the longest possible distance spans 10 and 8 pixels of
    // 3 and 6 slices of 5.5, that is the root of 900 + 576 + 1089, about 50.6.
    EXPECT_EQ(out.bits, 8);
    EXPECT_EQ(out.pixelX, c.pixel);
    EXPECT_EQ(out.pixelY, c.pixel);
    EXPECT_FLOAT_EQ(out.locations[6], 6 * c.sliceSpacing);

    // Danielsson's method ends every distance at a real feature voxel: never
    // below the exact distance, and above it by a fraction of a voxel at most.
    const double slack = 0.5 * std::max(double(c.pixel), double(c.sliceSpacing));
    const std::vector<Voxel> features = featuresOf(scene);
    double maxExact = 0.0;
    for (int z = 0; z < scene.slices; ++z)
        for (int y = 0; y < scene.height; ++y)
            for (int x = 0; x < scene.width; ++x) {
                const double exact = exactDistance(scene, x, y, z, features);
                maxExact = std::max(maxExact, exact);
                const int stored = out.at(x, y, z);
                // Stored values are truncated, so the bound is truncated too. The 1e-9 allows for
                // rounding at whole numbers: an exact distance of 3 gives a lower bound of 2, so a
                // value computed just under 3 still passes.
                EXPECT_GE(stored, int(std::floor(exact - 1e-9))) << x << "," << y << "," << z;
                // The slack is added before truncation: in the isotropic case an exact 3.2 allows
                // at most 3, while 3.6 allows 4.
                EXPECT_LE(stored, int(std::floor(exact + slack))) << x << "," << y << "," << z;
                if (scene.at(x, y, z)) {
                    EXPECT_EQ(stored, 0);
                }
            }
    // The header holds the maximum before truncation, as a float, so it is compared with the exact
    // value itself; 1e-4 covers the single precision.
    EXPECT_GE(largest, float(maxExact) - 1e-4f);
    EXPECT_LE(largest, float(maxExact + slack));
}

// The generator's function returns the row's name, so it becomes part of the test name and must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Voxels, DistmapGeometry,
                         ::testing::Values(GeometryCase{"isotropic", 1.0f, 1.0f},
                                           GeometryCase{"anisotropic_half_by_two", 0.5f, 2.0f},
                                           GeometryCase{"anisotropic_coarse", 3.0f, 5.5f}),
                         [](const ::testing::TestParamInfo<GeometryCase> &c) {
                             return std::string(c.param.name);
                         });

// The feature sits at x = 0 of a row 40 voxels long with pixels of 10, so distances reach 390 and
// more, past the 255 that 8 bits can hold.
TEST_F(Distmap, LargeDistancesAreWrittenWithSixteenBits) {
    Scene scene(40, 5, 4, 1);
    scene.pixelX = scene.pixelY = 10.0f;
    scene.at(0, 2, 1) = 1;
    scenetest::writeScene(path("in.IM0"), scene);
    CommandResult r = run({"in.IM0", "dist.IM0"});
    ASSERT_EQ(r.status, 0) << r.output;
    Scene out = scenetest::readScene(path("dist.IM0"));
    EXPECT_EQ(out.bits, 16);
    const std::vector<Voxel> features = featuresOf(scene);
    for (int z = 0; z < scene.slices; ++z)
        for (int y = 0; y < scene.height; ++y)
            for (int x = 0; x < scene.width; ++x) {
                const double exact = exactDistance(scene, x, y, z, features);
                EXPECT_GE(out.at(x, y, z), int(std::floor(exact - 1e-9))) << x << "," << y << "," << z;
                // The 5.0 is half the pixel size of 10, the same slack as in the geometry test. No
                // slice locations are set, so the slices are 1 apart.
                EXPECT_LE(out.at(x, y, z), int(std::floor(exact + 5.0))) << x << "," << y << "," << z;
            }
    // The voxel at the far end of the feature's own row is 39 steps of 10 away. Cut to 8 bits it
    // would read 390 - 256 = 134.
    EXPECT_EQ(out.at(39, 2, 1), 390);
}

// Features on the faces of the scene, where the filter alone goes wrong
// (the first row of the first slice above all): exact for one feature, and
// within Danielsson's slack for several.
struct FaceCase {
    const char *name;
    int width, height, slices;
    float pixel, sliceSpacing;
    // The features are placed by hand and also serve as the list for the brute-force distance, so
    // each must lie within width, height and slices.
    std::vector<Voxel> features;
};

void PrintTo(const FaceCase &c, std::ostream *os) { *os << c.name; }

class DistmapFaces : public Distmap, public ::testing::WithParamInterface<FaceCase> {};

TEST_P(DistmapFaces, DistancesMatchBruteForce) {
    const FaceCase &c = GetParam();
    Scene scene(c.width, c.height, c.slices, 1);
    scene.pixelX = scene.pixelY = c.pixel;
    for (int z = 0; z < c.slices; ++z) scene.locations.push_back(z * c.sliceSpacing);
    for (const Voxel &f : c.features) scene.at(f.x, f.y, f.z) = 1;
    float largest = 0.0f;
    Scene out = distanceMapOf(scene, &largest);

    const bool single = c.features.size() == 1;
    // With one feature no wrong neighbour can be picked, so only rounding is allowed for; with
    // several, a voxel may end at a feature slightly farther than the nearest.
    const double slack = single ? 1e-9 : 0.5 * std::max(double(c.pixel), double(c.sliceSpacing));
    double maxExact = 0.0;
    for (int z = 0; z < scene.slices; ++z)
        for (int y = 0; y < scene.height; ++y)
            for (int x = 0; x < scene.width; ++x) {
                const double exact = exactDistance(scene, x, y, z, c.features);
                maxExact = std::max(maxExact, exact);
                EXPECT_GE(out.at(x, y, z), int(std::floor(exact - 1e-9))) << x << "," << y << "," << z;
                EXPECT_LE(out.at(x, y, z), int(std::floor(exact + slack))) << x << "," << y << "," << z;
            }
    // For a single feature the header's maximum must match within float precision. With several it
    // may differ by the slack, since the farthest voxel may have been given a feature that is not
    // its nearest.
    EXPECT_NEAR(largest, maxExact, single ? 1e-4 : slack);
}

// In the first row the correct maximum is at (11, 11, 4): 8, 11 and 4 steps away, the root of 201
// or about 14.2, so a result near 39 cannot pass. The one-slice row checks the plane case, where
// the slice spacing counts as 1.
INSTANTIATE_TEST_SUITE_P(
    Features, DistmapFaces,
    ::testing::Values(
        // 12 x 12 x 5 with one feature at (3, 0, 0): the filter alone gives 39.3 at most.
        FaceCase{"first_row_of_first_slice", 12, 12, 5, 1.0f, 1.0f, {{3, 0, 0}}},
        FaceCase{"first_voxel", 12, 12, 5, 1.0f, 1.0f, {{0, 0, 0}}},
        FaceCase{"last_voxel_of_first_row", 12, 12, 5, 1.0f, 1.0f, {{11, 0, 0}}},
        FaceCase{"first_column", 12, 12, 5, 1.0f, 1.0f, {{0, 5, 2}}},
        FaceCase{"first_row_and_column_of_last_slice", 12, 12, 5, 1.0f, 1.0f, {{0, 0, 4}}},
        FaceCase{"first_slice_of_two", 7, 5, 2, 1.0f, 1.0f, {{0, 1, 0}}},
        FaceCase{"first_row_anisotropic", 9, 7, 4, 0.5f, 2.0f, {{5, 0, 0}}},
        FaceCase{"one_slice", 10, 6, 1, 1.0f, 1.0f, {{4, 0, 0}}},
        FaceCase{"several_on_faces", 12, 9, 4, 1.0f, 1.0f, {{3, 0, 0}, {0, 7, 3}, {11, 8, 0}, {6, 4, 0}}}),
    [](const ::testing::TestParamInfo<FaceCase> &c) { return std::string(c.param.name); });

// ------------------------------------------------------------ Voronoi map

TEST_F(Distmap, VoronoiMapOfABinarySceneIsOneObject) {
    // In binary mode ITK 5.2's filter gives every feature voxel the same
    // code, 1: all feature voxels form one object, and every voxel's nearest
    // object is that one.
    Scene scene = randomBinaryScene(10, 8, 6, 0.5f, 2.0f, 7u, 6);
    // The scene has several separate features, so a map that numbered them one by one would hold
    // values above 1 and fail below.
    scenetest::writeScene(path("in.IM0"), scene);
    CommandResult r = run({"in.IM0", "dist.IM0", "voronoi.IM0"});
    ASSERT_EQ(r.status, 0) << r.output;
    // The full directory listing is compared, so an additional visible file fails the test as well
    // as a missing map.
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"dist.IM0", "in.IM0", "voronoi.IM0"}));
    // This is the range line the writer prints for the Voronoi map, with its space before the line
    // end.
    EXPECT_NE(r.output.find("min=1.00, max=1.00 \n"), std::string::npos) << r.output;

    VHeader vh;
    Scene voronoi = scenetest::readScene(path("voronoi.IM0"), &vh);
    EXPECT_EQ(vh.scn.smallest_density_value[0], 1.0f);
    EXPECT_EQ(vh.scn.largest_density_value[0], 1.0f);
    scenetest::freeHeader(vh);
    EXPECT_EQ(voronoi.bits, 8);
    EXPECT_EQ(voronoi.width, 10);
    EXPECT_EQ(voronoi.slices, 6);
    EXPECT_EQ(voronoi.pixelX, 0.5f);
    EXPECT_FLOAT_EQ(voronoi.locations[1], 2.0f);
    // Compares the whole volume with a vector of the same length filled with 1, so a single voxel
    // with another label fails.
    EXPECT_EQ(voronoi.voxels, std::vector<uint16_t>(voronoi.voxels.size(), 1));
}

TEST_F(Distmap, FourthNameIsIgnoredAndTwoNamesWriteNoVoronoiMap) {
    Scene scene = randomBinaryScene(6, 5, 4, 1.0f, 1.0f, 3u, 3);
    scenetest::writeScene(path("in.IM0"), scene);

    CommandResult four = run({"in.IM0", "dist.IM0", "voronoi.IM0", "vector.IM0"});
    ASSERT_EQ(four.status, 0) << four.output;
    // vector.IM0 was named on the command line but must not appear in the directory.
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"dist.IM0", "in.IM0", "voronoi.IM0"}));
    // Kept as the reference for the three-name run, whose Voronoi map must hold the same voxel
    // data.
    const std::string voronoi = scenetest::sceneDataBytes(path("voronoi.IM0"));

    CommandResult three = run({"in.IM0", "dist3.IM0", "voronoi3.IM0"});
    ASSERT_EQ(three.status, 0) << three.output;
    EXPECT_EQ(scenetest::sceneDataBytes(path("voronoi3.IM0")), voronoi);
    // The descriptions differ: each holds its own command line.
    EXPECT_EQ(scenetest::sceneDataBytes(path("dist3.IM0")), scenetest::sceneDataBytes(path("dist.IM0")));

    CommandResult two = run({"in.IM0", "dist2.IM0"});
    ASSERT_EQ(two.status, 0) << two.output;
    // The runs share one directory, so the list holds the files of all three; voronoi2.IM0 is not
    // among them because the last run names no Voronoi map. dist.IM0 sorts before dist2.IM0 since
    // a dot precedes the digits.
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"dist.IM0", "dist2.IM0", "dist3.IM0", "in.IM0",
                                                       "voronoi.IM0", "voronoi3.IM0"}));
}

TEST_F(Distmap, PrintsRangesProgressAndTime) {
    Scene scene = randomBinaryScene(6, 5, 4, 1.0f, 1.0f, 5u, 2);
    scenetest::writeScene(path("in.IM0"), scene);
    CommandResult r = run({"in.IM0", "dist.IM0", "voronoi.IM0"});
    ASSERT_EQ(r.status, 0) << r.output;
    // The filter's name must start a line, either at the beginning of the output or after a line
    // end; the percentage itself is left open.
    EXPECT_TRUE(std::regex_search(r.output, std::regex("(^|\n)DanielssonDistanceMapImageFilter: [0-9]+%\n")))
        << r.output;
    const std::regex range("min=[0-9.]+, max=[0-9.]+ \n");
    // Counts the matches by iterating over them. Two maps are written and each write prints one
    // range line, so the count must be exactly 2.
    EXPECT_EQ(std::distance(std::sregex_iterator(r.output.begin(), r.output.end(), range), std::sregex_iterator()), 2)
        << r.output;
    // The closing anchor requires the time to be the last line, and the character class also
    // admits exponents such as 1e-05.
    EXPECT_TRUE(std::regex_search(r.output, std::regex("\nTotal computation time: [0-9.e+-]+\n$"))) << r.output;
    EXPECT_EQ(r.output.find("ORVELAN_ENV not set"), std::string::npos);
}

TEST_F(Distmap, SixteenBitValue256IsBackground) {
    // The reader keeps the low 8 bits: 256 is 0, like the background; 257 is 1.
    Scene wide(7, 6, 3, 16);
    // In the low 8 bits 257 is 1, while 256 and 512 are 0, so (1, 1, 0) is the only feature left,
    // the same one the narrow scene has.
    wide.at(1, 1, 0) = 257;
    wide.at(5, 4, 2) = 256;
    wide.at(3, 0, 1) = 512;
    Scene narrow(7, 6, 3, 1);
    narrow.at(1, 1, 0) = 1;
    scenetest::writeScene(path("wide.IM0"), wide);
    scenetest::writeScene(path("narrow.IM0"), narrow);
    ASSERT_EQ(run({"wide.IM0", "wide_dist.IM0"}).status, 0);
    ASSERT_EQ(run({"narrow.IM0", "narrow_dist.IM0"}).status, 0);
    // Voxel data is compared instead of whole files because the headers describe different command
    // lines. If 256 or 512 counted as a feature, the distances around those voxels would shrink.
    EXPECT_EQ(scenetest::sceneDataBytes(path("wide_dist.IM0")), scenetest::sceneDataBytes(path("narrow_dist.IM0")));
}

TEST_F(Distmap, SetsTheSuitesEnvironmentWhenUnset) {
    Scene scene = randomBinaryScene(5, 4, 3, 1.0f, 1.0f, 9u, 2);
    scenetest::writeScene(path("in.IM0"), scene);
    // env -u removes the variable for this one command, leaving the test process and the other
    // tests as they were.
    CommandResult r = run({"in.IM0", "dist.IM0"}, "env -u ORVELAN_ENV ");
    ASSERT_EQ(r.status, 0) << r.output;
    std::smatch m;
    // Anchored at the start, so the notice must come before any other output. The captured group
    // is the directory the program chose, used in the next check.
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex("^ORVELAN_ENV not set! \nsetting ORVELAN_ENV to (.+) \n")))
        << r.output;
    // Looks for a file inside the announced directory, so a path that is merely printed but does
    // not lead to the suite's files fails.
    struct stat st;
    EXPECT_EQ(::stat((m[1].str() + "/FILES/SCENE_V1.0.SPC").c_str(), &st), 0) << m[1];
    // Printed once: the writer finds the variable set by the reader.
    EXPECT_EQ(r.output.find("ORVELAN_ENV not set", 1), std::string::npos) << r.output;
    EXPECT_EQ(scenetest::readScene(path("dist.IM0")).width, 5);
}

TEST_F(Distmap, OutputsLieWhereTheInputLies) {
    // A scene placed off the origin with turned axes and slices from 40 mm:
    // both maps carry its domain and slice locations, so that their NIfTI
    // copies land on the input's affine.
    Scene scene(8, 6, 4, 1);
    scene.pixelX = scene.pixelY = 0.5f;
    scene.locations = {40.0f, 42.0f, 44.0f, 46.0f};
    // Origin (10, -20, 30), then the axes (0, 1, 0), (-1, 0, 0) and (0, 0, 1): a quarter turn in
    // the plane of the slices, so swapped or dropped axes show up in the comparison.
    const float domain[12] = {10.0f, -20.0f, 30.0f, 0.0f, 1.0f, 0.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    // 8 x 6 x 4 voxels at 1 bit each are 192 bits, which is the 24 bytes of data passed here.
    writeChangedScene(path("in.IM0"), scene, [&](VHeader &h) { std::copy(domain, domain + 12, h.scn.domain); },
                      6 * 4);
    CommandResult r = run({"in.IM0", "dist.IM0", "voronoi.IM0"});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char *output : {"dist.IM0", "voronoi.IM0"}) {
        VHeader vh;
        Scene out = scenetest::readScene(path(output), &vh);
        // Fatal, because the next check reads 12 floats through the pointer.
        ASSERT_TRUE(vh.scn.domain_valid && vh.scn.domain) << output;
        EXPECT_EQ(std::vector<float>(vh.scn.domain, vh.scn.domain + 12), std::vector<float>(domain, domain + 12))
            << output;
        scenetest::freeHeader(vh);
        EXPECT_EQ(out.locations, scene.locations) << output;
    }

    // The NIfTI header's voxel sizes (pixdim, bytes 76-107) and its qform and
    // sform (bytes 252-327) hold the placement.
    const std::string convert = scenetest::shellQuote(scenetest::programPath("im0convert"));
    CommandResult in = scenetest::runCommand("cd " + scenetest::shellQuote(dir) + " && " + convert + " in.IM0 in.nii");
    CommandResult out =
        scenetest::runCommand("cd " + scenetest::shellQuote(dir) + " && " + convert + " dist.IM0 dist.nii");
    ASSERT_EQ(in.status, 0) << in.output;
    ASSERT_EQ(out.status, 0) << out.output;
    const std::string a = scenetest::readFileBytes(path("in.nii")), b = scenetest::readFileBytes(path("dist.nii"));
    // 348 bytes is the size of a NIfTI-1 header. The check guards the substr calls below, which
    // would throw if a file ended before their start.
    ASSERT_GE(a.size(), 348u);
    ASSERT_GE(b.size(), 348u);
    // 32 bytes are the eight floats of pixdim; the next 76 bytes take in the two transform codes,
    // the quaternion and offset, and the three rows of the affine. The rest of the header is not
    // compared, since input and output differ in depth.
    EXPECT_EQ(a.substr(76, 32), b.substr(76, 32));
    EXPECT_EQ(a.substr(252, 76), b.substr(252, 76));
}

TEST_F(Distmap, UnderAnAddressSpaceLimitRunsOrEndsWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under the limit";
#endif
    // ITK's worker threads could not start under such a limit (an abort,
    // status 134); distmap starts none.
    scenetest::writeScene(path("small.IM0"), randomBinaryScene(20, 20, 10, 1.0f, 1.0f, 23u, 4));
    // ulimit -v counts in units of 1024 bytes, so the limit is about 102 million bytes. It is set
    // in the command's own shell and does not reach the test process.
    CommandResult small = run({"small.IM0", "dist.IM0", "voronoi.IM0"}, "ulimit -v 100000 && ");
    ASSERT_EQ(small.status, 0) << small.output;
    EXPECT_EQ(scenetest::readScene(path("dist.IM0")).width, 20);

    // Maps too large for the limit: one line and status 1.
    scenetest::writeScene(path("large.IM0"), randomBinaryScene(200, 200, 100, 1.0f, 1.0f, 29u, 4));
    // 200 x 200 x 100 is 4 million voxels, so a single volume of doubles takes 32 million bytes of
    // the limit.
    CommandResult large = run({"large.IM0", "large_dist.IM0"}, "ulimit -v 100000 && ");
    EXPECT_EQ(large.status, 1) << large.output;
    // The closing anchor makes this the last line of output, so nothing may be reported after it.
    EXPECT_TRUE(std::regex_search(
        large.output, std::regex("(^|\n)distmap: large.IM0: not enough memory for the distance maps of "
                                 "200 x 200 x 100 voxels\n$")))
        << large.output;
    // large_dist.IM0 must be absent: the run that fails for memory leaves no output behind.
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"dist.IM0", "large.IM0", "small.IM0", "voronoi.IM0"}));
}

// ------------------------------------------------------------ usage

TEST_F(Distmap, UsageWithFewerThanTwoNames) {
    const std::string program = scenetest::programPath("distmap");
    // The text starts with the program path exactly as the command gave it. The output is compared
    // as a whole, so the double spaces and the space before the line end count.
    const std::string usage = "Usage: " + program +
                              " inputImageFile outputDistanceMapImageFile  [outputVoronoiMapImageFilter]  "
                              "[outputVectorMapImageFilter] \n";
    CommandResult none = run({});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.output, usage);
    CommandResult one = run({"in.IM0"});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.output, usage);
}

// ------------------------------------------------------------ failures

struct FailureCase {
    const char *name;
    // Takes the base fixture because DistmapFailure is defined further down; rows that need its
    // helpers cast the pointer back.
    std::function<void(Distmap *, const std::string &)> make;  // writes the input file
    const char *message;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class DistmapFailure : public Distmap, public ::testing::WithParamInterface<FailureCase> {
public:
    static Scene good() {
        // 8 x 6 x 4 voxels at 1 bit are 24 bytes of data, which the default size in changed() and
        // the "22 of 24 items" row depend on.
        Scene s = randomBinaryScene(8, 6, 4, 1.0f, 1.0f, 11u, 3);
        return s;
    }
    void cutGood(const std::string &file, long bytes) {
        scenetest::writeScene(file, good());
        std::string all = scenetest::readFileBytes(file);
        // A positive count keeps that many bytes from the start; a negative one drops bytes from
        // the end, so -2 removes the last two bytes of voxel data.
        scenetest::writeFileBytes(file, all.substr(0, bytes < 0 ? all.size() + bytes : size_t(bytes)));
    }
    // The header is the good scene's with the change applied, but the data is the fixed fill of
    // writeChangedScene, enough to give the scene features.
    void changed(const std::string &file, const std::function<void(VHeader &)> &change, size_t bytes = 24) {
        writeChangedScene(file, good(), change, bytes);
    }
};

// A row whose input is the good scene with its header changed.
FailureCase headerCase(const char *name, void (*change)(VHeader &), const char *message) {
    // The cast is valid because the test passes its own fixture, which is a DistmapFailure.
    // Lambdas without captures convert to the plain function pointer, and that pointer is copied
    // into the closure.
    return FailureCase{name,
                       [change](Distmap *fx, const std::string &f) { static_cast<DistmapFailure *>(fx)->changed(f, change); },
                       message};
}

TEST_P(DistmapFailure, OneLineNonZeroStatusAndNoOutput) {
    const FailureCase &c = GetParam();
    c.make(this, path("in.IM0"));
    // Listed after the input is made and before the run, so the later comparison works both with
    // an input file and in the row where none exists.
    const std::vector<std::string> before = filesIn(dir);
    CommandResult r = run({"in.IM0", "dist.IM0", "voronoi.IM0"});
    EXPECT_NE(r.status, 0) << r.output;
    // A shell reports a program ended by a signal as 128 plus the signal number, 134 for an abort,
    // so a lower status means the program ended by itself.
    EXPECT_LT(r.status, 128) << "ended by a signal: " << r.output;
    // A message ending in '*' gives only the start of the line.
    const std::string expected = std::string("distmap: in.IM0: ") + c.message;
    if (expected.back() == '*') {
        // rfind limited to position 0 tests whether the output begins with the text. The next
        // check wants the first line end to be the last character, so there is exactly one line.
        EXPECT_EQ(r.output.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << r.output;
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
    } else {
        // Equality with the whole output rules out further lines, such as a range or progress line
        // printed before the failure.
        EXPECT_EQ(r.output, expected + "\n") << r.output;
    }
    EXPECT_EQ(filesIn(dir), before) << "an output was written";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DistmapFailure,
    ::testing::Values(
        FailureCase{"missing_file", [](Distmap *, const std::string &) {},
                    "cannot open the scene file (No such file or directory)"},
        FailureCase{"empty_file", [](Distmap *, const std::string &f) { scenetest::writeFileBytes(f, ""); },
                    "the header cannot be read (the file ends inside it or a read failed) (header result 2)"},
        FailureCase{"not_a_scene",
                    [](Distmap *, const std::string &f) {
                        // The text looks like the start of another image format. At 211 bytes the
                        // file is long enough to fail on its framing (result 100) and not, like
                        // the rows cut short, on its end (result 2).
                        scenetest::writeFileBytes(f, "P5 8 6 255\n" + std::string(200, '\x10'));
                    },
                    "not a scene file (header framing not as expected) (header result 100)"},
        FailureCase{"header_cut_early",
                    [](Distmap *fx, const std::string &f) { static_cast<DistmapFailure *>(fx)->cutGood(f, 30); },
                    "the header cannot be read (the file ends inside it or a read failed) (header result 2)"},
        FailureCase{"header_cut_in_scene_items",
                    [](Distmap *fx, const std::string &f) { static_cast<DistmapFailure *>(fx)->cutGood(f, 300); },
                    "the header cannot be read (the file ends inside it or a read failed) (header result 2)"},
        FailureCase{"needed_item_missing",
                    [](Distmap *fx, const std::string &f) {
                        // Clearing the valid flag keeps the item out of the written header, though
                        // its value is still in memory.
                        static_cast<DistmapFailure *>(fx)->changed(f, [](VHeader &h) { h.scn.xypixsz_valid = 0; });
                    },
                    "the header lacks item (0029,0110), which the reader needs (header result 104)"},
        FailureCase{"two_dimensional",
                    [](Distmap *fx, const std::string &f) {
                        static_cast<DistmapFailure *>(fx)->changed(f, [](VHeader &h) { h.scn.dimension = 2; });
                    },
                    "a scene of dimension 2; only 3-D scenes are taken"},
        FailureCase{"negative_rows",
                    [](Distmap *fx, const std::string &f) {
                        static_cast<DistmapFailure *>(fx)->changed(f, [](VHeader &h) { h.scn.xysize[1] = -6; });
                    },
                    "invalid scene extents 8 x -6 x 4"},
        FailureCase{"zero_slices",
                    [](Distmap *fx, const std::string &f) {
                        static_cast<DistmapFailure *>(fx)->changed(f, [](VHeader &h) {
                            // Both fields are changed together so that the header claims no slices
                            // and carries no locations for them.
                            h.scn.num_of_subscenes[0] = 0;
                            h.scn.loc_of_subscenes_valid = 0;
                        });
                    },
                    // No slice, so no slice location: the item is missing.
                    "the header lacks item (0029,0120), which the reader needs (header result 104)"},
        FailureCase{"two_slices_at_one_location",
                    [](Distmap *fx, const std::string &f) {
                        // Equal locations for the first two slices make the slice spacing 0, which
                        // would put those slices at distance 0 from each other.
                        static_cast<DistmapFailure *>(fx)->changed(f, [](VHeader &h) {
                            h.scn.loc_of_subscenes[1] = h.scn.loc_of_subscenes[0];
                        });
                    },
                    "voxel spacing 1 x 1 x 0 cannot be used (a spacing of 0)"},
        FailureCase{"no_feature_voxel",
                    [](Distmap *, const std::string &f) { scenetest::writeScene(f, Scene(8, 6, 4, 1)); },
                    "the scene has no feature voxel (every voxel is 0), so there is no distance to measure"},
        headerCase("infinite_pixel_size", [](VHeader &h) { h.scn.xypixsz[1] = std::numeric_limits<float>::infinity(); },
                   "the pixel size 1 x inf is not a finite number"),
        headerCase("nan_pixel_size", [](VHeader &h) { h.scn.xypixsz[0] = std::numeric_limits<float>::quiet_NaN(); },
                   "the pixel size nan x 1 is not a finite number"),
        headerCase("nan_slice_location",
                   [](VHeader &h) { h.scn.loc_of_subscenes[2] = std::numeric_limits<float>::quiet_NaN(); },
                   "the location of slice 2 (nan) is not a finite number"),
        headerCase("infinite_first_slice_location",
                   [](VHeader &h) { h.scn.loc_of_subscenes[0] = -std::numeric_limits<float>::infinity(); },
                   "the location of slice 0 (-inf) is not a finite number"),
        FailureCase{"voxel_data_short",
                    [](Distmap *fx, const std::string &f) { static_cast<DistmapFailure *>(fx)->cutGood(f, -2); },
                    "voxel data shorter than the header says (22 of 24 items)"},
        FailureCase{"huge_extents",
                    [](Distmap *fx, const std::string &f) {
                        static_cast<DistmapFailure *>(fx)->changed(f, [](VHeader &h) {
                            // The header now claims 32767 x 32767 x 4 voxels of 2 bytes, about 8.6
                            // billion bytes, over 24 bytes of data. The message "*" accepts any
                            // reason, as long as it is one line that names the input.
                            h.scn.xysize[0] = h.scn.xysize[1] = 32767;
                            h.scn.num_of_bits = 16;
                        });
                    },
                    "*"}),
    [](const ::testing::TestParamInfo<FailureCase> &c) { return std::string(c.param.name); });

TEST_F(Distmap, OutputThatCannotBeCreatedIsReportedTheOtherIsWritten) {
    Scene scene = randomBinaryScene(6, 5, 4, 1.0f, 1.0f, 13u, 2);
    scenetest::writeScene(path("in.IM0"), scene);
    // Only the first output lies in a missing directory, so the work is still worth doing: the
    // Voronoi map is written and the time printed, yet the status is 1.
    CommandResult r = run({"in.IM0", "no/such/dir/dist.IM0", "voronoi.IM0"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Could not open output file!\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Total computation time: "), std::string::npos) << r.output;
    EXPECT_EQ(scenetest::readScene(path("voronoi.IM0")).width, 6);
}

// A folder that takes none of the maps (read-only where the test runs as
// a user, missing in any case): the run ends before the work, with the
// writer's lines, and the map there before stays.
TEST_F(Distmap, OutputsThatCannotBeCreatedEndTheRunBeforeTheWork) {
    Scene scene = randomBinaryScene(6, 5, 4, 1.0f, 1.0f, 19u, 2);
    scenetest::writeScene(path("in.IM0"), scene);
    ASSERT_EQ(::mkdir(path("out").c_str(), 0700), 0);
    scenetest::writeFileBytes(path("out/dist.IM0"), "an earlier map");
    // Without write permission no new file can be created in the folder, although the earlier map
    // can still be read. The permission is given back before the end.
    ASSERT_EQ(::chmod(path("out").c_str(), 0500), 0);
    // A superuser can write regardless of the mode, so a trial with touch decides whether the
    // permission case is run at all.
    const bool readOnly = scenetest::runCommand("touch " + scenetest::shellQuote(path("out/x")) + " 2>&1").status != 0;
    struct Case {
        std::vector<std::string> args;
        // One report is expected for each output named, so a run with two must not stop at the
        // first that fails.
        size_t reports;
        const char *says;
    };
    std::vector<Case> cases = {{{"in.IM0", "none/dist.IM0"}, 1, "none/dist.IM0: No such file or directory"},
                               {{"in.IM0", "none/dist.IM0", "none/vor.IM0"}, 2, "none/vor.IM0: No such file"}};
    if (readOnly) cases.push_back({{"in.IM0", "out/dist.IM0", "out/vor.IM0"}, 2, "out/dist.IM0: Permission denied"});
    for (const Case &c : cases) {
        CommandResult r = run(c.args);
        EXPECT_EQ(r.status, 1) << r.output;
        size_t reports = 0;
        // Each search starts one character after the previous match, which is enough to count
        // separate occurrences and ends when find returns npos.
        for (size_t at = 0; (at = r.output.find("Could not open output file!\n", at)) != std::string::npos; ++at)
            ++reports;
        EXPECT_EQ(reports, c.reports) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        // The progress line carries the filter's name, so its absence shows that the distance
        // computation did not start.
        EXPECT_EQ(r.output.find("DanielssonDistanceMapImageFilter"), std::string::npos) << "the work was done\n"
                                                                                        << r.output;
    }
    ::chmod(path("out").c_str(), 0700);
    EXPECT_EQ(scenetest::readFileBytes(path("out/dist.IM0")), "an earlier map");
}

TEST_F(Distmap, FailedWriteEndsWithALineNamingTheFile) {
    struct stat st;
    // /dev/full is a Linux device that accepts being opened but fails writes for lack of space,
    // which exercises the write path and not the creation path. Systems without it skip the test.
    if (::stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
    Scene scene = randomBinaryScene(6, 5, 4, 1.0f, 1.0f, 17u, 2);
    scenetest::writeScene(path("in.IM0"), scene);
    CommandResult r = run({"in.IM0", "/dev/full", "voronoi.IM0"});
    EXPECT_EQ(r.status, 1) << r.output;
    // The error must be the last line and name the output, not the input. The leading line end
    // means that other output came first.
    EXPECT_TRUE(std::regex_search(r.output, std::regex("\ndistmap: /dev/full: [^\n]+\n$"))) << r.output;
    // The time is printed only by runs that reach their end; a failed write stops before that.
    EXPECT_EQ(r.output.find("Total computation time"), std::string::npos) << r.output;
}

}  // namespace
