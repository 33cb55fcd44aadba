// slabdist's float run end to end: the real program under mpiexec on small
// scenes of anisotropic voxels and uneven slices, its images read back and
// compared to the bit with the distance kernel run in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "distkernel.h"
#include "float_file.h"
#include "scene_fixture.h"

using namespace scenetest;

namespace {

// The scene depends only on its arguments: std::mt19937 gives the same numbers for a seed on every
// platform, and the draws don't depend on bits, so one seed places the same balls at each depth.
// There is always something to measure. A ball covers at least its own centre, and five balls of
// radius 4 or less cover at most 5 * 257 = 1285 of the 1287 voxels, so object and background both
// exist.
Scene labelScene(int bits, unsigned seed) {
    Scene s(13, 11, 9, bits);
    s.pixelX = 0.8f;
    s.pixelY = 0.7f;
    // One position per slice, as gridOf and bruteBoundary need. The gaps are 2.5 mm except 7.5 to
    // 11 and 18.5 to 22, which are 3.5 mm, so a transform that assumed one slice spacing would
    // give other distances.
    s.locations = {0.0f, 2.5f, 5.0f, 7.5f, 11.0f, 13.5f, 16.0f, 18.5f, 22.0f};
    std::mt19937 rng(seed);
    const uint16_t values[] = {1, 2, 300};
    for (int b = 0; b < 5; ++b) {
        // Declarators in one declaration are evaluated left to right, so the four draws keep a
        // fixed order; passed as arguments of one call they would not. Centre and radius are in
        // voxels, which makes the balls ellipsoids in mm.
        double cx = rng() % 13, cy = rng() % 11, cz = rng() % 9, r = 1.0 + rng() % 4;
        // Labels repeat over the five balls: 1, 2, 300, 1, 2 at 16 bits and 1, 2, 1, 2, 1 at 8
        // bits, where 300 would not fit. Where balls overlap the later one wins, so different
        // labels can touch.
        uint16_t label = bits == 1 ? 1 : values[b % (bits == 16 ? 3 : 2)];
        for (int k = 0; k < 9; ++k)
            for (int j = 0; j < 11; ++j)
                for (int i = 0; i < 13; ++i)
                    if ((i - cx) * (i - cx) + (j - cy) * (j - cy) + (k - cz) * (k - cz) <= r * r) s.at(i, j, k) = label;
    }
    return s;
}

// With voxels set the uniform grid is returned as it is and the scene's spacing is ignored,
// matching a run with --voxels. Otherwise s.locations must hold one position per slice.
distkernel::Grid gridOf(const Scene &s, bool voxels) {
    distkernel::Grid g = distkernel::uniformGrid(s.width, s.height, s.slices);
    if (voxels) return g;
    g.sx = s.pixelX;
    g.sy = s.pixelY;
    g.z.assign(s.locations.begin(), s.locations.end());
    return g;
}

// Failures here are recorded but don't stop the test: the ASSERT macros need a function returning
// void, so a bad read still returns what was read and the caller's comparison runs on it.
template <typename T>
std::vector<T> readBack(const std::string &path, floatfile::VoxelType type) {
    floatfile::ImageShape shape;
    std::vector<unsigned char> bytes;
    std::string why = floatfile::readImage(path, shape, bytes);
    EXPECT_EQ(why, "");
    EXPECT_TRUE(shape.type == type) << path;
    // Counts whole elements, so 5148 bytes give 1287 floats. The bytes are copied rather than
    // cast, which avoids alignment and aliasing trouble.
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

// The kernel's images of a scene run whole: the distances (sign, sites,
// squared) and the nearest labelled voxel's label.
template <typename Label>
struct KernelImages {
    // One element per voxel, in the order of Scene::voxels, which is also the order the images
    // read back are compared in.
    std::vector<float> distances;
    std::vector<Label> nearest;
};

// Runs the kernel twice because the two images can need different sites: the distances use the
// caller's, while the nearest label is always taken over the labelled voxels.
template <typename Label>
KernelImages<Label> kernelImages(const Scene &s, const distkernel::Grid &g, distkernel::Sign sign,
                                 distkernel::Sites sites, bool squared = false) {
    // Converts voxel by voxel, so Label must hold the scene's largest value: 300 put into a
    // uint8_t would become 44.
    std::vector<Label> labels(s.voxels.begin(), s.voxels.end());
    KernelImages<Label> images;
    // Both vectors get their final size before their data pointers are handed to the kernel; a
    // later resize could move the storage and leave those pointers dangling.
    images.distances.resize(labels.size());
    images.nearest.resize(labels.size());
    distkernel::Outputs<Label> out;
    out.distance = images.distances.data();
    out.sign = sign;
    out.value = squared ? distkernel::Value::Squared : distkernel::Value::Distance;
    distkernel::transform(labels.data(), g, sites, out);
    distkernel::Outputs<Label> near;
    near.nearestLabel = images.nearest.data();
    distkernel::transform(labels.data(), g, distkernel::Sites::Labelled, near);
    return images;
}

// One run described twice: args goes to the program, the other settings to the kernel. The two
// must be changed together, since a mismatch shows only as differing images.
struct FloatCase {
    const char *name;
    int bits;
    std::string args;  // after "in.IM0 out.nii 0"
    distkernel::Sign sign;
    distkernel::Sites sites;
    // The first two mirror --squared and --voxels; nearest says that args also asks for near.nii,
    // so the test reads it.
    bool squared, voxels, nearest;
};

// For the tests that take their process count from testProcesses(); those with counts of their own
// use plain TEST or the other fixture.
class SlabdistFloatProcessCounts : public ::testing::Test {
protected:
    void SetUp() override { useShippedEnvironment(); }
};

// Every count of processes gives the images of the kernel, to the bit.
TEST_F(SlabdistFloatProcessCounts, GiveTheKernelsImages) {
    using distkernel::Sign;
    using distkernel::Sites;
    const int np = testProcesses();
    const FloatCase cases[] = {
        {"signed", 1, "2 --float", Sign::Signed, Sites::OtherLabel, false, false, false},
        {"outside nearest", 1, "0 --float --nearest near.nii", Sign::Outside, Sites::Labelled, false, false, true},
        {"inside squared voxels", 1, "1 --float --squared --voxels", Sign::Inside, Sites::OtherLabel, true, true, false},
        {"labels nearest 16", 16, "2 --float --labels --nearest near.nii", Sign::Signed, Sites::OtherLabel, false, false,
         true},
        {"labels 8", 8, "2 --float --labels", Sign::Signed, Sites::OtherLabel, false, false, false},
    };
    for (const FloatCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", np " + std::to_string(np));
        Scene s = labelScene(c.bits, 5);
        std::string dir = makeTempDir("float");
        writeScene(dir + "/in.IM0", s);
        // A count of 0 or less starts the program directly, without mpiexec.
        std::string launcher = np > 0 ? mpiexec(np) + " " : std::string();
        CommandResult r = runCommand("cd " + shellQuote(dir) + " && " + launcher + shellQuote(programPath("slabdist")) +
                                         " in.IM0 out.nii 0 " + c.args,
                                     60);
        // Ends the whole test, not just this case, since there are no images worth comparing after
        // a failed run.
        ASSERT_EQ(r.status, 0) << r.output;

        // uint16_t holds the labels of all three depths, so one instantiation serves every case.
        const KernelImages<uint16_t> k = kernelImages<uint16_t>(s, gridOf(s, c.voxels), c.sign, c.sites, c.squared);
        const std::vector<float> &expected = k.distances;
        const std::vector<uint16_t> &nearest = k.nearest;

        EXPECT_EQ(readBack<float>(dir + "/out.nii", floatfile::VoxelType::Float32), expected);
        // The nearest image has the scene's own depth: 16-bit labels come back as UInt16, a binary
        // scene's as UInt8, so the expected type differs by case.
        if (c.nearest && c.bits == 16) {
            EXPECT_EQ(readBack<uint16_t>(dir + "/near.nii", floatfile::VoxelType::UInt16), nearest);
        }
        if (c.nearest && c.bits == 1) {
            // Narrowing loses nothing here, as a binary scene has only the values 0 and 1.
            std::vector<uint8_t> bytes(nearest.begin(), nearest.end());
            EXPECT_EQ(readBack<uint8_t>(dir + "/near.nii", floatfile::VoxelType::UInt8), bytes);
        }
    }
}

// The signed distance in mm from each voxel's centre to the nearest
// midpoint of a face between a voxel of the object and one of the
// background, by trying every face.
std::vector<float> bruteBoundary(const Scene &s) {
    struct Point {
        double x, y, z;
    };
    // Each face is found once, from its lower voxel looking towards +x, +y and +z. The outer
    // border of the scene is not a face.
    std::vector<Point> faces;
    auto zAt = [&](int k) { return double(s.locations[size_t(k)]); };
    for (int z = 0; z < s.slices; ++z)
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                const bool in = s.at(x, y, z) != 0;
                if (x + 1 < s.width && (s.at(x + 1, y, z) != 0) != in)
                    faces.push_back({(x + 0.5) * s.pixelX, y * double(s.pixelY), zAt(z)});
                if (y + 1 < s.height && (s.at(x, y + 1, z) != 0) != in)
                    faces.push_back({x * double(s.pixelX), (y + 0.5) * s.pixelY, zAt(z)});
                // The midpoint is halfway between the two slice positions, not a fixed step:
                // between slices 3 and 4 it is (7.5 + 11) / 2 = 9.25 mm.
                if (z + 1 < s.slices && (s.at(x, y, z + 1) != 0) != in)
                    faces.push_back({x * double(s.pixelX), y * double(s.pixelY), (zAt(z) + zAt(z + 1)) / 2});
            }
    // Filled with x fastest, then y, then z; the test compares by index, so this order has to
    // match the image's.
    std::vector<float> d;
    for (int z = 0; z < s.slices; ++z)
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                // Only a start value above any real squared distance. The scene must have at least
                // one face, which labelScene ensures by leaving both object and background.
                double best = 1e300;
                for (const Point &f : faces) {
                    double dx = f.x - x * double(s.pixelX), dy = f.y - y * double(s.pixelY), dz = f.z - zAt(z);
                    best = std::min(best, dx * dx + dy * dy + dz * dz);
                }
                // All the work is in double and rounded to float once, here. The result is never
                // zero: a face lies half a step from any centre along its normal, so at least 0.35
                // mm away, and the sign always tells inside from outside.
                float v = float(std::sqrt(best));
                d.push_back(s.at(x, y, z) != 0 ? -v : v);
            }
    return d;
}

// The digital-boundary transform in mm on uneven slices, at every count.
TEST_F(SlabdistFloatProcessCounts, BoundaryInMillimetres) {
    const int np = testProcesses();
    Scene s = labelScene(1, 8);
    std::string dir = makeTempDir("boundary");
    writeScene(dir + "/in.IM0", s);
    std::string launcher = np > 0 ? mpiexec(np) + " " : std::string();
    CommandResult r = runCommand("cd " + shellQuote(dir) + " && " + launcher + shellQuote(programPath("slabdist")) +
                                     " in.IM0 out.nii 0 3 --float",
                                 60);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<float> got = readBack<float>(dir + "/out.nii", floatfile::VoxelType::Float32);
    std::vector<float> expected = bruteBoundary(s);
    // Guards the loop below, which indexes expected by the size of got.
    ASSERT_EQ(got.size(), expected.size());
    // The reference is computed by another method, so equality to the bit can't be asked. The
    // tolerance is relative, and stays above zero because no expected distance is zero: 0.35 mm
    // allows 3.5e-6 mm.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-5 * std::fabs(expected[i])) << i;
    // To the bit the image of the master alone.
    CommandResult alone = runCommand("cd " + shellQuote(dir) + " && " + shellQuote(programPath("slabdist")) +
                                         " in.IM0 alone.nii 0 3 --float",
                                     60);
    ASSERT_EQ(alone.status, 0) << alone.output;
    EXPECT_EQ(got, readBack<float>(dir + "/alone.nii", floatfile::VoxelType::Float32));
}

// Slaves that cannot open the master's staged outputs (rank 2, as on
// another host) or whose writes into them fail (rank 1) send their rows to
// the master instead; rank 3 writes its own: the 8-bit and the float
// outputs are those of the kernel, as in a run where every slave joins.
TEST(SlabdistOutputs, SlavesThatCannotWriteSendTheirRows) {
    useShippedEnvironment();
    Scene s = labelScene(16, 3);
    std::string dir = makeTempDir("joined");
    writeScene(dir + "/in.IM0", s);
    // A second, binary scene for the 8-bit output, which is written by a run without --float.
    Scene binary = labelScene(1, 4);
    writeScene(dir + "/bin.IM0", binary);
    // These are shell assignments put before a command. The ${...:+...} part keeps options already
    // set and adds a colon, and expands to nothing when there are none. verify_asan_link_order=0
    // is needed because AddressSanitizer otherwise stops when a preloaded library comes before its
    // runtime.
    const std::string shim = "LD_PRELOAD=" + shellQuote(SYSCALL_SHIM_LIBRARY) +
                             " FAIL_JOIN_RANK=2 FAIL_PWRITE_RANK=1 ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}"
                             "verify_asan_link_order=0\" ";
    // Four processes are the fewest that give one slave of each kind: rank 1 failing to write,
    // rank 2 failing to open, rank 3 writing its own rows.
    const std::string slabdist = mpiexec(4) + " " + shellQuote(programPath("slabdist"));
    // The empty environment must come first: that round makes alone.IM0, which both rounds compare
    // with.
    for (const std::string &env : {std::string(), shim}) {
        SCOPED_TRACE(env.empty() ? "every slave joins" : "ranks 1 and 2 send their rows");
        // env is repeated because a shell assignment covers only the command it precedes. With &&
        // the status is zero only if both runs succeed.
        CommandResult r = runCommand("cd " + shellQuote(dir) + " && " + env + slabdist +
                                         " in.IM0 out.nii 0 2 --float --labels --nearest near.nii && " + env + slabdist +
                                         " bin.IM0 out.IM0 0 0",
                                     60);
        ASSERT_EQ(r.status, 0) << r.output;
        const KernelImages<uint16_t> k =
            kernelImages<uint16_t>(s, gridOf(s, false), distkernel::Sign::Signed, distkernel::Sites::OtherLabel);
        EXPECT_EQ(readBack<float>(dir + "/out.nii", floatfile::VoxelType::Float32), k.distances);
        EXPECT_EQ(readBack<uint16_t>(dir + "/near.nii", floatfile::VoxelType::UInt16), k.nearest);
        const std::string eight = readFileBytes(dir + "/out.IM0");
        ASSERT_FALSE(eight.empty());
        if (env.empty()) {
            CommandResult alone = runCommand("cd " + shellQuote(dir) + " && " + shellQuote(programPath("slabdist")) +
                                                 " bin.IM0 alone.IM0 0 0",
                                             60);
            ASSERT_EQ(alone.status, 0) << alone.output;
        }
        // The header names its own file; the voxels are the last bytes.
        const std::string alone = readFileBytes(dir + "/alone.IM0");
        // The 8-bit image has one byte per voxel, so this is also the length of the tail to
        // compare.
        const size_t voxels = binary.voxels.size();
        // The size checks come before the subtractions below: on a shorter file the unsigned
        // difference would wrap and substr would throw.
        ASSERT_GE(alone.size(), voxels);
        ASSERT_GE(eight.size(), voxels);
        EXPECT_TRUE(eight.substr(eight.size() - voxels) == alone.substr(alone.size() - voxels));
    }
}

// Scenes with fewer slices or rows than slaves (some slaves own none):
// the float run's images are the kernel's on the whole scene at every count.
TEST(SlabdistOutputs, SlavesWithoutSlicesOrRowsGiveTheWholeTransform) {
    useShippedEnvironment();
    // With 4 slaves at np 5, thin has only 2 rows, flat only 2 slices and needle a single row, so
    // shares by slice and by row both run out.
    Scene thin(6, 2, 9, 1), flat(3, 7, 2, 1), needle(1, 1, 5, 1);
    thin.at(1, 0, 4) = thin.at(5, 1, 8) = 1;
    flat.at(2, 6, 1) = 1;
    needle.at(0, 0, 3) = 1;
    for (const Scene *s : {&thin, &flat, &needle}) {
        // Computed once per scene, as the expected images don't depend on the process count. The
        // grid is uniform to match --voxels below.
        const KernelImages<uint8_t> k =
            kernelImages<uint8_t>(*s, gridOf(*s, true), distkernel::Sign::Signed, distkernel::Sites::OtherLabel);
        for (int np : {2, 4, 5}) {
            SCOPED_TRACE(std::to_string(s->width) + "x" + std::to_string(s->height) + "x" + std::to_string(s->slices) +
                         ", np " + std::to_string(np));
            std::string dir = makeTempDir("shapes");
            writeScene(dir + "/in.IM0", *s);
            CommandResult r = runCommand("cd " + shellQuote(dir) + " && " + mpiexec(np) + " " +
                                             shellQuote(programPath("slabdist")) +
                                             " in.IM0 out.nii 0 2 --float --voxels --nearest near.nii",
                                         60);
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(readBack<float>(dir + "/out.nii", floatfile::VoxelType::Float32), k.distances);
            EXPECT_EQ(readBack<uint8_t>(dir + "/near.nii", floatfile::VoxelType::UInt8), k.nearest);
            // The boundary's image, to the bit that of the master alone.
            r = runCommand("cd " + shellQuote(dir) + " && " + mpiexec(np) + " " + shellQuote(programPath("slabdist")) +
                               " in.IM0 b.nii 0 3 --float && " + shellQuote(programPath("slabdist")) +
                               " in.IM0 alone.nii 0 3 --float",
                           60);
            ASSERT_EQ(r.status, 0) << r.output;
            // The kernel images above don't cover distType 3, so the reference is the program's
            // own run without mpiexec.
            EXPECT_EQ(readBack<float>(dir + "/b.nii", floatfile::VoxelType::Float32),
                      readBack<float>(dir + "/alone.nii", floatfile::VoxelType::Float32));
        }
    }
}

class SlabdistFloat : public ::testing::Test {
protected:
    void SetUp() override { useShippedEnvironment(); }
};

// Nothing to measure to, and the options of the float run without --float:
// one line each, a failed status and no output.
TEST_F(SlabdistFloat, RefusesWithOneLine) {
    struct Row {
        int fill;  // voxel value everywhere
        int bits;
        std::string args;
        // Searched for with a newline after it, so it must end its line; other output around it is
        // allowed.
        std::string line;
    };
    const Row rows[] = {
        {0, 1, "2 --float", "ERROR: The input image in.IM0 has no object voxel: there is no distance to measure."},
        {1, 1, "2 --float", "ERROR: The input image in.IM0 has no background voxel: there is no distance to measure."},
        {7, 8, "1 --float --labels",
         "ERROR: The input image in.IM0 holds one label and no background: there is no distance to measure."},
        {1, 1, "2 --labels", "--labels, --squared, --voxels, --nearest and --spacing go with --float"},
        {1, 1, "3 --float", "ERROR: The input image in.IM0 has no background voxel: there is no boundary to measure to."},
        {2, 8, "3 --float --labels",
         "ERROR: distType 3 (the digital boundary) takes a binary scene, without --labels or --nearest."},
    };
    for (const Row &row : rows) {
        Scene s(6, 5, 4, row.bits);
        // One value everywhere leaves no second kind of voxel, which is what the refusals about
        // missing object, background or boundary rest on.
        for (auto &v : s.voxels) v = static_cast<uint16_t>(row.fill);
        std::string dir = makeTempDir("refuse");
        writeScene(dir + "/in.IM0", s);
        CommandResult r = runCommand("cd " + shellQuote(dir) + " && " + mpiexec(2) + " " +
                                         shellQuote(programPath("slabdist")) + " in.IM0 out.nii 0 " + row.args,
                                     60);
        // EXPECT rather than ASSERT, so one wrong row doesn't hide the others.
        EXPECT_NE(r.status, 0) << row.args;
        EXPECT_NE(r.output.find(row.line + "\n"), std::string::npos) << r.output;
        EXPECT_TRUE(readFileBytes(dir + "/out.nii").empty()) << row.args;
    }
}

}  // namespace
