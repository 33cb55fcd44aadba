// im0convert, im0info and im0phantom run as the user runs them: round trips
// through NIfTI (fixtures made with ITK here), the out-of-range rules, the
// 1-bit layout of converted scenes, previews, the header listing, and one
// line with a non-zero status for every failure.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <limits>
#include <string>
#include <vector>

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "image_fixture.h"
#include "itk_images.h"
#include "scene_fixture.h"

using namespace scenetest;

namespace {

std::string im0convert() { return programPath("im0convert"); }
std::string im0info() { return programPath("im0info"); }

using imagefixture::niftiWithDisagreeingForms;
using imagefixture::Placement;
using imagefixture::ReadBack;
using imagefixture::readImage;
using imagefixture::writeImage;

CommandResult run(const std::string &command) { return runCommand(command, 60); }

// The first newline must be the last character: "a\n" passes, "a" and "a\nb\n" do not. The empty
// test is needed because for an empty string size() - 1 wraps round to npos, which is also what
// find returns when there is no newline.
bool exactlyOneLine(const std::string &output) {
    return !output.empty() && output.find('\n') == output.size() - 1;
}

// Gives each test a directory and builds paths in it. The paths from at() go unquoted into shell
// commands, so neither the directory nor the names may contain blanks or characters special to the
// shell.
class Convert : public ::testing::Test {
protected:
    void SetUp() override {
        useShippedEnvironment();
        dir = imagefixture::makeTestDir();
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
    // A scene file of `scene`'s geometry with its header changed and
    // `dataBytes` zero bytes of voxel data.
    void writeChangedScene(const std::string &name, const Scene &scene, void (*change)(VHeader &), size_t dataBytes) {
        VHeader h = makeHeader(scene);
        // The change comes between building the header and writing it, so the file carries the
        // altered item. The parameter is a plain function pointer, so a lambda passed here cannot
        // capture anything.
        change(h);
        FILE *fp = std::fopen(at(name).c_str(), "wb+");
        // A fatal assertion leaves this helper only; the calling test goes on and would then fail
        // on the missing file.
        ASSERT_NE(fp, nullptr);
        char g[8], e[8];
        VWriteHeader(fp, &h, g, e);
        std::fwrite(std::string(dataBytes, '\0').data(), 1, dataBytes, fp);
        std::fclose(fp);
        freeHeader(h);
    }
    std::string dir;
};

// ---- round trips NIfTI -> IM0 -> NIfTI ----

struct RoundTripCase {
    const char *name;
    int bits;
    // Placed before the input name on the import command line. The 1-bit case needs one, since its
    // source image is stored with 8 bits and has to be turned into a mask.
    std::string importOptions;
};
// GoogleTest finds this overload by argument type and prints the case's name in its messages
// instead of the bytes of the struct.
void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.name; }

class RoundTrip : public Convert, public ::testing::WithParamInterface<RoundTripCase> {};

// Goes there and back with one image: ITK writes the NIfTI file, the converter makes a scene, the
// scene's header and voxels are checked, and the scene is converted to NIfTI again and compared
// with the first values. Checking the scene in between stops two opposite errors from cancelling
// out.
TEST_P(RoundTrip, KeepsVoxelsSpacingAndSlicePositions) {
    const RoundTripCase &c = GetParam();
    const int nx = 5, ny = 4, nz = 3;
    const size_t n = nx * ny * nz;
    Placement p;
    // The three spacings differ, so swapped axes would show, and they are sums of powers of two,
    // which single-precision header fields hold exactly.
    p.spacing[0] = 0.5;
    p.spacing[1] = 0.75;
    p.spacing[2] = 2.5;
    p.origin[0] = 10;
    p.origin[1] = -20;
    p.origin[2] = 30;
    std::vector<uint16_t> expected(n);
    // With i from 0 to 59, the 1-bit pattern is set at multiples of 3, and the 8-bit one gives 60
    // different values because 37 and 256 share no factor. The 16-bit one reaches 59 * 997 =
    // 58823, above 32767, so a signed 16-bit reading on the way would be caught.
    for (size_t i = 0; i < n; ++i)
        expected[i] = static_cast<uint16_t>(c.bits == 1 ? (i * 7) % 3 == 0 : c.bits == 8 ? (i * 37) % 256 : (i * 997) % 60001);
    // The 1-bit and 8-bit cases both start from an 8-bit image; the import option makes the
    // difference.
    if (c.bits == 16) writeImage<uint16_t>(at("in.nii"), nx, ny, nz, expected, p);
    else writeImage<uint8_t>(at("in.nii"), nx, ny, nz, std::vector<uint8_t>(expected.begin(), expected.end()), p);

    CommandResult r = run(im0convert() + " " + c.importOptions + " " + at("in.nii") + " " + at("s.IM0"));
    ASSERT_EQ(r.status, 0) << r.output;
    VHeader h;
    Scene s = readScene(at("s.IM0"), &h);
    EXPECT_EQ(s.bits, c.bits);
    EXPECT_EQ(s.width, nx);
    EXPECT_EQ(s.height, ny);
    EXPECT_EQ(s.slices, nz);
    EXPECT_FLOAT_EQ(s.pixelX, 0.5f);
    EXPECT_FLOAT_EQ(s.pixelY, 0.75f);
    ASSERT_EQ(s.locations.size(), 3u);
    // Slice k lies at the origin's z plus k steps: 30, 32.5 and 35.
    for (int k = 0; k < nz; ++k) EXPECT_FLOAT_EQ(s.locations[k], 30.0f + 2.5f * k);
    EXPECT_EQ(s.voxels, expected);
    // The source is recorded, and every item a program reads is present.
    ASSERT_TRUE(h.scn.description_valid);
    EXPECT_NE(std::string(h.scn.description).find("in.nii"), std::string::npos);
    EXPECT_TRUE(h.scn.smallest_density_value_valid && h.scn.largest_density_value_valid && h.scn.bit_fields_valid);
    // The last bit in use counts from 0, so it is 0, 7 or 15 for the three depths.
    EXPECT_EQ(h.scn.bit_fields[1], c.bits - 1);
    freeHeader(h);

    r = run(im0convert() + " " + at("s.IM0") + " " + at("out.nii"));
    ASSERT_EQ(r.status, 0) << r.output;
    ReadBack b = readImage(at("out.nii"));
    EXPECT_EQ(b.values, std::vector<double>(expected.begin(), expected.end()));
    for (int a = 0; a < 3; ++a) {
        // The voxels must match exactly, but the placement has passed through single-precision
        // fields and text or binary headers, so it is compared within a small tolerance.
        EXPECT_NEAR(b.placement.spacing[a], p.spacing[a], 1e-5);
        EXPECT_NEAR(b.placement.origin[a], p.origin[a], 1e-4);
    }
}

// The last argument supplies the suffix of each test's name, such as
// Depths/RoundTrip.KeepsVoxelsSpacingAndSlicePositions/OneBit. GoogleTest wants these names unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Depths, RoundTrip,
                         ::testing::Values(RoundTripCase{"OneBit", 1, "--label 1"},
                                           RoundTripCase{"EightBits", 8, ""},
                                           RoundTripCase{"SixteenBits", 16, ""}),
                         [](const auto &c) { return std::string(c.param.name); });

// The NIfTI description is set in the staged file: the file at the output's
// name is only ever put in place whole (renamed onto), never opened there
// for writing, so a run ended half-way leaves the earlier file.
TEST_F(Convert, NiftiDescriptionIsWrittenBeforeTheFileIsPutInPlace) {
    writeScene(at("s.IM0"), Scene(4, 3, 2, 8));
    for (const char *name : {"o.nii", "o.nii.gz"}) {
        SCOPED_TRACE(name);
        // Written before the watch is set up, so that this write is not counted among the
        // converter's.
        writeFileBytes(at(name), "an earlier file\n");
        // Without IN_NONBLOCK the read loop below would wait for ever once the queued events are
        // used up; with it, read returns -1 and the loop ends.
        int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // The directory is watched rather than the file, because a rename puts another inode under
        // the name and a watch on the old file would not report it.
        ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
        CommandResult r = run(im0convert() + " " + at("s.IM0") + " " + at(name));
        ASSERT_EQ(r.status, 0) << r.output;
        int writes = 0, moves = 0;
        // The kernel delivers events as packed structures, so the character buffer has to be
        // aligned for inotify_event before it is read through that type.
        alignas(inotify_event) char buffer[1 << 16];
        for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
            for (char *p = buffer; p < buffer + n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(p);
                // Events under other names, such as those of the temporary file, are passed over.
                // For the output's own name a move into place counts as a move, and a modification
                // or a close after writing counts as a write.
                if (e->len && std::string(e->name) == name) (e->mask & IN_MOVED_TO ? moves : writes)++;
                // Records differ in length: the fixed part is followed by len bytes of name,
                // padding included, so the step must add both.
                p += sizeof(inotify_event) + e->len;
            }
        close(watch);
        EXPECT_EQ(writes, 0) << "the output was written at its own name";
        EXPECT_EQ(moves, 1);
        // The description is read from the final file, which shows that it was set although nobody
        // wrote to the file under this name.
        EXPECT_EQ(readImage(at(name)).notes, "from s.IM0");
    }
}

TEST_F(Convert, DownwardSlicesAreReversedAndKeepTheirPositions) {
    Placement p;
    p.origin[2] = 10;
    p.spacing[2] = 2;
    p.direction[2][2] = -1;   // slice k lies at z = 10 - 2k
    // Slice 0 is {1, 2} at z = 10, slice 1 is {3, 4} at z = 8 and slice 2 is {5, 6} at z = 6.
    std::vector<uint8_t> v{1, 2, 3, 4, 5, 6};   // 2 x 1 x 3
    writeImage<uint8_t>(at("down.nii"), 2, 1, 3, v, p);
    CommandResult r = run(im0convert() + " " + at("down.nii") + " " + at("s.IM0"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("reverse order"), std::string::npos) << r.output;
    Scene s = readScene(at("s.IM0"));
    // The scene lists its slices upwards, so both the locations and the voxel pairs come out in
    // the opposite order to the input. Reversing one without the other would move the anatomy.
    EXPECT_EQ(s.locations, (std::vector<float>{6, 8, 10}));
    EXPECT_EQ(s.voxels, (std::vector<uint16_t>{5, 6, 3, 4, 1, 2}));
    // Export does not restore the downward axis: the image starts at the lowest slice, z = 6, and
    // runs upwards. Each voxel keeps its position in space although the file order has changed.
    r = run(im0convert() + " " + at("s.IM0") + " " + at("up.nii.gz"));
    ASSERT_EQ(r.status, 0) << r.output;
    ReadBack b = readImage(at("up.nii.gz"));
    EXPECT_NEAR(b.placement.origin[2], 6.0, 1e-5);
    EXPECT_EQ(b.placement.direction[2][2], 1.0);
    EXPECT_EQ(b.values, (std::vector<double>{5, 6, 3, 4, 1, 2}));
}

// The reference scene is imported from a placed image, while the scene to export has the same
// extents but default placement. The output must therefore take its origin from the --like scene.
TEST_F(Convert, LikePlacesAFreshHeaderWhereItsSourceLay) {
    Placement p;
    p.spacing[2] = 2.0;
    p.origin[0] = 10;
    p.origin[1] = -20;
    p.origin[2] = 30;
    p.direction[2][2] = 1;
    writeImage<uint8_t>(at("in.nii"), 3, 2, 4, std::vector<uint8_t>(24, 7), p);
    ASSERT_EQ(run(im0convert() + " " + at("in.nii") + " " + at("ref.IM0")).status, 0);
    Scene fresh(3, 2, 4, 8);   // a header built afresh: origin 0, locations 0, 1, 2, 3
    writeScene(at("fresh.IM0"), fresh);
    CommandResult r = run(im0convert() + " --like " + at("ref.IM0") + " " + at("fresh.IM0") + " " + at("out.nii"));
    ASSERT_EQ(r.status, 0) << r.output;
    ReadBack b = readImage(at("out.nii"));
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(b.placement.origin[a], p.origin[a], 1e-4);
        // The slice spacing is also borrowed: the fresh scene's own locations are 1 apart, yet 2.0
        // is expected here.
        EXPECT_NEAR(b.placement.spacing[a], p.spacing[a], 1e-5);
    }
}

TEST_F(Convert, SceneWithoutPlacementIsPutAtTheOriginWithANote) {
    Scene s(3, 2, 2, 8);
    writeScene(at("placed.IM0"), s);
    // The scene has 3 x 2 x 2 voxels of 8 bits, so 12 bytes make its data complete and the missing
    // domain is the one thing left to remark on.
    writeChangedScene("unplaced.IM0", s, [](VHeader &h) { h.scn.domain_valid = 0; }, 12);

    CommandResult r = run(im0convert() + " " + at("unplaced.IM0") + " " + at("u.nii"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("im0convert: note: " + at("unplaced.IM0") + " gives no placement in space"),
              std::string::npos)
        << r.output;
    ReadBack b = readImage(at("u.nii"));
    EXPECT_EQ(b.placement.origin[0], 0.0);
    EXPECT_EQ(b.placement.origin[2], 0.0);
    // The counterpart: the same scene with its domain intact must convert without any note, so the
    // message depends on the missing item.
    r = run(im0convert() + " " + at("placed.IM0") + " " + at("p.nii"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("note"), std::string::npos) << r.output;
}

TEST_F(Convert, UnderAnAddressSpaceLimitConvertsOrEndsWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reserves a very large range of addresses for its bookkeeping, and ulimit -v
    // counts reserved addresses, not just memory in use.
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under the limit";
#endif
    // With a thread per core ITK could not start under such a limit (an
    // abort, status 134); the converter asks for few.
    const std::string limit = "ulimit -v 100000 && ";
    // The limit is given in KiB, so 100000 allows about 102 MB of address space. This image has
    // just 20 * 20 * 10 = 4000 voxels, so what is tested is the cost of the program and its
    // libraries.
    writeImage<uint8_t>(at("in.nii"), 20, 20, 10, std::vector<uint8_t>(4000, 9), Placement());
    // The order matters: the first step makes the s.IM0 that the other three read. Together they
    // cover the import and the compressed NIfTI, preview and DICOM series outputs.
    for (const std::string &step : {at("in.nii") + " " + at("s.IM0"), at("s.IM0") + " " + at("out.nii.gz"),
                                    at("s.IM0") + " " + at("s.png"), at("s.IM0") + " " + at("series/")}) {
        CommandResult r = run(limit + im0convert() + " " + step);
        EXPECT_EQ(r.status, 0) << step << "\n" << r.output;
    }
    // A scene larger than the limit: one line naming it, status 1.
    Scene large(512, 512, 200, 1);
    // One bit per voxel keeps the file small, 512 * 512 / 8 * 200 = 6553600 bytes, although it
    // stands for 52428800 voxels.
    writeScene(at("large.IM0"), large);
    CommandResult r = run(limit + im0convert() + " " + at("large.IM0") + " " + at("large.nii.gz"));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(exactlyOneLine(r.output)) << r.output;
    EXPECT_NE(r.output.find("large.IM0: not enough memory"), std::string::npos) << r.output;
}

TEST_F(Convert, NiftiWithDisagreeingFormsIsPlacedByItsSform) {
    writeFileBytes(at("forms.nii"), niftiWithDisagreeingForms());
    // The options go before the input, the second text completes the expected note, and the voxels
    // tell which of the two forms was followed.
    struct Row {
        std::string options, said;
        std::vector<uint16_t> voxels;   // slices as the scene holds them
    } rows[] = {
        {"", "placed by the sform", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"--use-qform ", "placed by the qform", {9, 10, 11, 12, 5, 6, 7, 8, 1, 2, 3, 4}},
    };
    for (const Row &row : rows) {
        CommandResult r = run(im0convert() + " " + row.options + at("forms.nii") + " " + at("s.IM0"));
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("note: the NIfTI header's qform and sform disagree; the image is " + row.said),
                  std::string::npos)
            << r.output;
        Scene s = readScene(at("s.IM0"));
        // There are 4 voxels to a slice. Following the sform keeps the file's order, 1 to 12;
        // following the qform gives the last slice first, 9 to 12. The locations are 6, 8 and 10
        // either way, so the voxel order is what tells the two apart.
        EXPECT_EQ(s.voxels, row.voxels) << row.options;
        EXPECT_EQ(s.locations, (std::vector<float>{6, 8, 10})) << row.options;
        EXPECT_FLOAT_EQ(s.pixelX, 1.0f);
    }
    // Forms that agree: no note.
    std::string agreeing = niftiWithDisagreeingForms();
    // Three rows of four numbers, each row giving one coordinate. The last row makes z = 10 - 2k,
    // so the slices lie at 10, 8 and 6, the downward direction of the qform.
    const float srow[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -2, 10};
    // In a NIfTI-1 header the sform rows start at byte 280 and take 12 * 4 = 48 bytes. The
    // replacement has the same length, so nothing after it moves.
    agreeing.replace(280, sizeof srow, reinterpret_cast<const char *>(srow), sizeof srow);
    writeFileBytes(at("agree.nii"), agreeing);
    CommandResult r = run(im0convert() + " " + at("agree.nii") + " " + at("a.IM0"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("qform"), std::string::npos) << r.output;
    // Both forms now run downwards, so without any option the slices come out reversed, as in the
    // --use-qform row.
    EXPECT_EQ(readScene(at("a.IM0")).voxels, rows[1].voxels);
}

TEST_F(Convert, WhiteMatterAtlasIsPlacedByItsSform) {
    const std::string atlas = "/usr/share/mricron/templates/JHU-WhiteMatter-labels-1mm.nii.gz";
    // The atlas belongs to a separate package, so its absence skips the test instead of failing
    // it.
    if (access(atlas.c_str(), R_OK) != 0) GTEST_SKIP() << "mricron-data is not installed";
    CommandResult r = run(im0convert() + " " + atlas + " " + at("jhu.IM0"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("placed by the sform"), std::string::npos) << r.output;
    // The note on reversed slices appears when an image runs downwards; its absence shows that the
    // atlas keeps its slice order under the sform.
    EXPECT_EQ(r.output.find("reverse order"), std::string::npos) << r.output;
}

// ---- DICOM series ----

std::vector<std::string> entriesOf(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    // readdir returns entries in no particular order, so they are sorted to let tests compare
    // whole listings. A directory that cannot be opened gives an empty list, the same as an empty
    // one.
    std::sort(names.begin(), names.end());
    return names;
}

// Makes slices of 4 x 3 = 12 voxels that can be told apart: slice 0 holds 0 to 11, slice 1 holds
// 12 to 23, and so on. Tests that do not look at the positions pass an empty list of locations.
Scene numberedScene(int slices, std::vector<float> locations) {
    Scene s(4, 3, slices, 8);
    for (size_t i = 0; i < s.voxels.size(); ++i) s.voxels[i] = static_cast<uint16_t>(i % 250);
    s.locations = std::move(locations);
    return s;
}

TEST_F(Convert, SeriesWithAMissingSliceKeepsEachSlicesLocation) {
    // The steps are 1.5, 1.5, 3 and 1.5. A reader that assumed even spacing would put the last two
    // slices in the wrong place.
    Scene s = numberedScene(5, {0, 1.5f, 3, 6, 7.5f});   // the slice at 4.5 is missing
    writeScene(at("s.IM0"), s);
    // The trailing slash asks for a series in a directory that does not exist yet. On the way back
    // the directory is there, so its plain name is enough.
    ASSERT_EQ(run(im0convert() + " " + at("s.IM0") + " " + at("series/")).status, 0);
    CommandResult r = run(im0convert() + " " + at("series") + " " + at("back.IM0"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("note: the slices are not evenly spaced (steps of 1.500000 to 3.000000"),
              std::string::npos)
        << r.output;
    Scene back = readScene(at("back.IM0"));
    ASSERT_EQ(back.locations.size(), 5u);
    // Location by location, so that a shift of the slices after the gap is reported with its slice
    // number.
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(back.locations[k], s.locations[k], 1e-4) << k;
    EXPECT_EQ(back.voxels, s.voxels);

    // Even slices: no note, the same locations.
    writeScene(at("even.IM0"), numberedScene(3, {2, 4, 6}));
    ASSERT_EQ(run(im0convert() + " " + at("even.IM0") + " " + at("even/")).status, 0);
    r = run(im0convert() + " " + at("even") + " " + at("even_back.IM0"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("note"), std::string::npos) << r.output;
    EXPECT_EQ(readScene(at("even_back.IM0")).locations, (std::vector<float>{2, 4, 6}));
}

// A series of more slices than go out in one batch keeps every slice's
// voxels and location (uneven steps included) across the batch boundaries.
TEST_F(Convert, LongSeriesKeepsEverySliceAcrossBatches) {
    std::vector<float> locations;
    // Steps of 0.5 up to slice 100 at 50.0, then slice 101 at 52.5. The single step of 2.5 lies
    // far into the series, where a location counted from the start of a batch would come out
    // wrong.
    for (int k = 0; k < 131; ++k) locations.push_back(0.5f * k + (k > 100 ? 2.0f : 0.0f));
    Scene s = numberedScene(131, locations);
    // From one slice to the same place in the next, i grows by 12 and the value by 12 * 7 + 1 = 85
    // modulo 251. As 251 is prime, the shift repeats only after 251 slices, so no two of these 131
    // are alike.
    for (size_t i = 0; i < s.voxels.size(); ++i) s.voxels[i] = static_cast<uint16_t>((i * 7 + i / 12) % 251);
    writeScene(at("s.IM0"), s);
    ASSERT_EQ(run(im0convert() + " " + at("s.IM0") + " " + at("series/")).status, 0);
    // One file per slice; two slices given the same file name would make the count smaller.
    EXPECT_EQ(entriesOf(at("series")).size(), 131u);
    ASSERT_EQ(run(im0convert() + " " + at("series") + " " + at("back.IM0")).status, 0);
    Scene back = readScene(at("back.IM0"));
    ASSERT_EQ(back.locations.size(), 131u);
    for (int k = 0; k < 131; ++k) EXPECT_NEAR(back.locations[k], s.locations[k], 1e-4) << k;
    EXPECT_EQ(back.voxels, s.voxels);
}

// A series written onto a full file system ends with one line, and leaves
// neither a staging directory nor a part of the series (the DICOM library
// would abort the process on its failed write). Needs a small tmpfs, which
// only root can mount.
TEST_F(Convert, SeriesOntoAFullDiskEndsWithOneLineAndLeavesNothing) {
    const std::string disk = at("disk");
    mkdir(disk.c_str(), 0755);
    // A mount that fails, as it does for an ordinary user, skips the test. The command's own
    // message is discarded to keep the test output readable.
    if (std::system(("mount -t tmpfs -o size=48k tmpfs " + disk + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs (needs root)";
    // The voxels alone take 64 * 64 * 20 = 81920 bytes against the 49152 of the file system, so
    // the series cannot fit whatever its headers take.
    Scene s(64, 64, 20, 8);
    for (size_t i = 0; i < s.voxels.size(); ++i) s.voxels[i] = static_cast<uint16_t>(i % 253);
    writeScene(at("s.IM0"), s);
    CommandResult r = run(im0convert() + " " + at("s.IM0") + " " + disk + "/series/");
    // Listed before unmounting, because the contents disappear with the mount. The checks come
    // after the unmount, so a failing one does not leave the file system mounted.
    std::vector<std::string> left = entriesOf(disk);
    std::system(("umount " + disk).c_str());
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(exactlyOneLine(r.output)) << r.output;
    EXPECT_NE(r.output.find("series/: cannot write the DICOM series: No space left on device"), std::string::npos)
        << r.output;
    // The message after << is evaluated only when the check fails, that is when the list has an
    // entry, so front() is not called on an empty list.
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(Convert, SeriesGoesIntoANewOrEmptyDirectoryOrReplacesOneWrittenBefore) {
    writeScene(at("five.IM0"), numberedScene(5, {}));
    writeScene(at("three.IM0"), numberedScene(3, {}));
    // This directory exists and is named without a final slash below, so the converter has to look
    // at the file system to see that a series is wanted.
    mkdir(at("empty").c_str(), 0755);
    ASSERT_EQ(run(im0convert() + " " + at("five.IM0") + " " + at("empty")).status, 0);
    ASSERT_EQ(run(im0convert() + " " + at("five.IM0") + " " + at("series/")).status, 0);
    const std::vector<std::string> five = {"IM00001.dcm", "IM00002.dcm", "IM00003.dcm", "IM00004.dcm", "IM00005.dcm"};
    EXPECT_EQ(entriesOf(at("empty")), five);
    // Kept so that the refused run can be shown to have left the contents alone, and not just the
    // names.
    const std::string first = readFileBytes(at("series/IM00001.dcm"));

    // Into a series already there: refused, the series as it was.
    CommandResult r = run(im0convert() + " " + at("three.IM0") + " " + at("series/"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exactlyOneLine(r.output)) << r.output;
    EXPECT_NE(r.output.find("series/: the directory is not empty"), std::string::npos) << r.output;
    EXPECT_EQ(entriesOf(at("series")), five);
    EXPECT_EQ(readFileBytes(at("series/IM00001.dcm")), first);

    // --replace: the old files all go, the new series takes their place.
    r = run(im0convert() + " --replace " + at("three.IM0") + " " + at("series/"));
    ASSERT_EQ(r.status, 0) << r.output;
    // Five files become three. Writing the new series over the old one would leave IM00004.dcm and
    // IM00005.dcm behind and mix two scans in one directory.
    EXPECT_EQ(entriesOf(at("series")), (std::vector<std::string>{"IM00001.dcm", "IM00002.dcm", "IM00003.dcm"}));
    r = run(im0convert() + " " + at("series") + " " + at("back.IM0"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readScene(at("back.IM0")).slices, 3);

    // A file the suite did not write: nothing is replaced.
    writeFileBytes(at("series/notes.txt"), "mine\n");
    // --replace is given here too, so the refusal is due to the foreign file and not to a missing
    // option.
    r = run(im0convert() + " --replace " + at("five.IM0") + " " + at("series/"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exactlyOneLine(r.output)) << r.output;
    EXPECT_NE(r.output.find("holds notes.txt"), std::string::npos) << r.output;
    // The three slices of the current series and notes.txt.
    EXPECT_EQ(entriesOf(at("series")).size(), 4u);
    // No temporary directory is left beside the series.
    EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"back.IM0", "empty", "five.IM0", "series", "three.IM0"}));
}

// A detached header and its data file are written apart from the earlier
// pair and moved into place together: a write that fails halfway (here the
// file size limit, its signal ignored) leaves the earlier pair as it was.
TEST_F(Convert, DetachedHeaderPairIsKeptWhenTheWriteFails) {
    // The small scene makes the earlier pair; the large one has 128 * 128 * 64 * 2 = 2097152 bytes
    // of voxels, far above the file size limit set below.
    writeScene(at("small.IM0"), Scene(4, 3, 2, 8));
    Scene large(128, 128, 64, 16);   // noise, so that a compressed pair is as large
    std::mt19937 noise(7);
    for (uint16_t &v : large.voxels) v = static_cast<uint16_t>(noise() & 0xffff);
    writeScene(at("large.IM0"), large);
    for (const char *name : {"old.mhd", "old.nhdr"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(run(im0convert() + " " + at("small.IM0") + " " + at(name)).status, 0);
        // The listing covers the whole directory, scenes included, so a leftover of any name
        // beside the pair makes the later comparison fail.
        const std::vector<std::string> pair = entriesOf(dir);
        std::vector<std::string> before;
        for (const std::string &e : pair) before.push_back(readFileBytes(at(e)));

        // Going over the limit normally kills a process with SIGXFSZ. An ignored signal stays
        // ignored across exec, so the write returns an error instead and the converter gets the
        // chance to clean up and report it.
        CommandResult r = run("trap '' XFSZ; ulimit -f 64; exec " + im0convert() + " " + at("large.IM0") + " " + at(name));
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(exactlyOneLine(r.output)) << r.output;
        EXPECT_NE(r.output.find(name), std::string::npos) << r.output;
        ASSERT_EQ(entriesOf(dir), pair);   // nothing left beside it
        for (size_t k = 0; k < pair.size(); ++k) EXPECT_TRUE(readFileBytes(at(pair[k])) == before[k]) << pair[k];

        // The same conversion without the limit must succeed, which shows that the limit caused
        // the failure. The names stay the same because the new data file takes the place of the
        // old one.
        ASSERT_EQ(run(im0convert() + " " + at("large.IM0") + " " + at(name)).status, 0);
        EXPECT_EQ(entriesOf(dir), pair);
    }
}

TEST_F(Convert, DirectoryOfSeveralSeriesSaysWhichItTookAndHowToChoose) {
    writeScene(at("five.IM0"), numberedScene(5, {}));
    writeScene(at("three.IM0"), numberedScene(3, {}));
    ASSERT_EQ(run(im0convert() + " " + at("five.IM0") + " " + at("a/")).status, 0);
    ASSERT_EQ(run(im0convert() + " " + at("three.IM0") + " " + at("b/")).status, 0);
    mkdir(at("both").c_str(), 0755);
    // Both series use the names IM00001.dcm and onwards, so the files get the letter of their
    // source in front; otherwise the second copy would overwrite the first.
    for (const char *part : {"a", "b"})
        for (const std::string &name : entriesOf(at(part)))
            writeFileBytes(at("both/") + part + name, readFileBytes(at(part) + "/" + name));

    CommandResult r = run(im0convert() + " " + at("both") + " " + at("first.IM0"));
    ASSERT_EQ(r.status, 0) << r.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m,
                                  std::regex("note: the directory holds 2 series; took ([0-9.]+) \\(([35]) files\\); "
                                             "choose another with --series UID: ([0-9.]+) \\(([35]) files\\)\n")))
        << r.output;
    // Each count may be 3 or 5 by the pattern, and as they differ, the note has named both series
    // and not the same one twice.
    EXPECT_NE(m[2], m[4]);
    EXPECT_EQ(readScene(at("first.IM0")).slices, std::stoi(m[2]));
    // Copied out of the match now: the match refers to the text in r.output, which the next run
    // replaces.
    const std::string other = m[3], count = m[4];

    // The series by the name the note gives, and by its UID alone (the
    // note's name adds some details of the series to the UID).
    std::smatch uid;
    // The text up to the end of this match is the UID alone. The dots are escaped so that they
    // match nothing but dots.
    ASSERT_TRUE(std::regex_search(other, uid, std::regex("^2\\.25\\.[0-9]+"))) << other;
    for (const std::string &name : {other, uid.str()}) {
        r = run(im0convert() + " --series " + name + " " + at("both") + " " + at("other.IM0"));
        ASSERT_EQ(r.status, 0) << r.output;
        // With the series named there is nothing left to choose, so the note about several series
        // must not appear.
        EXPECT_EQ(r.output.find("note"), std::string::npos) << r.output;
        EXPECT_EQ(readScene(at("other.IM0")).slices, std::stoi(count)) << name;
    }

    // A UID the directory does not hold is an error, not a reason to fall back on the first
    // series, and the message lists what could be asked for.
    r = run(im0convert() + " --series 1.2.3 " + at("both") + " " + at("none.IM0"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exactlyOneLine(r.output)) << r.output;
    EXPECT_NE(r.output.find("no DICOM series 1.2.3 in the directory; it holds "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(other), std::string::npos) << r.output;
}

// ---- values outside the depth's range ----

struct RangeCase {
    const char *name;
    std::string options;
    int status;
    std::vector<uint16_t> voxels;   // when status is 0
    // Looked for whether the run succeeds or not: a refusal has to name the way out, and a changed
    // value has to be reported.
    const char *said;               // in the output
};
void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }

class OutOfRange : public Convert, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(OutOfRange, FollowsTheChosenRule) {
    const RangeCase &c = GetParam();
    // -5 lies below every unsigned depth, 0 and 100 fit everywhere, and 300 is too large for 8
    // bits but not for 16.
    writeImage<int16_t>(at("in.nii"), 4, 1, 1, {-5, 0, 100, 300}, Placement());
    CommandResult r = run(im0convert() + " " + c.options + " " + at("in.nii") + " " + at("s.IM0"));
    EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
    if (c.status != 0) {
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(exactlyOneLine(r.output)) << r.output;
        // A refused import must not leave a partial or empty scene, so looking up the output has
        // to fail.
        struct stat st;
        EXPECT_NE(stat(at("s.IM0").c_str(), &st), 0) << "no scene is left behind";
        return;
    }
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readScene(at("s.IM0")).voxels, c.voxels);
}

// Clamping to 8 bits turns -5 into 0 and 300 into 255. Rescaling maps the range from -5 to 300: 0
// gives 5 * 255 / 305 = 4.18, so 4, and 100 gives 105 * 255 / 305 = 87.79, so 88. At 16 bits 300
// fits, and clamping changes just the -5.
INSTANTIATE_TEST_SUITE_P(
    Rules, OutOfRange,
    ::testing::Values(RangeCase{"RefusedByDefault", "", 1, {}, "choose --clamp or --rescale"},
                      RangeCase{"RefusedAtEightBits", "--bits 8", 1, {}, "300"},
                      RangeCase{"Clamped", "--bits 8 --clamp", 0, {0, 0, 100, 255}, "set to 255"},
                      // (v + 5) * 255 / 305, halves up
                      RangeCase{"Rescaled", "--bits 8 --rescale", 0, {0, 4, 88, 255}, "rescaled"},
                      RangeCase{"ClampedAtSixteenBits", "--clamp", 0, {0, 0, 100, 300}, "below 0"}),
    [](const auto &c) { return std::string(c.param.name); });

// ---- 1-bit layout ----

TEST_F(Convert, BinaryScenesArePackedAsTheProgramsReadThem) {
    // 5 x 3 slices: 15 voxels in 2 bytes a slice, most significant bit first,
    // each slice on a byte boundary, fill bits zero.
    const int nx = 5, ny = 3, nz = 2;
    std::vector<uint8_t> v(nx * ny * nz);
    // The two values lie on either side of the threshold of 5. Voxel 14 is set as well because it
    // is the last of the first slice, next to the fill bit.
    for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 4 == 1 || i == 14) ? 9 : 2;
    writeImage<uint8_t>(at("in.nii"), nx, ny, nz, v, Placement());
    CommandResult r = run(im0convert() + " --threshold 5 " + at("in.nii") + " " + at("m.IM0"));
    ASSERT_EQ(r.status, 0) << r.output;
    // Slice 0 sets voxels 1, 5, 9, 13 and 14, which gives the bytes 0x44 and 0x46; slice 1 sets 2,
    // 6, 10 and 14 counted from its own start, which gives 0x22 twice. If the slices followed each
    // other without a gap, the second would begin in the last bit of byte 1.
    std::string expected(4, '\0');
    for (int z = 0; z < nz; ++z)
        for (int i = 0; i < nx * ny; ++i)
            if (v[z * nx * ny + i] == 9) expected[2 * z + i / 8] |= static_cast<char>(0x80 >> (i % 8));
    EXPECT_EQ(sceneDataBytes(at("m.IM0")), expected);
    Scene s = readScene(at("m.IM0"));
    // The same pattern through the reader, so a packing error and a reading error are reported
    // apart.
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(s.voxels[i], v[i] == 9 ? 1 : 0) << i;
}

// ---- previews ----

struct PngSize {
    bool valid = false;
    unsigned width = 0, height = 0, colourType = 0;
};

// Reads the fixed start of a PNG file: 8 bytes of signature, then the header chunk of 4 length, 4
// type, 13 data and 4 checksum bytes, 33 in all. Anything shorter or different is returned with
// valid still false. The pixel data are not examined.
PngSize pngSize(const std::string &path) {
    std::string b = readFileBytes(path);
    PngSize p;
    if (b.size() < 33 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0) return p;
    // PNG stores numbers with the high byte first. Each char goes through uint8_t first, since a
    // signed char above 127 would otherwise spread its sign over the higher bytes.
    auto be32 = [&](size_t o) {
        return (static_cast<unsigned>(static_cast<uint8_t>(b[o])) << 24) |
               (static_cast<unsigned>(static_cast<uint8_t>(b[o + 1])) << 16) |
               (static_cast<unsigned>(static_cast<uint8_t>(b[o + 2])) << 8) | static_cast<uint8_t>(b[o + 3]);
    };
    p.valid = true;
    p.width = be32(16);
    p.height = be32(20);
    // The chunk's data start at byte 16: width, height, bit depth at 24 and colour type at 25.
    // Type 0 is greyscale and 2 is RGB.
    p.colourType = static_cast<uint8_t>(b[25]);
    return p;
}

TEST_F(Convert, PreviewsAreValidPngOfTheTiledSize) {
    Scene grey(7, 5, 10, 8), mask(7, 5, 10, 1);
    // The grey values cover 0 to 199, so the scene is not constant, and every third mask voxel is
    // set so that an overlay has something to draw.
    for (size_t i = 0; i < grey.voxels.size(); ++i) {
        grey.voxels[i] = static_cast<uint16_t>(i % 200);
        mask.voxels[i] = i % 3 == 0;
    }
    writeScene(at("g.IM0"), grey);
    writeScene(at("m.IM0"), mask);
    // For a.png the 4 tiles form 2 x 2, so 2 * 31 = 62 wide and 2 * 40 + 19 = 99 high. With no
    // options c.png shows 10 slices in 4 columns and 3 rows, 124 by 139. The overlay and the heat
    // map need colour, hence type 2 in those rows.
    struct Row {
        std::string options, file;
        unsigned width, height, colourType;
    // Tiles of 7 x 5 voxels in cells of 31 x 40 pixels: letters on the
    // sides, one line above and two below (the label "9: 9" the widest
    // part; a tile lower than a letter as high as one), and a gap of 6;
    // under them the grey bar's 19 rows, with units 9 more.
    } rows[] = {{"--montage 4", "a.png", 62, 80 + 19, 0},
                {"--slices 3", "b.png", 31, 40 + 19, 0},
                {"", "c.png", 124, 120 + 19, 0},   // 10 slices: 4 x 3 tiles
                {"--slices 0,9 --overlay " + at("m.IM0"), "d.png", 62, 40 + 19, 2},
                {"--slices 3 --heat --units mm", "e.png", 31, 40 + 28, 2}};
    for (const Row &row : rows) {
        CommandResult r = run(im0convert() + " " + row.options + " " + at("g.IM0") + " " + at(row.file));
        ASSERT_EQ(r.status, 0) << row.file << ": " << r.output;
        PngSize p = pngSize(at(row.file));
        EXPECT_TRUE(p.valid) << row.file;
        EXPECT_EQ(p.width, row.width) << row.file;
        EXPECT_EQ(p.height, row.height) << row.file;
        EXPECT_EQ(p.colourType, row.colourType) << row.file;
        EXPECT_EQ(r.output.find("constant"), std::string::npos) << r.output;
    }
}

TEST_F(Convert, PreviewOfAConstantSceneSaysSo) {
    Scene ones(7, 5, 4, 8);
    std::fill(ones.voxels.begin(), ones.voxels.end(), 1);
    writeScene(at("ones.IM0"), ones);
    CommandResult r = run(im0convert() + " " + at("ones.IM0") + " " + at("ones.png"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("im0convert: note: every voxel of " + at("ones.IM0") +
                            " is 1; the preview shows a constant image"),
              std::string::npos)
        << r.output;
    PngSize p = pngSize(at("ones.png"));
    EXPECT_TRUE(p.valid);
    // The 4 slices form 2 x 2 tiles, so 80 rows and 10 for the line above them. The 19 rows of the
    // grey bar are not part of this height.
    EXPECT_EQ(p.height, 10u + 2 * 40);   // a line above the 2 x 2 tiles
}

// ---- im0info ----

TEST_F(Convert, InfoListsTheItemsAndComparesDataWithFile) {
    Scene s(6, 4, 3, 16);
    // There are 6 * 4 * 3 = 72 voxels counting up from 500, which gives the 500 to 571 expected in
    // both listings.
    for (size_t i = 0; i < s.voxels.size(); ++i) s.voxels[i] = static_cast<uint16_t>(500 + i);
    s.locations = {1, 2.5, 4};
    writeScene(at("s.IM0"), s);
    CommandResult r = run(im0info() + " " + at("s.IM0"));
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char *item : {"recognition_code", "data_set_type", "dimension", "num_of_density_values",
                             "smallest_density_value", "largest_density_value", "num_of_bits", "bit_fields",
                             "xysize                   6 4", "num_of_subscenes         3", "xypixsz",
                             "loc_of_subscenes         3 locations: 1 2.5 4", "header status:", "(complete)",
                             "values: 500 to 571"})
        EXPECT_NE(r.output.find(item), std::string::npos) << item << "\n" << r.output;
    r = run(im0info() + " --range " + at("s.IM0"));
    // Compared as a whole, since this form is meant to be read by scripts: two numbers, a space
    // and a newline, with no note beside them.
    EXPECT_EQ(r.output, "500 571\n");

    std::string bytes = readFileBytes(at("s.IM0"));
    // Ten bytes are cut from the end, so the header is intact. The listing still ends with status
    // 0 and just reports the shortfall.
    writeFileBytes(at("short.IM0"), bytes.substr(0, bytes.size() - 10));
    r = run(im0info() + " " + at("short.IM0"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("short by 10 bytes"), std::string::npos) << r.output;

    // A header without an item the programs need is listed with the status
    // that makes them refuse it and the item it lacks.
    VHeader h = makeHeader(s);
    // Clearing the flag leaves the item out of the written file, although its value is still in
    // the structure. No voxels are written afterwards, so all 72 * 2 = 144 bytes are missing in
    // the last check.
    h.scn.xypixsz_valid = 0;
    FILE *fp = std::fopen(at("nopix.IM0").c_str(), "wb+");
    char g[8], e[8];
    VWriteHeader(fp, &h, g, e);
    std::fclose(fp);
    freeHeader(h);
    r = run(im0info() + " " + at("nopix.IM0"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("header status: 104"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("first missing item (0029,0110)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("short by 144 bytes"), std::string::npos) << r.output;
}

// A scene written by each program of the suite is listed by im0info (the
// programs that are not built are skipped).
struct ProgramRun {
    const char *name;
    // Chooses a 1-bit scene as the input instead of an 8-bit one.
    bool binaryInput;
    std::string arguments;   // after the input and output paths
    // Zero starts the program directly, without the MPI launcher.
    int processes;
};
void PrintTo(const ProgramRun &c, std::ostream *os) { *os << c.name; }

class InfoOnProgramOutput : public Convert, public ::testing::WithParamInterface<ProgramRun> {};

TEST_P(InfoOnProgramOutput, ListsItsItems) {
    const ProgramRun &c = GetParam();
    struct stat st;
    if (stat(programPath(c.name).c_str(), &st) != 0) GTEST_SKIP() << c.name << " is not built";
    // Both kinds of input hold the same ball, as a mask of 0 and 1 or as grey values of 120 to 122
    // on a background of 20 and 21, so that each program has an object to work on.
    Scene in(12, 10, 8, c.binaryInput ? 1 : 8);
    for (int z = 0; z < 8; ++z)
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 12; ++x) {
                // A ball around (6, 5, 4) with a squared radius below 10, so it reaches 3 voxels
                // each way and stays clear of the borders of the 12 x 10 x 8 scene.
                bool inside = (x - 6) * (x - 6) + (y - 5) * (y - 5) + (z - 4) * (z - 4) < 10;
                in.at(x, y, z) = c.binaryInput ? inside : static_cast<uint16_t>(inside ? 120 + (x % 3) : 20 + (y % 2));
            }
    writeScene(at("in.IM0"), in);
    std::string launcher = c.processes ? mpiexec(c.processes) + " " : "";
    // The program runs inside the test directory because its arguments are given as bare names.
    CommandResult r = run("cd " + shellQuote(dir) + " && " + launcher + programPath(c.name) + " in.IM0 out.IM0 " +
                          c.arguments);
    // What is judged here is the listing. A program that fails by itself gives no scene to list,
    // so the case is skipped with its output.
    if (r.status != 0) GTEST_SKIP() << c.name << " failed on its own: " << r.output;
    r = run(im0info() + " " + at("out.IM0"));
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char *item : {"dimension", "num_of_bits", "xysize", "loc_of_subscenes", "(complete)", "values: "})
        EXPECT_NE(r.output.find(item), std::string::npos) << item << "\n" << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, InfoOnProgramOutput,
    ::testing::Values(
        ProgramRun{"slabdist", true, "0 0", 3},
        ProgramRun{"regridder", false, "0 0.5 0.5 1 0 1 1 1 0 0 4", 3},
        ProgramRun{"fuzzyseg", false, "-objects 1 120 10.0 0 -seeds 1 6 5 4 -homogeneity 10.0 0 -space 0 -tolerance 13.0", 3},
        ProgramRun{"scalemap", false, "", 2},
        ProgramRun{"scalefilter", false, "", 2},
        ProgramRun{"distmap", true, "", 0}),
    [](const auto &c) { return std::string(c.param.name); });

// ---- failures: one line, a non-zero status ----

TEST_F(Convert, EveryFailureIsOneLineAndANonZeroStatus) {
    Scene s(4, 3, 2, 8);
    writeScene(at("s.IM0"), s);
    std::string bytes = readFileBytes(at("s.IM0"));
    // The scene has 24 bytes of voxels. Losing 5 leaves a complete header with too little data,
    // while the next file keeps no more than its first 100 bytes.
    writeFileBytes(at("short.IM0"), bytes.substr(0, bytes.size() - 5));
    writeFileBytes(at("cut.IM0"), bytes.substr(0, 100));
    writeFileBytes(at("empty.IM0"), "");
    writeFileBytes(at("text.IM0"), "this is not a scene at all, only some words\n");
    writeFileBytes(at("text.nii"), "this is not an image\n");
    {   // a header without xysize, which every program reads
        VHeader h = makeHeader(s);
        // The item is left out of the file by clearing its flag, so the expected message can name
        // it by its group and element numbers.
        h.scn.xysize_valid = 0;
        FILE *fp = std::fopen(at("noxy.IM0").c_str(), "wb+");
        char g[8], e[8];
        VWriteHeader(fp, &h, g, e);
        std::fclose(fp);
        freeHeader(h);
    }
    {   // 24 bits per voxel
        Scene t = s;
        VHeader h = makeHeader(t);
        h.scn.num_of_bits = 24;
        FILE *fp = std::fopen(at("deep.IM0").c_str(), "wb+");
        char g[8], e[8];
        VWriteHeader(fp, &h, g, e);
        std::string data(48, '\0');
        std::fwrite(data.data(), 1, data.size(), fp);
        std::fclose(fp);
        freeHeader(h);
    }
    {   // a series of one volume (dimension 4), and a negative width
        VHeader h = makeHeader(s);
        h.scn.dimension = 4;
        h.scn.domain_valid = 0;
        h.scn.measurement_unit_valid = 0;
        // The array is replaced by one with two entries, one volume of two slices, because a scene
        // of dimension 4 counts its parts at two levels.
        std::free(h.scn.num_of_subscenes);
        h.scn.num_of_subscenes = static_cast<short *>(std::calloc(2, sizeof(short)));
        h.scn.num_of_subscenes[0] = 1;
        h.scn.num_of_subscenes[1] = 2;
        // The writer takes 1 + 2 locations: one for the volume, two for its slices.
        std::free(h.scn.loc_of_subscenes);
        h.scn.loc_of_subscenes = static_cast<float *>(std::calloc(3, sizeof(float)));
        h.scn.loc_of_subscenes[2] = 1.0f;
        FILE *fp = std::fopen(at("four.IM0").c_str(), "wb+");
        char g[8], e[8];
        VWriteHeader(fp, &h, g, e);
        std::fwrite(std::string(24, '\0').data(), 1, 24, fp);
        std::fclose(fp);
        freeHeader(h);
        // The previous header has been freed, so a new one is built before the next change.
        h = makeHeader(s);
        // The data are still the 24 bytes of the unchanged scene, so the negative extent is what
        // the message has to be about.
        h.scn.xysize[0] = -4;
        fp = std::fopen(at("negative.IM0").c_str(), "wb+");
        VWriteHeader(fp, &h, g, e);
        std::fwrite(std::string(24, '\0').data(), 1, 24, fp);
        std::fclose(fp);
        freeHeader(h);
    }
    // Pixel sizes and slice locations that are not finite numbers.
    writeChangedScene("infsize.IM0", s, [](VHeader &h) { h.scn.xypixsz[0] = std::numeric_limits<float>::infinity(); }, 24);
    writeChangedScene("nansize.IM0", s, [](VHeader &h) { h.scn.xypixsz[1] = std::numeric_limits<float>::quiet_NaN(); }, 24);
    writeChangedScene("nanloc.IM0", s,
                      [](VHeader &h) { h.scn.loc_of_subscenes[1] = std::numeric_limits<float>::quiet_NaN(); }, 24);
    writeChangedScene("infloc.IM0", s,
                      [](VHeader &h) { h.scn.loc_of_subscenes[0] = -std::numeric_limits<float>::infinity(); }, 24);
    // Rescaling divides by the range of the values, and with an infinite maximum there is no
    // usable range, so the conversion has to refuse the image.
    writeImage<float>(at("infinite.mha"), 3, 1, 1, {0.0f, 2.0f, std::numeric_limits<float>::infinity()}, Placement());
    using Image4 = itk::Image<uint8_t, 4>;
    {
        auto image = Image4::New();
        Image4::SizeType size;
        size.Fill(2);
        image->SetRegions(Image4::RegionType(size));
        // The argument true makes ITK set the pixels to zero, so the file does not hold whatever
        // was in memory.
        image->Allocate(true);
        auto writer = itk::ImageFileWriter<Image4>::New();
        writer->SetInput(image);
        writer->SetFileName(at("four.nii"));
        writer->Update();
    }
    writeImage<uint8_t>(at("ok.nii"), 2, 2, 2, std::vector<uint8_t>(8, 1), Placement());
    mkdir(at("emptydir").c_str(), 0755);
    for (const char *name : {"full.IM0", "full.nii.gz", "full.png", "full.nrrd", "full.mha"})   // every write fails: no space left
        ASSERT_EQ(symlink("/dev/full", at(name).c_str()), 0);

    const std::string c = im0convert() + " ", i = im0info() + " ", p = programPath("im0phantom") + " ";
    // The text is looked for anywhere in the line, so the program's prefix and the directory in
    // front of a file name need not be repeated in each row.
    struct Row {
        std::string command, said;
    } rows[] = {
        {c + at("missing.nii") + " " + at("o.IM0"), "missing.nii: cannot open"},
        {c + at("missing.IM0") + " " + at("o.nii"), "missing.IM0: cannot open"},
        {c + at("empty.IM0") + " " + at("o.nii"), "empty.IM0: not an IM0 scene"},
        {c + at("text.IM0") + " " + at("o.nii"), "text.IM0: not an IM0 scene"},
        {c + at("cut.IM0") + " " + at("o.nii"), "cut.IM0"},
        {c + at("short.IM0") + " " + at("o.nii"), "short.IM0: the voxel data are short"},
        {c + at("noxy.IM0") + " " + at("o.nii"), "noxy.IM0: the header lacks the item (0029,00f0)"},
        {c + at("deep.IM0") + " " + at("o.nii"), "24 bits per voxel"},
        {c + at("four.IM0") + " " + at("o.nii"), "four.IM0: a scene of dimension 4; only dimension 3"},
        {c + at("negative.IM0") + " " + at("o.nii"), "negative.IM0: extents -4 x 3 x 2 are not all positive"},
        {i + "--range " + at("four.IM0"), "dimension 4"},
        {c + at("infsize.IM0") + " " + at("o.nii"), "infsize.IM0: the pixel size inf x 1 is not a finite number"},
        {c + at("nansize.IM0") + " " + at("o.png"), "nansize.IM0: the pixel size 1 x nan is not a finite number"},
        {c + at("nanloc.IM0") + " " + at("o.IM0"), "nanloc.IM0: the location of slice 1 (nan) is not a finite"},
        {c + at("infloc.IM0") + " " + at("series/"), "infloc.IM0: the location of slice 0 (-inf) is not a finite"},
        {c + "--rescale " + at("infinite.mha") + " " + at("o.IM0"), "include an infinite one"},
        {c + at("text.nii") + " " + at("o.IM0"), "text.nii: not an image"},
        {c + at("four.nii") + " " + at("o.IM0"), "only 3-D images"},
        {c + at("emptydir") + " " + at("o.IM0"), "no DICOM series"},
        {c + at("ok.nii") + " " + at("nodir/o.IM0"), "nodir/o.IM0: cannot create"},
        {c + at("s.IM0") + " " + at("nodir/o.nii"), "nodir does not exist"},
        {c + at("s.IM0") + " " + at("nodir/o.png"), "nodir does not exist"},
        {c + at("s.IM0") + " " + at("nodir/series/"), "nodir does not exist"},
        {c + at("ok.nii") + " " + at("full.IM0"), "full.IM0: writing"},
        {c + at("s.IM0") + " " + at("full.nii.gz"), "full.nii.gz: the file was not written whole"},
        {c + at("s.IM0") + " " + at("full.png"), "full.png: the file was not written whole"},
        {c + at("s.IM0") + " " + at("full.nrrd"), "full.nrrd: the file was not written whole"},
        {c + at("s.IM0") + " " + at("full.mha"), "full.mha: the file was not written whole"},
        {p + "--size 16,16,4 " + at("full.IM0"), "full.IM0: writing"},
        {c + "--slices 5 " + at("s.IM0") + " " + at("o.png"), "slice 5 is not in 0 to 1"},
        {c + "--overlay " + at("missing.IM0") + " " + at("s.IM0") + " " + at("o.png"), "missing.IM0"},
        {c + "--frobnicate " + at("ok.nii") + " " + at("o.IM0"), "--frobnicate"},
        {c, "INPUT and an OUTPUT"},
        {i + at("missing.IM0"), "missing.IM0: cannot open"},
        {i + at("empty.IM0"), "empty.IM0: not an IM0 scene"},
        {i + at("text.IM0"), "text.IM0: not an IM0 scene"},
        {i + "--range " + at("short.IM0"), "short.IM0: the voxel data are short"},
        {i, "a SCENE is needed"},
        {p + "--size 4,4 " + at("p.IM0"), "--size"},
        {p + at("nodir/p.IM0"), "nodir/p.IM0: cannot create"},
    };
    // The rows do not depend on each other: they read the files prepared above, and as each
    // command is expected to fail, none supplies an input to a later one.
    for (const Row &row : rows) {
        CommandResult r = run(row.command);
        EXPECT_NE(r.status, 0) << row.command;
        // Standard output must stay silent as well if both streams are captured together; a report
        // begun before the failure would add lines and be caught here.
        EXPECT_TRUE(exactlyOneLine(r.output)) << row.command << "\n" << r.output;
        EXPECT_NE(r.output.find(row.said), std::string::npos) << row.command << "\n" << r.output;
    }
}

// Inputs whose voxel data are shorter than their header says (ITK's readers
// would fill the rest with zeros), that are no regular file, or a DICOM
// directory holding such an entry: each is refused with one line naming the
// file (and both sizes), and the earlier output and every other file of the
// directory stay as they were.
TEST_F(Convert, ShortOrIrregularInputsAreRefusedAndLeaveEveryFile) {
    Scene s(16, 12, 6, 8);
    // The values run from 1 to 250, so no voxel is 0, the value a reader would use to fill up
    // missing data.
    for (size_t i = 0; i < s.voxels.size(); ++i) s.voxels[i] = static_cast<uint16_t>(1 + (i * 37) % 250);
    writeScene(at("s.IM0"), s);
    // These outputs of the converter are compressed, the detached ones with z.zraw and z.raw.gz as
    // their data files. They serve below as the sources of the damaged compressed inputs.
    for (const char *made : {"z.nii.gz", "z.mha", "z.mhd", "z.nrrd", "z.nhdr", "series/"})
        ASSERT_EQ(run(im0convert() + " " + at("s.IM0") + " " + at(made)).status, 0) << made;
    std::vector<uint8_t> values(s.voxels.begin(), s.voxels.end());
    // Written straight through ITK and not compressed, so the bytes left after a cut can be worked
    // out exactly for the expected messages.
    writeImage<uint8_t>(at("u.nii"), 16, 12, 6, values, Placement());
    writeImage<uint8_t>(at("u.mha"), 16, 12, 6, values, Placement());
    writeImage<uint8_t>(at("u.mhd"), 16, 12, 6, values, Placement());   // with u.raw
    // Copies the first bytes of a file to another name and leaves the source whole, as the sources
    // are converted again at the end.
    auto cut = [&](const std::string &from, const std::string &to, size_t keep) {
        writeFileBytes(at(to), readFileBytes(at(from)).substr(0, keep));
    };
    const std::string nii = readFileBytes(at("u.nii"));
    // The file has 352 bytes before its 1152 voxels, 1504 in all. Half of it is 752 bytes, which
    // leaves 400 bytes of data for the message to report.
    cut("u.nii", "half.nii", nii.size() / 2);
    cut("z.nii.gz", "half.nii.gz", readFileBytes(at("z.nii.gz")).size() / 2);
    cut("u.mha", "short.mha", readFileBytes(at("u.mha")).size() - 100);
    cut("z.mha", "cut.mha", readFileBytes(at("z.mha")).size() - 20);
    cut("z.nrrd", "half.nrrd", readFileBytes(at("z.nrrd")).size() / 2);
    std::string offset = nii, noSlices = nii;
    // Far beyond the end of the 1504-byte file, so no data at all are found at the promised
    // position and the message says 0 bytes.
    const float past = 100000.0f;
    std::memcpy(&offset[108], &past, 4);   // vox_offset
    // The dim array of 16-bit numbers starts at byte 40, so dim[3] lies at 40 + 3 * 2 = 46. Both
    // its bytes are cleared, which gives 0 in either byte order.
    noSlices[46] = noSlices[47] = 0;       // dim[3]
    writeFileBytes(at("offset.nii"), offset);
    writeFileBytes(at("noslices.nii"), noSlices);
    // The expected message counts axes from 0 but the values of the header line from 1, so the
    // second number is axis 1 and value 2.
    writeFileBytes(at("norows.mha"), std::regex_replace(readFileBytes(at("u.mha")), std::regex("DimSize = 16 12 6"),
                                                        "DimSize = 16 0 6"));
    writeFileBytes(at("norows.nrrd"), std::regex_replace(readFileBytes(at("z.nrrd")), std::regex("sizes: 16 12 6"),
                                                         "sizes: 16 0 6"));
    // A detached header whose data file is cut: raw and zlib-compressed.
    cut("u.raw", "cut.raw", 16 * 12 * 3);
    // The header itself is complete and names the cut data file, so the converter has to follow
    // the reference, and its message must name both files.
    writeFileBytes(at("cutraw.mhd"), std::regex_replace(readFileBytes(at("u.mhd")), std::regex("u\\.raw"), "cut.raw"));
    cut("z.zraw", "cut.zraw", readFileBytes(at("z.zraw")).size() / 2);
    cut("z.raw.gz", "cut.raw.gz", readFileBytes(at("z.raw.gz")).size() / 2);
    writeFileBytes(at("cutgz.nhdr"), std::regex_replace(readFileBytes(at("z.nhdr")), std::regex("z\\.raw\\.gz"), "cut.raw.gz"));
    writeFileBytes(at("cutzraw.mhd"), std::regex_replace(readFileBytes(at("z.mhd")), std::regex("z\\.zraw"), "cut.zraw"));
    // The series is copied twice so that one copy can get a cut file and the other a pipe, while
    // the original stays whole for the last check.
    ASSERT_EQ(std::system(("cp -r " + at("series") + " " + at("cutseries") + " && cp -r " + at("series") + " " +
                           at("fifoseries")).c_str()), 0);
    // A slice has 16 * 12 = 192 bytes of voxels at the end of its file, so cutting 50 leaves the
    // 142 in the expected message. The other five files of the copy are whole, and the series must
    // still be refused.
    cut("series/IM00004.dcm", "cutseries/IM00004.dcm", readFileBytes(at("series/IM00004.dcm")).size() - 50);
    // Opening a pipe for reading waits until someone writes to it, and nobody does here. The
    // converter therefore has to check the kind of file before it opens one, or the run would
    // hang.
    ASSERT_EQ(mkfifo(at("fifoseries/IM00000.dcm").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(at("fifo.nii").c_str(), 0644), 0);
    // A device that never ends, reached through a link with an image's extension: the check must
    // apply to the link's target.
    ASSERT_EQ(symlink("/dev/zero", at("zero.nii.gz").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo.raw").c_str(), 0644), 0);
    writeFileBytes(at("fifo.mhd"), std::regex_replace(readFileBytes(at("u.mhd")), std::regex("u\\.raw"), "fifo.raw"));

    // One byte per voxel, so the headers promise 1152 bytes.
    const std::string data = std::to_string(16 * 12 * 6);
    struct Row {
        std::string input, said;
    } rows[] = {
        {"half.nii", "half.nii: the voxel data are short: the file holds " + std::to_string(nii.size() / 2 - 352) +
                         " bytes of data, the header promises " + data},
        {"half.nii.gz", "half.nii.gz: the voxel data are short: the file holds "},
        {"half.nii.gz", " bytes of data (uncompressed), the header promises " + data},
        {"offset.nii", "offset.nii: the voxel data are short: the file holds 0 bytes of data, the header promises " + data},
        {"noslices.nii", "noslices.nii: the header gives 0 voxels along axis 2 (dim[3]); an image needs at least one"},
        {"norows.mha", "norows.mha: the header gives 0 voxels along axis 1 (value 2 of DimSize)"},
        {"norows.nrrd", "norows.nrrd: the header gives 0 voxels along axis 1 (value 2 of sizes)"},
        {"short.mha", "short.mha: the voxel data are short: the file holds " + std::to_string(16 * 12 * 6 - 100) +
                          " bytes of data, the header promises " + data},
        {"cut.mha", "cut.mha: the voxel data are short: the file holds "},
        {"cutraw.mhd", "cutraw.mhd: the voxel data are short: " + at("cut.raw") + " holds " + std::to_string(16 * 12 * 3) +
                           " bytes of data, the header promises " + data},
        {"cutzraw.mhd", "cutzraw.mhd: the voxel data are short: " + at("cut.zraw") + " holds "},
        {"half.nrrd", "half.nrrd: the voxel data are short: the file holds "},
        {"cutgz.nhdr", "cutgz.nhdr: the voxel data are short: " + at("cut.raw.gz") + " holds "},
        {"cutseries", "cutseries/IM00004.dcm: the voxel data are short: the file holds " +
                          std::to_string(16 * 12 - 50) + " bytes of data, the header promises " + std::to_string(16 * 12)},
        {"fifoseries", "fifoseries/IM00000.dcm: not a regular file but a FIFO (named pipe) in the DICOM directory"},
        {"fifo.nii", "fifo.nii: not a regular file but a FIFO (named pipe); an image is read from a regular file"},
        {"zero.nii.gz", "zero.nii.gz: not a regular file but a character device"},
        {"fifo.mhd", "fifo.raw: not a regular file but a FIFO (named pipe)"},
    };
    // Stands for a result from an earlier run, which a refused input must not touch.
    writeFileBytes(at("out.IM0"), "an earlier result\n");
    // Taken after the last fixture is made, so that any file a run adds or removes shows up as a
    // difference.
    const std::vector<std::string> before = entriesOf(dir);
    for (const Row &row : rows) {
        CommandResult r = run(im0convert() + " " + at(row.input) + " " + at("out.IM0"));
        EXPECT_NE(r.status, 0) << row.input;
        EXPECT_TRUE(exactlyOneLine(r.output)) << row.input << "\n" << r.output;
        EXPECT_NE(r.output.find(row.said), std::string::npos) << row.input << "\n" << r.output;
        // Checked after every row, so that the input which damaged the output is the one reported.
        EXPECT_EQ(readFileBytes(at("out.IM0")), "an earlier result\n") << row.input;
        EXPECT_EQ(entriesOf(dir), before) << row.input;
    }
    // The whole files these were cut from convert.
    for (const char *whole : {"u.nii", "z.nii.gz", "u.mha", "z.mha", "u.mhd", "z.mhd", "z.nrrd", "z.nhdr", "series"})
        EXPECT_EQ(run(im0convert() + " " + at(whole) + " " + at("whole.IM0")).status, 0) << whole;
}

TEST_F(Convert, PhantomIsTheSameForTheSameSeedAndConvertsOut) {
    const std::string p = programPath("im0phantom") + " --size 24,28,12 ";
    ASSERT_EQ(run(p + "--seed 5 " + at("a.IM0")).status, 0);
    ASSERT_EQ(run(p + "--seed 5 " + at("b.IM0")).status, 0);
    // Another seed together with the greater depth; of this scene just the depth is checked.
    ASSERT_EQ(run(p + "--seed 6 --bits 16 " + at("c.IM0")).status, 0);
    // The comparison is limited to the voxel data, so the headers are not required to be
    // identical.
    EXPECT_EQ(sceneDataBytes(at("a.IM0")), sceneDataBytes(at("b.IM0")));
    Scene c = readScene(at("c.IM0"));
    EXPECT_EQ(c.bits, 16);
    CommandResult r = run(im0convert() + " " + at("a.IM0") + " " + at("a.nrrd"));
    ASSERT_EQ(r.status, 0) << r.output;
    // The voxels read back from the NRRD file are compared with the scene's own, so this also
    // checks the export of a phantom.
    ReadBack b = readImage(at("a.nrrd"));
    Scene a = readScene(at("a.IM0"));
    EXPECT_EQ(b.values, std::vector<double>(a.voxels.begin(), a.voxels.end()));
}

}  // namespace

// The check of a written NRRD or MetaImage file inflates its data a piece at
// a time: it holds for the voxels written, inline or detached, and not for a
// changed voxel, another length, a data file cut short or data left
// uncompressed.
TEST_F(Convert, CompressedDataAreCheckedAgainstTheVoxelsWritten) {
    using Volume = itk::Image<uint16_t, 3>;
    auto image = Volume::New();
    Volume::SizeType size = {{40, 30, 20}};
    image->SetRegions(Volume::RegionType(size));
    image->Allocate();
    std::mt19937 random(7);
    const size_t n = image->GetLargestPossibleRegion().GetNumberOfPixels();
    // The values rise slowly, with noise of 0 to 2 added, so the data shrink when compressed but
    // are not trivially uniform. The highest is 23999 / 7 + 2 = 3430, well within 16 bits.
    for (size_t i = 0; i < n; ++i) image->GetBufferPointer()[i] = static_cast<uint16_t>(i / 7 + random() % 3);
    // A separate copy is what the files are checked against, so the writer's own buffer does not
    // come into the comparison.
    std::vector<uint16_t> voxels(image->GetBufferPointer(), image->GetBufferPointer() + n);
    const size_t bytes = n * sizeof(uint16_t);
    const struct Case {
        const char *name, *data;   // the header, the data file it names (none: inline)
    } cases[] = {{"a.nrrd", nullptr}, {"b.nhdr", "b.raw.gz"}, {"c.mha", nullptr}, {"d.mhd", "d.zraw"}};
    for (const Case &c : cases) {
        const std::string path = at(c.name);
        auto writer = itk::ImageFileWriter<Volume>::New();
        writer->SetInput(image);
        writer->SetFileName(path);
        writer->SetUseCompression(true);
        writer->Update();
        EXPECT_TRUE(im0::compressedDataMatches(path, voxels.data(), bytes)) << c.name;
        std::vector<uint16_t> changed = voxels;
        // Flips the lowest bit of the middle one of 24000 voxels. The length stays the same, so
        // just a comparison of the contents to that point can notice it.
        changed[n / 2] ^= 1;
        EXPECT_FALSE(im0::compressedDataMatches(path, changed.data(), bytes)) << c.name;
        // One voxel fewer than the file holds: a check that stopped after the given bytes would
        // wrongly agree.
        EXPECT_FALSE(im0::compressedDataMatches(path, voxels.data(), bytes - 2)) << c.name;
        // The cut is made in the file that holds the compressed data. For the detached pairs that
        // is the second file, and the header stays intact.
        const std::string data = c.data ? at(c.data) : path, whole = readFileBytes(data);
        // Guards the subtraction below, which would wrap round for a file shorter than 16 bytes.
        ASSERT_GT(whole.size(), 16u) << c.name;
        writeFileBytes(data, whole.substr(0, whole.size() - 16));
        EXPECT_FALSE(im0::compressedDataMatches(path, voxels.data(), bytes)) << c.name << " cut short";
        // The last step, because it replaces the files under test: the voxels are the same again,
        // but stored plainly, and the check is for compressed data.
        writer->SetUseCompression(false);
        writer->Update();
        EXPECT_FALSE(im0::compressedDataMatches(path, voxels.data(), bytes)) << c.name << " uncompressed";
    }
}
