#include "provenance.h"

#include <gtest/gtest.h>

#include <fstream>

#include "convert_kernels.h"
#include "launch.h"
#include "scene_fixture.h"

TEST(Provenance, SidecarNames) {
    const std::pair<const char *, const char *> cases[] = {
        {"brain.nii.gz", "brain.json"}, {"out/brain.nii", "out/brain.json"}, {"a.b.nii.gz", "a.b.json"},
        {"brain.nrrd", ""},             {"brain.IM0", ""},                   {".nii.gz", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(orvelan::sidecarPath(c.first), c.second) << c.first;
}

TEST(Provenance, DescriptionCutKeepsWholeCharacters) {
    EXPECT_EQ(orvelan::cutToBytes("abc", 79), "abc");
    std::string text = std::string(78, 'a') + "\xc3\xa9" + "z";   // a two-byte character across byte 79
    EXPECT_EQ(orvelan::cutToBytes(text, 79), std::string(78, 'a'));
    EXPECT_EQ(orvelan::cutToBytes(text, 80), std::string(78, 'a') + "\xc3\xa9");
}

TEST(Provenance, CommandTextQuotesWhatAShellWouldSplit) {
    EXPECT_EQ(orvelan::commandText({"orvelan", "edt", "my brain.nii", "it's", ""}),
              "orvelan edt 'my brain.nii' 'it'\\''s' ''");
}

TEST(Provenance, ChecksumIsSha256OfTheBytes) {
    std::string dir = scenetest::makeTempDir("checksum");
    scenetest::writeFileBytes(dir + "/abc", "abc");
    EXPECT_EQ(orvelan::checksum(dir + "/abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_THROW(orvelan::checksum(dir + "/missing"), im0::ConvertError);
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
