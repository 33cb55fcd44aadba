// What every program does before its work: --version and --help, the
// environment it finds by itself when ORVELAN_ENV is unset or empty, and the
// line it gives a file of another format.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "sanitizer_env.h"
#include "scene_fixture.h"
#include "suite_programs.h"
#include "vprogram.h"

namespace robustness {
void PrintTo(const Program &p, std::ostream *os) { *os << p.label; }
}  // namespace robustness

namespace {

using robustness::Program;
using scenetest::CommandResult;

std::string q(const std::string &word) { return scenetest::shellQuote(word); }

bool isFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- --version and --help

struct InfoCase {
    const char *binary;
    bool mpi;
    bool usageOnWrongArguments;  // no arguments print the same usage as --help
};

void PrintTo(const InfoCase &c, std::ostream *os) { *os << c.binary; }

class ProgramInfo : public testing::TestWithParam<InfoCase> {
protected:
    void SetUp() override {
        robustness::useSanitizerSettings();
        if (!isFile(scenetest::programPath(GetParam().binary))) GTEST_SKIP() << GetParam().binary << " is not built";
    }
    CommandResult run(const std::string &arguments) {
        std::string dir = scenetest::makeTempDir(std::string("info_") + GetParam().binary);
        return scenetest::runCommand("cd " + q(dir) + " && " + q(scenetest::programPath(GetParam().binary)) +
                                     arguments + " 2>&1");
    }
};

TEST_P(ProgramInfo, VersionAndHelpExitZeroWrongArgumentsDoNot) {
    const InfoCase &c = GetParam();
    CommandResult version = run(" --version");
    EXPECT_EQ(version.status, 0) << version.output;
    // The commit is the one the build was configured from; a program built
    // before a later commit may name the earlier one.
    EXPECT_TRUE(std::regex_match(version.output, std::regex(std::string(c.binary) + " \\(orvelan suite\\) " +
                                                             VSuiteVersion() + ", commit ([0-9a-f]{12}|unknown)\n")))
        << version.output;

    CommandResult help = run(" --help");
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_NE(help.output.find("sage"), std::string::npos) << help.output;
    // Answered before MPI starts: none of a job's trace lines.
    EXPECT_EQ(help.output.find("process 0:"), std::string::npos) << help.output;

    if (c.mpi) {   // under the launcher the answer comes once, not once per process
        std::string dir = scenetest::makeTempDir(std::string("info_mpi_") + c.binary);
        for (const char *option : {" --version", " --help"}) {
            CommandResult r = scenetest::runCommand("cd " + q(dir) + " && " + scenetest::mpiexec(3) + " " +
                                                    q(scenetest::programPath(c.binary)) + option + " 2>&1");
            EXPECT_EQ(r.status, 0) << option << "\n" << r.output;
            EXPECT_EQ(r.output, option == std::string(" --version") ? version.output : help.output) << option;
        }
    }

    CommandResult wrong = run("");
    EXPECT_NE(wrong.status, 0) << wrong.output;
    if (c.usageOnWrongArguments) {
        EXPECT_NE(wrong.output.find(help.output.substr(0, help.output.find('\n', 1))), std::string::npos)
            << "--help:\n" << help.output << "without arguments:\n" << wrong.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramInfo,
                         testing::Values(InfoCase{"slabdist", true, true}, InfoCase{"regridder", true, true},
                                         InfoCase{"fuzzyseg", true, true}, InfoCase{"scalemap", true, true},
                                         InfoCase{"scalefilter", true, true}, InfoCase{"distmap", false, true},
                                         InfoCase{"im0convert", false, false}, InfoCase{"im0info", false, false},
                                         InfoCase{"im0phantom", false, false}, InfoCase{"orvelan", false, false},
                                         InfoCase{"orvelan-guard", false, false}),
                         [](const testing::TestParamInfo<InfoCase> &c) {
                             std::string name = c.param.binary;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// ---- the programs on a good scene and on a foreign file

struct ProgramRun {
    std::string dir;
    std::string command;
    CommandResult result;
};

// Runs the program on `input` (written by the caller into dir) with the
// environment prefix given ("env -u ORVELAN_ENV", ...).
ProgramRun runProgram(const Program &p, const std::string &tag, const std::string &inputName,
               const std::function<void(const std::string &path)> &writeInput, const std::string &environment) {
    ProgramRun r;
    r.dir = scenetest::makeTempDir(p.label + "_" + tag);
    std::string input = r.dir + "/" + inputName;
    writeInput(input);
    std::string output = r.dir + "/" + (p.outputName.empty() ? "unused" : p.outputName);
    r.command = "cd " + q(r.dir) + " && " + environment + " " + (p.mpi ? scenetest::mpiexec(3) + " " : std::string()) +
                q(scenetest::programPath(p.binary)) + " " + p.arguments(input, output);
    r.result = scenetest::runCommand(r.command, 60);
    return r;
}

// Writes the scene the program succeeds on.
std::function<void(const std::string &)> writeGoodScene(const Program &p) {
    return [bits = p.goodBits](const std::string &path) { scenetest::writeScene(path, robustness::goodScene(bits)); };
}

std::vector<Program> allPrograms() { return robustness::programs(); }

class EveryProgram : public testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        scenetest::useShippedEnvironment();
        robustness::useSanitizerSettings();
        if (!isFile(scenetest::programPath(GetParam().binary))) GTEST_SKIP() << GetParam().binary << " is not built";
    }
};

TEST_P(EveryProgram, NeedsNoEnvironmentExported) {
    const Program &p = GetParam();
    for (const char *environment : {"env -u ORVELAN_ENV", "env ORVELAN_ENV="}) {
        SCOPED_TRACE(environment);
        ProgramRun r = runProgram(p, "env", "in.IM0", writeGoodScene(p), environment);
        ASSERT_EQ(r.result.status, 0) << r.command << "\n" << r.result.output;
        if (p.outputName == "out.IM0") {
            scenetest::Scene out = scenetest::readScene(r.dir + "/out.IM0");
            EXPECT_EQ(out.width, 8);
        }
    }
}

// The output scene's description is the command line of the run that made
// it: the program and its parameters (slabdist keeps the first 299 bytes).
TEST_P(EveryProgram, OutputDescriptionIsTheCommandLine) {
    const Program &p = GetParam();
    if (p.outputName != "out.IM0") GTEST_SKIP() << "writes no scene";
    ProgramRun r = runProgram(p, "described", "in.IM0", writeGoodScene(p), "");
    ASSERT_EQ(r.result.status, 0) << r.command << "\n" << r.result.output;
    std::string input = r.dir + "/in.IM0", output = r.dir + "/out.IM0";
    // The words of the command line as the shell hands them over, each followed by a space.
    CommandResult words =
        scenetest::runCommand("printf '%s ' " + q(scenetest::programPath(p.binary)) + " " + p.arguments(input, output));
    VHeader vh;
    scenetest::readScene(output, &vh);
    std::string description = vh.scn.description_valid && vh.scn.description ? vh.scn.description : "";
    scenetest::freeHeader(vh);
    std::string expected = p.binary == "slabdist" ? words.output.substr(0, 299) : words.output;
    // The header pads a text of odd length with one space.
    EXPECT_TRUE(description == expected || description == expected + " ") << description << "\n" << expected;
}

TEST_P(EveryProgram, ForeignFileGetsTheConversionCommand) {
    const Program &p = GetParam();
    if (p.binary == "im0convert") GTEST_SKIP() << "converts such files";
    ProgramRun r = runProgram(
        p, "nifti", "brain.nii",
        [](const std::string &path) {
            std::string bytes(352, '\0');
            bytes[0] = 0x5c;  // sizeof_hdr 348, little-endian
            bytes[1] = 0x01;
            bytes.replace(344, 4, std::string("n+1\0", 4));
            scenetest::writeFileBytes(path, bytes + std::string(64, '\x07'));
        },
        "");
    EXPECT_NE(r.result.status, 0) << r.result.output;
    std::string line = r.dir + "/brain.nii: not an IM0 scene but a NIfTI image; convert it with: im0convert " +
                       r.dir + "/brain.nii brain.IM0\n";
    EXPECT_NE(r.result.output.find(line), std::string::npos) << r.command << "\n" << r.result.output;
}

INSTANTIATE_TEST_SUITE_P(Programs, EveryProgram, testing::ValuesIn(allPrograms()),
                         [](const testing::TestParamInfo<Program> &c) { return c.param.label; });

}  // namespace
