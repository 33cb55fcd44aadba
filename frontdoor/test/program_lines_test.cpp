// The lines orvelan reads from each program (program_lines.h), taken from
// the program's real output: each program is run here under mpiexec on a
// small scene, and its output fed line by line to the parser orvelan uses,
// so that a change of a program's wording fails here and not on a user's
// progress line.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "program_lines.h"
#include "scene_fixture.h"
#include "test_dir.h"

using namespace scenetest;

namespace {

// What the progress line went through while the output was read.
struct Replay {
    std::vector<std::string> phases;  // each phase as it was entered
    std::vector<int> doneInPhase;     // the count reached in each
    orvelan::ProgressState last;
};

Replay replay(const std::string &program, const std::string &output) {
    orvelan::ProgressParser parser = orvelan::progressParserFor(program);
    Replay r;
    if (!parser) return r;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        parser(line, r.last);
        if (r.phases.empty() || r.phases.back() != r.last.phase) {
            r.phases.push_back(r.last.phase);
            r.doneInPhase.push_back(0);
        }
        r.doneInPhase.back() = r.last.done;
    }
    return r;
}

// A smooth 8-bit blob on a ramp.
Scene greyScene(int w, int h, int z) {
    Scene s(w, h, z, 8);
    for (int k = 0; k < z; ++k)
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                double r2 =
                    (i - w / 2.0) * (i - w / 2.0) + (j - h / 2.0) * (j - h / 2.0) + 2.0 * (k - z / 2.0) * (k - z / 2.0);
                s.at(i, j, k) =
                    static_cast<uint16_t>(40 + 120 * std::exp(-r2 / 18.0) + 3 * i + (i * 7 + j * 3 + k) % 5);
            }
    return s;
}

class ProgramOutput : public ::testing::Test {
protected:
    void SetUp() override {
        useShippedEnvironment();
        dir = makeTestDir();
    }
    // The program's standard output and error, run under mpiexec in dir.
    std::string run(const std::string &program, int processes, const std::string &args) {
        CommandResult r = runCommand("cd " + shellQuote(dir) + " && " + mpiexec(processes) + " " +
                                     shellQuote(programPath(program)) + " " + args + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }
    std::string dir;
};

TEST_F(ProgramOutput, RegridderCountsEachChunkWritten) {
    writeScene(dir + "/in.IM0", greyScene(10, 8, 7));
    // Slices of 1 mm, two to a chunk: the 7 output slices in 4 chunks.
    std::string out = run("regridder", 3, "in.IM0 out.IM0 0 1 1 1 0 1 1 1 0 0 2");
    Replay r = replay("regridder", out);
    EXPECT_EQ(r.last.done, 4) << out;
    EXPECT_STREQ(r.last.unit, "chunks done");
    EXPECT_EQ(readScene(dir + "/out.IM0").slices, 7);
}

TEST_F(ProgramOutput, FuzzysegGoesThroughTrackingAndCollecting) {
    writeScene(dir + "/in.IM0", greyScene(14, 12, 9));
    const std::string model = "-objects 1 150 20 0 -seeds 1 7 6 4 -homogeneity 20 0 -space 0 -tolerance 13 "
                              "-cutoff_threshold 1 -max_scale 3";
    // As orvelan runs it, and with the scale scene asked for, which adds
    // its collection before the tracking.
    struct Case {
        const char *extra;
        std::vector<std::string> phases;
    } cases[] = {
        {"", {"", "tracking", "collecting the connectivity"}},
        {" -scale_file scale.IM0", {"", "scale computation", "tracking", "collecting the connectivity"}},
    };
    for (const Case &c : cases) {
        std::string out = run("fuzzyseg", 3, "in.IM0 out.IM0 " + model + c.extra);
        Replay r = replay("fuzzyseg", out);
        ASSERT_EQ(r.phases, c.phases) << c.extra << "\n" << out;
        EXPECT_GE(r.doneInPhase[r.phases.size() - 2], 2) << "tracking cycles" << c.extra << "\n" << out;
        EXPECT_EQ(r.last.done, 0);
        EXPECT_STREQ(r.last.unit, "");
    }
}

TEST_F(ProgramOutput, SlabdistGivesTheLargestDistanceOfAScaledOutput) {
    // A feature voxel at one end of a 300-voxel row: M = 298 > 255.
    Scene line(300, 1, 1, 1);
    line.at(0, 0, 0) = 1;
    writeScene(dir + "/in.IM0", line);
    std::string out = run("slabdist", 3, "in.IM0 out.IM0 0 0");
    std::vector<double> found;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
        if (std::optional<double> m = orvelan::slabdistLargestDistance(l)) found.push_back(*m);
    EXPECT_EQ(found, std::vector<double>{298.0}) << out;

    // A short row is not scaled and says nothing.
    Scene shortLine(20, 1, 1, 1);
    shortLine.at(0, 0, 0) = 1;
    writeScene(dir + "/short.IM0", shortLine);
    out = run("slabdist", 2, "short.IM0 short-out.IM0 0 0");
    std::istringstream shortLines(out);
    for (std::string l; std::getline(shortLines, l);) EXPECT_FALSE(orvelan::slabdistLargestDistance(l)) << l;
}

// The programs whose output orvelan does not read for its progress.
TEST(ProgramLines, OnlyRegridderAndFuzzysegMoveTheProgress) {
    for (const char *program : {"slabdist", "scalemap", "scalefilter", "distmap"})
        EXPECT_FALSE(orvelan::progressParserFor(program)) << program;
    for (size_t i = 0; i < orvelan::programLineCount; ++i) {
        const orvelan::ProgramLine &row = orvelan::programLines[i];
        EXPECT_TRUE(orvelan::holdsMarker(row, std::string("x ") + row.marker + " y") != row.atStart) << row.marker;
    }
}

}  // namespace
