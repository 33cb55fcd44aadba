// scalemap and scalefilter run under mpiexec on tiny scenes: results
// identical for every process count, the header values of the outputs, the
// printed lines, and the usage and failure rows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "scale_kernels.h"
#include "scene_fixture.h"
#include "vheader.h"
#include "vscene.h"

using scenetest::CommandResult;
using scenetest::Scene;

namespace {

// Blocks of different grey levels with a little deterministic noise, so
// that the scale takes many values and the filter has something to smooth.
Scene phantom(int w, int h, int z, int bits, int top) {
    Scene s(w, h, z, bits);
    // The seed depends only on the scene's size and depth, so equal arguments give equal voxels in
    // every run and results can be compared exactly. The arithmetic is unsigned because the
    // generator below relies on wrapping.
    uint32_t seed = 12345u + static_cast<uint32_t>(w * 131 + h * 17 + z * 7 + bits);
    for (int k = 0; k < z; ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                seed = seed * 1103515245u + 12345u;
                // The upper half of the state is used because the low bits of such a generator
                // repeat with short periods; the result lies between -4 and 4.
                const int noise = static_cast<int>((seed >> 16) % 9) - 4;
                // Three grey levels scaled to top: for 255 they are 51, 127 and 224, and the noise
                // step of 255 / 100 + 1 = 3 moves each by at most 12.
                int base = top / 5;
                if (x > w / 3 && y > h / 4) base = top / 2;
                // Tested last, so it overrides the middle level where both conditions hold. The
                // edge depends on y + k and moves one row with each slice until it reaches the
                // first row, so the blocks vary along z as well.
                if (x > (2 * w) / 3 && y + k > h / 2) base = top - top / 8;
                int v = base + noise * (top / 100 + 1);
                // Clamping matters for a small top, where the noise step is still 1: with top 10
                // the lowest level 2 and noise -4 give -2, which the cast to uint16_t would turn
                // into 65534.
                if (v < 0) v = 0;
                if (v > top) v = top;
                s.at(x, y, k) = static_cast<uint16_t>(v);
            }
    return s;
}

// Keeps the directory beside the status and output, since the tests open out.IM0 and
// scaleImage.IM0 there after the program has ended.
struct ToolRun {
    std::string dir;
    CommandResult result;
};

// Writes the scene as in.IM0 into a fresh directory and runs the program
// there with np processes: "<program> in.IM0 out.IM0", with the master's
// thread count when master_threads is above 0.
ToolRun run_tool(const std::string &program, int np, const Scene &scene, const std::string &tag,
                 int master_threads = 0) {
    ToolRun run;
    run.dir = scenetest::makeTempDir(tag);
    scenetest::writeScene(run.dir + "/in.IM0", scene);
    // With 0 no assignment is added and the program keeps its default; otherwise the shell sets
    // the variable for the mpiexec command alone.
    const std::string threads =
        master_threads > 0 ? "ORVELAN_MASTER_THREADS=" + std::to_string(master_threads) + " " : "";
    // The program runs inside the directory because both file arguments are relative, and
    // scaleImage.IM0 is later read from there too. With &&, a failed cd gives a non-zero status
    // instead of a run elsewhere.
    run.result = scenetest::runCommand("cd " + scenetest::shellQuote(run.dir) + " && " + threads +
                                           scenetest::mpiexec(np) + " " +
                                           scenetest::programPath(program) + " in.IM0 out.IM0",
                                       60);
    return run;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The slabs the master announced ("master: allocating slice a - b to ...
// process r."), checked to cover slices 0 to nz-1 once in rank order 1, ...,
// P-1, 0 with one line a rank; returns the master's, or {-1, -1} when the
// lines do not hold.
std::pair<int, int> announced_master_slab(const std::string &out, int nz, int nprocs) {
    // A first slice of -1 marks a rank that has not been announced; the loops use it to detect a
    // repeated rank and a missing one.
    std::vector<std::pair<int, int>> slabs(static_cast<size_t>(nprocs), {-1, -1});
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        int begin = 0, end = 0, rank = 0;
        char kind[16] = "";
        // Only lines that fill all four conversions count, so other output is passed over. %15s
        // leaves room for the terminator in kind, whose word is read but not compared. The full
        // stop follows the last conversion and does not affect the result.
        if (std::sscanf(line.c_str(), "master: allocating slice %d - %d to %15s process %d.", &begin, &end, kind,
                        &rank) != 4)
            continue;
        if (rank < 0 || rank >= nprocs || slabs[static_cast<size_t>(rank)].first != -1) return {-1, -1};
        slabs[static_cast<size_t>(rank)] = {begin, end};
    }
    int next = 0;
    // i % nprocs visits ranks 1 to P-1 and then 0. If ranks 1 to 3 announce 0-2, 3-5 and 6-7 and
    // the master 8-9, next moves through 3, 6, 8 and 10, and for nz = 10 the result is {8, 9}.
    for (int i = 1; i <= nprocs; ++i) {
        const std::pair<int, int> slab = slabs[static_cast<size_t>(i % nprocs)];
        // An empty slab is accepted when its end is one before its begin, such as 5 - 4, and
        // leaves next unchanged. A gap, an overlap or a rank still at -1 fails the first
        // condition.
        if (slab.first != next || slab.second < slab.first - 1) return {-1, -1};
        next = slab.second + 1;
    }
    return next == nz ? slabs[0] : std::pair<int, int>{-1, -1};
}

int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping occurrences are counted too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// ------------------------------------------------- identical across counts

struct CountCase {
    // Serves as the test's name and as part of its directory tag, so it must be unique among the
    // cases and contain only characters that googletest allows in test names.
    const char *name;
    const char *program;
    int width, height, slices, bits, top;
};

// googletest finds this overload through the argument's namespace and prints the name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

class AcrossProcessCounts : public ::testing::TestWithParam<CountCase> {};

// The lines of the homogeneity estimate, which print its sums.
std::string estimate_lines(const std::string &out) {
    // The lines keep their order and each gets back the newline that getline removed, so the
    // caller can count them by counting newlines. The match is case-sensitive: the fallback note
    // with its lower-case "threshold" is not kept.
    std::istringstream lines(out);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (contains(line, "Threshold") || contains(line, "homogeneity_")) kept += line + "\n";
    return kept;
}

// One process as it runs by default, then with more master threads, then
// the job's process count with the default and with 1, 2 and 7 master threads.
TEST_P(AcrossProcessCounts, OutputsAreByteIdenticalToOneProcess) {
    const CountCase &c = GetParam();
    const Scene scene = phantom(c.width, c.height, c.slices, c.bits, c.top);
    const bool filter = std::string(c.program) == "scalefilter";
    const int processes = scenetest::testProcesses();
    // Each pair is a process count and a master thread count, where 0 leaves the variable unset.
    // The first pair must stay first, as its results are the reference for all later ones.
    const std::pair<int, int> runs[] = {{1, 0}, {1, 3}, {processes, 0}, {processes, 1}, {processes, 2}, {processes, 7}};
    std::string out1, scale1, estimate1;
    for (const auto &[np, threads] : runs) {
        const std::string what = std::to_string(np) + " processes, master threads " + std::to_string(threads);
        const ToolRun run = run_tool(c.program, np, scene,
                                     std::string(c.name) + "_np" + std::to_string(np) + "_t" + std::to_string(threads),
                                     threads);
        // A failed run ends the test here, because its files would say nothing about the effect of
        // the process count.
        ASSERT_EQ(run.result.status, 0) << what << "\n" << run.result.output;
        const std::string out = scenetest::readFileBytes(run.dir + "/out.IM0");
        // For scalemap both sides of the later scaleImage.IM0 comparison are empty strings, so
        // that check only has an effect for scalefilter.
        const std::string scale = filter ? scenetest::readFileBytes(run.dir + "/scaleImage.IM0") : "";
        const std::string estimate = estimate_lines(run.result.output);
        // An empty file must not pass: out1.empty() is what identifies the first run below, and
        // two empty results would otherwise compare equal.
        ASSERT_FALSE(out.empty());
        // Guards against a comparison of two empty texts if the wording of the estimate lines
        // changes and estimate_lines no longer finds any.
        ASSERT_NE(count_of(estimate, "\n"), 0) << run.result.output;
        if (out1.empty()) {
            out1 = out;
            scale1 = scale;
            estimate1 = estimate;
            continue;
        }
        // Comparing inside EXPECT_TRUE keeps a failure to one short line; EXPECT_EQ would print
        // the binary contents of both files.
        EXPECT_TRUE(out == out1) << "out.IM0 differs with " << what;
        EXPECT_TRUE(scale == scale1) << "scaleImage.IM0 differs with " << what;
        EXPECT_EQ(estimate, estimate1) << what;
    }
}

// Both programs run with both depths. The case with one slice leaves fewer slices than processes
// whenever the job has more than one, so some processes must cope with no slice of their own.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcrossProcessCounts,
    ::testing::Values(CountCase{"ScalemapEightBitTenSlices", "scalemap", 12, 10, 10, 8, 255},
                      CountCase{"ScalemapSixteenBitFiveSlices", "scalemap", 11, 9, 5, 16, 4000},
                      CountCase{"ScalefilterEightBitTenSlices", "scalefilter", 12, 10, 10, 8, 255},
                      CountCase{"ScalefilterSixteenBitFiveSlices", "scalefilter", 11, 9, 5, 16, 4000},
                      CountCase{"ScalefilterOneSlice", "scalefilter", 13, 8, 1, 8, 200}),
    [](const ::testing::TestParamInfo<CountCase> &c) { return std::string(c.param.name); });

// ------------------------------------------------- outputs and lines

// The scale map of the whole run equals the kernels applied to the whole
// volume with the estimated homogeneity value, so the slabs are stitched in
// the right places.
std::vector<uint8_t> expected_scale(const Scene &s, std::vector<uint16_t> *filtered) {
    // Narrowing copy for the kernels' 8-bit input. It is built for 16-bit scenes as well but not
    // used there; for 8-bit scenes each value must be at most 255. It has to outlive data, which
    // may point into it.
    std::vector<uint8_t> v8(s.voxels.begin(), s.voxels.end());
    const void *data = s.bits == 16 ? static_cast<const void *>(s.voxels.data()) : v8.data();
    int largest = 0;
    for (uint16_t v : s.voxels) largest = v > largest ? v : largest;
    // The kernels may print while they work; capturing keeps that text out of the test's output.
    // googletest allows one stdout capture at a time, so the matching GetCapturedStdout below must
    // be reached before another starts.
    testing::internal::CaptureStdout();
    // The estimate is taken over all slices and narrowed to float before process_chunk receives
    // it, so the expected values rest on the float and not on a wider result.
    const float h = static_cast<float>(estimate_homogeneity(data, s.bits, s.width, s.height, s.slices, largest, nullptr));
    std::vector<uint8_t> scale(s.voxels.size());
    // Both result vectors must have their full size before the call, because process_chunk gets
    // bare pointers and cannot enlarge them.
    filtered->assign(s.voxels.size(), 0);
    // One call covers all slices from the first to the last, so the reference has no slab borders
    // at which neighbouring slices could be missing or misplaced.
    process_chunk(data, s.bits, s.width, s.height, s.slices, largest, h, scale.data(), filtered->data(), 0);
    testing::internal::GetCapturedStdout();
    return scale;
}

// bits and largest describe the output, which may differ from the input: the scale map has 8 bits
// and the filtered scene 16, whatever the input's depth. Size, pixel spacing and slice positions
// must be carried over from the input.
void expect_header(const VHeader &vh, const Scene &in, int bits, int largest) {
    EXPECT_EQ(vh.scn.num_of_bits, bits);
    EXPECT_EQ(vh.scn.bit_fields[0], 0);
    EXPECT_EQ(vh.scn.bit_fields[1], bits - 1);
    EXPECT_EQ(vh.scn.smallest_density_value[0], 0.0f);
    EXPECT_EQ(vh.scn.largest_density_value[0], static_cast<float>(largest));
    EXPECT_EQ(vh.scn.xysize[0], in.width);
    EXPECT_EQ(vh.scn.xysize[1], in.height);
    EXPECT_EQ(vh.scn.num_of_subscenes[0], in.slices);
    EXPECT_EQ(vh.scn.xypixsz[0], in.pixelX);
    // Reads the last entry on both sides, so the caller must have given the scene at least one
    // slice and one location for each slice.
    EXPECT_EQ(vh.scn.loc_of_subscenes[in.slices - 1], in.locations[in.slices - 1]);
}

// Starting from 0 is enough because the values are unsigned; an empty vector gives 0.
int maximum(const std::vector<uint16_t> &v) {
    int m = 0;
    for (uint16_t x : v) m = x > m ? x : m;
    return m;
}

TEST(Scalemap, WritesTheScaleMapWithItsHeaderAndLines) {
    Scene scene = phantom(12, 10, 10, 16, 3000);
    scene.pixelX = scene.pixelY = 0.75f;
    // One location for each slice, as expect_header needs. These values and the pixel size 0.75
    // are exact in binary floating point, so the header can be compared with plain equality.
    for (int z = 0; z < scene.slices; ++z) scene.locations.push_back(2.5f * z);
    const ToolRun run = run_tool("scalemap", 4, scene, "scalemap_out");
    ASSERT_EQ(run.result.status, 0) << run.result.output;
    const std::string &out = run.result.output;
    EXPECT_TRUE(contains(out, "Histogram threshold computation is done \n"));
    EXPECT_TRUE(contains(out, "Features Threshold 9 : "));
    const std::pair<int, int> own = announced_master_slab(out, 10, 4);
    // The two figures go into the expected line below, so a slab list that did not hold has to end
    // the test first.
    ASSERT_NE(own.first, -1) << out;
    EXPECT_TRUE(contains(out, "receving: done. \n"));
    // Sizes are in voxels: a slice has 12 * 10 = 120 and the volume 10 * 120 = 1200. If the
    // master's slab is 8 - 9, its chunk is 120 * (9 - 8 + 1) = 240; an empty slab would give 0.
    EXPECT_TRUE(contains(out, "slice_begin = " + std::to_string(own.first) + ", slice_size = 120, chunk_size = " +
                                  std::to_string(120 * (own.second - own.first + 1)) + ", volume_size = 1200 \n"))
        << out;
    EXPECT_TRUE(contains(out, "master: done. \n"));
    EXPECT_TRUE(contains(out, "Total computation last:"));
    // Neither line belongs to this run: scalemap does not filter, and the phantom has enough
    // variation for an estimate without the fallback value.
    EXPECT_FALSE(contains(out, "filtering computation"));
    EXPECT_FALSE(contains(out, "falls back")) << out;

    VHeader vh;
    const Scene map = scenetest::readScene(run.dir + "/out.IM0", &vh);
    std::vector<uint16_t> filtered;
    const std::vector<uint8_t> want = expected_scale(scene, &filtered);
    // readScene delivers 16-bit voxels even for this 8-bit file, so the expected scales are
    // widened before the vectors are compared.
    EXPECT_EQ(std::vector<uint16_t>(want.begin(), want.end()), map.voxels);
    int lowest = 10;
    for (uint16_t v : map.voxels) lowest = v < lowest ? v : lowest;
    EXPECT_GE(lowest, 1);
    EXPECT_GT(maximum(map.voxels), lowest);  // the phantom gives more than one scale
    expect_header(vh, scene, 8, maximum(map.voxels));
    scenetest::freeHeader(vh);
}

TEST(Scalefilter, WritesTheFilteredSceneAndTheScaleMap) {
    Scene scene = phantom(12, 10, 5, 8, 255);
    for (int z = 0; z < scene.slices; ++z) scene.locations.push_back(1.0f + z);
    const ToolRun run = run_tool("scalefilter", 4, scene, "scalefilter_out");
    ASSERT_EQ(run.result.status, 0) << run.result.output;
    const std::string &out = run.result.output;
    // Five slices, four processes: every slab announced, the master's too.
    const std::pair<int, int> own = announced_master_slab(out, 5, 4);
    ASSERT_NE(own.first, -1) << out;
    EXPECT_TRUE(contains(out, "slice_begin = " + std::to_string(own.first) + ", slice_size = 120, chunk_size = " +
                                  std::to_string(120 * (own.second - own.first + 1)) + ", volume_size = 600 \n"))
        << out;
    // A count of exactly 1 catches both a process that skipped its filtering line and one that
    // printed it twice.
    for (int rank = 0; rank < 4; ++rank)
        EXPECT_EQ(count_of(out, "filtering computation of process " + std::to_string(rank) + " is done!\n"), 1);
    EXPECT_TRUE(contains(out, "master: done. \n"));

    std::vector<uint16_t> want_filtered;
    const std::vector<uint8_t> want_scale = expected_scale(scene, &want_filtered);
    VHeader vh;
    const Scene filtered = scenetest::readScene(run.dir + "/out.IM0", &vh);
    EXPECT_EQ(filtered.voxels, want_filtered);
    // Smoothing must not produce a value above the largest one in the input.
    EXPECT_LE(maximum(filtered.voxels), maximum(scene.voxels));
    expect_header(vh, scene, 16, maximum(filtered.voxels));
    // The header's memory is released before vh is used for the second file; reading into it first
    // would lose the pointers it holds.
    scenetest::freeHeader(vh);

    const Scene map = scenetest::readScene(run.dir + "/scaleImage.IM0", &vh);
    EXPECT_EQ(map.voxels, std::vector<uint16_t>(want_scale.begin(), want_scale.end()));
    expect_header(vh, scene, 8, maximum(map.voxels));
    scenetest::freeHeader(vh);
}

// A flat scene has no difference below the threshold: the fallback value
// keeps the tables free of NaN, so every voxel has scale 10 and the filter
// gives v - 1 in the interior; one note line says so and why.
TEST(Scalefilter, FlatSceneUsesTheFallbackHomogeneity) {
    // In 21 columns and rows, numbered 0 to 20, the voxel at (10, 10) is the only one 10 steps
    // away from all four borders, which is why the filtered value is checked there.
    Scene scene(21, 21, 2, 8);
    for (uint16_t &v : scene.voxels) v = 80;
    const ToolRun run = run_tool("scalefilter", 2, scene, "flat");
    ASSERT_EQ(run.result.status, 0) << run.result.output;
    EXPECT_TRUE(contains(run.result.output, "homogeneity_mean value is: 1.000000 \n"));
    // Two processes run, yet the note must appear once, so it may not come from each of them.
    EXPECT_EQ(count_of(run.result.output,
                       "scalefilter: note: the homogeneity value falls back to 1.0: 100.0 % of the neighbour "
                       "differences are 0, so the feature threshold is 0 and no difference lies below it"),
              1)
        << run.result.output;
    EXPECT_FALSE(contains(run.result.output, "nan"));
    // ASSERT stops at the first wrong voxel; EXPECT could report up to 21 * 21 * 2 = 882 failures.
    for (uint16_t v : scenetest::readScene(run.dir + "/scaleImage.IM0").voxels) ASSERT_EQ(v, 10);
    const Scene filtered = scenetest::readScene(run.dir + "/out.IM0");
    EXPECT_EQ(filtered.at(10, 10, 0), 79);
    EXPECT_EQ(filtered.at(10, 10, 1), 79);
}

// ------------------------------------------------- usage and failures

TEST(Usage, WrongArgumentCountPrintsUsageOnEveryProcess) {
    for (const char *program : {"scalemap", "scalefilter"}) {
        const std::string path = scenetest::programPath(program);
        // One argument is too few and three, further down, are too many. Both processes must print
        // the usage line, hence the count of 2.
        const CommandResult r = scenetest::runCommand(scenetest::mpiexec(2) + " " + path + " only.IM0", 60);
        EXPECT_NE(r.status, 0) << program;
        EXPECT_EQ(count_of(r.output, "Usage: " + path + " <in file> <out file> \n"), 2) << r.output;
        const CommandResult direct = scenetest::runCommand(path + " a b c", 60);
        // Run without mpiexec, the program's own exit status is visible: -1 reduced to eight bits
        // is 255. Under mpiexec the launcher determines the status, so only non-zero is required
        // there.
        EXPECT_EQ(direct.status, 255);
        EXPECT_TRUE(contains(direct.output, "Usage: " + path + " <in file> <out file> \n"));
    }
}

// Writes a scene whose header record is changed by `edit` after makeHeader.
template <typename Edit>
void write_edited_scene(const std::string &path, const Scene &s, Edit edit) {
    scenetest::useShippedEnvironment();
    VHeader vh = scenetest::makeHeader(s);
    // Only the record is changed. The voxels written below still come from s, so header and data
    // can disagree, as they do in the case without slices.
    edit(vh);
    FILE *fp = std::fopen(path.c_str(), "wb+");
    // ASSERT macros need a function that returns void, and they leave only this helper: the
    // failure is recorded, but the calling test goes on.
    ASSERT_NE(fp, nullptr);
    char group[6], element[6];
    const int rc = VWriteHeader(fp, &vh, group, element);
    // Freed before the result is checked, so that a failing assertion does not leave the header's
    // memory behind.
    scenetest::freeHeader(vh);
    ASSERT_TRUE(VHeaderResultUsable(rc)) << rc;
    // Voxels are written as one byte each, so s must be an 8-bit scene with values up to 255.
    std::vector<uint8_t> bytes(s.voxels.begin(), s.voxels.end());
    int written = 0;
    ASSERT_EQ(VWriteData(bytes.data(), 1, static_cast<int>(bytes.size()), fp, &written), 0);
    ASSERT_EQ(VCloseData(fp), 0);
}

// The name also selects how the test prepares its files. A row whose name matches no branch there
// gets an ordinary scene and valid paths, so renaming a row means changing the test body as well.
struct FailureCase {
    const char *name;
    const char *program;
    const char *expected_line;  // part of the output
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class Failure : public ::testing::TestWithParam<FailureCase> {};

// Every row ends with its line, a non-zero status, quickly, and no process
// left behind (runCommand's time limit would give 124 otherwise).
TEST_P(Failure, EndsWithItsLineAndANonZeroStatus) {
    const FailureCase &c = GetParam();
    const std::string name = c.name;
    const std::string dir = scenetest::makeTempDir(name);
    // 8 * 6 * 4 = 192 voxels of one byte each; the row with short data relies on this size.
    const Scene scene = phantom(8, 6, 4, 8, 255);
    std::string in = "in.IM0", out = "out.IM0";
    if (name == "MissingInput") {
        in = "absent.IM0";
    } else if (name == "NotAScene") {
        scenetest::writeFileBytes(dir + "/in.IM0", "this is not a scene file\n");
    } else if (name == "EmptyFile") {
        scenetest::writeFileBytes(dir + "/in.IM0", "");
    } else if (name == "ShortVoxelData") {
        scenetest::writeScene(dir + "/in.IM0", scene);
        const std::string bytes = scenetest::readFileBytes(dir + "/in.IM0");
        // Cutting 7 bytes from the end leaves the header whole and 192 - 7 = 185 voxels, the
        // number its row expects in the message.
        scenetest::writeFileBytes(dir + "/in.IM0", bytes.substr(0, bytes.size() - 7));
    } else if (name == "OneBitScene") {
        Scene mask(8, 6, 4, 1);
        mask.at(3, 3, 1) = 1;
        scenetest::writeScene(dir + "/in.IM0", mask);
    } else if (name == "LargestAbove16Bits") {
        write_edited_scene(dir + "/in.IM0", scene, [](VHeader &vh) { vh.scn.largest_density_value[0] = 70000.0f; });
    } else if (name == "NoSlices") {
        write_edited_scene(dir + "/in.IM0", scene, [](VHeader &vh) { vh.scn.num_of_subscenes[0] = 0; });
    } else if (name == "OutputDirectoryMissing" || name == "FilteredOutputDirectoryMissing") {
        scenetest::writeScene(dir + "/in.IM0", scene);
        // The input is valid here, so the run can only fail once the program tries to create its
        // output.
        out = "no/such/dir/out.IM0";
    } else if (name == "OutputDeviceFull") {
        scenetest::writeScene(dir + "/in.IM0", scene);
        // On Linux this device can be opened but every write to it fails for lack of space, so the
        // failure comes later than with a missing directory and tests the checks on writing.
        out = "/dev/full";
    } else {
        // Reached by the row with the unusable thread count: its input is good and the error comes
        // only from the environment set below.
        scenetest::writeScene(dir + "/in.IM0", scene);
    }
    const std::string environment = name == "UnusableMasterThreads" ? "ORVELAN_MASTER_THREADS=two " : "";
    // Three processes take part, so an error noticed by one of them must also bring the others to
    // an end before the 60 second limit.
    const CommandResult r = scenetest::runCommand("cd " + scenetest::shellQuote(dir) + " && " + environment +
                                                      scenetest::mpiexec(3) + " " +
                                                      scenetest::programPath(c.program) + " " + in + " " + out,
                                                  60);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.status, 124) << "timed out\n" << r.output;
    EXPECT_TRUE(contains(r.output, c.expected_line)) << r.output;
    // The closing line of a successful run must be absent, or a failed run could be taken for a
    // finished one.
    EXPECT_FALSE(contains(r.output, "master: done."));
}

// Each expected text is a part of the output, so it may stop before details that can vary. For the
// full device only the path is required, which leaves the rest of the message open.
INSTANTIATE_TEST_SUITE_P(
    Rows, Failure,
    ::testing::Values(
        FailureCase{"MissingInput", "scalemap", "Can not open input file!\n"},
        FailureCase{"NotAScene", "scalemap", "scalemap: the header of in.IM0 cannot be used"},
        FailureCase{"EmptyFile", "scalefilter", "scalefilter: the header of in.IM0 cannot be used"},
        FailureCase{"ShortVoxelData", "scalemap", "scalemap: the voxel data of in.IM0 end too soon (185 of 192 voxels)"},
        FailureCase{"OneBitScene", "scalefilter", "scalefilter: in.IM0 has 1 bits per voxel; only 8 and 16 are handled"},
        FailureCase{"LargestAbove16Bits", "scalemap", "scalemap: the largest density value 70000 of in.IM0 lies outside 0 to 65535"},
        // With no slices the slice locations are absent too: the header reader gives 104.
        FailureCase{"NoSlices", "scalemap", "scalemap: the header of in.IM0 cannot be used (result 104)"},
        FailureCase{"OutputDirectoryMissing", "scalemap", "scalemap: cannot create output file no/such/dir/out.IM0"},
        FailureCase{"FilteredOutputDirectoryMissing", "scalefilter", "scalefilter: cannot create output file no/such/dir/out.IM0"},
        FailureCase{"OutputDeviceFull", "scalefilter", "/dev/full"},
        FailureCase{"UnusableMasterThreads", "scalefilter",
                    "scalefilter: ORVELAN_MASTER_THREADS=two is not a whole number from 1 to 256"}),
    [](const ::testing::TestParamInfo<FailureCase> &c) { return std::string(c.param.name); });

}  // namespace
