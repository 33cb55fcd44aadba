// slabdist end to end: the real program under mpiexec on tiny scenes, its
// output read back with the library.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "scene_fixture.h"
#include "slabdist_kernels.h"

using namespace scenetest;

namespace {

// A binary scene of random blobs: a few balls of random centres and radii.
Scene blobScene(int w, int h, int z, unsigned seed) {
    Scene s(w, h, z, 1);
    std::mt19937 rng(seed);
    for (int b = 0; b < 3; ++b) {
        double cx = rng() % w, cy = rng() % h, cz = rng() % z, r = 1.0 + rng() % 3;
        for (int k = 0; k < z; ++k)
            for (int j = 0; j < h; ++j)
                for (int i = 0; i < w; ++i)
                    if ((i - cx) * (i - cx) + (j - cy) * (j - cy) + (k - cz) * (k - cz) <= r * r) s.at(i, j, k) = 1;
    }
    return s;
}

// Runs slabdist in dir; np 0 runs it without the launcher.
CommandResult runSlabdist(const std::string &dir, int np, const std::string &args) {
    std::string launcher = np > 0 ? mpiexec(np) + " " : std::string();
    return runCommand("cd " + shellQuote(dir) + " && " + launcher + shellQuote(programPath("slabdist")) + " " + args,
                      60);
}

// The output bytes the transform must give, computed with the kernels.
std::vector<unsigned char> expectedOutput(const Scene &s, bool boundary, float *largest = nullptr) {
    int64_t nx = s.width, ny = s.height, nz = s.slices, n = nx * ny * nz;
    std::vector<unsigned char> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[i] = s.voxels[i] ? 255 : 0;
    std::vector<float> dist(static_cast<size_t>(n));
    if (boundary) {
        std::vector<unsigned char> mask(static_cast<size_t>(8 * n));
        slabdist::boundaryFeatureMask(v.data(), nx, ny, nz, mask.data());
        std::vector<float> sq(static_cast<size_t>(8 * n));
        slabdist::slabTransform(mask.data(), 2 * nx, 2 * ny, 2 * nz, sq.data(), nullptr);
        slabdist::finishBoundaryTransform(sq.data(), v.data(), nx, ny, nz, dist.data());
    } else {
        std::vector<unsigned char> mask(static_cast<size_t>(n));
        slabdist::voxelFeatureMask(v.data(), nx, ny, nz, mask.data());
        slabdist::slabTransform(mask.data(), nx, ny, nz, dist.data(), nullptr);
        slabdist::finishVoxelTransform(dist.data(), v.data(), nx, ny, nz);
    }
    float m = slabdist::largestMagnitude(dist.data(), n);
    if (largest) *largest = m;
    std::vector<unsigned char> out(static_cast<size_t>(n));
    slabdist::scaleMagnitudes(dist.data(), n, m, out.data());
    return out;
}

int countLines(const std::string &text, const std::string &line) {
    int n = 0;
    for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++n;
    return n;
}

}  // namespace

class SlabdistE2E : public ::testing::Test {
protected:
    void SetUp() override { useShippedEnvironment(); }
};

// One case per process count (CMakeLists.txt), without the launcher (0)
// too. Slices of 7 x 5 voxels (35, not a multiple of 8) and 3 slices, fewer
// than the 4 slaves of a job of 5: every count gives the transform of the
// scene.
class SlabdistProcessCounts : public SlabdistE2E {};

TEST_F(SlabdistProcessCounts, GiveTheTransform) {
    const int np = testProcesses();
    Scene s = blobScene(7, 5, 3, 4);
    for (int distType : {0, 3}) {
        std::vector<unsigned char> expected = expectedOutput(s, distType == 3);
        {
            std::string dir = makeTempDir("counts");
            writeScene(dir + "/in.IM0", s);
            CommandResult r = runSlabdist(dir, np, "in.IM0 out.IM0 0 " + std::to_string(distType));
            ASSERT_EQ(r.status, 0) << "np " << np << "\n" << r.output;
            int slaves = std::max(np - 1, 0);
            EXPECT_EQ(countLines(r.output, "master 0: attempting to send\n"), slaves) << r.output;
            EXPECT_EQ(countLines(r.output, "master 0: attempting to receive\n"), slaves);
            EXPECT_EQ(countLines(r.output, ": elapsed time="), 1);
            std::string data = sceneDataBytes(dir + "/out.IM0");
            ASSERT_EQ(data.size(), 7u * 5u * 3u);
            EXPECT_EQ(std::vector<unsigned char>(data.begin(), data.end()), expected)
                << "distType " << distType << ", np " << np;
        }
    }
}

// The master's own passes on 1, 2, 3 and 7 threads (ORVELAN_MASTER_THREADS),
// in jobs of one process and of three: the same output files to the byte.
// 150 x 100 slices of a 40-slice scene hold more column blocks of the pass
// across slices than threads.
TEST_F(SlabdistE2E, MasterThreadCountsGiveIdenticalFiles) {
    Scene s = blobScene(150, 100, 40, 9);
    for (int distType : {0, 3}) {
        std::string first;
        for (int np : {1, 3})
            for (int threads : {1, 2, 3, 7}) {
                std::string dir = makeTempDir("threads");
                writeScene(dir + "/in.IM0", s);
                CommandResult r = runCommand("cd " + shellQuote(dir) + " && ORVELAN_MASTER_THREADS=" + std::to_string(threads) +
                                   " " + mpiexec(np) + " " + shellQuote(programPath("slabdist")) +
                                   " in.IM0 out.IM0 0 " + std::to_string(distType),
                               60);
                ASSERT_EQ(r.status, 0) << "np " << np << ", " << threads << " threads\n" << r.output;
                std::string bytes = readFileBytes(dir + "/out.IM0");
                if (first.empty()) first = bytes;
                EXPECT_TRUE(bytes == first) << "distType " << distType << ", np " << np << ", " << threads
                                            << " threads";
            }
    }
}

// An unusable thread count is refused with one line naming the variable.
TEST_F(SlabdistE2E, UnusableThreadCountIsRefused) {
    std::string dir = makeTempDir("badthreads");
    writeScene(dir + "/in.IM0", blobScene(6, 5, 4, 1));
    for (const char *value : {"0", "x", "2x", "100000"}) {
        CommandResult r = runCommand("cd " + shellQuote(dir) + " && ORVELAN_MASTER_THREADS=" + value + " " +
                                         mpiexec(2) + " " + shellQuote(programPath("slabdist")) +
                                         " in.IM0 out.IM0 0 0",
                                     60);
        EXPECT_EQ(r.status, 1) << value << "\n" << r.output;
        EXPECT_NE(r.output.find(std::string("ORVELAN_MASTER_THREADS=") + value + " is not a whole number"),
                  std::string::npos)
            << r.output;
        struct stat st;
        EXPECT_NE(stat((dir + "/out.IM0").c_str(), &st), 0) << value;
    }
}

// distType 0, 1, 2 and any other integer give the voxel transform; 3 the
// digital boundary, which differs.
TEST_F(SlabdistE2E, DistanceTypes) {
    Scene s = blobScene(9, 6, 4, 8);
    std::string dir = makeTempDir("types");
    writeScene(dir + "/in.IM0", s);
    std::vector<std::string> data;
    for (int t : {0, 1, 2, 7, 3}) {
        std::string out = "out" + std::to_string(t) + ".IM0";
        CommandResult r = runSlabdist(dir, 3, "in.IM0 " + out + " 0 " + std::to_string(t));
        ASSERT_EQ(r.status, 0) << r.output;
        data.push_back(sceneDataBytes(dir + "/" + out));
    }
    EXPECT_EQ(data[0], data[1]);
    EXPECT_EQ(data[0], data[2]);
    EXPECT_EQ(data[0], data[3]);
    EXPECT_NE(data[0], data[4]);
}

// A single foreground voxel: voxel transform 1 inside, 0 on its 18
// neighbours, 1 on the corners; boundary transform 0.5 and 0.5 (integer
// part 0) on the voxel and its faces.
TEST_F(SlabdistE2E, SingleVoxelValues) {
    Scene s(5, 5, 5, 1);
    s.at(2, 2, 2) = 1;
    std::string dir = makeTempDir("single");
    writeScene(dir + "/in.IM0", s);
    ASSERT_EQ(runSlabdist(dir, 2, "in.IM0 v.IM0 0 0").status, 0);
    Scene v = readScene(dir + "/v.IM0");
    EXPECT_EQ(v.at(2, 2, 2), 1);
    EXPECT_EQ(v.at(1, 2, 2), 0);
    EXPECT_EQ(v.at(1, 1, 2), 0);
    EXPECT_EQ(v.at(1, 1, 1), 1);
    EXPECT_EQ(v.at(0, 2, 2), 1);
    EXPECT_EQ(v.at(0, 0, 0), 2);  // nearest feature (1, 1, 2): sqrt(1 + 1 + 4)
    ASSERT_EQ(runSlabdist(dir, 2, "in.IM0 b.IM0 0 3").status, 0);
    Scene b = readScene(dir + "/b.IM0");
    EXPECT_EQ(b.at(2, 2, 2), 0);
    EXPECT_EQ(b.at(2, 2, 3), 0);
    EXPECT_EQ(b.at(2, 2, 4), 1);  // 1.5 from the face between z = 2 and z = 3
}

// M at most 255: integer parts, largest value M; above 255: scaled by
// 255 / M, largest value 255, said in one line and kept in the description.
// Foreground and background at one distance get the same value.
TEST_F(SlabdistE2E, EightBitScaling) {
    struct Row {
        int width;
        float largest;
        const char *factor;  // 255 / M as printed, or "" when not scaled
    } rows[] = {{100, 98.0f, ""}, {300, 255.0f, "0.855705"}};
    for (const Row &row : rows) {
        Scene s(row.width, 1, 1, 1);
        s.at(0, 0, 0) = 1;
        std::string dir = makeTempDir("scaling");
        writeScene(dir + "/in.IM0", s);
        CommandResult r = runSlabdist(dir, 3, "in.IM0 out.IM0 0 0");
        ASSERT_EQ(r.status, 0) << r.output;
        VHeader vh;
        Scene out = readScene(dir + "/out.IM0", &vh);
        EXPECT_EQ(vh.scn.num_of_bits, 8);
        ASSERT_TRUE(vh.scn.largest_density_value);
        EXPECT_EQ(vh.scn.largest_density_value[0], row.largest);
        EXPECT_EQ(vh.scn.smallest_density_value[0], 0.0f);
        ASSERT_TRUE(vh.scn.description);
        std::string description = vh.scn.description;
        freeHeader(vh);
        std::string factor = row.factor;
        if (factor.empty()) {
            EXPECT_EQ(r.output.find("scaled"), std::string::npos) << r.output;
            EXPECT_EQ(description.find("scaled"), std::string::npos) << description;
        } else {
            EXPECT_EQ(countLines(r.output, "slabdist: the largest distance M = 298 exceeds 255: every distance is "
                                           "scaled by 255/M = " + factor + " before truncation.\n"),
                      1)
                << r.output;
            EXPECT_NE(description.find(" 0 0 distances scaled by 255/M = " + factor + ", M = 298 "), std::string::npos)
                << description;
        }
        // Voxel x lies x - 1 from the feature at x = 1; the voxel inside is -1.
        float m = static_cast<float>(row.width - 2);
        for (int x = 0; x < row.width; ++x) {
            float d = x == 0 ? 1.0f : static_cast<float>(x - 1);
            int want = m <= 255.0f ? static_cast<int>(d) : static_cast<int>(d * 255.0f / m);
            ASSERT_EQ(out.at(x, 0, 0), want) << "x " << x;
        }
        EXPECT_EQ(out.at(0, 0, 0), out.at(2, 0, 0));
    }
}

// The output header: 8 bits, bit field 0..7, file names and the command line;
// long paths and long command lines are stored cut, never overflowing.
TEST_F(SlabdistE2E, OutputHeader) {
    std::string dir = makeTempDir("header");
    std::string sub = dir + "/" + std::string(90, 'd');
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    writeScene(dir + "/in.IM0", blobScene(6, 6, 2, 3));
    std::string longWord(400, 'w');
    CommandResult r = runSlabdist(dir, 2, "in.IM0 " + sub + "/out.IM0 0 0 " + longWord);
    ASSERT_EQ(r.status, 0) << r.output;
    VHeader vh;
    readScene(sub + "/out.IM0", &vh);
    EXPECT_EQ(vh.scn.num_of_bits, 8);
    ASSERT_TRUE(vh.scn.bit_fields);
    EXPECT_EQ(vh.scn.bit_fields[0], 0);
    EXPECT_EQ(vh.scn.bit_fields[1], 7);
    EXPECT_EQ(vh.scn.num_of_density_values, 1);
    EXPECT_EQ(std::string(vh.gen.file_name_1), (sub + "/out.IM0").substr(0, 79));
    EXPECT_EQ(std::string(vh.gen.file_name_2), "in.IM0");
    ASSERT_TRUE(vh.scn.description);
    std::string description = vh.scn.description;
    std::string expected = programPath("slabdist") + " in.IM0 " + sub + "/out.IM0 0 0 " + longWord + " ";
    // The stored text may carry a trailing pad; it starts with the first 299 bytes.
    EXPECT_EQ(description.substr(0, std::min<size_t>(description.size(), 299)), expected.substr(0, 299));
    EXPECT_LE(description.size(), 300u);
    freeHeader(vh);

    std::string plain = makeTempDir("header");
    writeScene(plain + "/a.IM0", blobScene(6, 6, 2, 3));
    std::string program = programPath("slabdist");
    std::string binDir = program.substr(0, program.rfind('/'));
    CommandResult plainRun =
        runCommand("cd " + shellQuote(plain) + " && PATH=" + shellQuote(binDir) + ":$PATH slabdist a.IM0 b.IM0 0 1", 60);
    ASSERT_EQ(plainRun.status, 0) << plainRun.output;
    readScene(plain + "/b.IM0", &vh);
    EXPECT_EQ(std::string(vh.scn.description).substr(0, 25), "slabdist a.IM0 b.IM0 0 1 ");
    freeHeader(vh);
}

namespace {

// A scene file whose header is written from `vh` as it stands (flags and
// all), followed by `dataBytes` bytes of voxel data.
void writeRawScene(const std::string &path, VHeader &vh, size_t dataBytes) {
    FILE *fp = std::fopen(path.c_str(), "wb+");
    ASSERT_TRUE(fp);
    char group[6], element[6];
    VWriteHeader(fp, &vh, group, element);
    std::vector<unsigned char> data(dataBytes, 0x5A);
    int written = 0;
    if (dataBytes) VWriteData(data.data(), 1, static_cast<int>(dataBytes), fp, &written);
    ASSERT_EQ(VCloseData(fp), 0);
}

struct FailureRow {
    const char *name;
    void (*setup)(const std::string &dir);  // writes in.IM0 (or not)
    const char *args;
    int status;
    const char *text;
};

void goodScene(const std::string &dir) { writeScene(dir + "/in.IM0", blobScene(6, 5, 4, 1)); }
void noScene(const std::string &) {}
void greyScene(const std::string &dir) { writeScene(dir + "/in.IM0", Scene(4, 4, 2, 8)); }
void notAScene(const std::string &dir) { writeFileBytes(dir + "/in.IM0", std::string(500, 'x')); }
void emptyFile(const std::string &dir) { writeFileBytes(dir + "/in.IM0", ""); }
void cutHeader(const std::string &dir) {
    writeScene(dir + "/full.IM0", Scene(4, 4, 2, 1));
    std::string bytes = readFileBytes(dir + "/full.IM0");
    writeFileBytes(dir + "/in.IM0", bytes.substr(0, bytes.size() / 3));
}
void shortData(const std::string &dir) {
    Scene s(9, 9, 3, 1);
    VHeader vh = makeHeader(s);
    writeRawScene(dir + "/in.IM0", vh, 11 + 11 + 5);  // slices of 11 bytes, the third cut short
    freeHeader(vh);
}
void missingItem(const std::string &dir) {
    Scene s(4, 4, 2, 1);
    VHeader vh = makeHeader(s);
    vh.scn.xypixsz_valid = 0;
    writeRawScene(dir + "/in.IM0", vh, 4);
    freeHeader(vh);
}
void fourDimensions(const std::string &dir) {
    Scene s(4, 4, 2, 1);
    VHeader vh = makeHeader(s);
    vh.scn.dimension = 4;
    std::free(vh.scn.num_of_subscenes);
    vh.scn.num_of_subscenes = static_cast<short *>(std::calloc(2, sizeof(short)));
    vh.scn.num_of_subscenes[0] = 1;
    vh.scn.num_of_subscenes[1] = 2;
    std::free(vh.scn.domain);
    vh.scn.domain = static_cast<float *>(std::calloc(20, sizeof(float)));
    std::free(vh.scn.measurement_unit);
    vh.scn.measurement_unit = static_cast<short *>(std::calloc(4, sizeof(short)));
    // The writer stores as many locations as the entries of num_of_subscenes add up to.
    std::free(vh.scn.loc_of_subscenes);
    vh.scn.loc_of_subscenes = static_cast<float *>(std::calloc(3, sizeof(float)));
    writeRawScene(dir + "/in.IM0", vh, 4);
    freeHeader(vh);
}
void negativeWidth(const std::string &dir) {
    Scene s(4, 4, 2, 1);
    VHeader vh = makeHeader(s);
    vh.scn.xysize[0] = -4;
    writeRawScene(dir + "/in.IM0", vh, 4);
    freeHeader(vh);
}
void hugeExtents(const std::string &dir) {
    // 32767^3 voxels: the volume alone would need 35 TB.
    Scene s(1, 1, 32767, 1);
    VHeader vh = makeHeader(s);
    vh.scn.xysize[0] = 32767;
    vh.scn.xysize[1] = 32767;
    writeRawScene(dir + "/in.IM0", vh, 0);
    freeHeader(vh);
}

const FailureRow failureRows[] = {
    {"NoArguments", noScene, "", 1, "\nusage (master): \n"},
    {"TooFewArguments", goodScene, "in.IM0 out.IM0 0", 1, "example: mpirun C -v -s n0 ./slabdist.exe child0.IM0 junk.IM0 0 0\n"},
    {"DistTypeNotAnInteger", goodScene, "in.IM0 out.IM0 0 x", 1, "  input : name of the input file \n"},
    {"MissingInput", noScene, "in.IM0 out.IM0 0 0", 255, "in.IM0"},
    {"EmptyInput", emptyFile, "in.IM0 out.IM0 0 0", 255, "Can't read the input file's header: in.IM0.\n"},
    {"NotAScene", notAScene, "in.IM0 out.IM0 0 0", 255, "Can't read the input file's header: in.IM0.\n"},
    {"HeaderCut", cutHeader, "in.IM0 out.IM0 0 0", 255, "Can't read the input file's header: in.IM0.\n"},
    {"HeaderLacksAnItem", missingItem, "in.IM0 out.IM0 0 0", 255, "Can't read the input file's header: in.IM0.\n"},
    {"GreyInput", greyScene, "in.IM0 out.IM0 0 0", 1, "ERROR: The input image need to be a binary image.\n"},
    {"FourDimensions", fourDimensions, "in.IM0 out.IM0 0 0", 1, "dimension 4"},
    {"NegativeWidth", negativeWidth, "in.IM0 out.IM0 0 0", 1, "has no voxels"},
    {"ShortData", shortData, "in.IM0 out.IM0 0 0", 2, "ERROR: Couldn't read slice #3 of volume #1.\n"},
    {"OutputDirectoryMissing", goodScene, "in.IM0 no/such/dir/out.IM0 0 0", 255,
     "Can't write the output file, no/such/dir/out.IM0.\n"},
    {"ExtentsBeyondMemory", hugeExtents, "in.IM0 out.IM0 0 0", 1, "Can't allocate the volume"},
};

void PrintTo(const FailureRow &row, std::ostream *out) { *out << row.name; }

}  // namespace

class SlabdistFailure : public ::testing::TestWithParam<FailureRow> {
protected:
    void SetUp() override { useShippedEnvironment(); }
};

// Every failure ends the whole job with its line and status, at every
// process count, and writes no output.
TEST_P(SlabdistFailure, EndsWithItsLineAndStatus) {
    const FailureRow &row = GetParam();
    for (int np : {1, 3}) {
        std::string dir = makeTempDir(row.name);
        row.setup(dir);
        CommandResult r = runSlabdist(dir, np, row.args);
        EXPECT_EQ(r.status, row.status) << "np " << np << "\n" << r.output;
        EXPECT_NE(r.output.find(row.text), std::string::npos) << "np " << np << "\n" << r.output;
        EXPECT_EQ(r.output.find("elapsed time="), std::string::npos) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SlabdistFailure, ::testing::ValuesIn(failureRows),
                         [](const ::testing::TestParamInfo<FailureRow> &c) { return std::string(c.param.name); });

// A full disk: the output cannot be written; the run says so, fails, and
// leaves the device a device. The run gets a full device of its own where
// device nodes can be made, so that no other run that replaces /dev/full by
// a file can make this one write.
TEST_F(SlabdistE2E, WriteFailureIsNotSuccess) {
    std::string dir = makeTempDir("full");
    std::string full = dir + "/full";
    if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) full = "/dev/full";
    struct stat st;
    if (stat(full.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no full device";
    goodScene(dir);
    CommandResult r = runSlabdist(dir, 2, "in.IM0 " + shellQuote(full) + " 0 0");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(full), std::string::npos) << r.output;
    ASSERT_EQ(stat(full.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << full << " was replaced";
}

// The data run past a file-size limit after the header was written: every
// failed slice says "Could not write data", the run goes on and ends with a
// non-zero status. (The limit leaves room for the launcher's own files.)
TEST_F(SlabdistE2E, DataWriteFailureIsNotSuccess) {
    Scene s(320, 320, 100, 1);
    for (int i = 0; i < 100; ++i) s.at(i, i, i) = 1;
    std::string dir = makeTempDir("limit");
    writeScene(dir + "/in.IM0", s);
    CommandResult r = runCommand("cd " + shellQuote(dir) + " && trap '' XFSZ && ulimit -f 16384 && " + mpiexec(2) +
                                     " " + shellQuote(programPath("slabdist")) + " in.IM0 out.IM0 0 0",
                                 120);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Could not write data\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("out.IM0"), std::string::npos) << r.output;
}

// One slave given more than 300 slices: the work message is sized to the
// largest chunk, and the result equals that of the master alone.
TEST_F(SlabdistE2E, ChunksLargerThanThreeHundredSlices) {
    Scene s = blobScene(3, 2, 320, 6);
    Scene half = blobScene(3, 2, 160, 7);  // the boundary grid doubles it to 320
    struct Row {
        const Scene *scene;
        int distType;
    } rows[] = {{&s, 0}, {&half, 3}};
    for (const Row &row : rows) {
        std::vector<unsigned char> expected = expectedOutput(*row.scene, row.distType == 3);
        for (int np : {1, 2}) {
            std::string dir = makeTempDir("large");
            writeScene(dir + "/in.IM0", *row.scene);
            CommandResult r = runSlabdist(dir, np, "in.IM0 out.IM0 0 " + std::to_string(row.distType));
            ASSERT_EQ(r.status, 0) << r.output;
            std::string data = sceneDataBytes(dir + "/out.IM0");
            EXPECT_EQ(std::vector<unsigned char>(data.begin(), data.end()), expected) << "np " << np;
        }
    }
}

// The boundary transform of 8192 x 8192 x 64 voxels with one slave would
// have that slave send itself 2^33 distances in one message of the
// exchange: refused before any work is sent.
TEST_F(SlabdistE2E, ResultTooLargeForItsMessageIsRefused) {
    // The header alone: nothing is read before the refusal.
    Scene s(1, 1, 64, 1);
    VHeader vh = makeHeader(s);
    vh.scn.xysize[0] = 8192;
    vh.scn.xysize[1] = 8192;
    std::string dir = makeTempDir("toolarge");
    writeRawScene(dir + "/in.IM0", vh, 0);
    freeHeader(vh);
    CommandResult r = runSlabdist(dir, 2, "in.IM0 out.IM0 0 3");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("does not fit its 32-bit size field"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("attempting to send"), std::string::npos) << r.output;
    struct stat st;
    EXPECT_NE(stat((dir + "/out.IM0").c_str(), &st), 0);
}

// A job whose processes do not fit the memory they may use is refused before
// any work, with the number of hosts it would need; -v prints the memory of
// each process. 100 x 100 x 50 voxels: a master of 2 MB and two slaves of
// 2 MB on one host that has 4 MB for the job; the master alone needs 4 MB.
TEST_F(SlabdistE2E, JobTooLargeForItsHostIsRefused) {
    Scene s = blobScene(100, 100, 50, 3);
    std::string dir = makeTempDir("memory");
    writeScene(dir + "/in.IM0", s);
    const std::string program = shellQuote(programPath("slabdist"));
    const struct {
        int np;
        const char *limit;
        const char *line;
    } rows[] = {
        {3, "4194304", "master 0: Can't allocate the volume of in.IM0 (100 x 100 x 50 voxels) across this job: host "},
        {3, "4194304", " has 4 MB of memory for this job, and its 3 processes need 5 MB; the job needs at least 2 hosts "
                       "with 4 MB free each (and at least 2 slaves spread over them).\n"},
        {1, "2097152", "master 0: Can't allocate the volume and the arrays of in.IM0 (100 x 100 x 50 voxels): they "
                       "need 4 MB and host "},
        {2, "1G", "ERROR: ORVELAN_MEMORY_LIMIT=1G: give the memory a process may use as a whole number of bytes."},
    };
    for (const auto &row : rows) {
        CommandResult r = runCommand("cd " + shellQuote(dir) + " && ORVELAN_MEMORY_LIMIT=" + row.limit + " " +
                                         mpiexec(row.np) + " " + program + " in.IM0 out.IM0 0 0 -v",
                                     60);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(row.line), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("attempting to send"), std::string::npos) << r.output;
        struct stat st;
        EXPECT_NE(stat((dir + "/out.IM0").c_str(), &st), 0);
    }
    CommandResult r = runSlabdist(dir, 3, "in.IM0 out.IM0 0 0 -v");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("slabdist: memory: master 1 MB, slaves at most 2 MB each (0.6 bytes a voxel on the master)\n"),
              std::string::npos)
        << r.output;
}

// The same refusal from a real memory cgroup (v1, as root; skipped
// otherwise): a job of three processes limited to 48 MB cannot hold the
// 81 MB of a 200^3 scene; raised to 1 GB, the same job runs.
TEST_F(SlabdistE2E, MemoryCgroupLimitIsHonoured) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build's processes need more than the limit before they start";
#endif
    const std::string group = "/sys/fs/cgroup/memory/orvelan-slabdist-test-" + std::to_string(getpid());
    if (geteuid() != 0 || mkdir(group.c_str(), 0755) != 0)
        GTEST_SKIP() << "needs root and a writable cgroup v1 memory controller (" << group << ")";
    const auto limit = [&](long long bytes) {
        FILE *f = std::fopen((group + "/memory.limit_in_bytes").c_str(), "w");
        const bool ok = f && std::fprintf(f, "%lld\n", bytes) > 0;
        return f && std::fclose(f) == 0 && ok;
    };
    std::string dir = makeTempDir("cgroup");
    writeScene(dir + "/in.IM0", blobScene(200, 200, 200, 5));
    const std::string run = "cd " + shellQuote(dir) + " && sh -c 'echo $$ > " + group + "/cgroup.procs && exec " +
                            mpiexec(3) + " " + shellQuote(programPath("slabdist")) + " in.IM0 out.IM0 0 0'";
    CommandResult refused, ran;
    if (limit(48ll << 20)) refused = runCommand(run, 60);
    if (limit(1ll << 30)) ran = runCommand(run, 60);
    for (int k = 0; k < 50 && rmdir(group.c_str()) != 0; ++k) usleep(100000);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("master 0: Can't allocate the volume of in.IM0 (200 x 200 x 200 voxels) across this "
                                  "job: host "),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(ran.status, 0) << ran.output;
}

// The voxel and boundary transforms across slaves on shapes where some
// slaves own no slice (fewer slices than slaves) or no row (fewer rows), a
// slice of one voxel, and distances above 255 (scaled with the M of every
// slave): the output of the kernels on the whole scene at every process
// count.
TEST_F(SlabdistE2E, SlavesWithoutSlicesOrRowsGiveTheWholeTransform) {
    Scene thin(6, 2, 9, 1), flat(3, 7, 2, 1), needle(1, 1, 5, 1), tall(2, 2, 300, 1);
    thin.at(1, 0, 4) = thin.at(5, 1, 8) = 1;
    flat.at(2, 6, 1) = 1;
    needle.at(0, 0, 3) = 1;
    tall.at(0, 0, 0) = 1;
    for (const Scene *s : {&thin, &flat, &needle, &tall})
        for (int distType : {0, 3}) {
            std::vector<unsigned char> expected = expectedOutput(*s, distType == 3);
            for (int np : {2, 3, 4, 5}) {
                std::string dir = makeTempDir("shapes");
                writeScene(dir + "/in.IM0", *s);
                CommandResult r = runSlabdist(dir, np, "in.IM0 out.IM0 0 " + std::to_string(distType));
                ASSERT_EQ(r.status, 0) << r.output;
                std::string data = sceneDataBytes(dir + "/out.IM0");
                EXPECT_EQ(std::vector<unsigned char>(data.begin(), data.end()), expected)
                    << s->width << "x" << s->height << "x" << s->slices << ", distType " << distType << ", np " << np;
            }
        }
}

// An output larger than the free space of its file system is refused before
// any work (as root, on a tmpfs of 1 MB; skipped otherwise).
TEST_F(SlabdistE2E, OutputLargerThanItsDiskIsRefused) {
    std::string dir = makeTempDir("disk");
    const std::string small = dir + "/small";
    if (geteuid() != 0 || mkdir(small.c_str(), 0755) != 0 ||
        runCommand("mount -t tmpfs -o size=1m orvelan-test " + shellQuote(small), 30).status != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    writeScene(dir + "/in.IM0", blobScene(200, 200, 100, 2));
    CommandResult r = runSlabdist(dir, 3, "in.IM0 small/out.IM0 0 0");
    runCommand("umount " + shellQuote(small), 30);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("ERROR: The output file small/out.IM0 needs 3.9 MB and its file system has 1 MB free.\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("attempting to send"), std::string::npos) << r.output;
}
