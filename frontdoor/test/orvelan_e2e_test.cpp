// orvelan run as a user runs it, on small NIfTI images written here with
// ITK: each subcommand's output read back and compared with the program run
// directly (under mpiexec) on the scene im0convert makes of the same image,
// the output's placement in space equal to the input's; seeds in mm and as
// viewer indices; masks of 0/255 and of an atlas label; ORVELAN_ENV unset
// for every run; bad input giving one line, a non-zero status and nothing
// left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "distkernel.h"
#include "hosts_file.h"
#include "image_fixture.h"
#include "itkGDCMImageIO.h"
#include "itkImageFileReader.h"
#include "itkImageSeriesWriter.h"
#include "itkMetaDataObject.h"
#include "itkRGBPixel.h"
#include "preview.h"
#include "provenance.h"
#include "scene_fixture.h"

using namespace scenetest;

namespace {

// The three sizes differ, so an output with two axes swapped fails the size check. Arrays of
// voxels here run x fastest, then y, then z, 1512 values in all.
const int NX = 14, NY = 12, NZ = 9;

using imagefixture::Placement;

// The direction is left as Placement has it by default. The spacing differs on each axis, so a
// spacing written to the wrong axis shows up in expectSamePlacement.
Placement fixturePlacement() {
    Placement p;
    const double origin[3] = {-7.5, 20.0, -3.0}, spacing[3] = {1.0, 1.25, 2.0};
    std::copy(origin, origin + 3, p.origin);
    std::copy(spacing, spacing + 3, p.spacing);
    return p;
}

// A placement whose third axis runs downward, tilted: the converter takes
// its slices in reverse order.
Placement downward() {
    Placement p = fixturePlacement();
    const double c = std::cos(0.2), s = std::sin(0.2);
    // The columns are the image axes: the third, (0, s, -c), has a z part of about -0.98 and so
    // points down. The columns stay orthogonal and of unit length, but the frame is left-handed
    // (determinant -1).
    const double d[3][3] = {{1, 0, 0}, {0, c, s}, {0, s, -c}};
    std::copy(&d[0][0], &d[0][0] + 9, &p.direction[0][0]);
    return p;
}

template <typename Pixel>
void writeNifti(const std::string &path, const std::vector<Pixel> &values, const Placement &p) {
    // The values must number NX*NY*NZ, x fastest, as the generators below make them.
    imagefixture::writeImage(path, NX, NY, NZ, values, p);
}

using Image = imagefixture::ReadBack;
Image readNifti(const std::string &path) { return imagefixture::readImage(path); }

// A smooth grey blob with a ramp, in 0..200.
std::vector<int16_t> greyValues() {
    std::vector<int16_t> v(NX * NY * NZ);
    for (int z = 0; z < NZ; ++z)
        for (int y = 0; y < NY; ++y)
            for (int x = 0; x < NX; ++x) {
                // The weight of 2 on z flattens the blob along the slices. At the centre (6,5,4)
                // the value is 40 + 120 + 18 + 1 = 179; at the corner (0,0,0) the blob has faded
                // to under 1 and the cast truncates 40.68 to 40. The seed tests depend on both
                // voxels.
                double r2 = (x - 6.0) * (x - 6.0) + (y - 5.0) * (y - 5.0) + 2.0 * (z - 4.0) * (z - 4.0);
                v[x + NX * (y + NY * z)] = static_cast<int16_t>(40 + 120 * std::exp(-r2 / 18.0) + 3 * x + ((x * 7 + y * 3 + z) % 5));
            }
    return v;
}

// A mask of 0 and 255 (a ball, not centred).
std::vector<uint8_t> maskValues() {
    std::vector<uint8_t> v(NX * NY * NZ);
    for (int z = 0; z < NZ; ++z)
        for (int y = 0; y < NY; ++y)
            for (int x = 0; x < NX; ++x) {
                // The squared radius under 12 reaches 3 voxels along each axis, so the ball spans
                // slices 0 to 6 of 0 to 8. It touches the first slice but not the last, which
                // makes a reversed slice order visible in the comparison.
                double r2 = (x - 5.0) * (x - 5.0) + (y - 6.0) * (y - 6.0) + (z - 3.0) * (z - 3.0);
                v[x + NX * (y + NY * z)] = r2 < 12.0 ? 255 : 0;
            }
    return v;
}

// An atlas of labels 0..3 in slabs and blocks.
std::vector<uint16_t> atlasValues() {
    // The sum of the three quotients runs from 0 to 7 and wraps modulo 4, so a label turns up in
    // several separate blocks. Voxel (9,6,4) gives 2 + 1 + 1 = 4, which is label 0. Labels 2 and
    // 3, used by the cases below, both occur.
    std::vector<uint16_t> v(NX * NY * NZ);
    for (int z = 0; z < NZ; ++z)
        for (int y = 0; y < NY; ++y)
            for (int x = 0; x < NX; ++x) v[x + NX * (y + NY * z)] = static_cast<uint16_t>((x / 4 + y / 5 + z / 3) % 4);
    return v;
}

// Joins the words with single spaces, each quoted for the shell, so paths with special characters
// reach the program as one argument.
std::string quoted(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &w : words) text += (text.empty() ? "" : " ") + shellQuote(w);
    return text;
}

// Cuts at spaces alone and knows no quoting, so an argument in the case table cannot itself
// contain a space.
std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> words;
    std::string w;
    for (char c : text) {
        if (c == ' ') {
            // Runs of spaces yield no empty words, and an empty text yields no words at all; a
            // case with "" for its options therefore adds no stray empty argument.
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) words.push_back(w);
    return words;
}

// Lists names one level deep, directories included, and hidden files too, so a leftover temporary
// starting with a dot is noticed. A directory that cannot be opened gives an empty set.
std::set<std::string> filesIn(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// With sameSpacing false the spacing goes unchecked while origin and axes are still compared. The
// comparisons are EXPECTs, so one call reports all the mismatches at once.
void expectSamePlacement(const Placement &a, const Placement &b, bool sameSpacing, const std::string &what) {
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(a.origin[r], b.origin[r], 1e-4) << what << " origin " << r;
        if (sameSpacing) {
            EXPECT_NEAR(a.spacing[r], b.spacing[r], 1e-5) << what << " spacing " << r;
        }
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(a.direction[r][c], b.direction[r][c], 1e-5) << what << " axis " << r << c;
    }
}

// Gives each test a directory of its own for inputs and outputs. Several tests compare the whole
// listing of that directory, so any extra file a helper writes there has to appear in their
// expected sets.
class Orvelan : public ::testing::Test {
protected:
    void SetUp() override {
        useShippedEnvironment();
        dir = imagefixture::makeTestDir();
        tmp = dir + "/tmp";
        // tmp lies inside dir, so it appears in listings of dir. What a run leaves in its TMPDIR
        // is examined separately with filesIn(tmp).
        mkdir(tmp.c_str(), 0700);
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }

    // orvelan with ORVELAN_ENV unset and a TMPDIR of the test's own.
    CommandResult orvelan(const std::vector<std::string> &args) {
        // The variable is removed for this child alone, leaving the test process's environment as
        // it is for direct(). Standard error is folded into the output, so the tests that count
        // lines count both streams.
        return runCommand("env -u ORVELAN_ENV TMPDIR=" + shellQuote(tmp) + " " + shellQuote(programPath("orvelan")) +
                              " " + quoted(args) + " 2>&1",
                          120);
    }
    // The program itself on a scene (ORVELAN_ENV set, as its usage needs).
    void direct(const std::string &program, bool mpi, int np, const std::vector<std::string> &args) {
        // Without mpi the process count is ignored and the program is started plainly. Its output
        // goes to a log named after the program, which a second run of that program in the same
        // test overwrites.
        std::string cmd = (mpi ? mpiexec(np) + " " : std::string()) + shellQuote(programPath(program)) + " " +
                          quoted(args) + " > " + shellQuote(at(program + ".log")) + " 2>&1";
        // Running from the test's directory keeps files written under relative names inside it.
        CommandResult r = runCommand("cd " + shellQuote(dir) + " && " + cmd, 120);
        // A failed ASSERT returns from this helper only; the calling test carries on unless it
        // checks HasFatalFailure.
        ASSERT_EQ(r.status, 0) << cmd << "\n" << readFileBytes(at(program + ".log"));
    }
    void convert(const std::vector<std::string> &args) {
        CommandResult r = runCommand(shellQuote(programPath("im0convert")) + " " + quoted(args) + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.output;
    }

    std::string dir, tmp;
};

// The voxels of a NIfTI output against a scene, the scene's slices taken
// in reverse when the input was read in reverse.
void expectSameVoxels(const Image &out, const Scene &scene, bool reversed, const std::string &what) {
    // The sizes are settled first because the loops index out.values by the scene's dimensions;
    // with a smaller output they would read past its end.
    ASSERT_EQ(out.size[0], scene.width) << what;
    ASSERT_EQ(out.size[1], scene.height) << what;
    ASSERT_EQ(out.size[2], scene.slices) << what;
    size_t differ = 0;
    for (int z = 0; z < scene.slices; ++z)
        for (int y = 0; y < scene.height; ++y)
            for (int x = 0; x < scene.width; ++x) {
                // With 9 slices, output slice 0 is compared with scene slice 8 when reversed. Only
                // the slice index changes; x and y stay as they are.
                int zs = reversed ? scene.slices - 1 - z : z;
                // The values must match exactly, with no tolerance. Mismatches are counted and
                // reported once, not as a failure per voxel.
                if (out.values[x + static_cast<size_t>(scene.width) * (y + static_cast<size_t>(scene.height) * z)] !=
                    scene.at(x, y, zs))
                    ++differ;
            }
    EXPECT_EQ(differ, 0u) << what;
}

// One row describes the same job twice: as orvelan's arguments, and as a conversion followed by a
// direct run of the program. The two descriptions must agree in options and defaults or the voxels
// will differ.
struct SubcommandCase {
    const char *name;
    // The test compares this text with grey and mask and takes anything else as the atlas.
    const char *fixture;          // grey, mask, atlas
    bool downwardInput;
    // The first word is the subcommand itself and goes ahead of the file names; the rest follow
    // them.
    const char *orvelanArgs;      // after IN OUT
    const char *importArgs;       // im0convert options for the direct run's scene
    const char *program;
    bool mpi;
    const char *programArgs;      // after the program's IN OUT
    int processes;
    // The first element alone decides: if it is above 0, all three replace the input's spacing.
    double spacing[3];            // expected output spacing; 0: the input's
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SubcommandCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const SubcommandCase &c, std::ostream *os) { *os << c.name; }

// Orvelan already derives from testing::Test, so the parameter comes in through WithParamInterface
// rather than TestWithParam, which would bring a second Test base.
class EverySubcommand : public Orvelan, public ::testing::WithParamInterface<SubcommandCase> {};

TEST_P(EverySubcommand, MatchesTheProgramOnTheConvertedSceneInTheInputsPlace) {
    const SubcommandCase &c = GetParam();
    Placement place = c.downwardInput ? downward() : fixturePlacement();
    std::string in = at("in.nii.gz");
    if (std::string(c.fixture) == "grey") writeNifti(in, greyValues(), place);
    else if (std::string(c.fixture) == "mask") writeNifti(in, maskValues(), place);
    else writeNifti(in, atlasValues(), place);

    std::vector<std::string> extra = split(c.orvelanArgs);
    // For "edt --boundary" with 2 processes this builds: edt IN OUT -n 2 --boundary. The same
    // process count goes to the direct run below.
    std::vector<std::string> args = {extra[0], in, at("out.nii.gz"), "-n", std::to_string(c.processes)};
    args.insert(args.end(), extra.begin() + 1, extra.end());
    CommandResult r = orvelan(args);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("wrote " + at("out.nii.gz")), std::string::npos) << r.output;

    // The converter's options come before its input and output, so the options are split first and
    // the two paths appended.
    std::vector<std::string> import = split(c.importArgs);
    import.push_back(in);
    import.push_back(at("scene.IM0"));
    convert(import);
    std::vector<std::string> pargs = {at("scene.IM0"), at("direct.IM0")};
    for (const std::string &w : split(c.programArgs)) pargs.push_back(w);
    direct(c.program, c.mpi, c.processes, pargs);

    Image out = readNifti(at("out.nii.gz"));
    // A downward input had its slices reversed on the way into scene.IM0, so the direct result is
    // in scene order while orvelan's output must be back in the input's order.
    expectSameVoxels(out, readScene(at("direct.IM0")), c.downwardInput, c.name);
    Placement want = place;
    // Only the spacing is replaced: a resampled output is still expected to have the input's
    // origin and axes.
    if (c.spacing[0] > 0) std::copy(c.spacing, c.spacing + 3, want.spacing);
    expectSamePlacement(out.placement, want, true, c.name);
    // rfind with position 0 tests for a prefix. The note carries the file names without their
    // directories, although full paths were passed.
    EXPECT_EQ(out.notes.rfind("orvelan " + extra[0] + " in.nii.gz out.nii.gz", 0), 0u) << out.notes;
    // The description field of a NIfTI header holds 80 bytes, which leaves 79 characters before
    // the terminator.
    EXPECT_LE(out.notes.size(), 79u);

    // Provenance: the sidecar beside the output, nothing else left.
    std::ifstream json(at("out.json"));
    ASSERT_TRUE(json.good());
    nlohmann::json j = nlohmann::json::parse(json);
    EXPECT_EQ(j["Subcommand"], split(c.orvelanArgs)[0]);
    EXPECT_EQ(j["Processes"], c.processes);
    EXPECT_EQ(j["Input"]["Path"], in);
    EXPECT_EQ(j["Input"]["SHA256"], orvelan::checksum(in));
    // args leaves out the program's own name, which the recorded command line includes: the plain
    // edt case passes 5 words and expects 6.
    EXPECT_EQ(j["Arguments"].size(), args.size() + 1);
    EXPECT_FALSE(j["GeneratedBy"][0]["Version"].get<std::string>().empty());
    // The log directory, named after the user's id, is meant to outlast the run. It must be the
    // one entry left, so a surviving working directory makes the count 2.
    EXPECT_EQ(filesIn(tmp).count("orvelan-logs-" + std::to_string(getuid())), 1u);
    EXPECT_EQ(filesIn(tmp).size(), 1u) << "the working directory is left in " << tmp;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, EverySubcommand,
    ::testing::Values(
        SubcommandCase{"resample_grey_per_axis", "grey", false, "resample --spacing 2,0.75,1.5 --interp cubic,linear,nearest",
                       "", "regridder", true, "0 2 0.75 1.5 0 2 1 0 0 0 8", 3, {2, 0.75, 1.5}},
        SubcommandCase{"resample_mask_shape_based", "mask", false, "resample --spacing 0.5 --chamfer", "--threshold 1",
                       "regridder", true, "0 0.5 0.5 0.5 1 1 1 1 0 0 8", 3, {0.5, 0.5, 0.5}},
        SubcommandCase{"resample_mask_downward", "mask", true, "resample --spacing 0.5", "--threshold 1", "regridder",
                       true, "0 0.5 0.5 0.5 0 1 1 1 0 0 8", 2, {0.5, 0.5, 0.5}},
        SubcommandCase{"scale_downward", "grey", true, "scale", "", "scalemap", true, "", 2, {0, 0, 0}},
        SubcommandCase{"fuzzy_voxel_seed", "grey", false, "fuzzy --seed 6,5,4 --mean 150 --sigma 20 --max-scale 3", "",
                       "fuzzyseg", true,
                       "-objects 1 150 20 0 -seeds 1 6 5 4 -homogeneity 20 0 -space 0 -tolerance 13 "
                       "-cutoff_threshold 1 -max_scale 3",
                       3, {0, 0, 0}},
        SubcommandCase{"scale", "grey", false, "scale", "", "scalemap", true, "", 2, {0, 0, 0}},
        SubcommandCase{"smooth_downward", "grey", true, "smooth", "", "scalefilter", true, "", 3, {0, 0, 0}}),

    [](const ::testing::TestParamInfo<SubcommandCase> &c) { return std::string(c.param.name); });

// orvelan edt's float32 millimetres, in the input's place, against the
// distance kernel run here on the input's voxels and spacing: signed by
// default, --inside, --squared, --label, --labels with --nearest, on an
// upward and a downward (slice-reversed) placement.
TEST_F(Orvelan, EdtGivesFloatMillimetresInTheInputsPlace) {
    using distkernel::Sign;
    using distkernel::Sites;
    struct Row {
        const char *name;
        bool atlas, downward;
        std::vector<std::string> options;
        Sites sites;
        Sign sign;
        bool squared;
        int onlyLabel;  // 0: every label; -1: labels 1 and 3
    };
    const Row rows[] = {
        {"signed", false, false, {}, Sites::OtherLabel, Sign::Signed, false, 0},
        {"signed downward", false, true, {}, Sites::OtherLabel, Sign::Signed, false, 0},
        {"inside squared", false, false, {"--inside", "--squared"}, Sites::OtherLabel, Sign::Inside, true, 0},
        {"outside", false, true, {"--outside"}, Sites::Labelled, Sign::Outside, false, 0},
        {"one label", true, false, {"--label", "2"}, Sites::OtherLabel, Sign::Signed, false, 2},
        {"labels nearest", true, true, {"--labels", "--nearest", "near.nii.gz"}, Sites::OtherLabel, Sign::Signed, false, 0},
        {"two labels", true, false, {"--label", "1,3"}, Sites::OtherLabel, Sign::Signed, false, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Placement place = row.downward ? downward() : fixturePlacement();
        std::vector<uint16_t> labels(NX * NY * NZ);
        if (row.atlas) {
            writeNifti(at("in.nii.gz"), atlasValues(), place);
            labels = atlasValues();
            if (row.onlyLabel > 0)
                for (uint16_t &l : labels) l = l == row.onlyLabel ? 1 : 0;
            if (row.onlyLabel < 0)  // labels 1 and 3 kept, the others background
                for (uint16_t &l : labels) l = l == 1 || l == 3 ? l : 0;
        } else {
            std::vector<uint8_t> mask = maskValues();
            writeNifti(at("in.nii.gz"), mask, place);
            for (size_t i = 0; i < mask.size(); ++i) labels[i] = mask[i] != 0;
        }
        std::vector<std::string> args = {"edt", at("in.nii.gz"), at("out.nii.gz"), "-n", "3"};
        for (const std::string &o : row.options) args.push_back(o == "near.nii.gz" ? at(o) : o);
        CommandResult r = orvelan(args);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("float32"), std::string::npos) << r.output;

        distkernel::Grid g = distkernel::uniformGrid(NX, NY, NZ, place.spacing[0], place.spacing[1], place.spacing[2]);
        std::vector<float> expected(labels.size());
        distkernel::Outputs<uint16_t> want;
        want.distance = expected.data();
        want.sign = row.sign;
        want.value = row.squared ? distkernel::Value::Squared : distkernel::Value::Distance;
        distkernel::transform(labels.data(), g, row.sites, want);
        Image out = readNifti(at("out.nii.gz"));
        expectSamePlacement(out.placement, place, true, row.name);
        ASSERT_EQ(out.values.size(), expected.size());
        size_t differ = 0;
        for (size_t i = 0; i < expected.size(); ++i) differ += static_cast<float>(out.values[i]) != expected[i];
        EXPECT_EQ(differ, 0u);
        if (!row.options.empty() && row.options.back() == "near.nii.gz") {
            // Ties go to the lowest slice in location order: the input's
            // slices reversed when its third axis runs downward.
            std::vector<uint16_t> ordered = labels, nearest(labels.size());
            const size_t plane = size_t(NX) * NY;
            auto reverse = [&](std::vector<uint16_t> &v) {
                for (int z = 0; z < NZ / 2; ++z)
                    std::swap_ranges(v.begin() + z * plane, v.begin() + (z + 1) * plane, v.begin() + (NZ - 1 - z) * plane);
            };
            if (row.downward) reverse(ordered);
            distkernel::Outputs<uint16_t> n;
            n.nearestLabel = nearest.data();
            distkernel::transform(ordered.data(), g, Sites::Labelled, n);
            if (row.downward) reverse(nearest);
            Image near = readNifti(at("near.nii.gz"));
            size_t off = 0;
            for (size_t i = 0; i < nearest.size(); ++i) off += near.values[i] != nearest[i];
            EXPECT_EQ(off, 0u);
        }
    }
}

// An 8-bit output whose largest distance exceeds 255 says so on the
// terminal, and a NIfTI made from it has the scl_slope that gives the
// distances back.
TEST_F(Orvelan, EdtScaledEightBitOutputSaysSo) {
    const int n = 300;
    std::vector<uint8_t> line(n * 2 * 2, 0);
    line[0] = 255;
    imagefixture::writeImage(at("line.nii.gz"), n, 2, 2, line, fixturePlacement());
    CommandResult r = orvelan({"edt", at("line.nii.gz"), at("out.IM0"), "-n", "2"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string note = "orvelan edt: note: the largest distance M = ";
    size_t at0 = r.output.find(note);
    ASSERT_NE(at0, std::string::npos) << r.output;
    double m = std::atof(r.output.c_str() + at0 + note.size());
    EXPECT_GT(m, 255.0);
    EXPECT_NE(r.output.find("the 8-bit output holds every distance times 255/M = "), std::string::npos) << r.output;
    // A NIfTI made from the scene reads back as the distances: stored
    // int(d * 255 / M), times the scl_slope M/255.
    r = orvelan({"convert", at("out.IM0"), at("out.nii.gz")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("scl_slope"), std::string::npos) << r.output;
    Image out = readNifti(at("out.nii.gz"));
    Scene scene = readScene(at("out.IM0"));
    for (int x : {1, 150, n - 1})
        EXPECT_NEAR(out.values[x], scene.voxels[x] * m / 255.0, 1e-3) << x;
}

struct NiftiCodes {
    int16_t datatype = 0;
    float slope = 0.0f, inter = 0.0f;
};
NiftiCodes niftiCodes(const std::string &path) {
    const std::string bytes = readFileBytes(path);
    NiftiCodes c;
    if (bytes.size() < 348) return c;
    std::memcpy(&c.datatype, bytes.data() + 70, 2);
    std::memcpy(&c.slope, bytes.data() + 112, 4);
    std::memcpy(&c.inter, bytes.data() + 116, 4);
    return c;
}

// orvelan danielsson: float32 millimetres and a Voronoi map of the atlas's
// labels, and --signed, each the file distmap's float run gives on the
// converted scene, in the input's place.
TEST_F(Orvelan, DanielssonGivesFloatMillimetresAndLabels) {
    writeNifti(at("atlas.nii.gz"), atlasValues(), fixturePlacement());
    CommandResult r = orvelan({"danielsson", at("atlas.nii.gz"), at("d.nii.gz"), "--voronoi", at("v.nii.gz")});
    ASSERT_EQ(r.status, 0) << r.output;
    r = orvelan({"danielsson", at("atlas.nii.gz"), at("s.nii.gz"), "--signed", "--label", "2"});
    ASSERT_EQ(r.status, 0) << r.output;
    convert({at("atlas.nii.gz"), at("atlas.IM0")});
    convert({"--label", "2", at("atlas.nii.gz"), at("two.IM0")});
    direct("distmap", false, 1, {"--float", at("atlas.IM0"), at("dd.nii"), at("vv.nii")});
    direct("distmap", false, 1, {"--float", "--signed", at("two.IM0"), at("ss.nii")});
    Image d = readNifti(at("d.nii.gz")), v = readNifti(at("v.nii.gz"));
    EXPECT_EQ(d.values, readNifti(at("dd.nii")).values);
    EXPECT_EQ(v.values, readNifti(at("vv.nii")).values);
    EXPECT_EQ(readNifti(at("s.nii.gz")).values, readNifti(at("ss.nii")).values);
    expectSamePlacement(d.placement, fixturePlacement(), true, "danielsson");
    std::vector<uint16_t> atlas = atlasValues();
    size_t fractional = 0;
    for (size_t i = 0; i < atlas.size(); ++i) {
        if (atlas[i] != 0) {
            EXPECT_EQ(v.values[i], atlas[i]) << i;
        }
        fractional += d.values[i] != std::floor(d.values[i]);
    }
    EXPECT_GT(fractional, 0u);  // not truncated to whole millimetres
    // Labels beyond 255 keep 16 bits, slices read in reverse come back in the file's order.
    for (uint16_t &label : atlas) label = static_cast<uint16_t>(label * 300);
    writeNifti(at("wide.nii.gz"), atlas, downward());
    r = orvelan({"danielsson", at("wide.nii.gz"), at("wd.nii.gz"), "--voronoi", at("wv.nii")});
    ASSERT_EQ(r.status, 0) << r.output;
    convert({at("wide.nii.gz"), at("wide.IM0")});
    direct("distmap", false, 1, {"--float", at("wide.IM0"), at("wdd.nii"), at("wvv.nii")});
    const Image wv = readNifti(at("wv.nii"));
    EXPECT_EQ(niftiCodes(at("wv.nii")).datatype, 512);   // uint16
    for (size_t i = 0; i < atlas.size(); ++i) {
        if (atlas[i] != 0) {
            ASSERT_EQ(wv.values[i], atlas[i]) << i;
        }
    }
    Image wvv = readNifti(at("wvv.nii"));
    std::vector<double> reversed(wvv.values.size());
    const size_t slice = static_cast<size_t>(NX) * NY;
    for (int z = 0; z < NZ; ++z)
        std::copy(wvv.values.begin() + slice * z, wvv.values.begin() + slice * (z + 1),
                  reversed.begin() + slice * (NZ - 1 - z));
    EXPECT_EQ(wv.values, reversed);
}

// orvelan edt --boundary: slabdist's digital-boundary transform in mm, the
// file the float run gives on the converted scene with the image's spacing.
TEST_F(Orvelan, EdtBoundaryIsSlabdistsInMillimetres) {
    writeNifti(at("mask.nii.gz"), maskValues(), fixturePlacement());
    CommandResult r = orvelan({"edt", at("mask.nii.gz"), at("out.nii.gz"), "--boundary", "-n", "2"});
    ASSERT_EQ(r.status, 0) << r.output;
    convert({"--threshold", "1", at("mask.nii.gz"), at("mask.IM0")});
    direct("slabdist", true, 2, {at("mask.IM0"), at("direct.nii"), "0", "3", "--float", "--spacing", "1,1.25,2"});
    Image out = readNifti(at("out.nii.gz"));
    EXPECT_EQ(out.values, readNifti(at("direct.nii")).values);
    expectSamePlacement(out.placement, fixturePlacement(), true, "boundary");
    // A voxel beside the boundary holds half a voxel's width, negative inside.
    EXPECT_NE(std::find(out.values.begin(), out.values.end(), -0.5), out.values.end());
}

// The refusals of edt: nothing to measure to, a label that does not occur,
// float options with an IM0 output; one line each, nothing written.
TEST_F(Orvelan, EdtRefusesWithOneLine) {
    std::vector<uint8_t> empty(NX * NY * NZ, 0), full(NX * NY * NZ, 255);
    writeNifti(at("empty.nii.gz"), empty, fixturePlacement());
    writeNifti(at("full.nii.gz"), full, fixturePlacement());
    writeNifti(at("atlas.nii.gz"), atlasValues(), fixturePlacement());
    struct Row {
        std::vector<std::string> args;
        std::string line;
    };
    const Row rows[] = {
        {{"edt", at("empty.nii.gz"), at("out.nii.gz")},
         "orvelan edt: " + at("empty.nii.gz") + ": the image has no object voxel (no non-zero value): no distance to measure"},
        {{"edt", at("full.nii.gz"), at("out.nii.gz")},
         "orvelan edt: " + at("full.nii.gz") + ": the image has no background voxel (no zero value): no distance to measure"},
        {{"edt", at("atlas.nii.gz"), at("out.nii.gz"), "--label", "9"}, "orvelan edt: " + at("atlas.nii.gz") + ": no voxel has the label 9"},
        {{"edt", at("atlas.nii.gz"), at("out.nii.gz"), "--label", "1,9"},
         "orvelan edt: --label 1,9: no voxel of " + at("atlas.nii.gz") + " holds the label 9"},
        {{"edt", at("atlas.nii.gz"), at("out.IM0"), "--labels"},
         "orvelan edt: " + at("out.IM0") + ": an IM0 scene or a DICOM series holds slabdist's 8-bit distances only; "
                                           "write a NIfTI, NRRD or MetaImage file for float32 distances"},
    };
    for (const Row &row : rows) {
        CommandResult r = orvelan(row.args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.output.find(row.line + "\n"), std::string::npos) << r.output;
        EXPECT_EQ(filesIn(dir).count("out.nii.gz") + filesIn(dir).count("out.IM0"), 0u);
    }
}

// A seed in millimetres (the NIfTI's RAS world coordinates) gives the same
// result as the voxel it falls in, on an image whose slices the converter
// reverses; and both match fuzzyseg given the scene's own index.
TEST_F(Orvelan, SeedInMillimetresMatchesTheVoxelSeed) {
    Placement p = downward();
    writeNifti(at("in.nii"), greyValues(), p);
    const int ijk[3] = {6, 5, 3};
    double lps[3];
    // World position is the origin plus, for each axis, its direction column times spacing times
    // index. Voxel (6,5,3) comes to about (-1.5, 27.317, -7.639) in ITK's LPS coordinates.
    for (int r = 0; r < 3; ++r) {
        lps[r] = p.origin[r];
        for (int c = 0; c < 3; ++c) lps[r] += p.direction[r][c] * p.spacing[c] * ijk[c];
    }
    char mm[96];
    // 0.3 of a voxel off the centre, in RAS.
    std::snprintf(mm, sizeof mm, "%.6f,%.6f,%.6f", -(lps[0] + 0.3), -lps[1], lps[2]);
    const std::vector<std::string> common = {"--mean", "150", "--sigma", "20", "--max-scale", "2", "-n", "3"};
    // The voxel seed is given twice and the millimetre seed once, so equal results also show that
    // a repeated seed changes nothing. The seeds stand before the files here and after them in b,
    // which covers both orders.
    std::vector<std::string> a = {"fuzzy", "--seed", "6,5,3", "--seed", "6,5,3", at("in.nii"), at("voxel.nii.gz")};
    std::vector<std::string> b = {"fuzzy", at("in.nii"), at("mm.nii.gz"), "--seed-mm", mm};
    a.insert(a.end(), common.begin(), common.end());
    b.insert(b.end(), common.begin(), common.end());
    CommandResult ra = orvelan(a), rb = orvelan(b);
    ASSERT_EQ(ra.status, 0) << ra.output;
    ASSERT_EQ(rb.status, 0) << rb.output;
    Image va = readNifti(at("voxel.nii.gz")), vb = readNifti(at("mm.nii.gz"));
    EXPECT_EQ(va.values, vb.values);
    // Two empty results would also be equal, so at least one voxel must be above zero.
    EXPECT_GT(*std::max_element(va.values.begin(), va.values.end()), 0.0);

    convert({at("in.nii"), at("scene.IM0")});
    // fuzzyseg counts slices in scene order, so the image's slice 3 is given as 9 - 1 - 3 = 5; x
    // and y carry over unchanged.
    direct("fuzzyseg", true, 3,
           {at("scene.IM0"), at("direct.IM0"), "-objects", "1", "150", "20", "0", "-seeds", "1", "6", "5",
            std::to_string(NZ - 1 - ijk[2]), "-homogeneity", "20", "0", "-space", "0", "-tolerance", "13",
            "-cutoff_threshold", "1", "-max_scale", "2"});
    expectSameVoxels(va, readScene(at("direct.IM0")), true, "fuzzy");
}

TEST_F(Orvelan, SeedFarFromTheMeanIsWarnedAbout) {
    writeNifti(at("in.nii.gz"), greyValues(), fixturePlacement());
    CommandResult r = orvelan({"fuzzy", at("in.nii.gz"), at("out.nii.gz"), "--seed", "0,0,0", "--mean", "150",
                               "--sigma", "5", "--max-scale", "1", "-n", "2"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("note: the seed at voxel 0,0,0 has intensity"), std::string::npos) << r.output;
}

// The NIfTI header fields of an uncompressed .nii: its datatype code and
// scl_slope, scl_inter.

// A probability map (float32, 0..1), a float32 image of whole numbers and a
// CT-like int16 image with negative values come back in their own units:
// resample on the input's own grid (or at half its column spacing) gives
// the input again within half a step of the map, smooth gives what
// scalefilter gives on the mapped scene, mapped back; a float32 input gives
// float32, an integer one its 16-bit values with scl_slope and scl_inter.
// A mask of 0.3 is inside like any non-zero value.
TEST_F(Orvelan, GreyValuesKeepTheirUnits) {
    std::vector<float> prob(NX * NY * NZ);
    std::vector<int16_t> ct(NX * NY * NZ);
    const std::vector<int16_t> grey = greyValues();
    for (size_t i = 0; i < prob.size(); ++i) {
        prob[i] = static_cast<float>(grey[i] - 40) / 180.0f;
        ct[i] = static_cast<int16_t>(grey[i] * 10 - 1000);
    }
    writeNifti(at("prob.nii.gz"), prob, fixturePlacement());
    writeNifti(at("ct.nii.gz"), ct, fixturePlacement());
    writeNifti(at("whole.nii.gz"), std::vector<float>(grey.begin(), grey.end()), fixturePlacement());
    struct Row {
        const char *input;
        std::vector<std::string> args;
        int16_t datatype;   // 16 float32, 512 uint16
        bool smooth;
    };
    const Row rows[] = {
        {"prob", {"resample", "--spacing", "1,1.25,2"}, 16, false},
        {"ct", {"resample", "--spacing", "1,1.25,2", "--rescale"}, 512, false},
        {"whole", {"resample", "--spacing", "0.5,1.25,2"}, 16, false},   // float32 of whole numbers
        {"prob", {"smooth"}, 16, true},
        {"ct", {"smooth", "--rescale"}, 512, true},
    };
    for (const Row &row : rows) {
        const std::string in = at(std::string(row.input) + ".nii.gz"), out = at("out.nii");
        const Image input = readNifti(in);
        const double low = *std::min_element(input.values.begin(), input.values.end());
        const double high = *std::max_element(input.values.begin(), input.values.end());
        const double step = (high - low) / 65535.0;
        std::vector<std::string> args = {row.args[0], in, out};
        args.insert(args.end(), row.args.begin() + 1, row.args.end());
        args.insert(args.end(), {"-n", "2"});
        CommandResult r = orvelan(args);
        const std::string what = quoted(args);
        ASSERT_EQ(r.status, 0) << what << "\n" << r.output;
        EXPECT_NE(r.output.find("mapped linearly onto 0 to 65535 for " + row.args[0] + ": one step is "),
                  std::string::npos) << what << "\n" << r.output;
        const nlohmann::json map = nlohmann::json::parse(readFileBytes(at("out.json")))["InputValueMap"];
        EXPECT_DOUBLE_EQ(map["Slope"].get<double>(), step) << what;
        EXPECT_DOUBLE_EQ(map["Intercept"].get<double>(), low) << what;
        const NiftiCodes codes = niftiCodes(out);
        EXPECT_EQ(codes.datatype, row.datatype) << what;
        if (row.datatype == 512) {
            EXPECT_NEAR(codes.slope, step, step * 1e-6) << what;
            EXPECT_EQ(codes.inter, static_cast<float>(low)) << what;
        }
        Image got = readNifti(out);
        if (got.size[0] == 2 * NX - 1 || got.size[0] == 2 * NX) {
            // Every other column is an input column; the others lie between two.
            std::vector<double> columns;
            for (size_t i = 0; i < got.values.size(); i += 2) columns.push_back(got.values[i]);
            ASSERT_EQ(got.size[0], 2 * NX) << what;
            got.values = columns;
        }
        ASSERT_EQ(got.values.size(), input.values.size()) << what;
        std::vector<double> want = input.values;
        double tolerance = step / 2 + 1e-6 * (high - low);
        if (row.smooth) {
            // scalefilter on the 16-bit scene im0convert --rescale makes, mapped back.
            convert({in, at("mapped.IM0"), "--rescale", "--bits", "16"});
            direct("scalefilter", true, 2, {"mapped.IM0", "smoothed.IM0"});
            const Scene smoothed = readScene(at("smoothed.IM0"));
            for (size_t i = 0; i < want.size(); ++i) want[i] = smoothed.voxels[i] * step + low;
            tolerance = 1e-6 * (high - low);
        }
        size_t differ = 0;
        for (size_t i = 0; i < want.size(); ++i)
            if (!(std::fabs(got.values[i] - want[i]) <= tolerance)) ++differ;
        EXPECT_EQ(differ, 0u) << what;
        EXPECT_GE(*std::min_element(got.values.begin(), got.values.end()), low - tolerance) << what;
        EXPECT_LE(*std::max_element(got.values.begin(), got.values.end()), high + tolerance) << what;
    }
    // Non-zero is inside for every type: a float mask of 0 and 0.3 and an
    // int16 one of 0 and -1000 are the mask of 0 and 255, and an atlas is
    // the mask of its labels together.
    std::vector<float> faint(NX * NY * NZ);
    std::vector<int16_t> negative(NX * NY * NZ);
    const std::vector<uint8_t> mask = maskValues();
    for (size_t i = 0; i < faint.size(); ++i) {
        faint[i] = mask[i] ? 0.3f : 0.0f;
        negative[i] = mask[i] ? -1000 : 0;
    }
    const std::vector<uint16_t> atlas = atlasValues();
    std::vector<uint8_t> labelled(atlas.size());
    for (size_t i = 0; i < atlas.size(); ++i) labelled[i] = atlas[i] ? 1 : 0;
    writeNifti(at("faint.nii.gz"), faint, fixturePlacement());
    writeNifti(at("negative.nii.gz"), negative, fixturePlacement());
    writeNifti(at("mask.nii.gz"), mask, fixturePlacement());
    writeNifti(at("atlas.nii.gz"), atlas, fixturePlacement());
    writeNifti(at("labelled.nii.gz"), labelled, fixturePlacement());
    for (const char *name : {"faint", "negative", "mask", "atlas", "labelled"}) {
        CommandResult r = orvelan({"edt", at(std::string(name) + ".nii.gz"), at(std::string(name) + ".edt.nii"), "-n", "2"});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    EXPECT_EQ(readNifti(at("faint.edt.nii")).values, readNifti(at("mask.edt.nii")).values);
    EXPECT_EQ(readNifti(at("negative.edt.nii")).values, readNifti(at("mask.edt.nii")).values);
    EXPECT_EQ(readNifti(at("atlas.edt.nii")).values, readNifti(at("labelled.edt.nii")).values);
}

// fuzzy on a probability map: --mean and --sigma in the map's units reach
// fuzzyseg in the steps of the map onto 0..65535, as fuzzyseg run on the
// 16-bit scene im0convert --rescale makes with the mapped values gives.
TEST_F(Orvelan, FuzzyTakesMeanAndSigmaInTheInputsUnits) {
    std::vector<float> prob(NX * NY * NZ);
    const std::vector<int16_t> grey = greyValues();
    for (size_t i = 0; i < prob.size(); ++i) prob[i] = static_cast<float>(grey[i] - 40) / 180.0f;
    writeNifti(at("prob.nii.gz"), prob, fixturePlacement());
    const double low = *std::min_element(prob.begin(), prob.end()), high = *std::max_element(prob.begin(), prob.end());
    const double step = (high - low) / 65535.0, mean = 0.7, sigma = 0.1;
    CommandResult r = orvelan({"fuzzy", at("prob.nii.gz"), at("out.nii.gz"), "--seed", "6,5,4", "--mean", "0.7",
                               "--sigma", "0.1", "--max-scale", "2", "-n", "3"});
    ASSERT_EQ(r.status, 0) << r.output;
    char sigmaSteps[48];
    std::snprintf(sigmaSteps, sizeof sigmaSteps, "%.9g", sigma / step);
    convert({at("prob.nii.gz"), at("mapped.IM0"), "--rescale", "--bits", "16"});
    direct("fuzzyseg", true, 3,
           {at("mapped.IM0"), at("direct.IM0"), "-objects", "1", std::to_string(std::lround((mean - low) / step)),
            sigmaSteps, "0", "-seeds", "1", "6", "5", "4", "-homogeneity", sigmaSteps, "0", "-space", "0",
            "-tolerance", "13", "-cutoff_threshold", "1", "-max_scale", "2"});
    const Image out = readNifti(at("out.nii.gz"));
    expectSameVoxels(out, readScene(at("direct.IM0")), false, "fuzzy");
    EXPECT_GT(std::count_if(out.values.begin(), out.values.end(), [](double v) { return v > 0; }), NX * NY);
}

// An atlas given to resample with the default interpolation gets one note;
// --labels, a NIfTI whose intent is a label map and --label L1,L2 resample
// every label shape-based (regridder --labels), keeping exactly the labels
// with no blend; --interp says nothing.
TEST_F(Orvelan, AtlasIsResampledAsLabels) {
    writeNifti(at("atlas.nii.gz"), atlasValues(), fixturePlacement());
    const std::string note = ": 4 distinct whole values: looks like a label image: pass --labels, or --interp linear "
                             "to silence this";
    CommandResult r = orvelan({"resample", at("atlas.nii.gz"), at("out.nii.gz"), "--spacing", "0.7", "-n", "2"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("orvelan resample: note: " + at("atlas.nii.gz") + note + "\n"), std::string::npos)
        << r.output;
    nlohmann::json sidecar = nlohmann::json::parse(readFileBytes(at("out.json")));
    ASSERT_TRUE(sidecar.contains("notes")) << sidecar.dump();
    EXPECT_NE(sidecar["notes"].dump().find(note), std::string::npos) << sidecar.dump();
    // The intent byte of a copy of the atlas: NIFTI_INTENT_LABEL.
    writeNifti(at("intent.nii"), atlasValues(), fixturePlacement());
    std::string bytes = readFileBytes(at("intent.nii"));
    const int16_t label = 1002;
    bytes.replace(68, 2, reinterpret_cast<const char *>(&label), 2);
    writeFileBytes(at("intent.nii"), bytes);
    struct Row {
        std::vector<std::string> args;
        std::set<double> labels;
    };
    const Row rows[] = {
        {{"resample", at("atlas.nii.gz"), at("out.nii.gz"), "--spacing", "0.7", "--labels"}, {0, 1, 2, 3}},
        {{"resample", at("intent.nii"), at("out.nii.gz"), "--spacing", "0.7"}, {0, 1, 2, 3}},
        {{"resample", at("atlas.nii.gz"), at("out.nii.gz"), "--spacing", "0.7", "--label", "1,3"}, {0, 1, 3}},
        {{"resample", at("atlas.nii.gz"), at("out.nii.gz"), "--spacing", "0.7", "--interp", "nearest"}, {0, 1, 2, 3}},
    };
    std::vector<double> labelled;
    for (const Row &row : rows) {
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"-n", "3"});
        r = orvelan(args);
        ASSERT_EQ(r.status, 0) << quoted(args) << "\n" << r.output;
        EXPECT_EQ(r.output.find("looks like a label image"), std::string::npos) << r.output;
        const Image out = readNifti(at("out.nii.gz"));
        EXPECT_EQ(std::set<double>(out.values.begin(), out.values.end()), row.labels) << quoted(args);
        if (labelled.empty()) {
            labelled = out.values;
        } else if (row.args[1] == at("intent.nii")) {
            EXPECT_EQ(out.values, labelled);
        }
    }
    // danielsson --label 1,3: the two labels as the object, each its own in --voronoi.
    std::vector<uint8_t> union13(NX * NY * NZ);
    const std::vector<uint16_t> atlas = atlasValues();
    for (size_t i = 0; i < union13.size(); ++i) union13[i] = atlas[i] == 1 || atlas[i] == 3;
    writeNifti(at("union.nii.gz"), union13, fixturePlacement());
    r = orvelan({"danielsson", at("atlas.nii.gz"), at("d13.nii.gz"), "--label", "1,3", "--voronoi", at("v13.nii.gz")});
    ASSERT_EQ(r.status, 0) << r.output;
    r = orvelan({"danielsson", at("union.nii.gz"), at("du.nii.gz")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readNifti(at("d13.nii.gz")).values, readNifti(at("du.nii.gz")).values);
    const Image voronoi = readNifti(at("v13.nii.gz"));
    EXPECT_EQ(std::set<double>(voronoi.values.begin(), voronoi.values.end()), (std::set<double>{1, 3}));
    r = orvelan({"resample", at("atlas.nii.gz"), at("out.nii.gz"), "--spacing", "0.7", "--label", "1,9"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("orvelan resample: --label 1,9: no voxel of " + at("atlas.nii.gz") + " holds the label 9\n"),
              std::string::npos) << r.output;
    // Labels are whole numbers: a map of fractions is refused, not rounded.
    std::vector<float> fractions(NX * NY * NZ, 0.0f);
    fractions[5] = 0.25f;
    fractions[9] = 2.0f;
    writeNifti(at("fractions.nii.gz"), fractions, fixturePlacement());
    r = orvelan({"resample", at("fractions.nii.gz"), at("out.nii.gz"), "--spacing", "0.7", "--labels"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("orvelan resample: " + at("fractions.nii.gz") +
                            ": labels must be whole numbers from 0 to 65535, and the values run from 0 to 2, not all "
                            "whole numbers\n"),
              std::string::npos) << r.output;
}

// A smoothing that changes nothing says so, as do the homogeneity's
// fallback and a constant result, on the terminal and in the sidecar.
TEST_F(Orvelan, SmoothingThatChangesNothingSaysSo) {
    writeNifti(at("zero.nii.gz"), std::vector<uint8_t>(NX * NY * NZ, 0), fixturePlacement());
    CommandResult r = orvelan({"smooth", at("zero.nii.gz"), at("out.nii.gz"), "-n", "2"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string notes[] = {"smoothing changed no voxel: the output equals the input",
                                 "scalefilter: the homogeneity value falls back to 1.0",
                                 at("out.nii.gz") + ": every voxel holds the same value, 0"};
    const nlohmann::json sidecar = nlohmann::json::parse(readFileBytes(at("out.json")));
    ASSERT_TRUE(sidecar.contains("notes")) << sidecar.dump();
    EXPECT_EQ(sidecar["notes"].size(), 3u) << sidecar.dump();
    for (const std::string &note : notes) {
        EXPECT_NE(r.output.find("orvelan smooth: note: " + note), std::string::npos) << r.output;
        EXPECT_NE(sidecar["notes"].dump().find(note), std::string::npos) << sidecar.dump();
    }
}

// A JSON beside the output that orvelan did not write (a pipeline's own
// sidecar) is kept; orvelan's goes beside it under its own name, and a
// sidecar of orvelan's is replaced as before.
TEST_F(Orvelan, SidecarBesideAForeignJsonGoesUnderItsOwnName) {
    writeNifti(at("mask.nii.gz"), maskValues(), fixturePlacement());
    const std::string foreign = "{\"Modality\": \"MR\", \"Type\": \"Brain\"}\n";
    writeFileBytes(at("sub-01_mask.json"), foreign);
    CommandResult r = orvelan({"edt", at("mask.nii.gz"), at("sub-01_mask.nii.gz"), "-n", "2"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readFileBytes(at("sub-01_mask.json")), foreign);
    EXPECT_NE(r.output.find("orvelan edt: " + at("sub-01_mask.json") + " is not orvelan's and is kept; the sidecar of " +
                            at("sub-01_mask.nii.gz") + " is " + at("sub-01_mask.orvelan.json") + "\n"),
              std::string::npos) << r.output;
    nlohmann::json own = nlohmann::json::parse(readFileBytes(at("sub-01_mask.orvelan.json")));
    EXPECT_EQ(own["Subcommand"], "edt");
    EXPECT_EQ(own["Output"], at("sub-01_mask.nii.gz"));
    // Without the foreign file the usual name; a second run replaces it.
    for (int run = 0; run < 2; ++run) {
        r = orvelan({"edt", at("mask.nii.gz"), at("brain.nii.gz"), "-n", "2"});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find("is not orvelan's"), std::string::npos) << r.output;
        EXPECT_EQ(nlohmann::json::parse(readFileBytes(at("brain.json")))["Subcommand"], "edt");
    }
    EXPECT_EQ(filesIn(dir).count("brain.orvelan.json"), 0u);
}

// A PNG read back as red, green, blue, row after row from the top.
struct Png {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t *at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};
Png readPng(const std::string &path) {
    using Picture = itk::Image<itk::RGBPixel<uint8_t>, 2>;
    auto reader = itk::ImageFileReader<Picture>::New();
    reader->SetFileName(path);
    reader->Update();
    Png png;
    png.width = static_cast<int>(reader->GetOutput()->GetLargestPossibleRegion().GetSize()[0]);
    png.height = static_cast<int>(reader->GetOutput()->GetLargestPossibleRegion().GetSize()[1]);
    const itk::RGBPixel<uint8_t> *p = reader->GetOutput()->GetBufferPointer();
    for (size_t i = 0; i < static_cast<size_t>(png.width) * png.height; ++i)
        png.rgb.insert(png.rgb.end(), {p[i][0], p[i][1], p[i][2]});
    return png;
}

// A DICOM series of signed 16-bit values on the fixture's grid (1 mm
// voxels), one file a slice in dir, with the given modality.
void writeDicomSeries(const std::string &dir, const std::vector<int16_t> &values, const std::string &modality) {
    using Volume = itk::Image<int16_t, 3>;
    mkdir(dir.c_str(), 0755);
    auto image = Volume::New();
    Volume::SizeType size = {{NX, NY, NZ}};
    image->SetRegions(Volume::RegionType(size));
    image->Allocate();
    std::copy(values.begin(), values.end(), image->GetBufferPointer());
    auto io = itk::GDCMImageIO::New();
    io->KeepOriginalUIDOn();
    std::vector<itk::MetaDataDictionary> dictionaries(NZ);
    std::vector<itk::MetaDataDictionary *> pointers;
    std::vector<std::string> files;
    for (int k = 0; k < NZ; ++k) {
        itk::MetaDataDictionary &d = dictionaries[k];
        auto put = [&d](const char *tag, const std::string &value) { itk::EncapsulateMetaData<std::string>(d, tag, value); };
        put("0008|0060", modality);
        put("0028|0004", "MONOCHROME2");
        put("0020|000d", "1.2.826.0.1.3680043.2.1125.1");
        put("0020|000e", "1.2.826.0.1.3680043.2.1125.2");
        put("0008|0018", "1.2.826.0.1.3680043.2.1125.3." + std::to_string(k + 1));
        put("0020|0013", std::to_string(k + 1));
        put("0020|0032", "0\\0\\" + std::to_string(k));
        put("0020|0037", "1\\0\\0\\0\\1\\0");
        put("0018|0050", "1");
        pointers.push_back(&d);
        files.push_back(dir + "/IM" + std::to_string(k + 1) + ".dcm");
    }
    auto writer = itk::ImageSeriesWriter<Volume, itk::Image<int16_t, 2>>::New();
    writer->SetInput(image);
    writer->SetImageIO(io);
    writer->SetFileNames(files);
    writer->SetMetaDataDictionaryArray(&pointers);
    writer->Update();
}

// A CT series' values are Hounsfield units whatever their range (soft tissue
// only, none near air here); another modality's are intensities.
TEST_F(Orvelan, ACtSeriesIsInHounsfieldUnits) {
    std::vector<int16_t> tissue = greyValues();
    for (int16_t &v : tissue) v = static_cast<int16_t>(v - 100);        // -60 .. 100
    for (const char *modality : {"CT", "MR"}) {
        const std::string series = at(std::string("series") + modality), out = at(std::string("out") + modality);
        writeDicomSeries(series, tissue, modality);
        CommandResult r = orvelan({"resample", series, out + ".nii.gz", "--spacing", "2", "--rescale", "-n", "2"});
        ASSERT_EQ(r.status, 0) << r.output;
        const nlohmann::json sidecar = nlohmann::json::parse(readFileBytes(out + ".json"));
        EXPECT_EQ(sidecar["OutputValues"]["Units"], modality == std::string("CT") ? "HU" : "intensity")
            << sidecar.dump();
        EXPECT_EQ(orvelan::recordedValues(out + ".nii.gz").units, sidecar["OutputValues"]["Units"]);
    }
}

// What each output's values are goes into its sidecar, and a preview drawn
// from it shows them: connectivity in the heat scale from 0 to 4096, mm of
// a distance map, HU of a CT-like image (air at -1000) resampled, written
// under the bar (its last text line), which runs from the scale's darkest to
// its brightest with the window's ends in those units; an atlas in its label
// colours, without a bar.
TEST_F(Orvelan, PreviewsShowWhatTheValuesAre) {
    std::vector<int16_t> ct = greyValues();
    for (int16_t &v : ct) v = static_cast<int16_t>(v * 10 - 1400);        // -1000 .. 600
    writeNifti(at("grey.nii.gz"), greyValues(), fixturePlacement());
    writeNifti(at("ct.nii.gz"), ct, fixturePlacement());
    writeNifti(at("mask.nii.gz"), maskValues(), fixturePlacement());
    writeNifti(at("atlas.nii.gz"), atlasValues(), fixturePlacement());
    struct Row {
        std::vector<std::string> run;   // IN OUT options
        const char *kind, *units;
        bool heat, bar;
        const char *lowText;            // the bar's left number, when it is known
    };
    const Row rows[] = {
        {{"fuzzy", "grey.nii.gz", "conn.nii.gz", "--seed", "6,5,4", "--mean", "150", "--sigma", "30", "--max-scale", "2"},
         "connectivity", "connectivity 0 to 4096", true, true, "0"},
        {{"edt", "mask.nii.gz", "dist.nii.gz"}, "distance", "mm, negative inside", false, true, nullptr},
        {{"resample", "ct.nii.gz", "ct2.nii.gz", "--spacing", "2", "--rescale"}, "intensity", "HU", false, true,
         nullptr},
        {{"resample", "atlas.nii.gz", "atlas2.nii.gz", "--spacing", "2", "--labels"}, "labels", "labels", false, false,
         nullptr},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args = row.run;
        args[1] = at(args[1]);
        args[2] = at(args[2]);
        args.insert(args.end(), {"-n", "3"});
        CommandResult r = orvelan(args);
        ASSERT_EQ(r.status, 0) << quoted(args) << "\n" << r.output;
        const std::string out = args[2], stem = out.substr(0, out.size() - 7);
        const nlohmann::json sidecar = nlohmann::json::parse(readFileBytes(stem + ".json"));
        EXPECT_EQ(sidecar["OutputValues"]["Kind"], std::string(row.kind)) << sidecar.dump();
        EXPECT_EQ(sidecar["OutputValues"]["Units"], std::string(row.units)) << sidecar.dump();
        r = orvelan({"convert", "--slices", "2", out, stem + ".png"});
        ASSERT_EQ(r.status, 0) << r.output;
        const Png png = readPng(stem + ".png");
        // The bar's 6 rows start 26 rows above the bottom (with the units line), at x = 2.
        const int barWidth = std::min(256, png.width - 4), barY = png.height - 26;
        uint8_t darkest[3] = {0, 0, 0}, brightest[3] = {255, 255, 255};
        if (row.heat) {
            im0::heatColour(0, darkest);
            im0::heatColour(255, brightest);
        }
        if (!row.bar) {
            // No text under the tiles but the slice's label: its line is the last but one.
            bool colour = false;
            for (size_t i = 0; i + 2 < png.rgb.size(); i += 3)
                colour = colour || png.rgb[i] != png.rgb[i + 1] || png.rgb[i] != png.rgb[i + 2];
            EXPECT_TRUE(colour) << row.run[0];
            uint8_t one[3];
            im0::labelColour(1, one);
            bool found = false;
            for (size_t i = 0; i + 2 < png.rgb.size() && !found; i += 3)
                found = std::equal(one, one + 3, &png.rgb[i]);
            EXPECT_TRUE(found) << "label 1's colour";
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(png.at(2, barY + 3)[c], darkest[c]) << row.run[0];
            EXPECT_EQ(png.at(2 + barWidth - 1, barY + 3)[c], brightest[c]) << row.run[0];
        }
        // The units line and the numbers line against the same text drawn alone.
        im0::Picture expected;
        expected.width = png.width;
        expected.height = png.height;
        expected.pixels.assign(static_cast<size_t>(png.width) * png.height, 0);
        im0::drawText(expected, 2, barY + 17, row.units, 255);
        if (row.lowText) im0::drawText(expected, 2, barY + 8, row.lowText, 255);
        size_t differ = 0;
        for (int y = row.lowText ? barY + 8 : barY + 17; y < png.height; ++y)
            for (int x = 0; x < (row.lowText && y < barY + 15 ? 2 + 6 * 4 : png.width); ++x)
                differ += png.at(x, y)[0] != expected.pixels[static_cast<size_t>(y) * png.width + x];
        EXPECT_EQ(differ, 0u) << row.run[0];
        if (std::string(row.units) == "HU") {
            // The window's low end in HU: a negative number, drawn from a minus.
            im0::Picture minus = expected;
            std::fill(minus.pixels.begin(), minus.pixels.end(), 0);
            im0::drawText(minus, 2, barY + 8, "-", 255);
            for (int x = 2; x < 7; ++x)
                EXPECT_EQ(png.at(x, barY + 11)[0], minus.pixels[static_cast<size_t>(barY + 11) * png.width + x]) << x;
        }
    }
}

// Every bad input: one line naming the problem, a non-zero status, no
// output, no sidecar and no working directory left behind.
TEST_F(Orvelan, BadInputIsOneLineAndLeavesNothing) {
    writeNifti(at("in.nii.gz"), greyValues(), fixturePlacement());
    writeNifti(at("mask.nii.gz"), maskValues(), fixturePlacement());
    writeFileBytes(at("notes.xyz"), "not an image\n");
    // Inputs the converter refuses: data shorter than the header says, a
    // FIFO no one writes, an endless device.
    const std::string grey = readFileBytes(at("in.nii.gz"));
    writeFileBytes(at("cut.nii.gz"), grey.substr(0, grey.size() / 2));
    ASSERT_EQ(mkfifo(at("fifo.nii").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", at("zero.nii.gz").c_str()), 0);
    writeFileBytes(at("hosts_abc"), "localhost:abc\n");
    writeFileBytes(at("hosts_negative"), "# the first host\nlocalhost:-3\n");
    writeFileBytes(at("hosts_binary"), std::string("\x7f" "ELF\x02\x01\x01\0\0", 9));
    writeFileBytes(at("hosts_empty"), "# nothing\n\n");
    mkdir(at("hosts_dir").c_str(), 0700);
    const std::string out = at("out.nii.gz");
    writeFileBytes(out, "an earlier result\n");
    struct Bad {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"edt", at("missing.nii.gz"), out}, "missing.nii.gz"},
        {{"edt", at("notes.xyz"), out}, "notes.xyz"},
        {{"edt", at("cut.nii.gz"), out}, "cut.nii.gz: the voxel data are short"},
        {{"edt", at("fifo.nii"), out}, "fifo.nii: not a regular file but a FIFO"},
        {{"edt", at("zero.nii.gz"), out}, "zero.nii.gz: not a regular file but a character device"},
        {{"edt", at("mask.nii.gz"), at("out.png")}, "out.png"},
        {{"edt", at("mask.nii.gz"), at("out.abc")}, "out.abc"},
        {{"edt", at("mask.nii.gz"), at("mask.nii.gz")}, "same file"},
        {{"edt", at("mask.nii.gz"), at("./mask.nii.gz"), "-n", "2"}, "same file"},
        {{"edt", at("mask.nii.gz"), at("nodir/out.nii.gz")}, "nodir"},
        {{"edt", at("mask.nii.gz"), out, "--label", "7"}, "no voxel has the label 7"},
        {{"resample", at("in.nii.gz"), out, "--spacing", "0"}, "--spacing"},
        {{"resample", at("in.nii.gz"), out, "--spacing", "1,0,1"}, "--spacing"},
        {{"resample", at("in.nii.gz"), out, "--spacing", "1,2"}, "--spacing"},
        {{"resample", at("in.nii.gz"), out, "--spacing", "1", "--interp", "sinc"}, "sinc"},
        {{"resample", at("in.nii.gz"), out}, "--spacing"},
        {{"fuzzy", at("in.nii.gz"), out, "--seed", "14,0,0", "--mean", "100", "--sigma", "10"}, "outside"},
        {{"fuzzy", at("in.nii.gz"), out, "--seed", "1.5,0,0", "--mean", "100", "--sigma", "10"}, "--seed"},
        {{"fuzzy", at("in.nii.gz"), out, "--seed-mm", "500,0,0", "--mean", "100", "--sigma", "10"}, "outside"},
        {{"fuzzy", at("in.nii.gz"), out, "--mean", "100", "--sigma", "10"}, "seed"},
        {{"fuzzy", at("in.nii.gz"), out, "--seed", "1,1,1", "--sigma", "10"}, "--mean"},
        {{"fuzzy", at("in.nii.gz"), out, "--seed", "1,1,1", "--mean", "100", "--sigma", "10", "-n", "1"},
         "at least 2"},
        {{"fuzzy", at("in.nii.gz"), out, "--seeds-file", at("none.txt"), "--mean", "1", "--sigma", "1"}, "none.txt"},
        {{"smooth", at("in.nii.gz"), out, "--scale-out", out}, "same file"},
        {{"scale", at("in.nii.gz"), out, "--hosts", at("nohosts")}, "nohosts"},
        {{"scale", at("in.nii.gz"), out, "-n", "0"}, "processes"},
        {{"edt", at("mask.nii.gz"), out, "--hosts", at("hosts_abc")}, "hosts_abc: line 1: 'localhost:abc': the count"},
        {{"edt", at("mask.nii.gz"), out, "--hosts", at("hosts_negative")}, "hosts_negative: line 2: 'localhost:-3'"},
        {{"edt", at("mask.nii.gz"), out, "--hosts", at("hosts_binary")}, "hosts_binary: line 1: not text"},
        {{"edt", at("mask.nii.gz"), out, "--hosts", at("hosts_empty")}, "hosts_empty: no host in the file"},
        {{"edt", at("mask.nii.gz"), out, "--hosts", at("hosts_dir")}, "hosts_dir: not a file of host names"},
        {{"edt", at("mask.nii.gz"), out, "-n", "4096"}, "-n 4096: more than 4 processes a core"},
        {{"edt", at("mask.nii.gz"), out, "--log", "/dev/full"}, "--log /dev/full: cannot write: No space left"},
        {{"info", at("fifo.nii")}, "fifo.nii: not a regular file but a FIFO"},
        {{"frobnicate", at("in.nii.gz"), out}, "frobnicate"},
    };
    const std::set<std::string> before = filesIn(dir);
    for (const Bad &c : cases) {
        CommandResult r = orvelan(c.args);
        std::string what = quoted(c.args);
        EXPECT_NE(r.status, 0) << what;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << what << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << what << "\n" << r.output;
        EXPECT_EQ(filesIn(dir), before) << what;
        EXPECT_EQ(readFileBytes(out), "an earlier result\n") << what;
        EXPECT_TRUE(filesIn(tmp).empty()) << what;
    }
}

// A refusal or a note says what to do: the options that would help, the
// size asked for, the point as it was typed and the image's extent in the
// same frame.
TEST_F(Orvelan, MessagesSayWhatToDo) {
    std::vector<int16_t> ct = greyValues();
    for (size_t i = 0; i < ct.size(); i += 7) ct[i] = static_cast<int16_t>(ct[i] - 500);
    ct[0] = -1000;
    ct[1] = 1200;
    writeNifti(at("ct.nii.gz"), ct, fixturePlacement());
    writeNifti(at("in.nii.gz"), greyValues(), fixturePlacement());
    const std::string out = at("out.nii.gz");
    const std::string clampOrRescale = ": values -1000 to 1200 lie outside 0 to 65535, which the programs take; give "
                                       "--clamp (values outside set to the nearer end) or --rescale (values mapped "
                                       "linearly onto 0 to 65535)\n";
    struct Refusal {
        std::vector<std::string> args;
        std::string line;   // the whole line, or a part of it
        bool whole;
    } refusals[] = {
        {{"resample", at("ct.nii.gz"), out, "--spacing", "0.5"}, "orvelan resample: " + at("ct.nii.gz") + clampOrRescale, true},
        {{"smooth", at("ct.nii.gz"), out}, "orvelan smooth: " + at("ct.nii.gz") + clampOrRescale, true},
        {{"scale", at("ct.nii.gz"), out}, "orvelan scale: " + at("ct.nii.gz") + clampOrRescale, true},
        {{"fuzzy", at("ct.nii.gz"), out, "--seed", "1,1,1", "--mean", "100", "--sigma", "10"},
         "orvelan fuzzy: " + at("ct.nii.gz") + clampOrRescale, true},
        // 14 x 12 x 9 voxels of 1 x 1.25 x 2 mm at 0.001 mm (--interp: the
        // grey fixture's few values would get the label-image note first).
        {{"resample", at("in.nii.gz"), out, "--spacing", "0.001", "--interp", "linear"},
         "orvelan resample: --spacing 0.001: the output would be 14000 x 15000 x 16001 voxels, about 3.36 TB at 8 "
         "bits, more than this machine's memory (", false},
        // The fixture's LPS box x -8..6, y 19.375..34.375, z -4..14 in RAS.
        {{"fuzzy", at("in.nii.gz"), out, "--seed-mm", "500,-25,3", "--mean", "100", "--sigma", "10"},
         "orvelan fuzzy: --seed-mm 500,-25,3: the point 500,-25,3 mm (RAS) lies outside the image, which spans x -6 "
         "to 8, y -34.38 to -19.38, z -4 to 14 mm (RAS)\n", true},
    };
    for (const Refusal &c : refusals) {
        CommandResult r = orvelan(c.args);
        EXPECT_EQ(r.status, 1) << quoted(c.args);
        if (c.whole) EXPECT_EQ(r.output, c.line) << quoted(c.args);
        else EXPECT_EQ(r.output.rfind(c.line, 0), 0u) << quoted(c.args) << "\n" << r.output;
        EXPECT_EQ(r.output.find("--bits"), std::string::npos) << r.output;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << quoted(c.args);
    }
    // --version of every subcommand is orvelan's, with status 0.
    const std::string version = orvelan({"--version"}).output;
    ASSERT_EQ(version.rfind("orvelan (orvelan suite) ", 0), 0u) << version;
    for (const char *sub : {"edt", "resample", "fuzzy", "scale", "smooth", "danielsson", "convert", "info"}) {
        CommandResult r = orvelan({sub, "--version"});
        EXPECT_EQ(r.status, 0) << sub << ": " << r.output;
        EXPECT_EQ(r.output, version) << sub;
    }
    // A --max-scale whose scale computation may take minutes says so before
    // the program starts; the run goes on.
    CommandResult r = orvelan({"fuzzy", at("in.nii.gz"), out, "--seed", "6,5,4", "--mean", "150", "--sigma", "30",
                               "--max-scale", "300", "-n", "2", "--timeout", "1"});
    EXPECT_NE(r.output.find("orvelan fuzzy: note: --max-scale 300: the scale computation may take up to about "),
              std::string::npos)
        << r.output;
    EXPECT_LT(r.output.find("note: --max-scale"), r.output.find("running fuzzyseg")) << r.output;
}

// Placements for the converter and info: tilted about the head-foot axis
// (LPS, oblique), and a third axis that runs toward the feet (LPI).
Placement obliquePlacement() {
    Placement p = fixturePlacement();
    const double c = std::cos(0.3), s = std::sin(0.3);
    const double d[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
    std::copy(&d[0][0], &d[0][0] + 9, &p.direction[0][0]);
    return p;
}

Placement lpiPlacement() {
    Placement p = fixturePlacement();
    p.direction[2][2] = -1.0;
    return p;
}

// The voxel type code of an uncompressed NIfTI-1 file (offset 70).
int niftiDatatype(const std::string &path) {
    const std::string bytes = readFileBytes(path);
    int16_t code = 0;
    if (bytes.size() >= 72) std::memcpy(&code, bytes.data() + 70, 2);
    return code;
}

// A smoothed 8-bit input comes back in its own type, with scalefilter's
// values (its slices reversed too); a 16-bit one as the program writes it.
TEST_F(Orvelan, SmoothingKeepsAnEightBitInputsType) {
    const std::vector<int16_t> grey = greyValues();
    writeNifti(at("bytes.nii"), std::vector<uint8_t>(grey.begin(), grey.end()), downward());
    writeNifti(at("words.nii"), grey, downward());
    for (const auto &[input, datatype] : {std::pair<const char *, int>{"bytes", 2}, {"words", 512}}) {
        const std::string in = at(std::string(input) + ".nii"), out = at(std::string(input) + "-out.nii");
        CommandResult r = orvelan({"smooth", in, out, "-n", "2"});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(niftiDatatype(out), datatype) << input;
        convert({in, at("scene.IM0")});
        direct("scalefilter", true, 2, {at("scene.IM0"), at("direct.IM0")});
        expectSameVoxels(readNifti(out), readScene(at("direct.IM0")), true, input);
    }
}

// An image converted to another format and back keeps its voxels, their
// type and its placement exactly, without an IM0 step; a PNG preview is
// drawn from it directly.
TEST_F(Orvelan, ConvertBetweenImagesKeepsVoxelsTypeAndPlacement) {
    std::vector<int16_t> ct = greyValues();
    for (size_t i = 0; i < ct.size(); i += 5) ct[i] = static_cast<int16_t>(-ct[i] * 7);
    std::vector<float> map(ct.size());
    for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<float>(ct[i]) / 301.0f;
    struct Row {
        const char *name;
        Placement placement;
        bool real;
        int datatype;   // NIfTI's code: 4 int16, 16 float32
    } rows[] = {{"oblique_int16", obliquePlacement(), false, 4}, {"lpi_float32", lpiPlacement(), true, 16}};
    for (const Row &row : rows) {
        const std::string in = at(std::string(row.name) + ".nii.gz");
        if (row.real) writeNifti(in, map, row.placement);
        else writeNifti(in, ct, row.placement);
        const Image original = readNifti(in);
        for (const char *middle : {".nrrd", ".mha"}) {
            const std::string there = at(std::string(row.name) + middle), back = at(std::string(row.name) + "_back.nii");
            for (const auto &step : {std::make_pair(in, there), std::make_pair(there, back)}) {
                CommandResult r = orvelan({"convert", step.first, step.second});
                ASSERT_EQ(r.status, 0) << r.output;
            }
            const Image got = readNifti(back);
            EXPECT_EQ(got.values, original.values) << row.name << middle;
            expectSamePlacement(got.placement, original.placement, true, std::string(row.name) + middle);
            EXPECT_EQ(niftiDatatype(back), row.datatype) << row.name << middle;
            std::remove(back.c_str());
        }
        CommandResult r = orvelan({"convert", in, at(std::string(row.name) + ".png")});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(readFileBytes(at(std::string(row.name) + ".png")).substr(0, 8), "\x89PNG\r\n\x1a\n") << row.name;
    }
}

// info gives every format's affine to RAS, its orientation letters and
// whether it is oblique.
TEST_F(Orvelan, InfoGivesAffineAndOrientation) {
    const double c = std::cos(0.3), s = std::sin(0.3);
    // fixturePlacement: origin -7.5, 20, -3 (LPS), spacing 1, 1.25, 2.
    struct Row {
        const char *name;
        Placement placement;
        double affine[3][4];
        const char *orientation;
    } rows[] = {
        {"oblique", obliquePlacement(),
         {{-c, 1.25 * s, 0, 7.5}, {-s, -1.25 * c, 0, -20}, {0, 0, 2, -3}},
         "  orientation LPS (i, j, k toward L, P, S), oblique (axes tilted off the body's axes)\n"},
        {"lpi", lpiPlacement(),
         {{-1, 0, 0, 7.5}, {0, -1.25, 0, -20}, {0, 0, -2, -3}},
         "  orientation LPI (i, j, k toward L, P, I), not oblique\n"},
    };
    for (const Row &row : rows) {
        const std::string nifti = at(std::string(row.name) + ".nii.gz");
        writeNifti(nifti, greyValues(), row.placement);
        std::string expected = "  affine (voxel i, j, k to RAS mm):\n";
        for (int r = 0; r < 4; ++r) {
            char line[100];
            const double *a = r < 3 ? row.affine[r] : nullptr;
            std::snprintf(line, sizeof line, "    %12.6g %12.6g %12.6g %12.6g\n", a ? a[0] + 0.0 : 0.0,
                          a ? a[1] + 0.0 : 0.0, a ? a[2] + 0.0 : 0.0, a ? a[3] + 0.0 : 1.0);
            expected += line;
        }
        expected += row.orientation;
        convert({"--clamp", nifti, at(std::string(row.name) + ".IM0")});
        convert({nifti, at(std::string(row.name) + ".nrrd")});
        ASSERT_FALSE(HasFatalFailure());
        // A scene holds the slices in increasing location order: made from
        // the LPI image, it runs toward S.
        for (const char *ext : {".nii.gz", ".nrrd", ".IM0"}) {
            if (ext == std::string(".IM0") && row.name == std::string("lpi")) continue;
            CommandResult r = orvelan({"info", at(std::string(row.name) + ext)});
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_NE(r.output.find(expected), std::string::npos) << row.name << ext << "\n" << expected << "\n" << r.output;
        }
    }
}

// Each subcommand's help lists its own options before those of every
// subcommand, says what its output's values mean and in which units, and
// leaves out the options it does not use.
TEST_F(Orvelan, HelpListsOwnOptionsFirstAndSaysWhatTheValuesMean) {
    struct Row {
        const char *sub, *ownOption, *values;
        bool parallel;
    } rows[] = {
        {"edt", "--inside", "OUT holds float32 millimetres", true},
        {"resample", "--spacing", "in the input's units", true},
        {"fuzzy", "--seed-mm", "16-bit connectivity to the seeds, 0 to 4096", true},
        {"scale", "--clamp", "8-bit scales", true},
        {"smooth", "--scale-out", "smoothed within each voxel's homogeneous ball, in the input's units", true},
        {"danielsson", "--voronoi", "float32 millimetres", false},
    };
    for (const Row &row : rows) {
        CommandResult r = orvelan({row.sub, "--help"});
        EXPECT_EQ(r.status, 0) << row.sub;
        const size_t own = r.output.find(row.ownOption), common = r.output.find("Options of every subcommand:");
        EXPECT_NE(own, std::string::npos) << row.sub << "\n" << r.output;
        EXPECT_NE(common, std::string::npos) << row.sub << "\n" << r.output;
        EXPECT_LT(own, common) << row.sub << "\n" << r.output;
        EXPECT_LT(common, r.output.find("--timeout")) << row.sub;
        EXPECT_NE(r.output.find(row.values), std::string::npos) << row.sub << "\n" << r.output;
        EXPECT_EQ(r.output.find("-n,--processes") != std::string::npos, row.parallel) << row.sub;
        EXPECT_EQ(r.output.find("--hosts") != std::string::npos, row.parallel) << row.sub;
        if (row.parallel) continue;
        // Given all the same, they are refused by name.
        for (const char *option : {"-n", "--hosts"}) {
            CommandResult given = orvelan({row.sub, at("in.nii.gz"), at("out.nii.gz"), option, "2"});
            EXPECT_NE(given.status, 0) << row.sub << " " << option;
            EXPECT_NE(given.output.find(std::string(option) + ": " + row.sub + " runs as one process"),
                      std::string::npos)
                << given.output;
        }
    }
}

// More processes than cores on this host alone: one note, and the run goes on.
TEST_F(Orvelan, ProcessesBeyondTheCoresGetANote) {
    writeNifti(at("mask.nii.gz"), maskValues(), fixturePlacement());
    const std::string n = std::to_string(orvelan::machineCores() + 1);
    CommandResult r = orvelan({"edt", at("mask.nii.gz"), at("out.nii.gz"), "-n", n});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("orvelan edt: note: -n " + n + " is more than this machine's"), std::string::npos)
        << r.output;
}

// The converter's reading choices reach it: --use-qform places a NIfTI
// input by its qform, --series takes a series of a DICOM directory.
TEST_F(Orvelan, ReadingChoicesReachTheConverter) {
    writeFileBytes(at("forms.nii"), imagefixture::niftiWithDisagreeingForms());
    for (const char *form : {"sform", "qform"}) {
        // The converter's message is looked for in the log rather than in orvelan's own output, so
        // the log is put at a known path.
        std::vector<std::string> args = {"scale", at("forms.nii"), at("scale.nii"), "-n", "1", "--log", at("run.log")};
        // The comparison goes through std::string because comparing two const char pointers would
        // compare addresses.
        if (form == std::string("qform")) args.push_back("--use-qform");
        CommandResult r = orvelan(args);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(readFileBytes(at("run.log")).find(std::string("disagree; the image is placed by the ") + form),
                  std::string::npos)
            << readFileBytes(at("run.log"));
        // Removed between rounds so that the second search cannot be satisfied by text from the
        // first.
        std::remove(at("run.log").c_str());
    }
    writeNifti(at("mask.nii.gz"), maskValues(), fixturePlacement());
    convert({"--threshold", "1", at("mask.nii.gz"), at("mask.IM0")});
    // The trailing slash names a directory, into which the scene is written as a DICOM series.
    convert({at("mask.IM0"), at("series/")});
    // convert() can fail without ending this test, so it stops here rather than run orvelan on a
    // series that was not written.
    ASSERT_FALSE(HasFatalFailure());
    // An identifier that does not occur in the directory is enough: the refusal quotes it, which
    // shows the option was handed on.
    CommandResult r = orvelan({"edt", at("series"), at("out.nii"), "-n", "2", "--series", "1.2.3.4"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("no DICOM series 1.2.3.4 in the directory"), std::string::npos) << r.output;
    EXPECT_FALSE(filesIn(dir).count("out.nii"));
}

// Values outside 0..65535 (a CT's negative numbers) stop the run with a line
// naming the file and the choices; --clamp gives what im0convert --clamp
// gives the program.
TEST_F(Orvelan, ValuesOutsideTheDepthNeedAChoice) {
    std::vector<int16_t> v = greyValues();
    // The corner voxel goes from 40 to -60 while the blob's centre goes from 179 to 79, so the
    // image has values on both sides of zero and clamping changes only some of them.
    for (int16_t &x : v) x = static_cast<int16_t>(x - 100);
    writeNifti(at("ct.nii.gz"), v, fixturePlacement());
    CommandResult r = orvelan({"scale", at("ct.nii.gz"), at("out.nii.gz"), "-n", "2"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    EXPECT_NE(r.output.find("ct.nii.gz: values -"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("--clamp"), std::string::npos) << r.output;
    r = orvelan({"scale", at("ct.nii.gz"), at("out.nii.gz"), "-n", "2", "--clamp"});
    ASSERT_EQ(r.status, 0) << r.output;
    convert({"--bits", "16", "--clamp", at("ct.nii.gz"), at("ct.IM0")});
    direct("scalemap", true, 2, {at("ct.IM0"), at("direct.IM0")});
    expectSameVoxels(readNifti(at("out.nii.gz")), readScene(at("direct.IM0")), false, "clamped");
}

// A program that fails: its own error line, the log's path, a non-zero
// status, and the file that was there before left as it was.
TEST_F(Orvelan, ProgramFailureReportsItsLineAndTheLog) {
    writeNifti(at("in.nii.gz"), greyValues(), fixturePlacement());
    // The earlier content is plain text, not an image, so any write to the file shows up in the
    // byte comparison below.
    writeFileBytes(at("out.nii.gz"), "an older result");
    // The slice centres span 16 mm, so a z spacing of 0.0001 asks for some 160000 slices, far
    // above the 32767 expected in the error line. The value is positive and passes orvelan's own
    // check, so it is regridder that fails.
    CommandResult r = orvelan({"resample", at("in.nii.gz"), at("out.nii.gz"), "--spacing", "1,1,0.0001", "-n", "2"});
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("regridder failed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("32767"), std::string::npos) << r.output;
    // The underscore keeps the variable from hiding the member function at(), which is called
    // again below.
    size_t at_ = r.output.find("the log is ");
    ASSERT_NE(at_, std::string::npos) << r.output;
    // The searched text is 11 characters long, so this starts at the path, which then ends at the
    // line break.
    std::string log = r.output.substr(at_ + 11);
    log = log.substr(0, log.find('\n'));
    EXPECT_NE(readFileBytes(log).find("regridder"), std::string::npos);
    EXPECT_EQ(readFileBytes(at("out.nii.gz")), "an older result");
    EXPECT_EQ(filesIn(dir), (std::set<std::string>{"in.nii.gz", "out.nii.gz", "tmp"}));
    EXPECT_EQ(filesIn(tmp).size(), 1u);
}

// The processes (other than this test) whose command line mentions `marker`.
std::vector<std::string> processesMentioning(const std::string &marker) {
    std::vector<std::string> found;
    if (DIR *proc = opendir("/proc")) {
        while (dirent *e = readdir(proc)) {
            if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])) || std::atoi(e->d_name) == getpid()) continue;
            std::string cmdline = readFileBytes(std::string("/proc/") + e->d_name + "/cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (cmdline.find(marker) != std::string::npos) found.push_back(std::string(e->d_name) + ": " + cmdline);
        }
        closedir(proc);
    }
    return found;
}

// Starts a long fuzzy run with its lines in run.txt, sends it `signal` once
// its program's processes run, and returns the shell's "status N" line.
// Shell lines that wait (up to 10 s) until the process $pid catches
// `signal` (SigCgt in its status), so that a signal sent next meets
// orvelan's handler rather than a process still starting, which a loaded
// machine or a sanitizer build makes slow.
std::string awaitHandler(int signal) {
    return "bit=$((1 << " + std::to_string(signal - 1) + ")); i=0; "
           "while [ $i -lt 1000 ]; do c=$(awk '/^SigCgt:/ { print $2 }' /proc/$pid/status 2>/dev/null); "
           "[ -n \"$c\" ] && [ $(( 0x$c & bit )) -ne 0 ] && break; sleep 0.01; i=$((i+1)); done; ";
}

std::string signalLongRun(const std::string &dir, const std::string &tmp, const char *signal) {
    std::vector<uint16_t> v(96 * 96 * 64);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>(100 + (i * 7919) % 40);
    imagefixture::writeImage(dir + "/big.nii.gz", 96, 96, 64, v, fixturePlacement());
    std::string script = "env -u ORVELAN_ENV TMPDIR=" + shellQuote(tmp) + " " + shellQuote(programPath("orvelan")) +
                         " fuzzy " + shellQuote(dir + "/big.nii.gz") + " " + shellQuote(dir + "/out.nii.gz") +
                         " --seed 1,1,1 --mean 120 --sigma 20 -n 2 > " + shellQuote(dir + "/run.txt") +
                         " 2>&1 & pid=$!; "
                         "i=0; while [ $i -lt 400 ] && ! grep -qs 'orvelan: running' " + shellQuote(tmp) +
                         "/orvelan-logs-*/fuzzy-*.log; do sleep 0.05; i=$((i+1)); done; "
                         "while [ $i -lt 400 ] && ! pgrep -f " + shellQuote("[f]uzzyseg " + tmp) +
                         " > /dev/null; do sleep 0.05; i=$((i+1)); done; "
                         "kill -" + signal + " $pid; wait $pid; echo status $?";
    return runCommand(script, 120).output;
}

// SIGTERM while the program runs: the job is stopped, orvelan says so, and
// neither an output nor a temporary nor the working directory is left.
TEST_F(Orvelan, TerminatedRunLeavesNothing) {
    std::string status = signalLongRun(dir, tmp, "TERM");
    EXPECT_NE(status.find("status 1"), std::string::npos) << status << readFileBytes(at("run.txt"));
    EXPECT_NE(readFileBytes(at("run.txt")).find("interrupted"), std::string::npos) << readFileBytes(at("run.txt"));
    EXPECT_EQ(filesIn(dir), (std::set<std::string>{"big.nii.gz", "run.txt", "tmp"}));
    EXPECT_EQ(filesIn(tmp).size(), 1u);
}

// SIGTERM while orvelan converts in process: it ends within a second or
// two with the interrupt line and status 1, the earlier output as it was
// and nothing else left.
TEST_F(Orvelan, TerminatedConversionEndsWithinASecond) {
    CommandResult made = runCommand(shellQuote(programPath("im0phantom")) + " --size 400,400,300 --bits 16 " +
                                    shellQuote(at("big.IM0")) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    writeFileBytes(at("out.nii.gz"), "an older result");
    const std::set<std::string> before = filesIn(dir);
    // The compression of the output takes seconds: the signal comes in it.
    const std::pair<const char *, const char *> cases[] = {{"big.IM0", "out.nii.gz"}};
    for (const auto &c : cases) {
        std::string script = "env TMPDIR=" + shellQuote(tmp) + " " + shellQuote(programPath("orvelan")) +
                             " convert " + shellQuote(at(c.first)) + " " + shellQuote(at(c.second)) + " > " +
                             shellQuote(at("run.txt")) + " 2>&1 & pid=$!; " + awaitHandler(SIGTERM) + "sleep 0.3; kill -TERM $pid; "
                             "start=$(date +%s%N); wait $pid; status=$?; "
                             "echo status $status ms $(( ($(date +%s%N) - start) / 1000000 ))";
        CommandResult r = runCommand(script, 60);
        std::string lines = readFileBytes(at("run.txt"));
        std::remove(at("run.txt").c_str());
        EXPECT_EQ(r.output.rfind("status 1 ms ", 0), 0u) << c.first << ": " << r.output << lines;
        EXPECT_LT(std::atoi(r.output.substr(r.output.rfind(' ') + 1).c_str()), 2000) << c.first << ": " << r.output;
        // orvelan's line, or the converter's when a loop of its own stopped.
        EXPECT_TRUE(lines == "orvelan convert: interrupted\n" || lines == "im0convert: interrupted\n")
            << c.first << ": " << lines;
        EXPECT_EQ(filesIn(dir), before) << c.first;
        EXPECT_TRUE(filesIn(tmp).empty()) << c.first;
    }
    EXPECT_TRUE(readFileBytes(at("out.nii.gz")) == "an older result") << "the earlier output was replaced";
}

// kill -9 of orvelan while its program runs: the job dies with it, and its
// working directory and staged outputs go soon after; the earlier output
// stays as it was.
TEST_F(Orvelan, KilledOrvelanLeavesNoJobAndNoFiles) {
    writeFileBytes(at("out.nii.gz"), "an older result");
    std::string status = signalLongRun(dir, tmp, "KILL");
    EXPECT_NE(status.find("status 137"), std::string::npos) << status << readFileBytes(at("run.txt"));
    std::vector<std::string> left;
    std::set<std::string> files;
    for (int i = 0; i < 100; ++i) {
        left = processesMentioning(dir);
        files = filesIn(dir);
        if (left.empty() && filesIn(tmp).size() == 1 && files.size() == 4) break;
        usleep(100 * 1000);
    }
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
    EXPECT_EQ(files, (std::set<std::string>{"big.nii.gz", "out.nii.gz", "run.txt", "tmp"}));
    EXPECT_EQ(filesIn(tmp), (std::set<std::string>{"orvelan-logs-" + std::to_string(getuid())}));
    EXPECT_EQ(readFileBytes(at("out.nii.gz")), "an older result");
}

// kill -9 of orvelan after its program has ended, while it writes the
// output: the keeper, which outlives every job, removes the working
// directory; the earlier output stays as it was.
TEST_F(Orvelan, KilledWhileWritingLeavesNoFiles) {
    const int nx = 320, ny = 320, nz = 240;
    std::vector<uint8_t> v(static_cast<size_t>(nx) * ny * nz, 0);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (i * 2654435761u) % 97 == 0 ? 255 : 0;
    imagefixture::writeImage(at("mask.nii"), nx, ny, nz, v, fixturePlacement());
    writeFileBytes(at("out.nii.gz"), "an older result");
    const std::string ranks = shellQuote("[s]labdist " + tmp);
    std::string script = "env TMPDIR=" + shellQuote(tmp) + " " + shellQuote(programPath("orvelan")) + " edt " +
                         shellQuote(at("mask.nii")) + " " + shellQuote(at("out.nii.gz")) + " -n 2 > " +
                         shellQuote(at("run.txt")) + " 2>&1 & pid=$!; i=0; "
                         "while [ $i -lt 600 ] && ! pgrep -f " + ranks + " > /dev/null; do sleep 0.02; i=$((i+1)); done; "
                         "while [ $i -lt 600 ] && pgrep -f " + ranks + " > /dev/null; do sleep 0.02; i=$((i+1)); done; "
                         "kill -KILL $pid; wait $pid; echo status $?";
    CommandResult r = runCommand(script, 120);
    if (r.output.find("status 0") != std::string::npos) GTEST_SKIP() << "the run ended before it could be killed";
    EXPECT_NE(r.output.find("status 137"), std::string::npos) << r.output << readFileBytes(at("run.txt"));
    const std::set<std::string> logsOnly = {"orvelan-logs-" + std::to_string(getuid())};
    for (int i = 0; i < 100 && filesIn(tmp) != logsOnly; ++i) usleep(100 * 1000);
    EXPECT_EQ(filesIn(tmp), logsOnly);
    EXPECT_EQ(filesIn(dir), (std::set<std::string>{"mask.nii", "out.nii.gz", "run.txt", "tmp"}));
    EXPECT_TRUE(readFileBytes(at("out.nii.gz")) == "an older result");
}

// The exec step before every program: the program takes the step's place
// and dies with the process that started it, even by kill -9.
TEST_F(Orvelan, GuardedProgramDiesWithItsParent) {
    const std::string pidFile = at("sleep.pid");
    CommandResult r = runCommand("sh -c " +
                                 shellQuote(shellQuote(programPath("orvelan-guard")) + " exec $$ /bin/sleep 60 & echo $! > " +
                                            shellQuote(pidFile) + "; sleep 0.3; kill -9 $$") +
                                 "; echo status $?");
    EXPECT_NE(r.output.find("status 137"), std::string::npos) << r.output;
    const int pid = std::atoi(readFileBytes(pidFile).c_str());
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
        std::string stat = readFileBytes("/proc/" + std::to_string(pid) + "/stat");
        gone = stat.empty() || stat.find("sleep) Z") != std::string::npos;
        if (!gone) usleep(20 * 1000);
    }
    EXPECT_TRUE(gone) << "the guarded program outlived its parent";
    if (!gone) kill(pid, SIGKILL);
    // A parent that is gone before the step starts: the program never runs.
    r = runCommand(shellQuote(programPath("orvelan-guard")) + " exec 999999999 /bin/echo ran; echo status $?");
    EXPECT_EQ(r.output, "status 137\n");
}

// A reader that stops early (orvelan -v ... | head -1) does not end the run
// half-way: the output is complete and no temporary is left beside it.
TEST_F(Orvelan, ClosedOutputPipeLeavesNoTemporaries) {
    writeNifti(at("mask.nii.gz"), maskValues(), fixturePlacement());
    // The pipeline's status is head's; orvelan's own goes to a file.
    const std::string status = tmp + "/orvelan.status";
    CommandResult r = runCommand("( env TMPDIR=" + shellQuote(tmp) + " " + shellQuote(programPath("orvelan")) +
                                 " edt -v -n 2 " + shellQuote(at("mask.nii.gz")) + " " + shellQuote(at("out.nii.gz")) +
                                 " 2>&1; echo $? > " + shellQuote(status) + " ) | head -n 1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readFileBytes(status), "0\n") << r.output;
    EXPECT_EQ(filesIn(dir), (std::set<std::string>{"mask.nii.gz", "out.nii.gz", "out.json", "tmp"}));
    EXPECT_EQ(readNifti(at("out.nii.gz")).size[2], NZ);
}

// A file size limit (ulimit -f, SIGXFSZ as the shell leaves it) that the
// converted input passes: one error line saying so, status 1, the earlier
// output byte-identical, and no working directory left.
TEST_F(Orvelan, FileSizeLimitIsAnErrorLineAndLeavesNothing) {
    const int nx = 256, ny = 256, nz = 160;  // a 10 MiB scene; the limit, 9 MiB, is what MPI needs and more
    std::vector<uint8_t> v(static_cast<size_t>(nx) * ny * nz);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(40 + (i * 7919) % 90);
    imagefixture::writeImage(at("big.nii.gz"), nx, ny, nz, v, fixturePlacement());
    writeFileBytes(at("out.nii.gz"), "earlier\n");
    CommandResult r = runCommand("trap - XFSZ; ulimit -f 9216 && env -u ORVELAN_ENV TMPDIR=" + shellQuote(tmp) + " " +
                                     shellQuote(programPath("orvelan")) + " smooth -n 2 " + shellQuote(at("big.nii.gz")) +
                                     " " + shellQuote(at("out.nii.gz")) + " 2>&1; echo status $?",
                                 120);
    EXPECT_NE(r.output.find("File too large\nstatus 1\n"), std::string::npos) << r.output;
    EXPECT_EQ(readFileBytes(at("out.nii.gz")), "earlier\n");
    EXPECT_EQ(filesIn(dir), (std::set<std::string>{"big.nii.gz", "out.nii.gz", "tmp"}));
    for (const std::string &name : filesIn(tmp)) EXPECT_EQ(name.find("orvelan-logs-"), 0u) << name;
}

// Runs onto one output at the same moment (each from its own input), each
// rename made slow so that a run that commits between another's image and
// sidecar would be seen: the image and sidecar left are always one run's,
// the sidecar naming the input the image was made from, and nothing else is
// left.
TEST_F(Orvelan, ConcurrentRunsOntoOneOutputLeaveOneRunsPair) {
    const int runs = 4, trials = 6;
    std::vector<std::vector<double>> expected;
    for (int k = 0; k < runs; ++k) {
        std::vector<uint8_t> mask(NX * NY * NZ);
        for (int z = 0; z < NZ; ++z)
            for (int y = 0; y < NY; ++y)
                for (int x = 0; x < NX; ++x) {
                    double r2 = (x - 4.0 - 2 * k) * (x - 4.0 - 2 * k) + (y - 6.0) * (y - 6.0) + (z - 4.0) * (z - 4.0);
                    mask[x + NX * (y + NY * z)] = r2 < 6.0 + 3 * k ? 255 : 0;
                }
        writeNifti(at("in" + std::to_string(k) + ".nii.gz"), mask, fixturePlacement());
        CommandResult alone = orvelan({"edt", "-n", "2", at("in" + std::to_string(k) + ".nii.gz"), at("alone.nii.gz")});
        ASSERT_EQ(alone.status, 0) << alone.output;
        expected.push_back(readNifti(at("alone.nii.gz")).values);
    }
    for (int k = 1; k < runs; ++k) ASSERT_NE(expected[k], expected[0]) << "the inputs must give different images";
    std::string together = "cd " + shellQuote(dir) + " || exit 1; ";
    for (int k = 0; k < runs; ++k)
        together += "env -u ORVELAN_ENV TMPDIR=" + shellQuote(tmp) + " LD_PRELOAD=" + shellQuote(SYSCALL_SHIM_LIBRARY) +
                    " SLOW_RENAME_MS=150 ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" " + shellQuote(programPath("orvelan")) +
                    " edt -n 2 in" + std::to_string(k) + ".nii.gz out.nii.gz > run" + std::to_string(k) +
                    ".log 2>&1 & ";
    together += "wait";
    for (int t = 0; t < trials; ++t) {
        CommandResult r = runCommand(together, 120);
        ASSERT_EQ(r.status, 0) << r.output;
        std::string sidecar = readFileBytes(at("out.json"));
        int from = -1;
        for (int k = 0; k < runs; ++k)
            if (sidecar.find("\"Path\": \"" + at("in" + std::to_string(k) + ".nii.gz") + "\"") != std::string::npos)
                from = k;
        ASSERT_GE(from, 0) << sidecar;
        ASSERT_EQ(readNifti(at("out.nii.gz")).values, expected[from]) << "trial " << t << ": the image is not the one "
                                                                        << "of the sidecar's input\n" << sidecar;
    }
    std::set<std::string> left = filesIn(dir);
    for (int k = 0; k < runs; ++k) {
        left.erase("in" + std::to_string(k) + ".nii.gz");
        left.erase("run" + std::to_string(k) + ".log");
    }
    EXPECT_EQ(left, (std::set<std::string>{"alone.json", "alone.nii.gz", "out.json", "out.nii.gz", "tmp"}));
}

// Outputs of several files: a detached header arrives with the data file it
// names, a DICOM series replaces the one written there before, and nothing
// of the staging is left beside them.
TEST_F(Orvelan, OutputsOfSeveralFilesArriveWhole) {
    writeNifti(at("mask.nii.gz"), maskValues(), fixturePlacement());
    CommandResult r = orvelan({"edt", at("mask.nii.gz"), at("dist.mhd"), "-n", "2"});
    ASSERT_EQ(r.status, 0) << r.output;
    for (int round = 0; round < 2; ++round) {
        r = orvelan({"edt", at("mask.nii.gz"), at("series/"), "-n", "2", round ? "--boundary" : "-v"});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    std::set<std::string> files = filesIn(dir);
    EXPECT_EQ(files, (std::set<std::string>{"dist.mhd", "dist.zraw", "mask.nii.gz", "series", "tmp"}));
    EXPECT_EQ(filesIn(at("series")).size(), static_cast<size_t>(NZ));
    Image mhd = readNifti(at("dist.mhd"));
    convert({"--threshold", "1", at("mask.nii.gz"), at("mask.IM0")});
    direct("slabdist", true, 2, {at("mask.IM0"), at("direct.nii"), "0", "2", "--float"});
    EXPECT_EQ(mhd.values, readNifti(at("direct.nii")).values);
}

// An IM0 output is the program's own file; convert and info reach the
// converter in process.
TEST_F(Orvelan, SceneOutputAndTheConverterSubcommands) {
    writeNifti(at("mask.nii.gz"), maskValues(), fixturePlacement());
    CommandResult r = orvelan({"edt", at("mask.nii.gz"), at("dist.IM0"), "-n", "2"});
    ASSERT_EQ(r.status, 0) << r.output;
    convert({"--threshold", "1", at("mask.nii.gz"), at("mask.IM0")});
    direct("slabdist", true, 2, {at("mask.IM0"), at("direct.IM0"), "0", "0"});
    // Only the data bytes are compared, because the headers differ: orvelan records its command
    // line in the description.
    EXPECT_EQ(sceneDataBytes(at("dist.IM0")), sceneDataBytes(at("direct.IM0")));
    EXPECT_FALSE(filesIn(dir).count("dist.json"));
    VHeader header;
    readScene(at("dist.IM0"), &header);
    // The description is read only once its flag says it is set.
    ASSERT_TRUE(header.scn.description_valid);
    // The command is recorded with bare file names and followed by a semicolon and further text,
    // so just the beginning is compared.
    EXPECT_EQ(std::string(header.scn.description).rfind("orvelan edt mask.nii.gz dist.IM0 -n 2; ", 0), 0u)
        << header.scn.description;
    // readScene filled this header for the caller, which has to release it after the last use of
    // the description.
    freeHeader(header);

    r = orvelan({"convert", at("dist.IM0"), at("dist.nrrd")});
    EXPECT_EQ(r.status, 0) << r.output;
    r = orvelan({"info", at("dist.IM0")});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("header status"), std::string::npos) << r.output;
    r = orvelan({"info", at("mask.nii.gz")});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("values 0 to 255"), std::string::npos) << r.output;
}

}  // namespace
