// fuzzyseg end to end under mpiexec on a small two-object phantom: the
// connectivity scene (and the scale and affinity scenes) checked against
// the same chunking computed in this process with the kernels, and the
// failures that must end the whole job.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "chunk_fixture.h"
#include "chunking.h"
#include "scene_fixture.h"

namespace {

using scenetest::Scene;

// 16 x 12 x 10: background 20, object A (value 100, seeded) in columns
// 2-6, object B (value 160) in columns 9-13, both in rows 2-9 and slices
// 1-8, with a small fixed ripple. 16-bit scenes hold the values times 16.
Scene phantom(int bits)
{
    Scene s(16, 12, 10, bits);
    // Background, objects and ripple are multiplied together, so a 16-bit scene is the 8-bit one
    // stretched. model::options() and simulate() apply the same factor to the object means and
    // sigmas and to the homogeneity sigma, but not to the tolerance; a change here has to be made
    // in both.
    const int scale = bits == 16 ? 16 : 1;
    for (int z = 0; z < s.slices; z++)
        for (int y = 0; y < s.height; y++)
            for (int x = 0; x < s.width; x++) {
                int v = 20;
                bool rows = y >= 2 && y < 10 && z >= 1 && z < 9;
                // Columns 7 and 8 belong to neither object, so a row through both crosses two
                // background voxels between A and B.
                if (rows && x >= 2 && x < 7)
                    v = 100;
                if (rows && x >= 9 && x < 14)
                    v = 160;
                // The ripple adds 0 to 4, and as z * 5 is a multiple of 5 it is the same in every
                // slice. At (4, 5, 5) it is (28 + 65 + 25) % 5 = 3, so the voxel of the default
                // seed holds 103. The brightest possible voxel is 164, which still fits 8 bits.
                v += (x * 7 + y * 13 + z * 5) % 5;
                s.at(x, y, z) = static_cast<uint16_t>(v * scale);
            }
    return s;
}

// One set of parameters used twice: options() turns it into the program's command line and
// simulate() feeds it to the kernels in this process. The expected scene is only comparable while
// both read the same members, so a new parameter must go into both. Values are given in 8-bit
// units.
struct model {
    int bits = 8;
    int max_scale = 8;
    double tolerance = 13;
    double sigma = 20;
    int weight_function = 0;
    int feature_only = 0;
    // Mean and sigma of each object, before the factor 16 of 16-bit scenes.
    std::vector<std::pair<int, double>> objects = {{100, 15}, {160, 15}};
    // x, y, z in scene coordinates; simulate() reads these even when the program gets its seeds
    // from seed_file.
    std::vector<std::array<int, 3>> seeds = {{4, 5, 5}};
    std::string seed_file;  // when set, the seeds are given with -seed_file (written by the test)

    std::string options() const
    {
        const int k = bits == 16 ? 16 : 1;
        std::string o = "-objects " + std::to_string(objects.size());
        for (auto &ob : objects)
            o += " " + std::to_string(ob.first * k) + " " + std::to_string(ob.second * k) + " 0";
        // The file replaces only the way the seeds reach the program. The test that writes it must
        // put the same points into seeds, or simulate() computes another run.
        if (!seed_file.empty()) {
            o += " -seed_file " + seed_file;
        } else {
            o += " -seeds " + std::to_string(seeds.size());
            for (auto &sd : seeds)
                o += " " + std::to_string(sd[0]) + " " + std::to_string(sd[1]) + " " + std::to_string(sd[2]);
        }
        o += " -homogeneity " + std::to_string(sigma * k) + " 0 -space " + std::to_string(weight_function) +
             " -tolerance " + std::to_string(tolerance) + " -max_scale " + std::to_string(max_scale);
        if (feature_only)
            o += " -object_affn_flag 1";
        return o;
    }
};

struct run_result {
    std::vector<uint16_t> connectivity, z_affinity;
    std::vector<uint8_t> scale;
};

// The run of `slaves` slaves, computed here: the same chunks, kernels and
// exchange cycles as the program.
run_result simulate(const Scene &s, const model &m, int slaves)
{
    const int k = m.bits == 16 ? 16 : 1;
    // There can be fewer spans than slaves: 4 slices over 4 slaves give three. What follows
    // therefore counts by spans.size(), not by slaves.
    std::vector<chunk_span> spans = divide_chunks(s.slices, slaves);
    // Held by pointer, so that a chunk keeps its address while the vector grows.
    std::vector<std::unique_ptr<test_chunk>> chunks;
    const size_t area = static_cast<size_t>(s.width) * s.height;
    run_result out;
    out.connectivity.assign(area * s.slices, 0);
    out.z_affinity.assign(area * s.slices, 0);
    out.scale.assign(area * s.slices, 0);
    for (const chunk_span &span : spans) {
        chunks.emplace_back(new test_chunk(s.width, s.height, span.num_of_slices, span.overlap_slices, m.bits));
        test_chunk &t = *chunks.back();
        // Runs over depth, not num_of_slices: the overlap slices are filled as well, with voxels
        // that the next chunk owns.
        for (size_t i = 0; i < area * t.c.depth; i++) {
            uint16_t v = s.voxels[span.first_slice * area + i];
            if (m.bits == 8)
                t.v8[i] = static_cast<uint8_t>(v);
            else
                t.v16[i] = v;
        }
        // A single slice has no neighbour in z, which the kernels are told by a spacing of 0.
        t.c.slice_spacing = s.slices > 1 ? 1.0f : 0.0f;
        t.c.max_scale = m.max_scale;
        t.c.tolerance = static_cast<float>(m.tolerance);
        t.c.weight_function = m.weight_function;
        for (auto &ob : m.objects)
            t.add_object(ob.first * k, ob.second * k);
        t.prepare(m.sigma * k);
        // The scale comes first because the affinity kernels read it. From here the order of calls
        // is that of compute_chunk() and compute_affinities() in the slave.
        compute_scale(t.c);
        if (m.feature_only) {
            // With features only, no homogeneity is computed; the affinities start from 1, as the
            // slave sets them, before feature_affinity_only() works on them.
            std::fill(t.ax.begin(), t.ax.end(), 1);
            std::fill(t.ay.begin(), t.ay.end(), 1);
            std::fill(t.az.begin(), t.az.end(), 1);
            compute_material(t.c);
            feature_affinity_only(t.c);
        } else {
            compute_homogeneity_affinity(t.c);
            compute_material(t.c);
            combine_affinity(t.c);
        }
    }
    std::vector<seed_list> lists(spans.size());
    for (auto &sd : m.seeds) {
        // A seed goes to the chunk chunk_of_slice() names, and its z becomes relative to that
        // chunk. With chunks of 1, 1 and 2 slices, a seed in slice 3 goes to chunk 2, which starts
        // at slice 2, as z = 1. It enters with 4096, the full connectivity.
        int c = chunk_of_slice(spans, sd[2]);
        lists[c].seeds.push_back({static_cast<int16_t>(sd[0]), static_cast<int16_t>(sd[1]),
                                  static_cast<int16_t>(sd[2] - spans[c].first_slice), 4096});
    }
    // Stands for the overlap slice of a chunk that has none, so that the exchange gets a readable
    // slice of zeros for it.
    std::vector<uint16_t> none(area, 0);
    std::vector<const uint16_t *> first(spans.size()), overlap(spans.size());
    bool changed;
    // Each cycle tracks the chunks that have seeds, then compares the shared slices; the exchange
    // leaves the seeds of the next cycle in lists and tells whether there is one. The slave's
    // track_cycles() instead goes down only to the threshold of each cycle. The maps in between
    // may differ, and the tests compare the final ones only.
    do {
        for (size_t c = 0; c < spans.size(); c++) {
            test_chunk &t = *chunks[c];
            if (!lists[c].seeds.empty())
                track_connectivity(t.c, lists[c].seeds.data(), static_cast<int>(lists[c].seeds.size()));
            first[c] = t.connectivity.data();
            // The shared slice lies right behind the chunk's own ones, hence the offset of
            // num_of_slices * area.
            overlap[c] = spans[c].overlap_slices > 0 ? t.connectivity.data() + spans[c].num_of_slices * area
                                                      : none.data();
        }
        changed = exchange_shared_slices(spans, s.width, s.height, first, overlap, lists);
    } while (changed);
    for (size_t c = 0; c < spans.size(); c++) {
        test_chunk &t = *chunks[c];
        size_t base = spans[c].first_slice * area;
        // Copies the chunk's own slices only. The overlap is left out because the next chunk
        // writes those slices of the scene itself.
        for (size_t i = 0; i < spans[c].num_of_slices * area; i++) {
            out.connectivity[base + i] = t.connectivity[i];
            out.z_affinity[base + i] = t.az[i];
            out.scale[base + i] = t.scale[i];
        }
    }
    return out;
}

// readScene() gives 16-bit voxels for an 8-bit scene too, so the scale is widened before the two
// vectors can be compared.
std::vector<uint16_t> to_vector(const std::vector<uint8_t> &v)
{
    return std::vector<uint16_t>(v.begin(), v.end());
}

// Each test gets its own temporary directory. The checks that a file does not exist depend on
// that: an out.IM0 left by another test would break them.
class FuzzysegRun : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        scenetest::useShippedEnvironment();
        dir = scenetest::makeTempDir("fuzzyseg");
    }
    // Runs fuzzyseg with the working directory `dir`.
    scenetest::CommandResult run(int processes, const std::string &arguments)
    {
        // The cd lets the arguments use bare file names, and files the program names itself, such
        // as affn_image.IM0, land in the directory too. The arguments are not quoted, so that the
        // shell splits them into words; a name with a space in it would fall apart.
        std::string command = "cd " + scenetest::shellQuote(dir) + " && " + scenetest::mpiexec(processes) + " " +
                              scenetest::shellQuote(scenetest::programPath("fuzzyseg")) + " " + arguments;
        return scenetest::runCommand(command, 60);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

struct e2e_case {
    const char *name;
    // The master counts as one of them: 3 processes are two slaves, and simulate() is called with
    // processes - 1.
    int processes;
    int bits;
    bool extra_outputs;
    int weight_function;
    int feature_only;
};

// FuzzysegRun is a ::testing::Test already, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Phantom : public FuzzysegRun, public ::testing::WithParamInterface<e2e_case> {};

TEST_P(Phantom, MatchesTheSameChunkingComputedInProcess)
{
    const e2e_case &p = GetParam();
    model m;
    m.bits = p.bits;
    m.weight_function = p.weight_function;
    m.feature_only = p.feature_only;
    Scene scene = phantom(p.bits);
    scenetest::writeScene(path("in.IM0"), scene);
    std::string arguments = "in.IM0 out.IM0 " + m.options();
    if (p.extra_outputs)
        arguments += " -scale_file scale.IM0 -affinity_file ax ay az";
    scenetest::CommandResult r = run(p.processes, arguments);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("master: done. \n"), std::string::npos);
    EXPECT_NE(r.output.find("seed: (4, 5, 5)\n"), std::string::npos);

    VHeader header;
    Scene out = scenetest::readScene(path("out.IM0"), &header);
    EXPECT_EQ(out.bits, 16);
    EXPECT_EQ(header.scn.largest_density_value[0], 4096);
    EXPECT_EQ(header.scn.bit_fields[1], 15);
    // The caller releases what readScene() put into the header, and does so before the variable is
    // filled again for the scale scene.
    scenetest::freeHeader(header);
    // These stop the test on failure, because the loops below index the scene with the phantom's
    // fixed coordinates.
    ASSERT_EQ(out.width, 16);
    ASSERT_EQ(out.slices, 10);

    run_result expected = simulate(scene, m, p.processes - 1);
    EXPECT_EQ(out.voxels, expected.connectivity);

    // The seeded object holds together; the other object is reached only
    // through the background.
    int weakest_a = 4096, strongest_b = 0;
    // The bounds stay one voxel inside the objects, for instance columns 3 to 5 of A's 2 to 6,
    // since voxels at the border are weakened by the background next to them.
    for (int z = 2; z < 8; z++)
        for (int y = 3; y < 9; y++) {
            for (int x = 3; x < 6; x++)
                weakest_a = std::min<int>(weakest_a, out.at(x, y, z));
            for (int x = 10; x < 13; x++)
                strongest_b = std::max<int>(strongest_b, out.at(x, y, z));
        }
    // simulate() runs the same kernels as the program, so a mistake in a kernel would show in both
    // and the comparison above would still hold. These bounds do not depend on it: of 4096, object
    // A must keep at least 3000 and B may reach 1500 at most.
    EXPECT_GE(weakest_a, 3000);
    EXPECT_LE(strongest_b, 1500);
    EXPECT_EQ(out.at(4, 5, 5), 4096);

    struct stat st;
    if (p.extra_outputs) {
        Scene scale = scenetest::readScene(path("scale.IM0"), &header);
        EXPECT_EQ(scale.bits, 8);
        EXPECT_EQ(header.scn.largest_density_value[0], 8);
        scenetest::freeHeader(header);
        EXPECT_EQ(scale.voxels, to_vector(expected.scale));
        // The z affinity is read from affn_image.IM0, not from one of the three names given after
        // -affinity_file.
        Scene affinity = scenetest::readScene(path("affn_image.IM0"));
        EXPECT_EQ(affinity.bits, 16);
        EXPECT_EQ(affinity.voxels, expected.z_affinity);
    } else {
        EXPECT_NE(stat(path("affn_image.IM0").c_str(), &st), 0);
        EXPECT_EQ(r.output.find("coming here"), std::string::npos);
    }
}

// Two processes mean one slave and no shared slices; three and five add the exchange between two
// and four slaves. The rows also vary the voxel depth, the three weighting functions and the
// affinity from features alone.
INSTANTIATE_TEST_SUITE_P(Rows, Phantom,
                         ::testing::Values(e2e_case{"np2_8bit", 2, 8, false, 0, 0},
                                           e2e_case{"np3_8bit_outputs", 3, 8, true, 0, 0},
                                           e2e_case{"np5_8bit", 5, 8, false, 0, 0},
                                           e2e_case{"np2_16bit_outputs", 2, 16, true, 0, 0},
                                           e2e_case{"np3_16bit", 3, 16, false, 1, 0},
                                           e2e_case{"np5_16bit_outputs", 5, 16, true, 2, 0},
                                           e2e_case{"np3_8bit_feature_only", 3, 8, false, 0, 1}),
                         [](const ::testing::TestParamInfo<e2e_case> &i) { return std::string(i.param.name); });

TEST_F(FuzzysegRun, TwoProcessesGiveTheSingleChunkResultInOneCycle)
{
    model m;
    Scene scene = phantom(8);
    scenetest::writeScene(path("in.IM0"), scene);
    scenetest::CommandResult r = run(2, "in.IM0 out.IM0 " + m.options());
    ASSERT_EQ(r.status, 0) << r.output;
    // The number in this line counts the cycles from 0, so a 0 without a 1 shows that the run took
    // exactly one.
    EXPECT_NE(r.output.find(" fast tracking 0...\n"), std::string::npos);
    EXPECT_EQ(r.output.find(" fast tracking 1...\n"), std::string::npos);
    // One chunk of the whole scene, no overlap: the plain propagation.
    test_chunk t(16, 12, 10, 0, 8);
    for (size_t i = 0; i < scene.voxels.size(); i++)
        t.v8[i] = static_cast<uint8_t>(scene.voxels[i]);
    t.add_object(100, 15);
    t.add_object(160, 15);
    // The sigma and the objects repeat model's defaults. Tolerance and maximum scale are left as
    // test_chunk sets them, so the comparison needs those to agree with model's 13 and 8.
    t.prepare(20);
    compute_scale(t.c);
    compute_homogeneity_affinity(t.c);
    compute_material(t.c);
    combine_affinity(t.c);
    seed_record seed = {4, 5, 5, 4096};
    track_connectivity(t.c, &seed, 1);
    EXPECT_EQ(scenetest::readScene(path("out.IM0")).voxels, t.connectivity);
}

TEST_F(FuzzysegRun, SurplusSlavesAreStoppedAndSeedsInEveryChunkAreTracked)
{
    // 4 slices over 4 slaves: chunks of 1, 1 and 2 slices, the fourth slave
    // has none. Seeds in the first and the last slice.
    Scene scene(6, 5, 4, 8);
    // A uniform scene at the object's mean, so nothing but the one dark voxel set next can weaken
    // a path.
    for (uint16_t &v : scene.voxels)
        v = 100;
    scene.at(3, 2, 1) = 0;
    scenetest::writeScene(path("in.IM0"), scene);
    model m;
    m.objects = {{100, 10}};
    m.seeds = {{0, 0, 0}, {5, 4, 3}};
    scenetest::CommandResult r = run(5, "in.IM0 out.IM0 " + m.options());
    ASSERT_EQ(r.status, 0) << r.output;
    // Slaves count from 0 here: index 3 is the fourth, which has no chunk and so must not show up
    // with a seed count.
    EXPECT_EQ(r.output.find("num_seeds[3]"), std::string::npos);
    Scene out = scenetest::readScene(path("out.IM0"));
    EXPECT_EQ(out.voxels, simulate(scene, m, 4).connectivity);
    // This corner is no seed, yet it reaches the full value through voxels at the mean. The dark
    // voxel, ten sigmas below the mean of 100, stays at 0.
    EXPECT_EQ(out.at(0, 0, 2), 4096);
    EXPECT_EQ(out.at(3, 2, 1), 0);
}

// More seeds than the launcher takes as arguments (a thousand arguments
// crash it): from a file, one "x y z" a line, comments and empty lines
// skipped, the run computes what the in-process model computes.
TEST_F(FuzzysegRun, SeedsFromAFileBeyondWhatTheLauncherTakes)
{
    model m;
    Scene scene = phantom(8);
    scenetest::writeScene(path("in.IM0"), scene);
    std::string text = "# x y z\n\n";
    m.seeds.clear();
    // The objects have 5 x 8 x 8 voxels each, 640 together, so the limit of 700 is not reached
    // with this phantom. The background peaks at 24 and gives no seeds.
    for (int z = 0; z < scene.slices && m.seeds.size() < 700; z++)
        for (int y = 0; y < scene.height; y++)
            for (int x = 0; x < scene.width && m.seeds.size() < 700; x++)
                if (scene.at(x, y, z) >= 100) {
                    m.seeds.push_back({x, y, z});
                    // A space, a tab and a CRLF line end are mixed on purpose: the reader has to
                    // take each of them as a separator.
                    text += std::to_string(x) + " " + std::to_string(y) + "\t" + std::to_string(z) + "\r\n";
                }
    // More than 340 seeds make over 1020 coordinates, beyond the thousand arguments the launcher
    // fails on. If the phantom shrank, the test would no longer show what it is for.
    ASSERT_GT(m.seeds.size(), 340u);
    scenetest::writeFileBytes(path("seeds.txt"), text);
    // From here options() names the file in place of the seeds. The bare name works because run()
    // changes into the directory first.
    m.seed_file = "seeds.txt";
    scenetest::CommandResult r = run(3, "in.IM0 out.IM0 " + m.options());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(scenetest::readScene(path("out.IM0")).voxels, simulate(scene, m, 2).connectivity);
}

TEST_F(FuzzysegRun, OneSliceScene)
{
    Scene scene(8, 6, 1, 8);
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 8; x++)
            scene.at(x, y, 0) = x < 4 ? 100 : 30;
    scenetest::writeScene(path("in.IM0"), scene);
    model m;
    m.objects = {{100, 10}};
    m.seeds = {{1, 1, 0}};
    // Two slaves for one slice, so one of them gets no chunk. Only two affinity names are given,
    // as a single slice has no z direction.
    scenetest::CommandResult r = run(3, "in.IM0 out.IM0 " + m.options() + " -affinity_file ax ay");
    ASSERT_EQ(r.status, 0) << r.output;
    Scene out = scenetest::readScene(path("out.IM0"));
    EXPECT_EQ(out.voxels, simulate(scene, m, 2).connectivity);
    // Column 0 lies in the bright half with the seed, so it must be well connected. Column 7 lies
    // in the half of value 30, seven sigmas from the object's mean.
    EXPECT_GE(out.at(0, 5, 0), 3000);
    EXPECT_LT(out.at(7, 5, 0), 100);
}

// One way to make the program fail. The message is looked up as a part of the output, so a row
// needs to hold only the telling piece of it.
struct failure_row {
    const char *name;
    int processes;
    std::string arguments;  // in.IM0 is the phantom; out.IM0 the output
    const char *message;
    // A failure once slaves hold work aborts the job; before that the slaves
    // are released and the job ends in order, without MPI_Abort.
    bool aborts = false;
};

class Refused : public FuzzysegRun, public ::testing::WithParamInterface<failure_row> {};

TEST_P(Refused, EndsTheJobWithAMessageAndNoOutput)
{
    const failure_row &f = GetParam();
    Scene scene = phantom(8);
    scenetest::writeScene(path("in.IM0"), scene);
    std::string bytes = scenetest::readFileBytes(path("in.IM0"));
    // Cutting 100 bytes off the end leaves the header whole and the voxels short, so the program
    // fails only when it reads the voxel data.
    scenetest::writeFileBytes(path("short.IM0"), bytes.substr(0, bytes.size() - 100));
    scenetest::writeFileBytes(path("empty.IM0"), "");
    Scene binary(16, 12, 10, 1);
    scenetest::writeScene(path("bits1.IM0"), binary);

    scenetest::CommandResult r = run(f.processes, f.arguments);
    EXPECT_NE(r.status, 0) << r.output;
    // A shell reports a process killed by signal n as 128 + n, such as 139 for a segmentation
    // fault. A status from 1 to 127 means the program ended by itself.
    EXPECT_LT(r.status, 128) << "ended by a signal: " << r.output;
    EXPECT_NE(r.output.find(f.message), std::string::npos) << r.output;
    // Rows with aborts set are not checked for this text in either direction.
    if (!f.aborts) {
        EXPECT_EQ(r.output.find("MPI_Abort"), std::string::npos) << r.output;
    }
    struct stat st;
    EXPECT_NE(stat(path("out.IM0").c_str(), &st), 0);
}

// A complete and valid set of options, so that a row that appends to it fails for its own reason
// alone. Rows that need an option wrong or absent spell out the whole list.
const std::string good = " -objects 1 100 15 0 -seeds 1 4 5 5 -homogeneity 20 0 -space 0 -tolerance 13";

INSTANTIATE_TEST_SUITE_P(
    Rows, Refused,
    ::testing::Values(
        failure_row{"one_process", 1, "in.IM0 out.IM0" + good, "Needs at least two workstations!...\n", true},
        failure_row{"missing_input", 3, "none.IM0 out.IM0" + good, "File open error!\n"},
        failure_row{"empty_input", 3, "empty.IM0 out.IM0" + good, "IM0 header reading error!\n"},
        failure_row{"short_voxel_data", 3, "short.IM0 out.IM0" + good, "Can not read the voxel data of short.IM0",
                    true},
        failure_row{"one_bit_input", 3, "bits1.IM0 out.IM0" + good, "fuzzyseg takes 8- or 16-bit scenes only"},
        failure_row{"output_directory_missing", 3, "in.IM0 nodir/out.IM0" + good, "directory nodir is missing"},
        failure_row{"seed_outside", 3,
                    "in.IM0 out.IM0 -objects 1 100 15 0 -seeds 1 16 5 5 -homogeneity 20 0 -space 0 -tolerance 13",
                    "-seeds: seed 1 (16, 5, 5) lies outside the 16 x 12 x 10 scene"},
        failure_row{"no_homogeneity", 3, "in.IM0 out.IM0 -objects 1 100 15 0 -seeds 1 4 5 5 -space 0 -tolerance 13",
                    "-homogeneity: the sigma must be greater than 0"},
        failure_row{"space_twice", 3, "in.IM0 out.IM0" + good + " -space 3", "Weighting function defined twice"},
        failure_row{"max_scale_too_large", 3, "in.IM0 out.IM0" + good + " -max_scale 300",
                    "-max_scale: the maximum scale must be at most 255"},
        failure_row{"usage", 3, "in.IM0 out.IM0 -objects 1 100 15 0", "Usage: "}),
    [](const ::testing::TestParamInfo<failure_row> &i) { return std::string(i.param.name); });

TEST_F(FuzzysegRun, WeightingFunctionOutOfRange)
{
    Scene scene = phantom(8);
    scenetest::writeScene(path("in.IM0"), scene);
    scenetest::CommandResult r =
        run(3, "in.IM0 out.IM0 -objects 1 100 15 0 -seeds 1 4 5 5 -homogeneity 20 0 -space 7 -tolerance 13");
    // Stricter than Refused, which takes any status from 1 to 127: here it must be exactly 1.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("-space: the weighting function must be 0, 1 or 2 (got 7)"), std::string::npos);
}

TEST(SlaveLoop, AMessageOfAnUnknownTagIsDroppedAndTheLoopGoesOn)
{
    // The probe is a program of its own, run as two processes. A stray message has to be received
    // to leave the queue; if run_slave() left it there, the next probe would find it again and the
    // loop would not get on to the exit message.
    scenetest::CommandResult r =
        scenetest::runCommand(scenetest::mpiexec(2) + " " + scenetest::shellQuote(STRAY_TAG_PROBE), 30);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("slave left its loop\n"), std::string::npos) << r.output;
}

TEST(SlaveLoop, ARecordOfTheWrongLengthEndsTheJobWithItsLine)
{
    scenetest::CommandResult r = scenetest::runCommand(
        scenetest::mpiexec(2) + " " + scenetest::shellQuote(STRAY_TAG_PROBE) + " short-record", 30);
    EXPECT_NE(r.status, 0) << r.output;
    // Both lengths are part of the expected text, so a change to the size of the chunk record has
    // to be made here too.
    EXPECT_NE(r.output.find("fuzzyseg: process 1: a chunk record of 10 bytes from rank 0 (51 expected)"),
              std::string::npos)
        << r.output;
    // The line is printed after a normal return from the loop. Its absence shows that the job
    // ended at the bad record and the slave did not carry on with it.
    EXPECT_EQ(r.output.find("slave left its loop"), std::string::npos) << r.output;
}

}  // namespace
