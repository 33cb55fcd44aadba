// Every program and every orvelan subcommand refuses, before any work, an
// output that the disk of its folder has no room for: one line with the
// output's size, a failing status, the earlier file there untouched and
// nothing else left beside it. The disk is a small tmpfs the test mounts,
// so the test needs root; without it it skips with one line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "scene_fixture.h"
#include "suite_programs.h"

namespace {

using scenetest::CommandResult;

std::string q(const std::string &word) { return scenetest::shellQuote(word); }

// 128 x 128 x 48 voxels (768 KB at 8 bits), a box of 100 on 20 (binary:
// the box is 1) that holds voxel (3, 3, 3), as the programs' arguments want.
scenetest::Scene roomyScene(int bits) {
    scenetest::Scene s(128, 128, 48, bits);
    for (int z = 0; z < s.slices; ++z)
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                const bool inside = x >= 2 && x <= 100 && y >= 1 && y <= 90 && z >= 1 && z <= 40;
                s.at(x, y, z) = bits == 1 ? (inside ? 1 : 0) : (inside ? 100 : 20);
            }
    return s;
}

// The lines of text that hold part.
int linesWith(const std::string &text, const std::string &part) {
    std::istringstream lines(text);
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find(part) != std::string::npos;
    return n;
}

struct Row {
    std::string name;
    std::string command;   // run in the test's folder, its output on the small disk
    std::string output;    // its name on the disk
    std::string expected;  // the part of the refusal's line that says the size
    std::string also;      // another part of that line, when not empty
};

class FullDisk : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
        scenetest::useShippedEnvironment();
        dir = scenetest::makeTempDir("full_disk");
        disk = dir + "/disk";
        mkdir(disk.c_str(), 0755);
        // 256 KB: less than any of the outputs, more than the earlier file.
        if (std::system(("mount -t tmpfs -o size=256k tmpfs " + q(disk) + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here";
        mounted = true;
    }
    void TearDown() override {
        if (mounted) (void)std::system(("umount " + q(disk)).c_str());
        if (!HasFailure() && !dir.empty()) scenetest::runCommand("rm -rf " + q(dir), 30);
    }

    std::string dir, disk;
    bool mounted = false;
};

TEST_F(FullDisk, EveryProgramRefusesAnOutputTooLargeForItsDiskBeforeAnyWork) {
    std::vector<Row> rows;
    for (const robustness::Program &p : robustness::programs()) {
        if (p.outputName.empty()) continue;
        const std::string in = dir + "/in" + std::to_string(p.goodBits) + ".IM0";
        struct stat st;
        if (stat(in.c_str(), &st) != 0) scenetest::writeScene(in, roomyScene(p.goodBits));
        const std::string out = disk + "/" + p.outputName;
        rows.push_back({p.label,
                        (p.mpi ? scenetest::mpiexec(3) + " " : std::string()) + q(scenetest::programPath(p.binary)) +
                            " " + p.arguments(in, out),
                        p.outputName, "he output file " + out + " needs ", " and its file system has "});
    }
    // orvelan: a NIfTI output (or a scene), its size in voxels and bits.
    const std::string grey = dir + "/in8.IM0", mask = dir + "/in1.IM0";
    const struct {
        const char *name;
        std::string arguments;  // before IN OUT
        std::string in;
        const char *bits;
    } subcommands[] = {
        {"edt", "edt -n 3", mask, "32 bits"},
        {"edt_scene", "edt -n 3", mask, "8 bits"},
        {"resample", "resample -n 3 --spacing 1,1,1", grey, "8 bits"},
        {"fuzzy", "fuzzy -n 3 --seed 3,3,3 --mean 100 --sigma 20 --max-scale 2", grey, "16 bits"},
        {"scale", "scale -n 3", grey, "8 bits"},
        {"smooth", "smooth -n 3", grey, "16 bits"},
        {"danielsson", "danielsson", mask, "32 bits"},
    };
    for (const auto &c : subcommands) {
        const std::string name = std::string(c.name) == "edt_scene" ? "out.IM0" : "out.nii";
        const std::string out = disk + "/" + name;
        rows.push_back({std::string("orvelan_") + c.name,
                        "TMPDIR=" + q(dir) + " " + q(scenetest::programPath("orvelan")) + " " + c.arguments + " " +
                            q(c.in) + " " + q(out),
                        name, ": the output would be 128 x 128 x 48 voxels, about ",
                        std::string(" at ") + c.bits + ", more than the free space of the output's directory " + disk});
    }
    rows.push_back({"orvelan_convert",
                    "TMPDIR=" + q(dir) + " " + q(scenetest::programPath("orvelan")) + " convert " + q(grey) + " " +
                        q(disk + "/out.nii"),
                    "out.nii", "the output file " + disk + "/out.nii needs 768 KB and its file system has ", ""});

    for (const Row &r : rows) {
        const std::string earlier = "earlier " + r.name;
        scenetest::writeFileBytes(disk + "/" + r.output, earlier);
        const CommandResult run = scenetest::runCommand("cd " + q(dir) + " && " + r.command + " 2>&1", 120);
        EXPECT_NE(run.status, 0) << r.name << "\n" << run.output;
        EXPECT_EQ(linesWith(run.output, r.expected), 1) << r.name << ": no one line with " << r.expected << "\n"
                                                        << run.output;
        if (!r.also.empty()) {
            EXPECT_EQ(linesWith(run.output, r.also), 1) << r.name << ": " << r.also;
        }
        EXPECT_EQ(scenetest::readFileBytes(disk + "/" + r.output), earlier) << r.name;
        const CommandResult left = scenetest::runCommand("ls -A " + q(disk), 30);
        EXPECT_EQ(left.output, r.output + "\n") << r.name;
        unlink((disk + "/" + r.output).c_str());
    }
}

}  // namespace
