// The bad-input matrix: every program of the suite meets every bad input it
// can be given and must end with a non-zero status, without a signal, within
// 30 seconds, with at least one line naming the problem, and leave none of
// its processes behind. Each bad file is a good scene edited at the byte
// level in exactly one way.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "process_watch.h"
#include "sanitizer_env.h"
#include "suite_programs.h"
#include "scene_bytes.h"
#include "scene_fixture.h"
#include "voutput.h"

namespace {

using robustness::Program;
using robustness::programs;
using robustness::SceneBytes;
using scenetest::Scene;

std::string q(const std::string &word) { return scenetest::shellQuote(word); }

// ---------------------------------------------------------------------------
// The bad inputs.

// Where one case builds its files.
struct Context {
    const Program *program;
    std::string dir;
    std::string input;
    std::string output;

    Scene goodScene(int bits) const { return robustness::goodScene(bits); }
    // The bytes of a good scene file of the program's depth (or `bits`).
    std::string goodBytes(int bits = 0) const {
        std::string path = dir + "/good.IM0";
        scenetest::writeScene(path, goodScene(bits ? bits : program->goodBits));
        std::string bytes = scenetest::readFileBytes(path);
        std::remove(path.c_str());
        return bytes;
    }
    SceneBytes goodItems() const { return SceneBytes::parse(goodBytes()); }
    void write(const std::string &bytes) const { scenetest::writeFileBytes(input, bytes); }
    void write(const SceneBytes &scene) const { write(scene.serialize()); }
};

using Build = std::function<void(Context &)>;

// The good scene with a 32-bit length field (of an item, or a group's
// length value) set to `length`.
Build withLengthField(const std::string &item, std::function<uint32_t(const SceneBytes &, size_t fileSize)> length,
                      bool groupLength = false) {
    return [=](Context &c) {
        SceneBytes s = c.goodItems();
        std::string bytes = s.serialize();
        size_t at = groupLength ? s.groupLengthValueOffset(robustness::sceneItem(item).group)
                                : s.lengthFieldOffset(item);
        robustness::putBigEndian32(bytes, at, length(s, bytes.size()));
        c.write(bytes);
    };
}

Build cutHeaderAt(std::function<size_t(size_t headerLength)> where) {
    return [=](Context &c) {
        SceneBytes s = c.goodItems();
        c.write(s.serialize().substr(0, where(s.headerLength())));
    };
}

Build withoutItem(const std::string &item) {
    return [=](Context &c) {
        SceneBytes s = c.goodItems();
        s.remove(item);
        c.write(s);
    };
}

Build withShorts(const std::string &item, std::vector<int> values) {
    return [=](Context &c) {
        SceneBytes s = c.goodItems();
        s.setShorts(item, values);
        c.write(s);
    };
}

Build withLocations(std::vector<float> locations) {
    return [=](Context &c) {
        SceneBytes s = c.goodItems();
        s.setFloats("loc_of_subscenes", locations);
        c.write(s);
    };
}

// A scene of `bits` per voxel with data of that size: a true scene for
// 1, 8 and 16 bits, the 8-bit scene relabelled for any other depth.
Build ofDepth(int bits) {
    return [=](Context &c) {
        if (bits == 1 || bits == 8 || bits == 16) {
            c.write(c.goodBytes(bits));
            return;
        }
        SceneBytes s = SceneBytes::parse(c.goodBytes(8));
        s.setShorts("num_of_bits", {bits});
        s.setShorts("bit_fields", {0, bits - 1});
        std::string data;
        for (unsigned char v : s.data) data += std::string(static_cast<size_t>(bits / 8) - 1, '\0') + static_cast<char>(v);
        s.data = data;
        c.write(s);
    };
}

// Extents of X x Y x Z voxels with a slice location for every slice, and
// the good scene's few data bytes.
Build withExtents(int x, int y, int z) {
    return [=](Context &c) {
        SceneBytes s = c.goodItems();
        s.setShorts("xysize", {x, y});
        s.setShorts("num_of_subscenes", {z});
        std::vector<float> locations;
        for (int k = 0; k < z; ++k) locations.push_back(static_cast<float>(k));
        s.setFloats("loc_of_subscenes", locations);
        c.write(s);
    };
}

// A well-formed header of dimension 4: one volume of the good scene's slices.
void fourDimensional(Context &c) {
    SceneBytes s = c.goodItems();
    int slices = s.shorts("num_of_subscenes").at(0);
    s.setShorts("dimension", {4});
    std::vector<float> domain(20, 0.0f);
    for (int k = 0; k < 4; ++k) domain[4 + k * 5] = 1.0f;
    s.setFloats("domain", domain);
    s.setShorts("measurement_unit", {3, 3, 3, 3});
    s.setShorts("num_of_subscenes", {1, slices});
    std::vector<float> locations = {0.0f};  // the volume's time, then its slices
    for (int k = 0; k < slices; ++k) locations.push_back(static_cast<float>(k));
    s.setFloats("loc_of_subscenes", locations);
    c.write(s);
}

enum class AppliesTo { All, Regridder, ProgramsWithOutput, ProgramsRefusingDepth };

// The output named as the input in another way: the run must refuse before
// it opens anything for writing, and the input must stay as it was.
Build outputOnTheInput(const std::string &how) {
    return [=](Context &c) {
        c.write(c.goodBytes());
        if (how == "same path") {
            c.output = c.input;
        } else if (how == "symbolic link") {
            c.output = c.dir + "/link_" + c.program->outputName;
            if (symlink("in.IM0", c.output.c_str()) != 0) throw std::runtime_error("symlink");
        } else if (how == "hard link") {
            c.output = c.dir + "/hard_" + c.program->outputName;
            if (link(c.input.c_str(), c.output.c_str()) != 0) throw std::runtime_error("link");
        } else {  // through a subdirectory and back
            mkdir((c.dir + "/sub").c_str(), 0755);
            c.output = c.dir + "/sub/../in.IM0";
        }
    };
}

Build withPixelSize(float x, float y) {
    return [=](Context &c) {
        SceneBytes s = c.goodItems();
        s.setFloats("xypixsz", {x, y});
        c.write(s);
    };
}

struct BadInput {
    std::string name;
    AppliesTo appliesTo;
    Build build;
    // Words of which a line naming the problem holds one (besides the name
    // of the input or output file).
    std::vector<std::string> keywords;
    int depth = 0;  // for AppliesTo::ProgramsRefusingDepth
};

const std::vector<std::string> kHeaderWords = {"header", "scene", "input", "read"};
const std::vector<std::string> kDataWords = {"data", "slice", "read", "short", "input", "size"};
const std::vector<std::string> kSameFileWords = {"same file", "is the input"};
const std::vector<std::string> kFiniteWords = {"finite", "pixel", "location", "voxel size", "spacing", "nan", "inf"};
const std::vector<std::string> kSizeWords = {"size", "extent", "slice", "dimension", "count", "width",
                                             "height", "memory", "alloc", "header", "large"};

const std::vector<BadInput> &badInputs() {
    static const uint32_t kHuge = 0x7FFFFFF0u, kNegative = 0xFFFFFFF0u;
    static const std::vector<BadInput> table = {
        // name                               applies to                 how the input is made
        {"missing_file",                      AppliesTo::All, [](Context &) {}, {"open", "exist", "no such", "input", "found"}},
        {"empty_file",                        AppliesTo::All, [](Context &c) { c.write(std::string()); }, kHeaderWords},
        {"not_a_scene",                       AppliesTo::All,
         [](Context &c) {
             std::string text;
             for (int i = 0; i < 40; ++i) text += "This is a plain text file and no scene at all.\n";
             c.write(text);
         }, kHeaderWords},
        {"wrong_recognition_code",            AppliesTo::All,
         [](Context &c) {
             std::string bytes = c.goodBytes();
             bytes[bytes.find("ORVELAN1.0")] = 'X';
             c.write(bytes);
         }, kHeaderWords},
        {"header_cut_at_6_bytes",             AppliesTo::All, cutHeaderAt([](size_t) { return 6; }), kHeaderWords},
        {"header_cut_at_40_bytes",            AppliesTo::All, cutHeaderAt([](size_t) { return 40; }), kHeaderWords},
        {"header_cut_in_the_middle",          AppliesTo::All, cutHeaderAt([](size_t n) { return n / 2; }), kHeaderWords},
        {"header_cut_in_the_data_group",      AppliesTo::All, cutHeaderAt([](size_t n) { return n - 10; }), kHeaderWords},
        {"header_lacks_xysize",               AppliesTo::All, withoutItem("xysize"), kHeaderWords},
        {"header_lacks_num_of_bits",          AppliesTo::All, withoutItem("num_of_bits"), kHeaderWords},
        {"header_lacks_num_of_subscenes",     AppliesTo::All, withoutItem("num_of_subscenes"), kHeaderWords},
        {"header_lacks_loc_of_subscenes",     AppliesTo::All, withoutItem("loc_of_subscenes"), kHeaderWords},
        {"item_length_past_end_of_file",      AppliesTo::All,
         withLengthField("loc_of_subscenes", [](const SceneBytes &s, size_t size) {
             return static_cast<uint32_t>(size - s.lengthFieldOffset("loc_of_subscenes") + 100);
         }), kHeaderWords},
        {"item_length_huge",                  AppliesTo::All,
         withLengthField("loc_of_subscenes", [](const SceneBytes &, size_t) { return kHuge; }), kHeaderWords},
        {"item_length_negative",              AppliesTo::All,
         withLengthField("loc_of_subscenes", [](const SceneBytes &, size_t) { return kNegative; }), kHeaderWords},
        {"group_length_past_end_of_file",     AppliesTo::All,
         withLengthField("xysize", [](const SceneBytes &, size_t size) { return static_cast<uint32_t>(size + 1000); },
                         true), kHeaderWords},
        {"data_short_by_one_byte",            AppliesTo::All,
         [](Context &c) {
             SceneBytes s = c.goodItems();
             s.data.pop_back();
             c.write(s);
         }, kDataWords},
        {"data_missing",                      AppliesTo::All,
         [](Context &c) {
             SceneBytes s = c.goodItems();
             s.data.clear();
             c.write(s);
         }, kDataWords},
        {"depth_1",                           AppliesTo::ProgramsRefusingDepth, ofDepth(1), {"bit", "depth", "binary", "grey", "gray"}, 1},
        {"depth_8",                           AppliesTo::ProgramsRefusingDepth, ofDepth(8), {"bit", "depth", "binary"}, 8},
        {"depth_32",                          AppliesTo::ProgramsRefusingDepth, ofDepth(32), {"bit", "depth", "binary"}, 32},
        {"dimension_2",                       AppliesTo::All, withShorts("dimension", {2}), {"dimension", "3-d", "3d"}},
        {"dimension_4",                       AppliesTo::All, fourDimensional, {"dimension", "3-d", "3d"}},
        {"extents_too_large_for_memory",      AppliesTo::All, withExtents(32767, 32767, 32767), kSizeWords},
        {"extents_product_wraps_32_bits",     AppliesTo::All, withExtents(16384, 16384, 16), kSizeWords},
        {"width_zero",                        AppliesTo::All, withShorts("xysize", {0, 6}), kSizeWords},
        {"height_negative",                   AppliesTo::All, withShorts("xysize", {8, -4}), kSizeWords},
        {"slices_zero",                       AppliesTo::All, withShorts("num_of_subscenes", {0}), kSizeWords},
        {"slices_negative",                   AppliesTo::All, withShorts("num_of_subscenes", {-2}), kSizeWords},
        {"locations_repeated",                AppliesTo::Regridder, withLocations({0, 1, 1, 2, 3, 4}), {"location", "increas", "slice"}},
        {"locations_decreasing",              AppliesTo::Regridder, withLocations({5, 4, 3, 2, 1, 0}), {"location", "increas", "slice"}},
        {"output_is_the_input",               AppliesTo::ProgramsWithOutput, outputOnTheInput("same path"), kSameFileWords},
        {"output_is_a_symlink_to_the_input",  AppliesTo::ProgramsWithOutput, outputOnTheInput("symbolic link"), kSameFileWords},
        {"output_is_a_hard_link_to_the_input", AppliesTo::ProgramsWithOutput, outputOnTheInput("hard link"), kSameFileWords},
        {"output_is_the_input_through_sub_dir", AppliesTo::ProgramsWithOutput, outputOnTheInput("sub/.."), kSameFileWords},
        {"pixel_size_infinite",               AppliesTo::ProgramsWithOutput, withPixelSize(INFINITY, 1.0f), kFiniteWords},
        {"pixel_size_nan",                    AppliesTo::ProgramsWithOutput, withPixelSize(1.0f, NAN), kFiniteWords},
        {"slice_location_nan",                AppliesTo::ProgramsWithOutput, withLocations({0, 1, NAN, 3, 4, 5}), kFiniteWords},
        {"slice_location_infinite",           AppliesTo::ProgramsWithOutput, withLocations({0, 1, 2, 3, 4, INFINITY}), kFiniteWords},
        // Inputs that are no regular file: a FIFO no one writes (whose open
        // would wait for a writer) and an endless stream.
        {"input_is_a_fifo",                   AppliesTo::All,
         [](Context &c) {
             if (mkfifo(c.input.c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
         }, {"not a regular file"}},
        {"input_is_dev_zero",                 AppliesTo::All,
         [](Context &c) {
             if (symlink("/dev/zero", c.input.c_str()) != 0) throw std::runtime_error("symlink");
         }, {"not a regular file"}},
        {"output_directory_missing",          AppliesTo::ProgramsWithOutput,
         [](Context &c) {
             c.write(c.goodBytes());
             c.output = c.dir + "/no_such_directory/" + c.program->outputName;
         }, {"output", "write", "create", "open"}},
    };
    return table;
}

bool applies(const BadInput &row, const Program &p) {
    if (!p.onlyRows.empty() && !p.onlyRows.count(row.name)) return false;
    switch (row.appliesTo) {
    case AppliesTo::All: return true;
    case AppliesTo::Regridder: return p.binary == "regridder";
    case AppliesTo::ProgramsWithOutput: return !p.outputName.empty();
    case AppliesTo::ProgramsRefusingDepth: return p.refusedDepths.count(row.depth) > 0;
    }
    return false;
}

// Rows that still fail for a program and wait for a fix, with the reason.
// Every entry here is listed in the report; the checks themselves stay.
const std::map<std::string, std::string> &disabledRows() {
    static const std::map<std::string, std::string> table = {};
    return table;
}

// ---------------------------------------------------------------------------
// Checking one run.

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return s;
}

std::string baseName(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

// The output without the lines of the process frame that every MPI run
// prints and the trace lines that name the files being opened: they say
// nothing about a problem. Output of the ranks arrives interleaved through
// the launcher, so an error line can be cut by such a line; taking them out
// whole, line end included, puts it together again.
std::string withoutTraceLines(const std::string &output) {
    static const std::regex trace(
        "process [0-9]+: memory check OK\\.\n?|process [0-9]+: leaks NOT OK\\.\n?|"
        "master: ORVELAN_ENV = \\S+ ?\n?|master: open \\S+\n?|Abort\\([0-9]+\\) on node [^\n]*\n?");
    return std::regex_replace(output, trace, "");
}

std::string withoutText(std::string line, const std::string &text) {
    for (size_t at = line.find(text); !text.empty() && at != std::string::npos; at = line.find(text, at))
        line.erase(at, text.size());
    return line;
}

// A line that names the problem: it names the file (or one of the row's
// words) and says what is wrong (an error word), or it names both the file
// and one of the row's words. The test's own directory is taken out of the
// line first, so that its name cannot supply a word.
bool namesTheProblem(const std::string &output, const Context &c, const std::vector<std::string> &keywords) {
    static const std::vector<std::string> errorWords = {
        "error", "can't", "cannot", "can not", "couldn't", "could not", "not ", "n't", "fail", "invalid",
        "unsupported", "too ", "missing", "short", "bad", "refus", "unable", "wrong", "no such", "must",
        "only", "out of memory", "exceed", "overflow", "illegal", "does not", "need", "expect", "empty",
        "truncat", "negative", "zero", "beyond", "past", "lacks", "more than"};
    std::vector<std::string> files = {lower(baseName(c.input))};
    if (!c.program->outputName.empty()) files.push_back(lower(baseName(c.output)));
    auto holdsAny = [](const std::string &l, const std::vector<std::string> &words) {
        return std::any_of(words.begin(), words.end(), [&](const std::string &w) { return l.find(w) != std::string::npos; });
    };
    std::istringstream lines(withoutTraceLines(output));
    std::string line;
    while (std::getline(lines, line)) {
        std::string l = lower(withoutText(line, c.dir + "/"));
        bool namesFile = holdsAny(l, files), namesWhat = holdsAny(l, keywords);
        if (holdsAny(l, errorWords) && (namesFile || namesWhat)) return true;
        if (namesFile && namesWhat) return true;
    }
    return false;
}

// A crash shows as a status of 128 + signal from the shell, or, under
// mpiexec, as the launcher's report of a rank ended by a signal; a sanitizer
// report counts as a crash too.
bool endedBySignal(const scenetest::CommandResult &r) {
    static const std::regex crash(
        "BAD TERMINATION|\\(signal [0-9]+\\)|Caught signal|Segmentation fault|core dumped|"
        "ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|terminate called|Aborted");
    return (r.status > 128 && r.status <= 128 + 64) || std::regex_search(r.output, crash);
}

std::string shorten(const std::string &text) {
    const size_t limit = 6000;
    return text.size() <= limit ? text : text.substr(0, limit / 2) + "\n[...]\n" + text.substr(text.size() - limit / 2);
}

bool isFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Case {
    const Program *program;
    const BadInput *input;  // null: the good input, which must succeed
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.program->label << " on " << (c.input ? c.input->name : std::string("a good input"));
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (const Program &p : programs()) {
        cases.push_back({&p, nullptr});
        for (const BadInput &row : badInputs())
            if (applies(row, p)) cases.push_back({&p, &row});
    }
    return cases;
}

std::string caseName(const testing::TestParamInfo<Case> &info) {
    return info.param.program->label + "__" + (info.param.input ? info.param.input->name : std::string("good_input"));
}

// Files the suite's safe outputs leave only when killed outright: the
// temporaries and lock files (".orvelan-tmp-", ".orvelan-lock"), in the
// case's directory and its subdirectories.
std::vector<std::string> leftoverTemporaries(const std::string &dir) {
    std::vector<std::string> found;
    scenetest::CommandResult r = scenetest::runCommand("find " + q(dir) + " -name '*.orvelan-*'", 30);
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) found.push_back(line);
    return found;
}

struct CaseRun {
    std::string earlierOutput;  // what the output held before the run ("" when nothing)
    std::string inputBefore;
    Context context;
    scenetest::CommandResult result;
    double seconds = 0;
    std::vector<robustness::ProcessInfo> leftBehind;
    std::string command;
};

CaseRun runCase(const Case &c) {
    CaseRun run;
    Context &ctx = run.context;
    ctx.program = c.program;
    ctx.dir = scenetest::makeTempDir(c.program->label);
    ctx.input = ctx.dir + "/in.IM0";
    ctx.output = ctx.dir + "/" + (c.program->outputName.empty() ? "unused" : c.program->outputName);
    if (c.input)
        c.input->build(ctx);
    else
        ctx.write(ctx.goodBytes());
    // An earlier result where the output goes: a run that fails must leave it.
    struct stat st;
    std::string outDir = ctx.output.substr(0, ctx.output.find_last_of('/'));
    if (!c.program->outputName.empty() && lstat(ctx.output.c_str(), &st) != 0 && stat(outDir.c_str(), &st) == 0) {
        run.earlierOutput = "an earlier result, to be kept by a run that fails\n";
        scenetest::writeFileBytes(ctx.output, run.earlierOutput);
    }
    // (A FIFO or a device is not read here: that would wait, or never end.)
    if (isFile(ctx.input)) run.inputBefore = scenetest::readFileBytes(ctx.input);
    run.command = "cd " + q(ctx.dir) + " && " + (c.program->mpi ? scenetest::mpiexec(3) + " " : std::string()) +
                  q(scenetest::programPath(c.program->binary)) + " " + c.program->arguments(ctx.input, ctx.output);
    auto start = std::chrono::steady_clock::now();
    run.result = scenetest::runCommand(run.command, 30);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.leftBehind = robustness::remainingAfter(c.program->binary, ctx.dir, 5.0);
    robustness::killAll(run.leftBehind);
    return run;
}

class BadInputMatrix : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        scenetest::useShippedEnvironment();
        robustness::useSanitizerSettings();
        const Case &c = GetParam();
        if (!isFile(scenetest::programPath(c.program->binary)))
            GTEST_SKIP() << c.program->binary << " is not built in this tree";
        if (c.input) {
            auto disabled = disabledRows().find(caseName(testing::TestParamInfo<Case>(c, 0)));
            if (disabled != disabledRows().end()) GTEST_SKIP() << "disabled: " << disabled->second;
        }
    }
};

TEST_P(BadInputMatrix, EndsCleanly) {
    const Case &c = GetParam();
    CaseRun run = runCase(c);
    std::string shown = "command: " + run.command + "\nstatus: " + std::to_string(run.result.status) + ", " +
                        std::to_string(run.seconds) + " s\noutput:\n" + shorten(run.result.output);

    EXPECT_LT(run.seconds, 30.0) << "did not end within 30 s\n" << shown;
    EXPECT_TRUE(run.leftBehind.empty()) << "processes left behind:\n" << robustness::describe(run.leftBehind) << shown;
    EXPECT_FALSE(endedBySignal(run.result)) << "ended by a signal or a sanitizer report\n" << shown;
    if (!c.input) {
        EXPECT_EQ(run.result.status, 0) << "the good input must succeed (else every row passes for nothing)\n" << shown;
    } else {
        EXPECT_NE(run.result.status, 0) << "bad input reported as success\n" << shown;
        EXPECT_TRUE(namesTheProblem(run.result.output, run.context, c.input->keywords))
            << "no line names the problem\n" << shown;
        if (!run.earlierOutput.empty()) {
            EXPECT_EQ(scenetest::readFileBytes(run.context.output), run.earlierOutput)
                << "a failed run must leave the earlier output as it was\n" << shown;
        }
    }
    if (isFile(run.context.input)) {
        EXPECT_EQ(scenetest::readFileBytes(run.context.input), run.inputBefore) << "the input changed\n" << shown;
    }
    std::vector<std::string> leftovers = leftoverTemporaries(run.context.dir);
    EXPECT_TRUE(leftovers.empty()) << "left behind: " << leftovers.front() << "\n" << shown;
    // ROBUSTNESS_VERBOSE=1 shows what every case printed, passing or not.
    if (std::getenv("ROBUSTNESS_VERBOSE")) std::cout << shown << std::endl;
    if (!HasFailure()) {
        std::string rm = "rm -rf " + q(run.context.dir);
        if (std::system(rm.c_str()) != 0) ADD_FAILURE() << "cannot remove " << run.context.dir;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, BadInputMatrix, testing::ValuesIn(allCases()), caseName);

// ---------------------------------------------------------------------------
// Bad command lines: every numeric argument is read whole, parameters are
// finite, and no two outputs of one run share a file. Each run must fail
// with a line holding `said` and leave every file of its directory as it
// was; `args` is the command line after the program, with IN for the good
// input (in.IM0) and the files in `earlier` already there.

struct BadCommand {
    std::string name;
    std::string binary;
    bool mpi;
    int bits;  // of the good input
    std::string args;
    std::string said;
    std::vector<std::string> earlier;  // files with an earlier result in the directory
};

void PrintTo(const BadCommand &c, std::ostream *os) { *os << c.name; }

const char *const kFuzzyObjects = " -objects 1 100 10.0 0";
const char *const kFuzzyRest = " -homogeneity 10.0 0 -space 0 -tolerance 0.01";

std::string fuzzyseg(const std::string &objects, const std::string &seeds, const std::string &rest) {
    return "IN out.IM0" + objects + seeds + rest;
}

const std::vector<BadCommand> &badCommands() {
    static const std::string seeds = " -seeds 1 3 3 3";
    static const std::vector<BadCommand> table = {
        {"slabdist_distType_with_letters", "slabdist", true, 1, "IN out.IM0 0 3abc", "distType must be a whole number, not \"3abc\"", {"out.IM0"}},
        {"slabdist_distType_fraction", "slabdist", true, 1, "IN out.IM0 0 0.5", "distType must be a whole number", {"out.IM0"}},
        {"regridder_p1_with_unit", "regridder", true, 8, "IN out.IM0 0 0.5mm 1 1 0 1 1 1 0 0 2", "p1 must be a number, not \"0.5mm\"", {"out.IM0"}},
        {"regridder_p3_infinite", "regridder", true, 8, "IN out.IM0 0 1 1 inf 0 1 1 1 0 0 2", "p3 must be a finite number", {"out.IM0"}},
        {"regridder_m1_fraction", "regridder", true, 8, "IN out.IM0 0 1 1 1 0 1.5 1 1 0 0 2", "m1 must be a whole number", {"out.IM0"}},
        {"regridder_mb_hex", "regridder", true, 8, "IN out.IM0 0 1 1 1 0x1 1 1 1 0 0 2", "mb must be a whole number", {"out.IM0"}},
        {"regridder_spc_exponent", "regridder", true, 8, "IN out.IM0 0 1 1 1 0 1 1 1 0 0 1e2", "spc must be a whole number", {"out.IM0"}},
        {"fuzzyseg_tolerance_with_letters", "fuzzyseg", true, 8, fuzzyseg(kFuzzyObjects, seeds, " -homogeneity 10.0 0 -space 0 -tolerance 0.01x"), "-tolerance must be a number", {"out.IM0"}},
        {"fuzzyseg_tolerance_nan", "fuzzyseg", true, 8, fuzzyseg(kFuzzyObjects, seeds, " -homogeneity 10.0 0 -space 0 -tolerance nan"), "-tolerance must be a finite number", {"out.IM0"}},
        {"fuzzyseg_sigma_infinite", "fuzzyseg", true, 8, fuzzyseg(kFuzzyObjects, seeds, " -homogeneity inf 0 -space 0 -tolerance 0.01"), "-homogeneity must be a finite number", {"out.IM0"}},
        {"fuzzyseg_object_sigma_decimal_comma", "fuzzyseg", true, 8, fuzzyseg(" -objects 1 100 10,5 0", seeds, kFuzzyRest), "-objects must be a number, not \"10,5\"", {"out.IM0"}},
        {"fuzzyseg_seed_fraction", "fuzzyseg", true, 8, fuzzyseg(kFuzzyObjects, " -seeds 1 3 3.5 3", kFuzzyRest), "-seeds must be a whole number, not \"3.5\"", {"out.IM0"}},
        {"fuzzyseg_max_scale_hex", "fuzzyseg", true, 8, fuzzyseg(kFuzzyObjects, seeds, std::string(kFuzzyRest) + " -max_scale 0x8"), "-max_scale must be a whole number", {"out.IM0"}},
        {"fuzzyseg_scale_file_is_the_output", "fuzzyseg", true, 8, fuzzyseg(kFuzzyObjects, seeds, std::string(kFuzzyRest) + " -scale_file ./out.IM0"), "are the same file", {"out.IM0"}},
        {"fuzzyseg_scale_file_is_the_input", "fuzzyseg", true, 8, fuzzyseg(kFuzzyObjects, seeds, std::string(kFuzzyRest) + " -scale_file in.IM0"), "is the same file as input file", {"out.IM0"}},
        {"scalefilter_output_is_its_scale_map", "scalefilter", true, 8, "IN scaleImage.IM0", "output files scaleImage.IM0 and scaleImage.IM0 are the same file", {"scaleImage.IM0"}},
        {"distmap_both_maps_on_one_file", "distmap", false, 1, "IN both.IM0 both.IM0", "output files both.IM0 and both.IM0 are the same file", {"both.IM0"}},
        {"distmap_voronoi_map_is_the_input", "distmap", false, 1, "IN out.IM0 in.IM0", "is the same file as input file", {"out.IM0"}},
    };
    return table;
}

class BadCommandLine : public testing::TestWithParam<BadCommand> {
protected:
    void SetUp() override {
        scenetest::useShippedEnvironment();
        robustness::useSanitizerSettings();
        if (!isFile(scenetest::programPath(GetParam().binary))) GTEST_SKIP() << GetParam().binary << " is not built";
    }
};

// The directory's regular files and their bytes.
std::map<std::string, std::string> filesOf(const std::string &dir) {
    std::map<std::string, std::string> files;
    scenetest::CommandResult r = scenetest::runCommand("cd " + q(dir) + " && find . -type f", 30);
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) files[line] = scenetest::readFileBytes(dir + "/" + line);
    return files;
}

TEST_P(BadCommandLine, IsRefusedAndLeavesEveryFile) {
    const BadCommand &c = GetParam();
    Context ctx;
    Program program{c.name, c.binary, c.mpi, c.bits, {}, "out.IM0", nullptr, {}};
    ctx.program = &program;
    ctx.dir = scenetest::makeTempDir(c.name);
    ctx.input = ctx.dir + "/in.IM0";
    ctx.write(ctx.goodBytes());
    for (const std::string &name : c.earlier) scenetest::writeFileBytes(ctx.dir + "/" + name, "an earlier " + name + "\n");
    std::map<std::string, std::string> before = filesOf(ctx.dir);
    std::string args = c.args;
    args.replace(args.find("IN"), 2, q(ctx.input));
    std::string command = "cd " + q(ctx.dir) + " && " + (c.mpi ? scenetest::mpiexec(3) + " " : std::string()) +
                          q(scenetest::programPath(c.binary)) + " " + args;
    scenetest::CommandResult r = scenetest::runCommand(command, 30);
    std::vector<robustness::ProcessInfo> left = robustness::remainingAfter(c.binary, ctx.dir, 5.0);
    robustness::killAll(left);
    std::string shown = "command: " + command + "\nstatus: " + std::to_string(r.status) + "\n" + shorten(r.output);
    EXPECT_NE(r.status, 0) << shown;
    EXPECT_FALSE(endedBySignal(r)) << shown;
    EXPECT_TRUE(left.empty()) << robustness::describe(left) << shown;
    EXPECT_NE(withoutText(r.output, ctx.dir + "/").find(c.said), std::string::npos) << shown;
    EXPECT_EQ(filesOf(ctx.dir), before) << "files changed, appeared or went\n" << shown;
    if (!HasFailure()) std::system(("rm -rf " + q(ctx.dir)).c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, BadCommandLine, testing::ValuesIn(badCommands()),
                         [](const testing::TestParamInfo<BadCommand> &c) { return c.param.name; });

// A run that finds another run writing its fixed-name output refuses at
// once, with the line naming the file, and leaves the file to that run.
struct FixedName {
    std::string binary;
    int bits;
    std::string file;  // the fixed-name output, in the working directory
    std::string args;
};

void PrintTo(const FixedName &f, std::ostream *os) { *os << f.binary; }

class FixedNameOutput : public testing::TestWithParam<FixedName> {};

TEST_P(FixedNameOutput, SecondRunInOneDirectoryIsRefused) {
    const FixedName &f = GetParam();
    scenetest::useShippedEnvironment();
    robustness::useSanitizerSettings();
    if (!isFile(scenetest::programPath(f.binary))) GTEST_SKIP() << f.binary << " is not built";
    Program program{f.binary, f.binary, true, f.bits, {}, "out.IM0", nullptr, {}};
    Context ctx;
    ctx.program = &program;
    ctx.dir = scenetest::makeTempDir(f.binary + "_lock");
    ctx.input = ctx.dir + "/in.IM0";
    ctx.write(ctx.goodBytes());
    std::string fixed = ctx.dir + "/" + f.file;
    scenetest::writeFileBytes(fixed, "the other run's result\n");
    char msg[512] = "";
    ASSERT_EQ(VOutputLock(fixed.c_str(), msg, sizeof msg), 0) << msg;  // this process is the other run
    std::string command = "cd " + q(ctx.dir) + " && " + scenetest::mpiexec(3) + " " +
                          q(scenetest::programPath(f.binary)) + " " + f.args;
    scenetest::CommandResult r = scenetest::runCommand(command, 30);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("another run is writing " + f.file), std::string::npos) << r.output;
    EXPECT_EQ(scenetest::readFileBytes(fixed), "the other run's result\n");
    EXPECT_FALSE(isFile(ctx.dir + "/out.IM0"));
    VOutputUnlock(fixed.c_str());
    // Once the other run is done, the same command runs.
    r = scenetest::runCommand(command, 30);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(scenetest::readFileBytes(fixed), "the other run's result\n");
    EXPECT_TRUE(leftoverTemporaries(ctx.dir).empty());
    if (!HasFailure()) std::system(("rm -rf " + q(ctx.dir)).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Programs, FixedNameOutput,
    testing::Values(FixedName{"scalefilter", 8, "scaleImage.IM0", "in.IM0 out.IM0"},
                    FixedName{"fuzzyseg", 8, "affn_image.IM0",
                              "in.IM0 out.IM0 -objects 1 100 10.0 0 -seeds 1 3 3 3 -homogeneity 10.0 0 -space 0 "
                              "-tolerance 0.01 -affinity_file ax ay az"}),
    [](const testing::TestParamInfo<FixedName> &c) { return c.param.binary; });

}  // namespace
