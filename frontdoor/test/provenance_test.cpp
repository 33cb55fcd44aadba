#include "provenance.h"

#include <gtest/gtest.h>

#include <fstream>

#include "convert_kernels.h"
#include "im0_scene.h"
#include "launch.h"
#include "scene_fixture.h"

TEST(Provenance, SidecarNames) {
    // An inner dot survives, so a.b.nii.gz becomes a.b.json. Other extensions, and a name with
    // nothing before the extension, give an empty path.
    const std::pair<const char *, const char *> cases[] = {
        {"brain.nii.gz", "brain.json"}, {"out/brain.nii", "out/brain.json"}, {"a.b.nii.gz", "a.b.json"},
        {"brain.nrrd", ""},             {"brain.IM0", ""},                   {".nii.gz", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(orvelan::sidecarPath(c.first), c.second) << c.first;
}

TEST(Provenance, DescriptionCutKeepsWholeCharacters) {
    EXPECT_EQ(orvelan::cutToBytes("abc", 79), "abc");
    std::string text = std::string(78, 'a') + "\xc3\xa9" + "z";   // a two-byte character across byte 79
    // Of the two-byte character only the first byte fits in 79, so the cut falls back to 78; at 80
    // it fits whole and just the z is lost.
    EXPECT_EQ(orvelan::cutToBytes(text, 79), std::string(78, 'a'));
    EXPECT_EQ(orvelan::cutToBytes(text, 80), std::string(78, 'a') + "\xc3\xa9");
}

TEST(Provenance, CommandTextQuotesWhatAShellWouldSplit) {
    // A quote inside an argument closes the quoting, adds an escaped quote and opens it again; an
    // empty argument must still show as ''.
    EXPECT_EQ(orvelan::commandText({"orvelan", "edt", "my brain.nii", "it's", ""}),
              "orvelan edt 'my brain.nii' 'it'\\''s' ''");
}

TEST(Provenance, ChecksumIsSha256OfTheBytes) {
    std::string dir = scenetest::makeTempDir("checksum");
    scenetest::writeFileBytes(dir + "/abc", "abc");
    EXPECT_EQ(orvelan::checksum(dir + "/abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_THROW(orvelan::checksum(dir + "/missing"), im0::ConvertError);
}

// What an image holds is read from the sidecar orvelan wrote for it, under
// either of its names; a sidecar of another output, a pipeline's own JSON
// or none says nothing; one written before OutputValues existed gives its
// subcommand's main output.
TEST(Provenance, RecordedValuesComeFromTheImagesOwnSidecar) {
    const std::string dir = scenetest::makeTempDir("recorded");
    const std::string own = R"("Subcommand": "fuzzy", "ProgramCommand": ["fuzzyseg"])";
    struct Case {
        const char *image, *sidecar;
        std::string json;
        const char *kind, *units;
    } cases[] = {
        {"conn.nii.gz", "conn.json",
         R"({"Subcommand": "edt", "ProgramCommand": [], "Output": "/x/conn.nii.gz",
             "OutputValues": {"Kind": "distance", "Units": "mm^2"}})", "distance", "mm^2"},
        {"b.nii", "b.orvelan.json",
         R"({"Subcommand": "edt", "ProgramCommand": [], "Output": "b.nii",
             "OutputValues": {"Kind": "labels", "Units": "labels"}})", "labels", "labels"},
        {"renamed.nii.gz", "renamed.json", std::string("{") + own + R"(, "Output": "/x/other.nii.gz"})", "", ""},
        {"bids.nii.gz", "bids.json", R"({"Modality": "MR", "Output": "bids.nii.gz"})", "", ""},
        {"old.nii.gz", "old.json", std::string("{") + own + R"(, "Output": "old.nii.gz"})", "connectivity",
         "connectivity 0 to 4096"},
        {"none.nii.gz", nullptr, "", "", ""},
        {"plain.nrrd", nullptr, "", "", ""},
    };
    for (const Case &c : cases) {
        if (c.sidecar) scenetest::writeFileBytes(dir + "/" + c.sidecar, c.json);
        const orvelan::RecordedValues v = orvelan::recordedValues(dir + "/" + c.image);
        EXPECT_EQ(v.kind, c.kind) << c.image;
        EXPECT_EQ(v.units, c.units) << c.image;
    }
}

// A scene says what it holds by the command in its description: the output
// an option names holds that option's values (a scale map beside a smoothed
// image), any other the subcommand's main output; a scene orvelan did not
// write says nothing.
TEST(Provenance, RecordedValuesOfAScene) {
    const std::string dir = scenetest::makeTempDir("recordedscene");
    im0::SceneVolume scene;
    scene.geometry.nx = scene.geometry.ny = scene.geometry.nz = 2;
    scene.geometry.locations = {0.0, 1.0};
    scene.voxels = {0, 1, 2, 3, 4, 5, 6, 7};
    const struct Case {
        const char *image, *description, *kind, *units;
    } cases[] = {
        {"scales.IM0", "orvelan smooth in.nii.gz out.IM0 --scale-out scales.IM0 -n 2", "scale",
         "scale, radius in voxels"},
        {"scales2.IM0", "orvelan smooth in.nii.gz out.IM0 --scale-out=scales2.IM0", "scale", "scale, radius in voxels"},
        {"out.IM0", "orvelan smooth in.nii.gz out.IM0 --scale-out scales.IM0; scalefilter", "intensity", "intensity"},
        {"near.IM0", "orvelan edt in.nii.gz d.IM0 --nearest near.IM0", "labels", "labels"},
        {"d.IM0", "orvelan edt in.nii.gz d.IM0 --nearest near.IM0", "distance", "voxels"},
        {"c.IM0", "orvelan fuzzy in.nii.gz c.IM0", "connectivity", "connectivity 0 to 4096"},
        {"other.IM0", "made elsewhere", "", ""},
    };
    for (const Case &c : cases) {
        im0::writeSceneFile(dir + "/" + c.image, scene, c.description, "");
        const orvelan::RecordedValues v = orvelan::recordedValues(dir + "/" + c.image);
        EXPECT_EQ(v.kind, c.kind) << c.image;
        EXPECT_EQ(v.units, c.units) << c.image;
    }
}

// The line reported for a failed job is the program's, not the launcher's
// banner that follows it.
TEST(ErrorLine, ProgramLineWinsOverLauncherBanner) {
    orvelan::ErrorLineTracker t("slabdist");
    for (const char *line : {"master: open in.IM0", "ERROR: The input image need to be a binary image.",
                             "===================================================================================",
                             "=   BAD TERMINATION OF ONE OF YOUR APPLICATION PROCESSES", "=   RUNNING AT host",
                             "=   EXIT CODE: 1", "YOUR APPLICATION TERMINATED WITH THE EXIT STRING: Terminated"})
        t.feed(line, false);
    EXPECT_EQ(t.line(), "ERROR: The input image need to be a binary image.");
    orvelan::ErrorLineTracker quiet("fuzzyseg");
    quiet.feed("working", false);
    quiet.feed("usage (master): ", false);
    quiet.feed("fuzzyseg: p3 gives too many slices", true);
    quiet.feed("ERROR: Couldn't read slice", false);
    quiet.feed("bye", false);
    EXPECT_EQ(quiet.line(), "fuzzyseg: p3 gives too many slices");
    // A failed MPI start: the cause, not the launcher's advice after it.
    orvelan::ErrorLineTracker start("slabdist");
    for (const char *line : {"Abort(404344719): Fatal error in internal_Init_thread: Other MPI error, error stack:",
                             "MPIDI_UCX_init_local(252):  ucx function returned with failed status",
                             "This typically refers to a problem with your application.",
                             "Please see the FAQ page for debugging suggestions"})
        start.feed(line, true);
    EXPECT_EQ(start.line(), "MPIDI_UCX_init_local(252):  ucx function returned with failed status");
}

// A rank lost on another host: the launcher's banner says where and how,
// the hello lines which rank ran there; the launcher's own trace is no cause.
TEST(ErrorLine, TheBannerNamesRankHostAndSignalOfTheProcessThatEnded) {
    const std::vector<std::string> banner = {
        "===================================================================================",
        "=   BAD TERMINATION OF ONE OF YOUR APPLICATION PROCESSES", "=   PID 9 RUNNING AT hh2", "=   EXIT CODE: 9",
        "=   CLEANING UP REMAINING PROCESSES", "=   YOU CAN IGNORE THE BELOW CLEANUP MESSAGES",
        "==================================================================================="};
    struct Case {
        std::vector<std::string> before, after;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"master 0: hh1: hello", "    slave 1: hh1: hello", "    slave 2: hh2: hello", "    slave 3: hh3: hello"},
         {"YOUR APPLICATION TERMINATED WITH THE EXIT STRING: Killed (signal 9)",
          "[mpiexec@hh1] main (ui/mpich/mpiexec.c:325): process manager error waiting for completion"},
         "rank 2 (PID 9) on hh2 was killed by signal 9 (Killed)"},
        // Two ranks on the host, or none named: no rank; no exit string: the code.
        {{"    slave 1: hh2: hello", "    slave 2: hh2: hello"}, {}, "a process (PID 9) on hh2 ended with exit code 9"},
        {{"Histogram threshold computation is done "},
         {"[proxy:0:0@hh1] HYD_pmcd_pmip_control_cmd_cb (pm/pmiserv/pmip_cb.c:899): assert (!closed) failed"},
         "a process (PID 9) on hh2 ended with exit code 9"},
    };
    for (const Case &c : cases) {
        orvelan::ErrorLineTracker t("slabdist");
        for (const std::string &line : c.before) t.feed(line, false);
        for (const std::string &line : banner) t.feed(line, false);
        for (const std::string &line : c.after) t.feed(line, true);
        EXPECT_EQ(t.line(), c.expected);
        EXPECT_EQ(t.bannerSummary(), c.expected);
        EXPECT_FALSE(t.workEnded());
    }
}

// A host lost without a word: the master's line names it; the banner, which
// names the master that ended the job, is not the cause.
TEST(ErrorLine, TheLostHostLineIsTheCauseNotTheMastersBanner) {
    const std::string lost = "slabdist: rank 2 on hh2 lost: nothing heard from its host for 8 s; the job ends";
    orvelan::ErrorLineTracker t("slabdist");
    for (const char *line : {"master 0: hh1: hello", "    slave 2: hh2: hello"}) t.feed(line, false);
    t.feed(lost, true);
    for (const char *line : {"=   BAD TERMINATION OF ONE OF YOUR APPLICATION PROCESSES", "=   PID 7 RUNNING AT hh1",
                             "=   EXIT CODE: 1"})
        t.feed(line, false);
    t.feed("[mpiexec@hh1] main (ui/mpich/mpiexec.c:325): process manager error waiting for completion", true);
    EXPECT_EQ(t.line(), lost);
    EXPECT_FALSE(t.workEnded());
}

// The master's last line and the teardown lines: the work ended, the
// teardown cut short, and neither is an error line.
TEST(ErrorLine, TheMastersLastLineAndTeardownLinesAreTold) {
    orvelan::ErrorLineTracker frame("regridder");
    frame.feed("master 0: elapsed time=1.8 sec (0.03 min)", false);
    frame.feed("regridder: rank 3 on hh3: MPI's teardown did not end within 5 s; ended with status 0", true);
    frame.feed("regridder: rank 2 on hh2: MPI's teardown did not end within 5 s; ended with status 0", true);
    EXPECT_TRUE(frame.workEnded());
    EXPECT_EQ(frame.teardownCuts(), 2);
    EXPECT_EQ(frame.line(), "master 0: elapsed time=1.8 sec (0.03 min)");
    orvelan::ErrorLineTracker scale("scalemap");
    scale.feed("master: done. ", false);
    EXPECT_FALSE(scale.workEnded());
    scale.feed("Total computation last:1.000000 seconds", false);
    EXPECT_TRUE(scale.workEnded());
    EXPECT_EQ(scale.teardownCuts(), 0);
}
