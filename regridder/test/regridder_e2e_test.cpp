// regridder run under mpiexec on tiny scenes: exact results on ramps, the
// same output bytes for every process count, the output header, and the
// refusals of bad command lines and inputs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scene_fixture.h"
#include "test_dir.h"
#include "vheader.h"

using namespace scenetest;

namespace {

struct Run {
    std::vector<std::string> args;  // input output mode p1 p2 p3 mb m1 m2 m3 I1 F1 spc
};

// Runs the program under mpiexec with np processes through the shell. Each argument is quoted, so
// paths and odd values such as "-1" arrive unchanged. The result carries the exit status and the
// printed text, and the tests check both.
CommandResult regridder(int np, const std::vector<std::string> &args) {
    std::string command = mpiexec(np) + " " + shellQuote(programPath("regridder"));
    for (const std::string &a : args) command += " " + shellQuote(a);
    return runCommand(command, 60);
}

// Puts the thirteen positional arguments in the order the program expects; the third, eleventh and
// twelfth are fixed at "0". The voxel sizes are passed as text so that a test decides exactly how
// they are spelled. Options such as --labels or -v are appended by the caller after spc.
std::vector<std::string> argsFor(const std::string &in, const std::string &out, const std::string &p1,
                                 const std::string &p2, const std::string &p3, int mb, int m1, int m2, int m3,
                                 int spc) {
    return {in, out, "0", p1, p2, p3, std::to_string(mb), std::to_string(m1), std::to_string(m2),
            std::to_string(m3), "0", "0", std::to_string(spc)};
}

// 6 x 5 x 8 ramp 10x + 20y + 15z (+ offset), voxels of 1 mm, slices 1 mm apart.
Scene greyRamp(int bits, int scale, int offset) {
    // The largest voxel is offset + scale * 235 (10*5 + 20*4 + 15*7). An 8-bit scene therefore
    // needs that sum to stay at or below 255: scale 1 with offset 3 gives 238.
    Scene s(6, 5, 8, bits);
    for (int z = 0; z < 8; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 6; ++x) s.at(x, y, z) = static_cast<uint16_t>(offset + scale * (10 * x + 20 * y + 15 * z));
    return s;
}

// A 10 x 9 x 6 binary scene: a ball whose radius changes from slice to slice.
Scene binaryBall() {
    Scene s(10, 9, 6, 1);
    // The centre lies at x = 4.5, between two columns, so dx is at least 0.5 and radius 0 leaves
    // the last slice empty. Slice 0, with radius 1, holds just two voxels: x = 4 and 5 at y = 4.
    const float radius[6] = {1.0f, 2.5f, 3.5f, 3.9f, 2.2f, 0.0f};
    for (int z = 0; z < 6; ++z)
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 10; ++x) {
                float dx = x - 4.5f, dy = y - 4.0f;
                s.at(x, y, z) = dx * dx + dy * dy <= radius[z] * radius[z] ? 1 : 0;
            }
    s.pixelX = 0.8f;
    s.pixelY = 1.0f;
    // The gaps differ (1.5, 1.5, 2, 1, 2.5), and the voxels are not square in the plane either.
    s.locations = {0.0f, 1.5f, 3.0f, 5.0f, 6.0f, 8.5f};
    return s;
}

// Writes a scene whose header the caller alters first; data as the scene's,
// cut to dataBytes when that is not negative.
void writeAltered(const std::string &path, const Scene &s, const std::function<void(VHeader &)> &alter,
                  long dataBytes = -1) {
    // The scene is first written normally, because its data bytes are then read back from that
    // file. They must be in memory before the file is opened again with "wb+", which empties it.
    writeScene(path, s);
    if (!alter && dataBytes < 0) return;
    std::string data = sceneDataBytes(path);
    VHeader vh = makeHeader(s);
    if (alter) alter(vh);
    FILE *fp = std::fopen(path.c_str(), "wb+");
    // A fatal assertion only leaves this helper; the calling test carries on, as googletest does
    // not unwind the caller.
    ASSERT_NE(fp, nullptr);
    char group[6] = "", element[6] = "";
    VWriteHeader(fp, &vh, group, element);
    // Only shortens the data. A dataBytes at or above the real size leaves it whole.
    if (dataBytes >= 0 && static_cast<size_t>(dataBytes) < data.size()) data.resize(static_cast<size_t>(dataBytes));
    std::fwrite(data.data(), 1, data.size(), fp);
    std::fclose(fp);
    freeHeader(vh);
}

// Checks the output grid as the header records it. The pointer and the slice count are fatal
// checks because the loop reads one location per expected slice and would otherwise run past the
// header's array.
void expectHeaderGeometry(const VHeader &h, int X, int Y, const std::vector<float> &locations, float p1, float p2) {
    EXPECT_EQ(h.scn.xysize[0], X);
    EXPECT_EQ(h.scn.xysize[1], Y);
    ASSERT_NE(h.scn.num_of_subscenes, nullptr);
    ASSERT_EQ(h.scn.num_of_subscenes[0], static_cast<short>(locations.size()));
    for (size_t k = 0; k < locations.size(); ++k) EXPECT_FLOAT_EQ(h.scn.loc_of_subscenes[k], locations[k]) << k;
    EXPECT_FLOAT_EQ(h.scn.xypixsz[0], p1);
    EXPECT_FLOAT_EQ(h.scn.xypixsz[1], p2);
}

// Base of all the end-to-end tests. googletest builds a new fixture and calls SetUp for every test
// and every parameter value; path() names files inside the directory obtained there.
class RegridderE2E : public ::testing::Test {
protected:
    void SetUp() override {
        useShippedEnvironment();
        dir = makeTestDir();
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};

}  // namespace

// Halves all three spacings of a ramp. Linear interpolation reproduces a ramp, also where it
// extrapolates: the last output column lies at x = 5.5, beyond the last input sample at 5. Every
// voxel can thus be predicted by a formula.
TEST_F(RegridderE2E, LinearRampIsExactWithHeaderAndRange8Bit) {
    Scene in = greyRamp(8, 1, 3);
    writeScene(path("in.IM0"), in);
    CommandResult r = regridder(3, argsFor(path("in.IM0"), path("out.IM0"), "0.5", "0.5", "0.5", 0, 1, 1, 1, 3));
    ASSERT_EQ(r.status, 0) << r.output;
    VHeader h;
    Scene out = readScene(path("out.IM0"), &h);
    std::vector<float> locations;
    // The input slices lie at 0 to 7, so steps of 0.5 give 15 output slices, the last one exactly
    // on the last input slice.
    for (int k = 0; k < 15; ++k) locations.push_back(0.5f * k);
    expectHeaderGeometry(h, 12, 10, locations, 0.5f, 0.5f);
    EXPECT_EQ(out.bits, 8);
    int lo = 1 << 30, hi = -1;
    for (int z = 0; z < 15; ++z)
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 12; ++x) {
                // Integer division is exact for even z, as 15*z is then a multiple of 2. For odd z
                // it drops one half, which the next line puts back rounded up: z = 1 gives 7.5,
                // cut to 7, then stored as 8.
                int expected = 3 + 5 * x + 10 * y + 15 * z / 2;  // 15 * 0.5z, z even or odd
                if (z % 2) expected = 3 + 5 * x + 10 * y + (15 * z) / 2 + 1;  // 7.5 rounds up
                ASSERT_EQ(out.at(x, y, z), expected) << x << "," << y << "," << z;
                // The expected range runs from 3 to 3 + 55 + 90 + 105 = 253. It stays within 8
                // bits, so clamping plays no part in the result.
                lo = std::min(lo, expected);
                hi = std::max(hi, expected);
            }
    // The header's range must be that of the voxels written, gathered over all chunks, and not the
    // input's, whose largest value is 238.
    EXPECT_EQ(h.scn.smallest_density_value[0], static_cast<float>(lo));
    EXPECT_EQ(h.scn.largest_density_value[0], static_cast<float>(hi));
    EXPECT_NE(r.output.find("output (x,y,z)=(12,10,15) (0.5,0.5,0.5)"), std::string::npos);
    EXPECT_NE(r.output.find("input  (x,y,z)=(6,5,8) (1,1,1)"), std::string::npos);
    EXPECT_NE(r.output.find("overall min = 3\n"), std::string::npos);
    freeHeader(h);
}

// The same idea for method 2 and 16 bits, with slices 1.5 apart. Chunks hold four slices, the
// fewest this method accepts, so the ramp also has to stay exact across chunk borders.
TEST_F(RegridderE2E, CubicRampIsExact16Bit) {
    Scene in = greyRamp(16, 100, 0);
    writeScene(path("in.IM0"), in);
    CommandResult r = regridder(2, argsFor(path("in.IM0"), path("out.IM0"), "0.5", "0.5", "1.5", 0, 2, 2, 2, 4));
    ASSERT_EQ(r.status, 0) << r.output;
    VHeader h;
    Scene out = readScene(path("out.IM0"), &h);
    EXPECT_EQ(out.bits, 16);
    // The next location, 7.5, would lie beyond the last input slice at 7 and is not produced.
    ASSERT_EQ(out.slices, 5);  // 0, 1.5, 3, 4.5, 6
    for (int z = 0; z < 5; ++z)
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 12; ++x)
                ASSERT_EQ(out.at(x, y, z), 500 * x + 1000 * y + 2250 * z) << x << "," << y << "," << z;
    EXPECT_EQ(h.scn.largest_density_value[0], 500.0f * 11 + 1000 * 9 + 2250 * 4);
    freeHeader(h);
}

// A voxel depth in bits and the name that labels its test case.
struct Depth {
    const char *name;
    int bits;
};

// googletest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Depth &d, std::ostream *os) { *os << d.name; }

// One case per process count (CMakeLists.txt): the output of every degree is
// that of one process.
class RegridderProcessCounts : public RegridderE2E, public ::testing::WithParamInterface<Depth> {};

// Runs each method with one process and then with the configured number, and compares whole files,
// header included. The spacings 0.7, 0.45 and 0.6 put most output samples between input samples,
// so the interpolation weights matter.
TEST_P(RegridderProcessCounts, EveryDegreeGivesTheOutputOfOneProcess) {
    const Depth &d = GetParam();
    Scene in = d.bits == 1 ? binaryBall() : greyRamp(d.bits, d.bits == 16 ? 97 : 1, 0);
    // Mixing in k*k breaks the ramp, on which a wrong weight or a shifted slice could go
    // unnoticed. The remainder keeps the values within the scene's depth.
    if (d.bits != 1)  // something less smooth than a ramp
        for (size_t k = 0; k < in.voxels.size(); ++k) in.voxels[k] = static_cast<uint16_t>((in.voxels[k] * 7 + k * k) % (d.bits == 8 ? 256 : 65536));
    writeScene(path("in.IM0"), in);
    for (int method = 0; method <= 2; ++method) {
        std::string reference;
        for (int np : {1, testProcesses()}) {
            // One output name for every process count: the description holds the command line.
            std::string out = path("out_" + std::to_string(method) + ".IM0");
            // Method 2 needs at least four slices per chunk; 2 is enough for the other methods.
            int spc = method == 2 ? 4 : 2;
            CommandResult r = regridder(np, argsFor(path("in.IM0"), out, "0.7", "0.45", "0.6", 1, method, method,
                                                    method, spc));
            ASSERT_EQ(r.status, 0) << "method " << method << " np " << np << "\n" << r.output;
            // The next run writes to the same name, so the bytes must be read before it starts.
            // The first run, with one process, becomes the reference.
            std::string bytes = readFileBytes(out);
            ASSERT_FALSE(bytes.empty());
            if (reference.empty())
                reference = bytes;
            else
                EXPECT_TRUE(bytes == reference) << "method " << method << ": " << np << " processes differ from 1";
        }
        Scene out = readScene(path("out_" + std::to_string(method) + ".IM0"));
        EXPECT_EQ(out.bits, d.bits);
        if (d.bits == 1) {
            // Guards against a hollow success: two outputs without a single set voxel would also
            // be equal.
            int set = 0;
            for (uint16_t v : out.voxels) set += v;
            EXPECT_GT(set, 0) << "method " << method;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, RegridderProcessCounts,
                         ::testing::Values(Depth{"grey8", 8}, Depth{"grey16", 16}, Depth{"binary", 1}),
                         [](const ::testing::TestParamInfo<Depth> &c) { return std::string(c.param.name); });

// Chunks as small as the degree allows, among many slaves (a case per
// process count, CMakeLists.txt): results come back in whatever order the
// slaves finish and are written while others are received; the file is that
// of one process, and every chunk is saved once, right after the result that
// holds it was received.
class RegridderOrderProcessCounts : public RegridderE2E {};

TEST_F(RegridderOrderProcessCounts, ResultsInAnyOrderGiveTheSameFile) {
    Scene in(40, 30, 24, 16);
    // The values look random from slice to slice, so a chunk written at the wrong place, or with
    // another chunk's data, changes the file's bytes.
    for (size_t k = 0; k < in.voxels.size(); ++k) in.voxels[k] = static_cast<uint16_t>((k * k * 31 + k * 7) % 65536);
    writeScene(path("in.IM0"), in);
    for (int method : {1, 2}) {
        std::string reference;
        for (int np : {1, testProcesses()}) {
            // One output name for both: the description holds the command line.
            std::string out = path("order_" + std::to_string(method) + ".IM0");
            // The chunks hold two slices for method 1 and four for method 2, the smallest allowed.
            // The output spacing of 0.4 is less than the input's spacing, so the chunks stay many
            // and small.
            CommandResult r = regridder(np, argsFor(path("in.IM0"), out, "0.6", "0.7", "0.4", 0, method, method,
                                                    method, method == 2 ? 4 : 2));
            ASSERT_EQ(r.status, 0) << "method " << method << " np " << np << "\n" << r.output;
            std::string bytes = readFileBytes(out);
            // The run with one process only supplies the reference; the log checks below apply to
            // the run with several processes.
            if (reference.empty()) {
                reference = bytes;
                continue;
            }
            EXPECT_TRUE(bytes == reference) << "method " << method << ": " << np << " processes differ from 1";
            // The master's own lines: "received from" then its saveWork lines.
            std::vector<int> saved;
            std::istringstream lines(r.output);
            // True between a "received from" line and the save that follows it. Each save clears
            // it, so a second save without a new receipt fails, and so does a save before the
            // first receipt.
            bool received = false;
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("master 0: received from ", 0) == 0) received = true;
                size_t at = line.find("saveWork(): seeking to ");
                // Lines not starting with the master's prefix are skipped, so the text of other
                // processes mixed into the output does not disturb the order being checked.
                if (line.rfind("master 0: ", 0) != 0 || at == std::string::npos) continue;
                EXPECT_TRUE(received) << line;
                received = false;
                // The number starts 12 characters on, the length of "firstZSlice="; stoi stops at
                // the first character that is not a digit.
                saved.push_back(std::stoi(line.substr(line.find("firstZSlice=") + 12)));
            }
            // The saves are logged in whatever order results arrived. Sorting brings equal first
            // slices side by side, which is the only place adjacent_find looks.
            std::sort(saved.begin(), saved.end());
            EXPECT_TRUE(std::adjacent_find(saved.begin(), saved.end()) == saved.end()) << "a chunk saved twice";
            EXPECT_GT(saved.size(), 14u) << "fewer chunks than two per slave";
        }
    }
}

// An output that cannot be written whole (a file size limit of 16 MB, above
// what MPI's shared memory needs, below the 21 MB output): its space is
// taken before any work, so the run fails with the write line and leaves
// no output, with or without slaves.
// An atlas of four labels in blocks and a ball that change from slice to
// slice, on uneven slices.
Scene atlasScene(int bits, const std::vector<uint16_t> &labels) {
    // Needs at least four labels. Later rules win over earlier ones: labels[0] fills the slice,
    // labels[1] takes the left columns, labels[2] the rows at high y that are still free, and
    // labels[3] the ball on top of them all.
    Scene s(12, 10, 7, bits);
    const float radius[7] = {0.0f, 2.0f, 3.2f, 3.8f, 2.6f, 1.2f, 0.0f};
    for (int z = 0; z < 7; ++z)
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 12; ++x) {
                const float dx = x - 6.0f, dy = y - 4.5f;
                uint16_t v = labels[0];
                // The block widens with z, from x < 3 in slice 0 to x < 6 in slice 6, so its
                // border moves between slices and has to be interpolated along z.
                if (x < 3 + z / 2) v = labels[1];
                else if (y >= 7 - z % 3) v = labels[2];
                // The centre's y of 4.5 keeps dy at 0.5 or more, so the radius 0 of the first and
                // last slices leaves labels[3] out of both.
                if (dx * dx + dy * dy <= radius[z] * radius[z]) v = labels[3];
                s.at(x, y, z) = v;
            }
    s.pixelX = 0.8f;
    s.pixelY = 1.0f;
    s.locations = {0.0f, 1.5f, 3.0f, 5.0f, 6.0f, 8.5f, 9.5f};
    return s;
}

// --labels: every output voxel holds one of the input's labels, the same
// bytes at 1, 3 and 5 processes; where exactly one label's own mask,
// resampled shape-based by regridder, covers a voxel, the voxel has that
// label.
TEST_F(RegridderE2E, LabelsAreResampledEachThroughItsOwnShape) {
    // One atlas to resample: its depth, its labels in the order atlasScene uses them, and the
    // method for all three axes. 40000 needs the full unsigned 16-bit range.
    struct Row {
        int bits;
        std::vector<uint16_t> labels;
        int method;
    };
    const Row rows[] = {
        {8, {0, 2, 5, 9}, 1},
        {16, {0, 1000, 40000, 7}, 2},
        {8, {3, 2, 5, 9}, 0},   // no background: every voxel is a label
    };
    for (const Row &row : rows) {
        const std::string what = std::to_string(row.bits) + " bits, method " + std::to_string(row.method);
        const Scene in = atlasScene(row.bits, row.labels);
        writeScene(path("atlas.IM0"), in);
        const int spc = row.method == 2 ? 4 : 2;
        std::vector<std::string> args =
            argsFor(path("atlas.IM0"), path("labels.IM0"), "0.5", "0.45", "0.6", 0, row.method, row.method, row.method, spc);
        // The option follows the thirteen positional arguments.
        args.push_back("--labels");
        std::string reference;
        for (int np : {1, 3, 5}) {
            CommandResult r = regridder(np, args);
            ASSERT_EQ(r.status, 0) << what << " np " << np << "\n" << r.output;
            const std::string bytes = readFileBytes(path("labels.IM0"));
            if (reference.empty()) reference = bytes;
            else EXPECT_TRUE(bytes == reference) << what << ": " << np << " processes differ from 1";
        }
        const Scene out = readScene(path("labels.IM0"));
        EXPECT_EQ(out.bits, row.bits) << what;
        // Each label's mask through regridder's shape-based interpolation.
        std::vector<uint16_t> set(row.labels);
        // Sorted for the binary search below. shapes is filled in this same order, so shapes[l] is
        // the resampled mask of set[l].
        std::sort(set.begin(), set.end());
        std::vector<Scene> shapes;
        for (uint16_t label : set) {
            // The mask keeps the atlas's size, voxel size and slice locations. Its output grid is
            // then the same as the label output's, and voxel k means the same place in both.
            Scene mask(in.width, in.height, in.slices, 1);
            mask.pixelX = in.pixelX;
            mask.pixelY = in.pixelY;
            mask.locations = in.locations;
            for (size_t k = 0; k < in.voxels.size(); ++k) mask.voxels[k] = in.voxels[k] == label;
            writeScene(path("mask.IM0"), mask);
            CommandResult r = regridder(1, argsFor(path("mask.IM0"), path("shape.IM0"), "0.5", "0.45", "0.6", 0,
                                                   row.method, row.method, row.method, spc));
            ASSERT_EQ(r.status, 0) << what << "\n" << r.output;
            shapes.push_back(readScene(path("shape.IM0")));
            // Fatal, because the loop below uses one index for the label output and every mask.
            ASSERT_EQ(shapes.back().voxels.size(), out.voxels.size()) << what;
        }
        // single counts the voxels covered by exactly one mask, wrong those among them with
        // another label, and foreign the voxels holding a value that is no input label. In the row
        // without label 0, a voxel left at 0 would count as foreign.
        size_t single = 0, wrong = 0, foreign = 0;
        std::set<uint16_t> seen;
        for (size_t k = 0; k < out.voxels.size(); ++k) {
            seen.insert(out.voxels[k]);
            if (!std::binary_search(set.begin(), set.end(), out.voxels[k])) ++foreign;
            int covering = 0;
            uint16_t only = 0;
            for (size_t l = 0; l < set.size(); ++l)
                if (shapes[l].voxels[k]) {
                    ++covering;
                    only = set[l];
                }
            // The masks are resampled one by one, so near a border two may cover the same voxel or
            // none may. Such voxels are not held to a particular label here; they only have to
            // carry one of the input's.
            if (covering != 1) continue;
            ++single;
            if (out.voxels[k] != only) ++wrong;
        }
        EXPECT_EQ(foreign, 0u) << what;
        EXPECT_EQ(wrong, 0u) << what;
        // Ensures that the comparison covered more than three quarters of the output, so that zero
        // wrong voxels means something.
        EXPECT_GT(single, out.voxels.size() * 3 / 4) << what;
        // Every input label must also survive somewhere in the output.
        EXPECT_EQ(seen, std::set<uint16_t>(set.begin(), set.end())) << what;
    }
}

TEST_F(RegridderE2E, OutputTooLargeForTheFileSizeLimitEndsTheRun) {
    // Halving the spacings gives 256 x 256 x 159 voxels of two bytes, 20,840,448 bytes of output
    // data. The input has only about 2.6 million and is written by the test itself, outside the
    // limit.
    Scene in(128, 128, 80, 16);
    for (size_t k = 0; k < in.voxels.size(); ++k) in.voxels[k] = static_cast<uint16_t>(k % 1000);
    writeScene(path("in.IM0"), in);
    for (int np : {1, 4}) {
        // The trap makes the shell ignore XFSZ, and programs it starts inherit that. A write past
        // the limit then fails with an error the program can report, where the signal's default
        // action would kill it. The limit is set inside this command's shell and does not touch
        // the test process.
        std::string command = "cd " + shellQuote(dir) + " && trap '' XFSZ && ulimit -f 16384 && " + mpiexec(np) + " " +
                              shellQuote(programPath("regridder"));
        for (const std::string &a : argsFor("in.IM0", "out.IM0", "0.5", "0.5", "0.5", 0, 1, 1, 1, 2))
            command += " " + shellQuote(a);
        CommandResult r = runCommand(command, 60);
        EXPECT_NE(r.status, 0) << np << " processes\n" << r.output;
        EXPECT_NE(r.output.find("Can't write the output file"), std::string::npos) << np << " processes\n"
                                                                                   << r.output;
        struct stat st;
        // stat must fail: no partly written output may stay behind, whether one process ran or
        // four.
        EXPECT_NE(stat(path("out.IM0").c_str(), &st), 0) << np << " processes";
    }
}

TEST_F(RegridderE2E, BinaryCopyOfEqualGridAndChamferReachesTheSlaves) {
    Scene in = binaryBall();
    in.locations.clear();  // 0 .. 5
    writeScene(path("in.IM0"), in);
    // Same grid in the plane and along z: the shape comes back bit for bit.
    CommandResult r = regridder(3, argsFor(path("in.IM0"), path("same.IM0"), "0.8", "1", "1", 1, 1, 1, 1, 2));
    ASSERT_EQ(r.status, 0) << r.output;
    // The flag must show up as 1 and nowhere as 0, so each process that prints it has to have
    // received the mb given on the command line.
    EXPECT_NE(r.output.find("chamferFlag=1"), std::string::npos);
    EXPECT_EQ(r.output.find("chamferFlag=0"), std::string::npos);
    Scene out = readScene(path("same.IM0"));
    EXPECT_EQ(out.voxels, in.voxels);

    // The same run with mb 0 shows that the printed flag follows the argument and is not fixed at
    // 1.
    r = regridder(2, argsFor(path("in.IM0"), path("city.IM0"), "0.8", "1", "1", 0, 1, 1, 1, 2));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("chamferFlag=0"), std::string::npos);
}

// With a single slice there is no gap to interpolate in along z. The slice must come out unchanged
// at its own location, 2.5.
TEST_F(RegridderE2E, OneSliceSceneAndNegativeInputRange) {
    Scene in(4, 3, 1, 8);
    for (size_t k = 0; k < in.voxels.size(); ++k) in.voxels[k] = static_cast<uint16_t>(20 * k);
    in.locations = {2.5f};
    // The input's range holds a negative smallest value, whose text is longer
    // than that of any output range.
    writeAltered(path("in.IM0"), in, [](VHeader &h) { h.scn.smallest_density_value[0] = -1000.0f; });
    CommandResult r = regridder(2, argsFor(path("in.IM0"), path("out.IM0"), "1", "1", "0.75", 0, 1, 1, 1, 2));
    ASSERT_EQ(r.status, 0) << r.output;
    // One slice has no spacing of its own, so the log shows p3, 0.75, as the input's slice spacing
    // too.
    EXPECT_NE(r.output.find("input  (x,y,z)=(4,3,1) (1,1,0.75)"), std::string::npos);
    EXPECT_NE(r.output.find("output (x,y,z)=(4,3,1) (1,1,0.75)"), std::string::npos);
    VHeader h;
    Scene out = readScene(path("out.IM0"), &h);
    EXPECT_EQ(out.voxels, in.voxels);
    EXPECT_EQ(h.scn.loc_of_subscenes[0], 2.5f);
    // The range comes from the stored voxels, 0 to 20*11 = 220, and not from the -1000 in the
    // input's header.
    EXPECT_EQ(h.scn.smallest_density_value[0], 0.0f);
    EXPECT_EQ(h.scn.largest_density_value[0], 220.0f);
    freeHeader(h);
}

// An axis one voxel long that keeps its grid is copied: the thin scene gives
// what each column (row) of a wider scene of identical columns (rows) gives,
// for every degree and process count. Only an interpolated axis needs
// neighbours.
TEST_F(RegridderE2E, OneVoxelAxisThatKeepsItsGridIsTaken) {
    for (bool thinX : {true, false}) {
        Scene thin(thinX ? 1 : 5, thinX ? 5 : 1, 4, 8), wide(thinX ? 3 : 5, thinX ? 5 : 3, 4, 8);
        for (int z = 0; z < 4; ++z)
            for (int k = 0; k < 5; ++k) {
                // The pattern is not linear along z and wraps at 256, so methods 0, 1 and 2 have
                // something to differ on. The wide scene repeats each value three times across the
                // axis that is one voxel long in the thin scene.
                uint16_t v = static_cast<uint16_t>((37 * k + 53 * z * z + 11) % 256);
                thin.at(thinX ? 0 : k, thinX ? k : 0, z) = v;
                for (int j = 0; j < 3; ++j) wide.at(thinX ? j : k, thinX ? k : j, z) = v;
            }
        writeScene(path("thin.IM0"), thin);
        writeScene(path("wide.IM0"), wide);
        for (int method = 0; method <= 2; ++method)
            for (int np : {1, 3}) {
                // The thin axis keeps its 1 mm voxels while the other is halved, turning 5 samples
                // into 10.
                std::string p1 = thinX ? "1" : "0.5", p2 = thinX ? "0.5" : "1";
                // Four slices per chunk satisfy every method, so one value of spc serves the whole
                // loop.
                CommandResult r = regridder(np, argsFor(path("thin.IM0"), path("thin_out.IM0"), p1, p2, "0.5", 0,
                                                        method, method, method, 4));
                ASSERT_EQ(r.status, 0) << "method " << method << "\n" << r.output;
                r = regridder(np, argsFor(path("wide.IM0"), path("wide_out.IM0"), p1, p2, "0.5", 0, method, method,
                                          method, 4));
                ASSERT_EQ(r.status, 0) << r.output;
                Scene a = readScene(path("thin_out.IM0")), b = readScene(path("wide_out.IM0"));
                ASSERT_EQ(thinX ? a.width : a.height, 1);
                ASSERT_EQ(thinX ? a.height : a.width, 10);
                ASSERT_EQ(a.slices, b.slices);
                for (int z = 0; z < a.slices; ++z)
                    for (int k = 0; k < 10; ++k)
                        ASSERT_EQ(thinX ? a.at(0, k, z) : a.at(k, 0, z), thinX ? b.at(1, k, z) : b.at(k, 1, z))
                            << "method " << method << " thin " << (thinX ? "x" : "y") << " at " << k << "," << z;
            }
    }
    // A binary scene one voxel wide, shape-based along y and z.
    Scene mask(1, 6, 4, 1);
    // The shape leaves a border of zeros in y and z, so both axes have an edge to interpolate.
    for (int z = 1; z < 3; ++z)
        for (int y = 1; y < 5; ++y) mask.at(0, y, z) = 1;
    writeScene(path("mask.IM0"), mask);
    CommandResult r = regridder(3, argsFor(path("mask.IM0"), path("mask_out.IM0"), "1", "0.5", "0.5", 0, 1, 1, 1, 2));
    ASSERT_EQ(r.status, 0) << r.output;
    Scene out = readScene(path("mask_out.IM0"));
    EXPECT_EQ(out.width, 1);
    EXPECT_EQ(out.height, 12);
    // The size alone would also be right for an empty output, so at least one voxel must be set.
    int set = 0;
    for (uint16_t v : out.voxels) set += v;
    EXPECT_GT(set, 0);
}

// One refused run. The name selects the branch of prepare() that sets it up and also labels the
// test case, so the two must be spelled alike.
struct Failure {
    const char *name;
    int status;              // exit status of mpiexec
    const char *line;        // text the output must hold
    bool usage;              // the usage text is printed
};

void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

// Each case sets up its files and arguments in prepare(), and the test then runs them with and
// without slaves.
class RefusedRuns : public RegridderE2E, public ::testing::WithParamInterface<Failure> {
protected:
    // Prepares the case and returns the arguments.
    std::vector<std::string> prepare(const std::string &name) {
        // The default input is a valid 8-bit ramp; each branch spoils one thing about the file or
        // the arguments, so that the refusal can be traced to it.
        Scene grey = greyRamp(8, 1, 0);
        std::string in = path("in.IM0"), out = path("out.IM0");
        // Covers the cases that vary only p1, p3, the method or spc. p2 stays "1" and mb stays 0.
        auto args = [&](const std::string &p1, const std::string &p3, int m, int spc) {
            return argsFor(in, out, p1, "1", p3, 0, m, m, m, spc);
        };
        if (name == "too_few_arguments") {
            writeScene(in, grey);
            // Eleven arguments, two short of the thirteen needed.
            return {in, out, "0", "1", "1", "1", "0", "1", "1", "1", "10"};
        }
        if (name == "mb_two") {
            writeScene(in, grey);
            return argsFor(in, out, "1", "1", "1", 2, 1, 1, 1, 4);
        }
        if (name == "p3_zero") { writeScene(in, grey); return args("1", "0", 1, 4); }
        if (name == "p1_negative") { writeScene(in, grey); return args("-1", "1", 1, 4); }
        if (name == "p3_too_small_to_advance") {
            // Near 1000 neighbouring floats are about 0.00006 apart. Adding 0.00001 is less than
            // half of that and rounds back to the same location, so stepping through the output
            // slices would never move on.
            grey.locations = {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007};
            writeScene(in, grey);
            return args("1", "0.00001", 1, 4);
        }
        // Six voxels of 1 mm divided by 0.0001 make 60000 columns, above the limit of 32767.
        if (name == "extents_past_16_bits") { writeScene(in, grey); return args("0.0001", "1", 1, 4); }
        if (name == "spc_below_linear_need") { writeScene(in, grey); return args("1", "1", 1, 1); }
        if (name == "spc_below_cubic_need") { writeScene(in, grey); return args("1", "1", 2, 3); }
        // Writes no file at all, so the input is missing when the program starts.
        if (name == "missing_input") return args("1", "1", 1, 4);
        if (name == "empty_input") { writeFileBytes(in, ""); return args("1", "1", 1, 4); }
        if (name == "not_a_scene") { writeFileBytes(in, std::string(4000, 'x')); return args("1", "1", 1, 4); }
        if (name == "header_cut") {
            writeScene(in, grey);
            writeFileBytes(in, readFileBytes(in).substr(0, 300));
            return args("1", "1", 1, 4);
        }
        if (name == "short_voxel_data") {
            // The header stays that of a full scene, 240 bytes of voxels, and the data stops one
            // byte short.
            writeAltered(in, grey, nullptr, 6 * 5 * 8 - 1);
            return args("1", "1", 1, 4);
        }
        if (name == "four_bits_per_voxel") {
            // Only the bit count in the header changes; the data bytes remain those of the 8-bit
            // scene.
            writeAltered(in, grey, [](VHeader &h) { h.scn.num_of_bits = 4; });
            return args("1", "1", 1, 4);
        }
        if (name == "dimension_four") {
            // A series of one volume of 8 slices, with the arrays a 4-D header has.
            writeAltered(in, grey, [](VHeader &h) {
                // The new arrays replace the 3-D ones, which are freed first. In num_of_subscenes
                // the first entry is the single volume and the second its 8 slices. The locations
                // hold one entry for the volume, left at 0 by calloc, followed by 0 to 7 for the
                // slices, hence nine in all.
                h.scn.dimension = 4;
                std::free(h.scn.domain);
                h.scn.domain = static_cast<float *>(std::calloc(20, sizeof(float)));
                std::free(h.scn.measurement_unit);
                h.scn.measurement_unit = static_cast<short *>(std::calloc(4, sizeof(short)));
                std::free(h.scn.num_of_subscenes);
                h.scn.num_of_subscenes = static_cast<short *>(std::calloc(2, sizeof(short)));
                h.scn.num_of_subscenes[0] = 1;
                h.scn.num_of_subscenes[1] = 8;
                std::free(h.scn.loc_of_subscenes);
                h.scn.loc_of_subscenes = static_cast<float *>(std::calloc(9, sizeof(float)));
                for (int k = 1; k < 9; ++k) h.scn.loc_of_subscenes[k] = static_cast<float>(k - 1);
            });
            return args("1", "1", 1, 4);
        }
        if (name == "equal_slice_locations") {
            // The location 2 appears twice, a gap of zero width between two slices.
            grey.locations = {0, 1, 2, 2, 3, 4, 5, 6};
            writeScene(in, grey);
            return args("1", "1", 2, 4);
        }
        if (name == "decreasing_slice_locations") {
            grey.locations = {7, 6, 5, 4, 3, 2, 1, 0};
            writeScene(in, grey);
            return args("1", "1", 1, 4);
        }
        if (name == "missing_slice_locations") {
            writeAltered(in, grey, [](VHeader &h) { h.scn.loc_of_subscenes_valid = 0; });
            return args("1", "1", 1, 4);
        }
        if (name == "one_voxel_wide_slices") {
            Scene thin(1, 5, 4, 8);
            writeScene(in, thin);
            return args("0.5", "1", 1, 4);  // x is resampled from slices one voxel wide
        }
        if (name == "output_directory_missing") {
            writeScene(in, grey);
            return argsFor(in, path("no/such/dir/out.IM0"), "1", "1", "1", 0, 1, 1, 1, 4);
        }
        if (name == "output_is_the_input") {
            writeScene(in, grey);
            // Another spelling of the same path: comparing the two names as text would not reveal
            // that they are one file.
            return argsFor(in, dir + "/./in.IM0", "1", "1", "1", 0, 1, 1, 1, 4);
        }
        if (name == "output_is_a_link_to_the_input") {
            writeScene(in, grey);
            // A hard link is a second name for the same file, with no path in common beyond the
            // directory, so the refusal has to recognise the file itself.
            EXPECT_EQ(link(in.c_str(), path("link.IM0").c_str()), 0);
            return argsFor(in, path("link.IM0"), "1", "1", "1", 0, 1, 1, 1, 4);
        }
        ADD_FAILURE() << "unknown case " << name;
        return {};
    }
};

TEST_P(RefusedRuns, OneLineAndStatus) {
    const Failure &f = GetParam();
    std::vector<std::string> args = prepare(f.name);
    // Read before the first run. For the missing input, this and the later reads are compared like
    // any other case.
    std::string inBefore = readFileBytes(path("in.IM0"));
    for (int np : {1, 3}) {
        CommandResult r = regridder(np, args);
        EXPECT_EQ(r.status, f.status) << np << " processes\n" << r.output;
        EXPECT_NE(r.output.find(f.line), std::string::npos) << np << " processes\n" << r.output;
        // Checks both directions: the usage text must appear where the row asks for it and must be
        // absent elsewhere.
        EXPECT_EQ(r.output.find("usage (master): ") != std::string::npos, f.usage) << r.output;
        // A refusal must leave the input's bytes alone. This matters most in the rows whose output
        // is the input under another name, where opening the output for writing could destroy it.
        EXPECT_EQ(readFileBytes(path("in.IM0")), inBefore);
    }
}

// Status 1 goes with refused arguments, slices too small to interpolate and an output that is the
// input. Status 255 goes with an input that can't be read or used and an output that can't be
// opened.
INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedRuns,
    ::testing::Values(
        Failure{"too_few_arguments", 1, "13 are needed", true},
        Failure{"mb_two", 1, "regridder: mb must be a whole number from 0 to 1, not \"2\"", true},
        Failure{"p3_zero", 1, "regridder: p3 must be greater than 0, not \"0\"", true},
        Failure{"p1_negative", 1, "regridder: p1 must be greater than 0, not \"-1\"", true},
        Failure{"p3_too_small_to_advance", 1, "too small to advance", true},
        Failure{"extents_past_16_bits", 1, "outside 1 to 32767", true},
        Failure{"spc_below_linear_need", 1, "needs at least 2 slices per chunk", false},
        Failure{"spc_below_cubic_need", 1, "needs at least 4 slices per chunk", false},
        Failure{"missing_input", 255, "in.IM0: No such file or directory", false},
        Failure{"empty_input", 255, "Can't read the input file's header: ", false},
        Failure{"not_a_scene", 255, "Can't read the input file's header: ", false},
        Failure{"header_cut", 255, "Can't read the input file's header: ", false},
        Failure{"short_voxel_data", 255, "voxel data shorter than the header promises", false},
        Failure{"four_bits_per_voxel", 255, "num_of_bits=4; only 1, 8 or 16", false},
        Failure{"dimension_four", 255, "only 3-D scenes", false},
        Failure{"equal_slice_locations", 255, "not strictly increasing", false},
        Failure{"decreasing_slice_locations", 255, "not strictly increasing", false},
        Failure{"missing_slice_locations", 255, "Can't read the input file's header: ", false},
        Failure{"one_voxel_wide_slices", 1, "too small for the chosen interpolation", false},
        Failure{"output_directory_missing", 255, "Can't write the output file, ", false},
        Failure{"output_is_the_input", 1, "is the input file", false},
        Failure{"output_is_a_link_to_the_input", 1, "is the input file", false}),
    [](const ::testing::TestParamInfo<Failure> &c) { return std::string(c.param.name); });

// A job whose processes do not fit the memory they may use on their host is
// refused before the output is opened; -v prints what each process needs,
// which does not grow with the number of slices.
TEST_F(RegridderE2E, JobTooLargeForItsHostIsRefused) {
    Scene in(256, 256, 20, 16);
    for (size_t k = 0; k < in.voxels.size(); ++k) in.voxels[k] = static_cast<uint16_t>(k % 4000);
    writeScene(path("in.IM0"), in);
    // The names are relative and the command changes into the test directory first, so the message
    // can be matched with the plain text "in.IM0".
    std::vector<std::string> args = argsFor("in.IM0", "out.IM0", "0.5", "0.5", "0.5", 0, 1, 1, 1, 8);
    args.push_back("-v");
    std::string words;
    for (const std::string &a : args) words += " " + shellQuote(a);
    const std::string program = shellQuote(programPath("regridder"));
    // 31457280 bytes are 30 * 1024 * 1024, the "30 MB" expected in the message. The variable is
    // set for this one command only, so the second run is free of it.
    CommandResult r = runCommand("cd " + shellQuote(dir) + " && ORVELAN_MEMORY_LIMIT=31457280 " + mpiexec(3) + " " +
                                     program + words,
                                 60);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("regridder: Can't run the job on in.IM0 with spc=8: host "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" has 30 MB of memory for this job, and its 3 processes need "), std::string::npos)
        << r.output;
    struct stat st;
    // No output file may exist after the refusal. The next run, with the same arguments and no
    // limit set, creates it.
    EXPECT_NE(stat(path("out.IM0").c_str(), &st), 0);

    r = runCommand("cd " + shellQuote(dir) + " && " + mpiexec(3) + " " + program + words, 60);
    ASSERT_EQ(r.status, 0) << r.output;
    const size_t line = r.output.find("regridder: memory: master ");
    // Fatal, since substr below would throw if the line had not been found.
    ASSERT_NE(line, std::string::npos) << r.output;
    // Ten times the slices: the same line.
    Scene taller(256, 256, 200, 16);
    // Overwrites the input under the same name, so the two runs have identical command lines and
    // differ only in having 20 or 200 slices.
    writeScene(path("in.IM0"), taller);
    CommandResult t = runCommand("cd " + shellQuote(dir) + " && " + mpiexec(3) + " " + program + words, 60);
    ASSERT_EQ(t.status, 0) << t.output;
    // Takes the text from the start of the memory line up to its end. The newline added in the
    // check below keeps a longer line that merely begins alike from matching.
    const std::string expected = r.output.substr(line, r.output.find('\n', line) - line);
    EXPECT_NE(t.output.find(expected + "\n"), std::string::npos) << expected << "\n" << t.output;
}
